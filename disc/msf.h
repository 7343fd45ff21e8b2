#pragma once
#include "cxx20.h"

#include <cstdint>

namespace tracklore {

inline constexpr std::int32_t kFramesPerSecond = 75;
inline constexpr std::int32_t kFramesPerMinute = 60 * kFramesPerSecond;
// The two-second lead-in that absolute addresses count and libraries' LSNs do not.
inline constexpr std::int32_t kLeadInFrames = 2 * kFramesPerSecond;

struct Msf {
    std::int32_t minutes = 0;
    std::int32_t seconds = 0;
    std::int32_t frames = 0;

    friend bool operator==(const Msf&, const Msf&) = default;
};

// The frames that minutes, seconds and frames make.
constexpr std::int32_t FrameCount(std::int32_t minutes, std::int32_t seconds, std::int32_t frames) {
    return minutes * kFramesPerMinute + seconds * kFramesPerSecond + frames;
}

// Packed MSF as the device reports it; the top byte is ignored.
constexpr Msf UnpackMsf(std::uint32_t v) {
    return {static_cast<std::int32_t>(v & 0xFF), static_cast<std::int32_t>((v >> 8) & 0xFF),
            static_cast<std::int32_t>((v >> 16) & 0xFF)};
}

// Packs a frame count; callers keep it below 256 minutes, the most one byte holds.
constexpr std::uint32_t PackMsf(std::uint32_t frameCount) {
    const std::uint32_t m = frameCount / kFramesPerMinute;
    const std::uint32_t s = frameCount / kFramesPerSecond % 60;
    const std::uint32_t f = frameCount % kFramesPerSecond;
    return m | s << 8 | f << 16;
}

inline constexpr std::uint32_t kMaxPackableFrames = 256u * kFramesPerMinute - 1;

} // namespace tracklore
