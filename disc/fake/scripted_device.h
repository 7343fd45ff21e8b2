#pragma once
// A device layer for tests: answers from a script, refuses where told to, and records
// every call as one line ("open D:", "msf 7", "tracks 7", "start 7 3", "length 7 2",
// "close 7") so that call sequences can be asserted exactly.
#include "../cd_device.h"
#include "../message_box.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tracklore::fake {

class ScriptedDevice : public CdDevice {
public:
    // A disc from absolute frame offsets of the tracks and the lead-out.
    static ScriptedDevice FromFrames(const std::vector<std::uint32_t>& trackOffsets,
                                     std::uint32_t leadOut);

    std::int32_t id = 7;
    std::uint32_t trackCount = 0;           // what the number-of-tracks query answers
    std::vector<std::uint32_t> starts;      // packed start of track n at index n - 1
    std::uint32_t lastLength = 0;           // packed, answered for any track number

    bool refuseOpen = false;
    bool refuseTimeFormat = false;
    bool refuseTrackCount = false;
    std::uint32_t refuseStartOf = 0;        // track whose start is refused; 0 for none
    bool refuseLength = false;

    std::vector<std::string> calls;
    bool record = true;  // off where the recording would be measured too

    std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override;
    std::uint32_t SetTimeFormatMsf(std::int32_t deviceId) override;
    std::uint32_t NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) override;
    std::uint32_t TrackStart(std::int32_t deviceId, std::uint32_t track,
                             std::uint32_t& packedMsf) override;
    std::uint32_t TrackLength(std::int32_t deviceId, std::uint32_t track,
                              std::uint32_t& packedMsf) override;
    std::uint32_t Close(std::int32_t deviceId) override;

private:
    // Builds the line only when recording, so that a benchmark measures the reader alone.
    void Record(const char* op, std::int32_t deviceId, const std::string* element,
                const std::uint32_t* track);
};

// A message box that answers at once and keeps what it was asked to show.
class RecordingMessageBox : public MessageBox {
public:
    struct Shown {
        std::string text;
        std::uint32_t style;
        std::string caption;
        friend bool operator==(const Shown&, const Shown&) = default;
    };
    std::vector<Shown> shown;

    void Show(std::string_view text, std::uint32_t style, std::string_view caption) override {
        shown.push_back({std::string(text), style, std::string(caption)});
    }
};

} // namespace tracklore::fake
