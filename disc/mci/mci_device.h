#pragma once
// The device layer on the Windows Media Control Interface: each operation is one
// mciSendCommandA call on the "cdaudio" device, with a zeroed parameter block in which
// only the fields the operation needs are set, and neither MCI_NOTIFY nor MCI_WAIT.
#include "../cd_device.h"
#include "../image_device.h"

#include <windows.h>
#include <mmsystem.h>

#include <functional>
#include <optional>

namespace tracklore {

using MciSendCommandFunction = MCIERROR(WINAPI*)(MCIDEVICEID, UINT, DWORD_PTR, DWORD_PTR);

// The image a drive letter is mapped to ("D:" -> "C:\rips\album.cue"), if any.
using DriveImages = std::function<std::optional<std::string>(const std::string& element)>;

// The setting TRACKLORE_DRIVE_<LETTER> from the environment.
std::optional<std::string> DriveImageFromEnvironment(const std::string& element);

// A drive letter whose setting names a cue sheet reads that image instead of the drive,
// so that ripped discs can be looked up (and whole lookups run where there is no drive).
class MciDevice : public CdDevice {
public:
    // `send` replaces winmm's entry point, for tests.
    explicit MciDevice(MciSendCommandFunction send = &mciSendCommandA,
                       DriveImages images = &DriveImageFromEnvironment)
        : send_(send), images_(std::move(images)), image_(&OpenWide) {}

    // A regular file by its UTF-8 path, through the wide-character API (no standard file
    // system in the control); a device or pipe is refused by its type.
    static std::FILE* OpenWide(const std::string& utf8Path, std::uint64_t& bytes, std::string& error);

    std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override;
    std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) override;
    std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) override;
    std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track,
                             std::uint32_t& packedMsf) override;
    std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track,
                              std::uint32_t& packedMsf) override;
    std::uint32_t Close(std::int32_t deviceId) override;
    // An image's own; a drive's tracks are those MCI numbers, from 1.
    std::uint32_t FirstTrackNumber(std::int32_t deviceId, std::uint32_t& number) override;

private:
    std::uint32_t Status(std::int32_t deviceId, DWORD item, DWORD track, DWORD flags,
                         std::uint32_t& value);

    MciSendCommandFunction send_;
    DriveImages images_;
    ImageDevice image_;
};

// UTF-8 text as the ANSI code page spells it, for MCI's 8-bit strings.
std::string ToAnsi(const std::string& utf8);

} // namespace tracklore
