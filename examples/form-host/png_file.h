// Writes 24-bit RGB pictures as PNG files with a small deflate of its own (fixed codes,
// greedy matches): screenshots compress well, and no library needs linking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tracklore::examples {

// The PNG bytes of a width x height picture given as rows of R, G, B bytes, top row first.
std::vector<std::uint8_t> EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb);

// Writes EncodePng's bytes to `path` (UTF-8) through a temporary file, so that a failed
// write leaves no half picture behind; false on any failure.
bool WritePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb);

} // namespace tracklore::examples
