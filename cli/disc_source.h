#pragma once
// Where a command reads its disc: --device PATH, --image FILE, the same given as the one
// operand (as cd-discid takes its device), or drive D: (which the setting
// TRACKLORE_DRIVE_D may point elsewhere).
#include "arguments.h"

#include "disc/cdio/cdio_device.h"

#include <optional>
#include <string>
#include <vector>

namespace tracklore::cli {

class DiscSource {
public:
    // The options a command that reads a disc takes for it.
    static constexpr Option kDevice{"--device", "PATH"};
    static constexpr Option kImage{"--image", "FILE"};

    // Takes --device or --image with its path, or an operand; false with `error` set when
    // the disc was given already.
    bool Take(const Argument& argument, std::string& error);

    // What an operand names: one letter and a colon is a drive letter; a name ending in
    // .cue, .toc or .nrg (in any case) an image; anything else a device.
    enum class Kind { DriveLetter, Image, Device };
    static Kind Classify(const std::string& operand);

    // A readable reason when the named image is not a file; empty when fine.
    std::string Check() const;

    // What users see in messages: the path, or "D:".
    std::string Name() const { return path_.empty() ? "D:" : path_; }

    // The device the disc is read through: drive "D:" is the chosen path, so that the
    // control, which always reads DriveLetter + ":", reads it too.
    CdDevice& Device() { return device_; }
    const std::string& Reason() const { return device_.inner.LastError(); }

private:
    class AliasDevice : public CdDevice {
    public:
        std::string alias;  // what "D:" stands for; empty for no alias
        CdioDevice inner;
        std::uint32_t Open(const std::string& element, std::int32_t& deviceId) override {
            return inner.Open(!alias.empty() && (element == "D:" || element == "d:") ? alias : element, deviceId);
        }
        std::uint32_t SetTimeFormatMsf(std::int32_t id) override { return inner.SetTimeFormatMsf(id); }
        std::uint32_t NumberOfTracks(std::int32_t id, std::uint32_t& n) override { return inner.NumberOfTracks(id, n); }
        std::uint32_t TrackStart(std::int32_t id, std::uint32_t t, std::uint32_t& v) override {
            return inner.TrackStart(id, t, v);
        }
        std::uint32_t TrackLength(std::int32_t id, std::uint32_t t, std::uint32_t& v) override {
            return inner.TrackLength(id, t, v);
        }
        std::uint32_t Close(std::int32_t id) override { return inner.Close(id); }
        std::uint32_t FirstTrackNumber(std::int32_t id, std::uint32_t& n) override { return inner.FirstTrackNumber(id, n); }
    };

    std::string path_;
    bool image_ = false;
    std::string given_;  // how the source was given, for the message about a second one
    AliasDevice device_;
};

} // namespace tracklore::cli
