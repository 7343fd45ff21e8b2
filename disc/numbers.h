#pragma once
// Numbers and times as the image readers' texts write them (cue sheets, cdrdao toc files).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tracklore {

// Decimal digits only, at most `maxDigits` of them (leading zeros count), and no more
// than `max`; maxDigits stays below 20 so that the digits cannot overflow.
std::optional<std::uint64_t> DecimalNumber(std::string_view s, std::uint64_t max, std::size_t maxDigits);

// MM:SS:FF as frames: seconds below 60, frames below 75, minutes up to `maxMinutes` (each
// part a DecimalNumber of at most `maxDigits` digits).
std::optional<std::uint64_t> TimeInFrames(std::string_view s, std::uint64_t maxMinutes, std::size_t maxDigits);

} // namespace tracklore
