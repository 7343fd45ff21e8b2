#pragma once
// A device layer over one table of contents a program already holds: whatever element
// is opened, the six operations answer from that table, so that CCd derives the disc id
// and query of a table that came from anywhere (a drive read before, a program's own).
#include "cd_device.h"
#include "table_of_contents.h"

#include <string>

namespace tracklore {

class TableDevice : public CdDevice {
public:
    explicit TableDevice(TableOfContents toc) : toc_(std::move(toc)) {}

    // Refuses a table no CD can have (CheckTableOfContents), with the reason in LastError.
    std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override;
    std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) override;
    std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) override;
    std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) override;
    std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track, std::uint32_t& packedMsf) override;
    std::uint32_t Close(std::int32_t deviceId) override;

    const std::string& LastError() const { return lastError_; }

private:
    std::uint32_t Refuse(std::string reason);
    std::uint32_t Answer(std::int32_t deviceId, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf);

    TableOfContents toc_;
    bool open_ = false;
    std::string lastError_;
};

} // namespace tracklore
