#include "scripted_device.h"

#include "../msf.h"

namespace tracklore::fake {
namespace {
// Any non-zero answer is a refusal; this one is easy to spot in a debugger.
constexpr std::uint32_t kRefused = 0x1234;
} // namespace

ScriptedDevice ScriptedDevice::FromFrames(const std::vector<std::uint32_t>& trackOffsets,
                                          std::uint32_t leadOut) {
    ScriptedDevice d;
    d.trackCount = static_cast<std::uint32_t>(trackOffsets.size());
    for (std::uint32_t offset : trackOffsets) d.starts.push_back(PackMsf(offset));
    const std::uint32_t lastStart = trackOffsets.empty() ? 0 : trackOffsets.back();
    d.lastLength = PackMsf(leadOut - lastStart - 1);
    return d;
}

std::uint32_t ScriptedDevice::Open(const std::string& element, std::int32_t& deviceId) {
    calls.push_back("open " + element);
    if (refuseOpen) return kRefused;
    deviceId = id;
    return 0;
}

std::uint32_t ScriptedDevice::SetTimeFormatMsf(std::int32_t deviceId) {
    calls.push_back("msf " + std::to_string(deviceId));
    return refuseTimeFormat ? kRefused : 0;
}

std::uint32_t ScriptedDevice::NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) {
    calls.push_back("tracks " + std::to_string(deviceId));
    if (refuseTrackCount) return kRefused;
    count = trackCount;
    return 0;
}

std::uint32_t ScriptedDevice::TrackStart(std::int32_t deviceId, std::uint32_t track,
                                         std::uint32_t& packedMsf) {
    calls.push_back("start " + std::to_string(deviceId) + " " + std::to_string(track));
    if (track == refuseStartOf || track == 0 || track > starts.size()) return kRefused;
    packedMsf = starts[track - 1];
    return 0;
}

std::uint32_t ScriptedDevice::TrackLength(std::int32_t deviceId, std::uint32_t track,
                                          std::uint32_t& packedMsf) {
    calls.push_back("length " + std::to_string(deviceId) + " " + std::to_string(track));
    if (refuseLength) return kRefused;
    packedMsf = lastLength;
    return 0;
}

std::uint32_t ScriptedDevice::Close(std::int32_t deviceId) {
    calls.push_back("close " + std::to_string(deviceId));
    return 0;
}

} // namespace tracklore::fake
