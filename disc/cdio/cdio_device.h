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
#include "../cd_device.h"
#include "../table_of_contents.h"

#include <map>
#include <memory>
#include <string>

using CdIo_t = struct _CdIo;

namespace tracklore {

class CdioDevice : public CdDevice {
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
    std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) override;
    std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) override;
    std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track,
                             std::uint32_t& packedMsf) override;
    std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track,
                              std::uint32_t& packedMsf) override;
    std::uint32_t Close(std::int32_t deviceId) override;
    std::uint32_t FirstTrackNumber(std::int32_t deviceId, std::uint32_t& number) override;

    // What the last refused call ran into, for the user: names the source and the reason.
    const std::string& LastError() const { return lastError_; }

    // The path an element stands for (see above); empty when no drive can be found.
    static std::string ResolveElement(const std::string& element);

private:
    struct OpenDisc;
    std::uint32_t Refuse(std::string reason);
    OpenDisc* Find(std::int32_t deviceId);  // refuses (LastError) when not open
    std::uint32_t Answer(std::int32_t deviceId, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf);

    Images images_;
    std::map<std::int32_t, std::unique_ptr<OpenDisc>> open_;
    std::int32_t nextId_ = 1;
    std::string lastError_;
};

} // namespace tracklore
