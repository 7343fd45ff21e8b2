// Sources on Windows: a drive letter is its drive through MCI, or the image its setting
// TRACKLORE_DRIVE_<LETTER> names (as the control reads it); an image is read by its name,
// through the wide-character file API so that any UTF-8 path opens.
#include "facade.h"

#include "disc/drive_letter.h"
#include "disc/image_device.h"
#include "disc/mci/mci_device.h"

namespace tracklore {
namespace {

std::error_code ReadImageSource(const std::string& source, const std::string& path, Disc& disc, std::string& message) {
    const std::string where = path == source ? "" : path + ": ";
    ImageResult image = ReadImage(path, &MciDevice::OpenWide);
    std::string why = std::move(image.error);
    if (why.empty())
        if (std::optional<Disc> read = DiscOfTable(image.toc, why)) {
            disc = std::move(*read);
            return {};
        }
    message = CannotRead(source, where + why);
    return Errc::UnreadableImage;
}

} // namespace

std::error_code ReadSource(const std::string& source, Disc& disc, std::string& message) {
    if (IsDriveLetter(source)) {
        if (const std::optional<std::string> image = DriveImageFromEnvironment(source))
            return ReadImageSource(source, *image, disc, message);
        MciDevice drive(&mciSendCommandA, {});
        std::string shown;
        if (std::optional<Disc> read = ReadThroughCCd(drive, source, shown)) {
            disc = std::move(*read);
            return {};
        }
        message = CannotRead(source, shown.empty() ? "drive not ready" : shown);
        return Errc::NoDrive;
    }
    if (IsImageName(source)) return ReadImageSource(source, source, disc, message);
    message = CannotRead(source, "not a drive letter (D:) or a disc image (.cue, .toc, .nrg)");
    return Errc::BadSource;
}

} // namespace tracklore
