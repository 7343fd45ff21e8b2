#pragma once
// The device layer on the Windows Media Control Interface: each operation is one
// mciSendCommandA call on the "cdaudio" device, with a zeroed parameter block in which
// only the fields the operation needs are set, and neither MCI_NOTIFY nor MCI_WAIT.
#include "disc/cd_device.h"

#include <windows.h>
#include <mmsystem.h>

namespace tracklore {

using MciSendCommandFunction = MCIERROR(WINAPI*)(MCIDEVICEID, UINT, DWORD_PTR, DWORD_PTR);

class MciDevice : public CdDevice {
public:
    // `send` replaces winmm's entry point, for tests.
    explicit MciDevice(MciSendCommandFunction send = &mciSendCommandA) : send_(send) {}

    std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override;
    std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) override;
    std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) override;
    std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track,
                             std::uint32_t& packedMsf) override;
    std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track,
                              std::uint32_t& packedMsf) override;
    std::uint32_t Close(std::int32_t deviceId) override;

private:
    std::uint32_t Status(std::int32_t deviceId, DWORD item, DWORD track, DWORD flags,
                         std::uint32_t& value);

    MciSendCommandFunction send_;
};

// UTF-8 text as the ANSI code page spells it, for MCI's 8-bit strings.
std::string ToAnsi(const std::string& utf8);

} // namespace tracklore
