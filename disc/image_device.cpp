/*
 * Chooses an image reader by the ending of the name, and answers the device operations from tables
 * kept in memory. ImageDevice::Open reads an image, has its table checked and stores it under a
 * new id; the track queries look that id up and let PackedTrack work out the value. NumberOfTracks
 * is the step that runs ReadTable, so a layer that fills its tables late must be asked for the
 * count before anything about the tracks.
 */
#include "image_device.h"

#include "cue_sheet.h"
#include "nrg_file.h"
#include "toc_file.h"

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

bool IsImageName(std::string_view path) {
    return EndsWithNoCase(path, ".cue") || EndsWithNoCase(path, ".toc") || EndsWithNoCase(path, ".nrg");
}

ImageResult ReadImage(const std::string& path, OpenFile open) {
    if (EndsWithNoCase(path, ".toc")) return ReadTocFile(path, open);
    if (EndsWithNoCase(path, ".nrg")) return ReadNrgFile(path, open);
    return ReadCueSheet(path, open);
}

std::uint32_t TableDevice::Refuse(std::string reason) {
    lastError_ = std::move(reason);
    return kRefused;
}

bool TableDevice::Owns(std::int32_t deviceId) const { return FindOpen(open_, deviceId) != open_.end(); }

// The pointer leads into the open_ vector, so it holds only until the next Add or Close.
TableOfContents* TableDevice::Find(std::int32_t deviceId) {
    const auto it = FindOpen(open_, deviceId);
    if (it != open_.end()) return &it->second;
    Refuse(Message({"no device open with id ", deviceId}));
    return nullptr;
}

// Ids are not reused after Close, so an old id finds nothing instead of a disc opened later.
std::int32_t TableDevice::Add(TableOfContents toc) {
    const std::int32_t id = nextId_++;
    open_.emplace_back(id, std::move(toc));
    return id;
}

std::uint32_t TableDevice::ReadTable(std::int32_t, TableOfContents&) { return 0; }

void TableDevice::Closed(std::int32_t) {}

std::uint32_t TableDevice::SetTimeFormatMsf(std::int32_t deviceId) { return Find(deviceId) ? 0 : kRefused; }

std::uint32_t TableDevice::NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) {
    TableOfContents* toc = Find(deviceId);
    if (!toc) return kRefused;
    // Reading comes before the check, which would otherwise judge a table not yet filled. The
    // override's refusal code is passed on unchanged, so the override itself has to record a
    // reason through Refuse.
    if (const std::uint32_t refused = ReadTable(deviceId, *toc)) return refused;
    if (std::string problem = CheckTableOfContents(*toc); !problem.empty()) return Refuse(std::move(problem));
    count = static_cast<std::uint32_t>(toc->starts.size());
    return 0;
}

std::uint32_t TableDevice::FirstTrackNumber(std::int32_t deviceId, std::uint32_t& number) {
    const TableOfContents* toc = Find(deviceId);
    if (!toc) return kRefused;
    // This does not run ReadTable: the number is whatever the table holds at this moment.
    number = toc->firstTrack;
    return 0;
}

std::uint32_t TableDevice::Answer(std::int32_t deviceId, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf) {
    const TableOfContents* toc = Find(deviceId);
    if (!toc) return kRefused;
    std::string problem = PackedTrack(*toc, track, what, packedMsf);
    return problem.empty() ? 0 : Refuse(std::move(problem));
}

std::uint32_t TableDevice::TrackStart(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) {
    return Answer(deviceId, track, TrackAnswer::Start, packedMsf);
}

std::uint32_t TableDevice::TrackLength(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) {
    return Answer(deviceId, track, TrackAnswer::Length, packedMsf);
}

std::uint32_t TableDevice::Close(std::int32_t deviceId) {
    const auto it = FindOpen(open_, deviceId);
    if (it == open_.end()) return kRefused;
    // The entry goes first, so Owns already answers false for this id when the Closed hook runs.
    open_.erase(it);
    Closed(deviceId);
    return 0;
}

std::uint32_t ImageDevice::Open(const std::string& element, std::int32_t& deviceId) {
    ImageResult image = ReadImage(element, openFile_);
    if (!image.error.empty()) return Refuse(Message({element, ": ", image.error}));
    return OpenTable(std::move(image.toc), deviceId);
}

std::uint32_t ImageDevice::OpenTable(TableOfContents toc, std::int32_t& deviceId) {
    // Checking before Add means that a refused table uses up no id and leaves deviceId untouched.
    if (std::string problem = CheckTableOfContents(toc); !problem.empty()) return Refuse(std::move(problem));
    deviceId = Add(std::move(toc));
    return 0;
}

} // namespace tracklore
