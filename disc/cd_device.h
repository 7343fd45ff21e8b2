#pragma once
// The six operations CCd needs from a CD drive.
//
// Contract every device layer implements:
// - Each operation answers 0 for success and any other value for failure. CCd tests only
//   for zero and passes no code on, so a layer may use its own non-zero codes.
// - An out parameter is written only on success; on failure it is left as it was.
// - Open gives a device id for the later calls; the id of a failed open is not used.
// - Positions and lengths are packed MSF (see msf.h): minutes in the lowest byte,
//   seconds in the next, frames in the third, top byte zero.
// - Track starts are absolute addresses that count the two-second lead-in (a first track
//   at the very start of the program area reads 0:02:00).
// - The last track's length is such that its start + length + one frame is the disc's
//   lead-out address.
// - Tracks are asked for as 1 to the number of tracks, in the disc's order, whatever
//   numbers the disc gives them (FirstTrackNumber tells); data tracks count as tracks.
// - No call may throw; each blocks until the device has answered.
#include <cstdint>
#include <string>

namespace tracklore {

class CdDevice {
public:
    virtual ~CdDevice() = default;

    // Opens the drive that `element` names (a drive letter with a colon, such as "D:",
    // or whatever else the layer understands), and selects nothing yet.
    virtual std::uint32_t Open(const std::string& element, std::int32_t& deviceId) = 0;
    // Makes every later position and length come back as packed MSF.
    virtual std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) = 0;
    // The number of tracks, as the device reports it (not range-checked here).
    virtual std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) = 0;
    virtual std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track,
                                     std::uint32_t& packedMsf) = 0;
    virtual std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track,
                                      std::uint32_t& packedMsf) = 0;
    virtual std::uint32_t Close(std::int32_t deviceId) = 0;

    // The number the disc gives its first track (3 on a disc of tracks 3 to 8), once the
    // number of tracks has been answered. None of the six: CCd asks it for the MusicBrainz
    // TOC alone, and a layer whose discs always begin at track 1 keeps this answer.
    virtual std::uint32_t FirstTrackNumber(std::int32_t /*deviceId*/, std::uint32_t& number) {
        number = 1;
        return 0;
    }
};

} // namespace tracklore
