#pragma once
// Times as the image readers' texts write them (cue sheets, cdrdao toc files); their
// numbers are DecimalNumber's (protocol/text.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tracklore {

// MM:SS:FF as frames: seconds below 60, frames below 75, minutes up to `maxMinutes` (each
// part a DecimalNumber of at most `maxDigits` digits).
std::optional<std::uint64_t> TimeInFrames(std::string_view s, std::uint64_t maxMinutes, std::size_t maxDigits);

} // namespace tracklore
