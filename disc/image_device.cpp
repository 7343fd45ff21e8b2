#include "image_device.h"

namespace tracklore {
namespace {
constexpr std::uint32_t kRefused = 1;
} // namespace

std::uint32_t ImageDevice::Refuse(std::string reason) {
    lastError_ = std::move(reason);
    return kRefused;
}

const TableOfContents* ImageDevice::Find(std::int32_t deviceId) {
    const auto it = open_.find(deviceId);
    if (it != open_.end()) return &it->second;
    Refuse("no image open with id " + std::to_string(deviceId));
    return nullptr;
}

std::uint32_t ImageDevice::Open(const std::string& element, std::int32_t& deviceId) {
    CueResult cue = ReadCueSheet(element, openFile_);
    if (!cue.error.empty()) return Refuse(element + ": " + cue.error);
    const std::int32_t id = nextId_++;
    open_[id] = std::move(cue.toc);
    deviceId = id;
    return 0;
}

std::uint32_t ImageDevice::SetTimeFormatMsf(std::int32_t deviceId) { return Find(deviceId) ? 0 : kRefused; }

std::uint32_t ImageDevice::NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) {
    const TableOfContents* toc = Find(deviceId);
    if (!toc) return kRefused;
    count = static_cast<std::uint32_t>(toc->starts.size());
    return 0;
}

std::uint32_t ImageDevice::Answer(std::int32_t deviceId, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf) {
    const TableOfContents* toc = Find(deviceId);
    if (!toc) return kRefused;
    std::string problem = PackedTrack(*toc, track, what, packedMsf);
    return problem.empty() ? 0 : Refuse(std::move(problem));
}

std::uint32_t ImageDevice::TrackStart(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) {
    return Answer(deviceId, track, TrackAnswer::Start, packedMsf);
}

std::uint32_t ImageDevice::TrackLength(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) {
    return Answer(deviceId, track, TrackAnswer::Length, packedMsf);
}

std::uint32_t ImageDevice::Close(std::int32_t deviceId) { return open_.erase(deviceId) ? 0 : kRefused; }

} // namespace tracklore
