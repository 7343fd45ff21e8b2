#include "disc_source.h"

#include <sys/stat.h>

#include <cstdio>

namespace tracklore::cli {
namespace {

// Why `path`, taken for an image, is none: it is there, but no file (a folder, say).
std::string NotAnImageFile(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return "'" + Printable(path) + "' is not an image file (use --device for a drive)";
    return {};
}

} // namespace

bool DiscSource::Take(const Argument& argument, std::string& error) {
    if (!given_.empty()) {
        error = "two discs: " + given_ + " and " + argument.Shown() + "; give one";
        return false;
    }
    given_ = argument.Shown();
    path_ = argument.value;
    image_ = argument.name == kImage.name;
    return true;
}

std::string DiscSource::Check() const { return image_ ? NotAnImageFile(path_) : std::string(); }

std::optional<Disc> DiscSource::Read() const {
    std::string why = Check();
    if (why.empty()) {
        std::error_code ec;
        Disc disc = ReadDisc(Name(), ec, &why);
        if (!ec) return disc;
        // An image by its name that is a folder is said as one named by --image.
        if (const std::string folder = NotAnImageFile(path_); ec == Errc::UnreadableImage && !folder.empty()) why = folder;
    }
    std::fprintf(stderr, "tracklore: %s\n", why.c_str());
    return std::nullopt;
}

} // namespace tracklore::cli
