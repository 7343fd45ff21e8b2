#pragma once
// CCd reads one audio CD: it opens the drive, fills the track table, derives the CDDB disc
// identifier and builds the "cddb query " command. The control makes one per lookup:
//   CCd cd(device, box); cd.Init("D:"); query = cd.QueryString(); id = cd.DiscID();
#include "cxx20.h"
#include "cd_device.h"
#include "message_box.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

struct TrackEntry {
    std::int32_t Minutes = 0;
    std::int32_t Seconds = 0;
    std::int32_t Frames = 0;
    std::int32_t FrameOffset = 0;

    friend bool operator==(const TrackEntry&, const TrackEntry&) = default;
};

// Entries 0 .. TrackCount-1 are the tracks, entry TrackCount the lead-out, and one spare.
// Absent until the number of tracks has been read.
using TrackTable = std::optional<std::vector<TrackEntry>>;

inline constexpr std::string_view kDriveNotReady = "Drive not ready. Try again.";
inline constexpr std::string_view kDiscIdUnavailable = "(unavailable)";

class CCd {
public:
    // Both services must outlive the object.
    CCd(CdDevice& device, MessageBox& messageBox);
    ~CCd();
    CCd(const CCd&) = delete;
    CCd& operator=(const CCd&) = delete;

    // Opens sDrive, reads the table of contents and closes the drive again. Never fails:
    // what could not be read stays as it was (see DiscID and QueryString).
    void Init(const std::string& sDrive);

    // The query command without line end; the drive-not-ready text when no table was
    // read; empty text after a message box has reported any other failure.
    std::string QueryString() const;

    const std::string& DiscID() const { return discId_; }

    const std::string& DrivePath() const { return drivePath_; }
    std::int32_t DeviceId() const { return deviceId_; }
    std::int16_t TrackCount() const { return trackCount_; }
    const tracklore::TrackTable& TrackTable() const { return trackTable_; }
    std::int32_t DiscLengthSeconds() const { return discLengthSeconds_; }
    // The number the disc gives its first track, as the device tells it (1 unless the
    // disc's tracks begin later); TrackTable's entry 0 is that track.
    std::int32_t FirstTrack() const { return firstTrack_; }

    // Zeros on the left up to `width` characters; never shortens.
    static std::string PadLeftZeros(std::string_view text, std::int16_t width);

private:
    bool OpenDrive();
    void CloseDrive();
    void ReadTableOfContents();
    void ComputeDiscId(const struct Msf& lastLength);

    TrackEntry* Entry(std::int32_t index);
    const TrackEntry* Entry(std::int32_t index) const;

    CdDevice& device_;
    MessageBox& messageBox_;

    std::string drivePath_;
    std::int32_t deviceId_ = -1;
    std::int16_t trackCount_ = 0;
    tracklore::TrackTable trackTable_;
    std::int32_t discLengthSeconds_ = 0;
    std::int32_t firstTrack_ = 1;
    std::string discId_{kDiscIdUnavailable};
};

} // namespace tracklore
