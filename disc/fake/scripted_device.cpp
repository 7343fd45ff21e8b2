/*
 * Answers the device operations from preset fields, with no drive behind them. An operation first
 * records its call, then refuses if the script says so, and otherwise copies out the scripted
 * value and returns 0. FromFrames fills those fields from plain frame offsets. A refused operation
 * leaves its output argument as it was.
 */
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
    // The length is one frame less than the distance to the lead-out: a last track at 200 with the
    // lead-out at 1000 gives 799 frames. The subtraction is unsigned, so leadOut must lie past the
    // last start.
    d.lastLength = PackMsf(leadOut - lastStart - 1);
    return d;
}

void ScriptedDevice::Record(const char* op, std::int32_t deviceId, const std::string* element,
                            const std::uint32_t* track) {
    if (!record) return;
    std::string call = op;
    call += ' ';
    // Only Open passes an element, so its line names the drive where the others show the id.
    call += element ? *element : std::to_string(deviceId);
    if (track) {
        call += ' ';
        call += std::to_string(*track);
    }
    calls.push_back(std::move(call));
}

std::uint32_t ScriptedDevice::Open(const std::string& element, std::int32_t& deviceId) {
    Record("open", 0, &element, nullptr);
    if (refuseOpen) return kRefused;
    deviceId = id;
    return 0;
}

std::uint32_t ScriptedDevice::SetTimeFormatMsf(std::int32_t deviceId) {
    Record("msf", deviceId, nullptr, nullptr);
    return refuseTimeFormat ? kRefused : 0;
}

std::uint32_t ScriptedDevice::NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) {
    Record("tracks", deviceId, nullptr, nullptr);
    if (refuseTrackCount) return kRefused;
    count = trackCount;
    return 0;
}

std::uint32_t ScriptedDevice::TrackStart(std::int32_t deviceId, std::uint32_t track,
                                         std::uint32_t& packedMsf) {
    Record("start", deviceId, nullptr, &track);
    // Tracks count from 1, so 0 has to be refused before it is used as index track - 1.
    if (track == refuseStartOf || track == 0 || track > starts.size()) return kRefused;
    packedMsf = starts[track - 1];
    return 0;
}

std::uint32_t ScriptedDevice::TrackLength(std::int32_t deviceId, std::uint32_t track,
                                          std::uint32_t& packedMsf) {
    Record("length", deviceId, nullptr, &track);
    if (refuseLength) return kRefused;
    packedMsf = lastLength;
    return 0;
}

std::uint32_t ScriptedDevice::Close(std::int32_t deviceId) {
    Record("close", deviceId, nullptr, nullptr);
    return 0;
}

} // namespace tracklore::fake
