#include "numbers.h"

#include "msf.h"

namespace tracklore {

std::optional<std::uint64_t> DecimalNumber(std::string_view s, std::uint64_t max, std::size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n <= max ? std::optional(n) : std::nullopt;
}

std::optional<std::uint64_t> TimeInFrames(std::string_view s, std::uint64_t maxMinutes, std::size_t maxDigits) {
    const std::size_t a = s.find(':');
    const std::size_t b = a == std::string_view::npos ? a : s.find(':', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const auto m = DecimalNumber(s.substr(0, a), maxMinutes, maxDigits);
    const auto sec = DecimalNumber(s.substr(a + 1, b - a - 1), 59, maxDigits);
    const auto f = DecimalNumber(s.substr(b + 1), 74, maxDigits);
    if (!m || !sec || !f) return std::nullopt;
    return *m * kFramesPerMinute + *sec * kFramesPerSecond + *f;
}

} // namespace tracklore
