#pragma once
// Where a command reads its disc: --device PATH, --image FILE, or drive D: (which the
// setting TRACKLORE_DRIVE_D may point elsewhere).
#include "disc/cdio/cdio_device.h"

#include <optional>
#include <string>
#include <vector>

namespace tracklore::cli {

class DiscSource {
public:
    // Takes --device/--image (and its value) at args[i], advancing i; false when args[i]
    // is not one of them. `error` is set for a misuse.
    bool Take(const std::vector<std::string>& args, std::size_t& i, std::string& error);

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
    };

    std::string path_;
    bool image_ = false;
    AliasDevice device_;
};

} // namespace tracklore::cli
