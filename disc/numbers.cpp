/*
 * Turns MM:SS:FF text into one frame count, or nullopt when a colon is missing or a part is out of
 * range.
 */
#include "numbers.h"

#include "msf.h"

#include "protocol/text.h"

namespace tracklore {

std::optional<std::uint64_t> TimeInFrames(std::string_view s, std::uint64_t maxMinutes, std::size_t maxDigits) {
    const std::size_t a = s.find(':');
    const std::size_t b = a == std::string_view::npos ? a : s.find(':', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const auto m = DecimalNumber(s.substr(0, a), maxMinutes, maxDigits);
    const auto sec = DecimalNumber(s.substr(a + 1, b - a - 1), 59, maxDigits);
    const auto f = DecimalNumber(s.substr(b + 1), 74, maxDigits);
    if (!m || !sec || !f) return std::nullopt;
    // At 75 frames a second, 00:02:16 gives 2 * 75 + 16 = 166.
    return *m * kFramesPerMinute + *sec * kFramesPerSecond + *f;
}

} // namespace tracklore
