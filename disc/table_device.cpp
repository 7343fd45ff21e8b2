/*
 * Answers the CD device calls from a stored table. Open checks the table and hands out the one id;
 * the other calls are refused before that, after Close, or with a different id. A refusal returns
 * a nonzero code and puts its reason in lastError_, which a later success does not clear.
 */
#include "table_device.h"

namespace tracklore {
namespace {

constexpr std::uint32_t kRefused = 1;
constexpr std::int32_t kId = 1;  // one table, one id

} // namespace

std::uint32_t TableDevice::Refuse(std::string reason) {
    lastError_ = std::move(reason);
    return kRefused;
}

std::uint32_t TableDevice::Open(const std::string&, std::int32_t& deviceId) {
    // Checked before open_ is set, because PackedTrack subtracts neighbouring starts without
    // testing their order.
    if (std::string problem = CheckTableOfContents(toc_); !problem.empty()) return Refuse(std::move(problem));
    open_ = true;
    deviceId = kId;
    return 0;
}

std::uint32_t TableDevice::SetTimeFormatMsf(std::int32_t deviceId) {
    return open_ && deviceId == kId ? 0 : Refuse("not open");
}

std::uint32_t TableDevice::NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) {
    if (!open_ || deviceId != kId) return Refuse("not open");
    count = static_cast<std::uint32_t>(toc_.starts.size());
    return 0;
}

// `track` counts from 1 here, whatever toc_.firstTrack says.
std::uint32_t TableDevice::Answer(std::int32_t deviceId, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf) {
    if (!open_ || deviceId != kId) return Refuse("not open");
    std::string problem = PackedTrack(toc_, track, what, packedMsf);
    return problem.empty() ? 0 : Refuse(std::move(problem));
}

std::uint32_t TableDevice::TrackStart(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) {
    return Answer(deviceId, track, TrackAnswer::Start, packedMsf);
}

std::uint32_t TableDevice::TrackLength(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) {
    return Answer(deviceId, track, TrackAnswer::Length, packedMsf);
}

std::uint32_t TableDevice::Close(std::int32_t deviceId) {
    // A second Close is refused, but Open may follow a Close.
    if (!open_ || deviceId != kId) return Refuse("not open");
    open_ = false;
    return 0;
}

} // namespace tracklore
