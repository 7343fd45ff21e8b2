#pragma once
// A device layer over disc images alone, in portable code: the element names the image
// (a cue sheet, a cdrdao toc file or a Nero image), and the six operations answer from
// the table it describes. Windows uses it for drive letters mapped to images; its
// refusals say why in LastError.
#include "cd_device.h"
#include "image_file.h"
#include "table_of_contents.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracklore {

// The table of the image at `path`, by its name's ending: .toc a cdrdao toc file, .nrg a
// Nero image, anything else a cue sheet.
ImageResult ReadImage(const std::string& path, OpenFile open = &OpenWithCLibrary);

// Whether `path` ends in `suffix` (given in lower case), in any case.
bool EndsWithNoCase(std::string_view path, std::string_view suffix);
// Whether the name is that of an image ReadImage tells by its ending: .cue, .toc or .nrg,
// in any case.
bool IsImageName(std::string_view path);

class ImageDevice : public CdDevice {
public:
    explicit ImageDevice(OpenFile open = &OpenWithCLibrary) : openFile_(open) {}

    std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override;
    // Opens a table held in memory, answered as an image's is (for a layer that opens what
    // it read itself); a table no CD can have is refused.
    std::uint32_t OpenTable(TableOfContents toc, std::int32_t& deviceId);
    std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) override;
    std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) override;
    std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) override;
    std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) override;
    std::uint32_t Close(std::int32_t deviceId) override;
    std::uint32_t FirstTrackNumber(std::int32_t deviceId, std::uint32_t& number) override;

    const std::string& LastError() const { return lastError_; }
    bool Owns(std::int32_t deviceId) const;

    // Ids start high so that a layer can hand out its own small ones beside these.
    static constexpr std::int32_t kFirstId = 0x10000;

private:
    const TableOfContents* Find(std::int32_t deviceId);
    std::uint32_t Refuse(std::string reason);
    std::uint32_t Answer(std::int32_t deviceId, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf);

    OpenFile openFile_;
    // In the order of their ids, which only grow; a program holds a few discs open at most,
    // so a search along a vector does (and needs no tree of the runtime).
    std::vector<std::pair<std::int32_t, TableOfContents>> open_;
    std::int32_t nextId_ = kFirstId;
    std::string lastError_;
};

} // namespace tracklore
