// Sources on Linux: every one through the libcdio layer, which reads drives and images
// and maps drive letters, so that a source reads here as `tracklore discid` reads it.
#include "facade.h"

#include "disc/cdio/cdio_device.h"
#include "disc/drive_letter.h"
#include "disc/image_device.h"

#include <filesystem>
#include <mutex>

namespace tracklore {

std::error_code ReadSource(const std::string& source, Disc& disc, std::string& message) {
    // libcdio reports through one handler for the process, whose kept message the layer
    // reads back: one reading at a time, whichever threads ask.
    static std::mutex reading;
    const std::lock_guard<std::mutex> one(reading);
    CdioDevice device;
    std::string shown;
    if (std::optional<Disc> read = ReadThroughCCd(device, source, shown)) {
        disc = std::move(*read);
        return {};
    }
    const std::string& why = !device.LastError().empty() ? device.LastError() : !shown.empty() ? shown : "drive not ready";
    message = CannotRead(source, why);
    // Which kind of failure: a letter stands for what its setting names, else the default
    // drive (looked for again only now, the read having found it once already).
    const std::string path = CdioDevice::ResolveElement(source);
    if (path.empty()) return Errc::NoDrive;
    if (IsImageName(path)) return Errc::UnreadableImage;
    std::error_code ignored;
    const auto status = std::filesystem::status(path, ignored);
    if (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status)) return Errc::BadSource;
    return Errc::NoDrive;
}

} // namespace tracklore
