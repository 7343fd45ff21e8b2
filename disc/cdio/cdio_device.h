#pragma once
// The device layer on libcdio for real drives; disc images are read by the portable
// readers (disc/image_device.h), since libcdio's own cue, toc and nrg parsers give wrong
// tables for good images and crash on bad ones. Told to, it reads images through those
// drivers instead, the way it reads a drive: that is how the drive path is tested without
// a drive, on images libcdio reads right.
//
// An element "X:" (one letter and a colon, as the control passes its DriveLetter) names
// the drive or image that the setting TRACKLORE_DRIVE_<X> holds, else the system's
// default CD drive. Any other element is a path: a device node is a drive, a file ending
// in .cue, .toc or .nrg is an image of that kind, its data files found beside it.
#include "../image_device.h"

#include <map>
#include <memory>
#include <string>

using CdIo_t = struct _CdIo;

namespace tracklore {

// Each opened disc is a table of TableDevice's; a drive's (or an image read through
// libcdio's drivers) is read when its tracks are counted.
class CdioDevice : public TableDevice {
public:
    enum class Images {
        OwnReaders,      // the portable readers (the default)
        LibcdioDrivers,  // libcdio's cue/bin, cdrdao toc and Nero drivers, read as a drive is
    };
    explicit CdioDevice(Images images = Images::OwnReaders);
    ~CdioDevice() override;
    CdioDevice(const CdioDevice&) = delete;
    CdioDevice& operator=(const CdioDevice&) = delete;

    std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override;

    // The path an element stands for (see above); empty when no drive can be found.
    static std::string ResolveElement(const std::string& element);

private:
    std::uint32_t ReadTable(std::int32_t deviceId, TableOfContents& toc) override;
    void Closed(std::int32_t deviceId) override;

    struct Destroy {
        void operator()(CdIo_t* p) const;
    };
    Images images_;
    std::map<std::int32_t, std::unique_ptr<CdIo_t, Destroy>> drives_;  // by the id of their table
};

} // namespace tracklore
