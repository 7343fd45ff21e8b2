#pragma once
// The device operations answered from tables of contents held in memory (TableDevice),
// and over it a device layer over disc images alone, in portable code (ImageDevice): the
// element names the image (a cue sheet, a cdrdao toc file or a Nero image), and the six
// operations answer from the table it describes. Windows uses it for drive letters mapped
// to images, the libcdio layer builds on TableDevice for drives too; refusals say why in
// LastError.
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

// Whether the name is that of an image ReadImage tells by its ending: .cue, .toc or .nrg,
// in any case.
bool IsImageName(std::string_view path);

// Every operation but Open, over the tables a layer's Open has added; NumberOfTracks
// checks the table whole first (a layer that reads it only then, a drive, reads it in
// ReadTable), so that the later answers come from one consistent reading of a table a CD
// can have.
class TableDevice : public CdDevice {
public:
    std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) override;  // every answer is packed MSF already
    std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) override;
    std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) override;
    std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) override;
    std::uint32_t Close(std::int32_t deviceId) override;
    std::uint32_t FirstTrackNumber(std::int32_t deviceId, std::uint32_t& number) override;

    // What the last refused call ran into, for the user: names the source and the reason.
    const std::string& LastError() const { return lastError_; }
    bool Owns(std::int32_t deviceId) const;

protected:
    explicit TableDevice(std::int32_t firstId) : nextId_(firstId) {}
    // Holds a table (maybe empty until ReadTable fills it) under a new id.
    std::int32_t Add(TableOfContents toc);
    std::uint32_t Refuse(std::string reason);
    // Fills the table of `deviceId` before it is counted; 0, or a refusal.
    virtual std::uint32_t ReadTable(std::int32_t deviceId, TableOfContents& toc);
    // The table's id is no longer open.
    virtual void Closed(std::int32_t deviceId);

private:
    TableOfContents* Find(std::int32_t deviceId);  // refuses (LastError) when not open
    std::uint32_t Answer(std::int32_t deviceId, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf);

    // In the order of their ids, which only grow; a program holds a few discs open at most,
    // so a search along a vector does (and needs no tree of the runtime).
    std::vector<std::pair<std::int32_t, TableOfContents>> open_;
    std::int32_t nextId_;
    std::string lastError_;
};

class ImageDevice : public TableDevice {
public:
    explicit ImageDevice(OpenFile open = &OpenWithCLibrary) : TableDevice(kFirstId), openFile_(open) {}

    std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override;
    // Opens a table held in memory, answered as an image's is (for a layer that opens what
    // it read itself); a table no CD can have is refused.
    std::uint32_t OpenTable(TableOfContents toc, std::int32_t& deviceId);

    // Ids start high so that a layer can hand out its own small ones beside these.
    static constexpr std::int32_t kFirstId = 0x10000;

private:
    OpenFile openFile_;
};

} // namespace tracklore
