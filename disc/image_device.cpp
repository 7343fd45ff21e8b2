#include "image_device.h"

#include "cue_sheet.h"
#include "nrg_file.h"
#include "toc_file.h"

#include <cctype>
#include <string_view>

namespace tracklore {
namespace {

constexpr std::uint32_t kRefused = 1;

// The open disc with this id, or the end (const or not, as the device is).
template <typename Discs> auto FindOpen(Discs& open, std::int32_t deviceId) {
    auto it = open.begin();
    while (it != open.end() && it->first != deviceId) ++it;
    return it;
}

} // namespace

bool EndsWithNoCase(std::string_view path, std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - suffix.size() + i])) != suffix[i]) return false;
    return true;
}

bool IsImageName(std::string_view path) {
    return EndsWithNoCase(path, ".cue") || EndsWithNoCase(path, ".toc") || EndsWithNoCase(path, ".nrg");
}

ImageResult ReadImage(const std::string& path, OpenFile open) {
    if (EndsWithNoCase(path, ".toc")) return ReadTocFile(path, open);
    if (EndsWithNoCase(path, ".nrg")) return ReadNrgFile(path, open);
    return ReadCueSheet(path, open);
}

std::uint32_t ImageDevice::Refuse(std::string reason) {
    lastError_ = std::move(reason);
    return kRefused;
}

bool ImageDevice::Owns(std::int32_t deviceId) const { return FindOpen(open_, deviceId) != open_.end(); }

const TableOfContents* ImageDevice::Find(std::int32_t deviceId) {
    const auto it = FindOpen(open_, deviceId);
    if (it != open_.end()) return &it->second;
    Refuse("no image open with id " + std::to_string(deviceId));
    return nullptr;
}

std::uint32_t ImageDevice::Open(const std::string& element, std::int32_t& deviceId) {
    ImageResult image = ReadImage(element, openFile_);
    if (!image.error.empty()) return Refuse(element + ": " + image.error);
    return OpenTable(std::move(image.toc), deviceId);
}

std::uint32_t ImageDevice::OpenTable(TableOfContents toc, std::int32_t& deviceId) {
    if (std::string problem = CheckTableOfContents(toc); !problem.empty()) return Refuse(std::move(problem));
    const std::int32_t id = nextId_++;
    open_.emplace_back(id, std::move(toc));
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

std::uint32_t ImageDevice::FirstTrackNumber(std::int32_t deviceId, std::uint32_t& number) {
    const TableOfContents* toc = Find(deviceId);
    if (!toc) return kRefused;
    number = toc->firstTrack;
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

std::uint32_t ImageDevice::Close(std::int32_t deviceId) {
    const auto it = FindOpen(open_, deviceId);
    if (it == open_.end()) return kRefused;
    open_.erase(it);
    return 0;
}

} // namespace tracklore
