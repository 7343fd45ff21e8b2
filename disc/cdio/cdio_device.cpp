#include "cdio_device.h"

#include "disc/drive_letter.h"
#include "disc/image_device.h"
#include "disc/msf.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace tracklore {
namespace {

// libcdio reports problems through one global log handler, and its default handler ends
// the process on an error. Ours keeps the last message as the reason of a refusal.
std::string& LibraryMessage() {
    static std::string message;
    return message;
}

// Keeps every warning since the last clear, joined, as the first is often the cause
// ("could not retrieve file info for `x.bin'") and the last only the outcome ("init failed").
void KeepLibraryMessage(cdio_log_level_t level, const char* message) {
    constexpr std::size_t kMaxKept = 400;
    std::string& kept = LibraryMessage();
    if (level < CDIO_LOG_WARN || !message || kept.size() > kMaxKept) return;
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) return;
    if (!kept.empty()) kept += "; ";
    kept += text;
}

std::string Because(const char* what) {
    const std::string& why = LibraryMessage();
    return why.empty() ? what : std::string(what) + ": " + why;
}

// libcdio's LBA counts the lead-in, as the disc identifier wants. Data tracks count, and
// the lead-out is that of the whole disc.
std::string ReadToc(CdIo_t* cdio, TableOfContents& toc) {
    LibraryMessage().clear();
    toc = {};
    const track_t first = cdio_get_first_track_num(cdio);
    const track_t n = cdio_get_num_tracks(cdio);
    if (first == CDIO_INVALID_TRACK || n == CDIO_INVALID_TRACK || n == 0)
        return Because("no disc, or no tracks on it");
    if (n > CDIO_CD_MAX_TRACKS || first + n - 1 > CDIO_CD_MAX_TRACKS)
        return std::to_string(n) + " tracks from track " + std::to_string(first) +
               " on; a CD holds tracks 1 to 99";
    for (track_t t = 0; t <= n; ++t) {
        const bool leadOut = t == n;
        const lba_t lba = cdio_get_track_lba(cdio, leadOut ? static_cast<track_t>(CDIO_CDROM_LEADOUT_TRACK)
                                                           : static_cast<track_t>(first + t));
        if (lba == CDIO_INVALID_LBA || lba < 0)
            return Because(leadOut ? "cannot read the lead-out"
                                   : ("cannot read the start of track " + std::to_string(t + 1)).c_str());
        if (leadOut) toc.leadOut = static_cast<std::uint32_t>(lba);
        else toc.starts.push_back(static_cast<std::uint32_t>(lba));
    }
    toc.firstTrack = first;
    return {};
}

} // namespace

void CdioDevice::Destroy::operator()(CdIo_t* p) const { cdio_destroy(p); }

// The handler stays installed: it is the one every user of libcdio in this process wants.
CdioDevice::CdioDevice(Images images) : TableDevice(1), images_(images) { cdio_log_set_handler(KeepLibraryMessage); }

CdioDevice::~CdioDevice() = default;

std::string CdioDevice::ResolveElement(const std::string& element) {
    if (!IsDriveLetter(element)) return element;
    if (const char* value = std::getenv(DriveSetting(element).c_str()); value && *value) return value;
    char* device = cdio_get_default_device(nullptr);
    std::string path = device ? device : "";
    std::free(device);
    return path;
}

std::uint32_t CdioDevice::Open(const std::string& element, std::int32_t& deviceId) {
    const std::string path = ResolveElement(element);
    if (path.empty())
        return Refuse("no CD drive found (set TRACKLORE_DRIVE_" + element.substr(0, 1) +
                      " to a device or image)");

    // Name the path in the reason only where the caller did not name it.
    const std::string where = path == element ? "" : path + ": ";
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return Refuse(where + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return Refuse(where + "a directory, not a drive or image");

    TableOfContents toc;
    LibraryMessage().clear();
    CdIo_t* cdio = nullptr;
    if (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)) {
        cdio = cdio_open(path.c_str(), DRIVER_DEVICE);
    } else if (images_ == Images::LibcdioDrivers && IsImageName(path)) {
        const driver_id_t driver = EndsWithNoCase(path, ".cue")   ? DRIVER_BINCUE
                                   : EndsWithNoCase(path, ".toc") ? DRIVER_CDRDAO
                                                                  : DRIVER_NRG;
        cdio = cdio_open(path.c_str(), driver);
    } else {
        if (IsImageName(path)) {
            ImageResult image = ReadImage(path);
            if (!image.error.empty()) return Refuse(where + image.error);
            toc = std::move(image.toc);
        } else if (EndsWithNoCase(path, ".bin") || EndsWithNoCase(path, ".img")) {
            return Refuse("raw sectors hold no table of contents; name the .cue or .toc file instead");
        } else {
            return Refuse("not a CD drive, cue sheet (.cue), cdrdao toc (.toc) or nrg image (.nrg)");
        }
    }
    if (!cdio && toc.starts.empty()) return Refuse(Because("not readable"));
    deviceId = Add(std::move(toc));
    if (cdio) drives_[deviceId].reset(cdio);
    return 0;
}

// A drive's table is read here, when it is counted, so that the answers after come from
// one reading.
std::uint32_t CdioDevice::ReadTable(std::int32_t deviceId, TableOfContents& toc) {
    const auto drive = drives_.find(deviceId);
    if (drive == drives_.end()) return 0;
    std::string problem = ReadToc(drive->second.get(), toc);
    return problem.empty() ? 0 : Refuse(std::move(problem));
}

void CdioDevice::Closed(std::int32_t deviceId) { drives_.erase(deviceId); }

} // namespace tracklore
