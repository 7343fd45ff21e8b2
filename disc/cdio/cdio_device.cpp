#include "cdio_device.h"

#include "disc/msf.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tracklore {
namespace {

enum : std::uint32_t { kRefused = 1 };

// Text formats are small; anything this large is not a cue sheet or toc file.
constexpr off_t kMaxTextImageBytes = 4 * 1024 * 1024;

// libcdio reports problems through one global log handler, and its default handler ends
// the process on an error. Ours keeps the last message as the reason of a refusal.
std::string& LibraryMessage() {
    static std::string message;
    return message;
}

void KeepLibraryMessage(cdio_log_level_t level, const char* message) {
    if (level >= CDIO_LOG_WARN && message) {
        std::string text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        LibraryMessage() = std::move(text);
    }
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool EndsWith(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

struct CdioDevice::OpenDisc {
    struct Destroy {
        void operator()(CdIo_t* p) const { cdio_destroy(p); }
    };
    std::unique_ptr<CdIo_t, Destroy> cdio;
    std::string source;
    track_t first = 0;
    track_t count = 0;
};

// The handler stays installed: it is the one every user of libcdio in this process wants.
CdioDevice::CdioDevice() { cdio_log_set_handler(KeepLibraryMessage); }

CdioDevice::~CdioDevice() = default;

std::string CdioDevice::ResolveElement(const std::string& element) {
    const bool isDriveLetter = element.size() == 2 && element[1] == ':' &&
                               std::isalpha(static_cast<unsigned char>(element[0]));
    if (!isDriveLetter) return element;
    const std::string setting =
        std::string("TRACKLORE_DRIVE_") + static_cast<char>(std::toupper(static_cast<unsigned char>(element[0])));
    if (const char* value = std::getenv(setting.c_str()); value && *value) return value;
    char* device = cdio_get_default_device(nullptr);
    std::string path = device ? device : "";
    std::free(device);
    return path;
}

std::uint32_t CdioDevice::Refuse(std::string reason) {
    lastError_ = std::move(reason);
    return kRefused;
}

CdioDevice::OpenDisc* CdioDevice::Find(std::int32_t deviceId) {
    const auto it = open_.find(deviceId);
    return it == open_.end() ? nullptr : it->second.get();
}

std::uint32_t CdioDevice::Open(const std::string& element, std::int32_t& deviceId) {
    const std::string path = ResolveElement(element);
    if (path.empty())
        return Refuse("no CD drive found for '" + element + "' (set TRACKLORE_DRIVE_" +
                      element.substr(0, 1) + " to a device or image)");
    const std::string named = "'" + path + "'";

    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return Refuse(named + ": " + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return Refuse(named + ": is a directory, not a drive or image");

    LibraryMessage().clear();
    CdIo_t* cdio = nullptr;
    if (S_ISBLK(info.st_mode) || S_ISCHR(info.st_mode)) {
        cdio = cdio_open(path.c_str(), DRIVER_DEVICE);
    } else {
        const std::string lower = Lower(path);
        const bool text = EndsWith(lower, ".cue") || EndsWith(lower, ".toc");
        if (text && info.st_size > kMaxTextImageBytes)
            return Refuse(named + ": too large for a " + lower.substr(lower.size() - 3) + " file");
        if (EndsWith(lower, ".cue")) cdio = cdio_open_cue(path.c_str());
        else if (EndsWith(lower, ".toc")) cdio = cdio_open_cdrdao(path.c_str());
        else if (EndsWith(lower, ".nrg")) cdio = cdio_open_nrg(path.c_str());
        else if (EndsWith(lower, ".bin") || EndsWith(lower, ".img"))
            return Refuse(named + ": raw sectors hold no table of contents; name the .cue or .toc file instead");
        else
            return Refuse(named + ": not a CD drive, cue sheet (.cue), cdrdao toc (.toc) or nrg image (.nrg)");
    }
    if (!cdio) {
        const std::string& why = LibraryMessage();
        return Refuse("cannot read " + named + (why.empty() ? "" : ": " + why));
    }

    auto disc = std::make_unique<OpenDisc>();
    disc->cdio.reset(cdio);
    disc->source = path;
    const std::int32_t id = nextId_++;
    open_[id] = std::move(disc);
    deviceId = id;
    return 0;
}

std::uint32_t CdioDevice::SetTimeFormatMsf(std::int32_t deviceId) {
    // Every answer of this layer is packed MSF already.
    return Find(deviceId) ? 0 : Refuse("no device open with id " + std::to_string(deviceId));
}

std::uint32_t CdioDevice::NumberOfTracks(std::int32_t deviceId, std::uint32_t& count) {
    OpenDisc* disc = Find(deviceId);
    if (!disc) return Refuse("no device open with id " + std::to_string(deviceId));
    LibraryMessage().clear();
    const track_t first = cdio_get_first_track_num(disc->cdio.get());
    const track_t n = cdio_get_num_tracks(disc->cdio.get());
    if (first == CDIO_INVALID_TRACK || n == CDIO_INVALID_TRACK || n == 0) {
        const std::string& why = LibraryMessage();
        return Refuse("'" + disc->source + "': no disc or no tracks" + (why.empty() ? "" : ": " + why));
    }
    if (n > CDIO_CD_MAX_TRACKS || first + n - 1 > CDIO_CD_MAX_TRACKS)
        return Refuse("'" + disc->source + "': " + std::to_string(n) +
                      " tracks; a CD holds 1 to 99");
    disc->first = first;
    disc->count = n;
    count = n;
    return 0;
}

std::uint32_t CdioDevice::TrackStart(std::int32_t deviceId, std::uint32_t track,
                                     std::uint32_t& packedMsf) {
    OpenDisc* disc = Find(deviceId);
    if (!disc) return Refuse("no device open with id " + std::to_string(deviceId));
    if (track < 1 || track > disc->count)
        return Refuse("'" + disc->source + "': no track " + std::to_string(track));
    // libcdio's LBA counts the lead-in, as the disc identifier wants.
    const lba_t start = cdio_get_track_lba(disc->cdio.get(), static_cast<track_t>(disc->first + track - 1));
    if (start == CDIO_INVALID_LBA || start < 0 || static_cast<std::uint32_t>(start) > kMaxPackableFrames)
        return Refuse("'" + disc->source + "': cannot read the start of track " + std::to_string(track));
    packedMsf = PackMsf(static_cast<std::uint32_t>(start));
    return 0;
}

std::uint32_t CdioDevice::TrackLength(std::int32_t deviceId, std::uint32_t track,
                                      std::uint32_t& packedMsf) {
    OpenDisc* disc = Find(deviceId);
    if (!disc) return Refuse("no device open with id " + std::to_string(deviceId));
    if (track < 1 || track > disc->count)
        return Refuse("'" + disc->source + "': no track " + std::to_string(track));
    CdIo_t* cdio = disc->cdio.get();
    const auto number = static_cast<track_t>(disc->first + track - 1);
    const lba_t start = cdio_get_track_lba(cdio, number);
    // A track ends where the next begins; the last one at the lead-out of the whole disc.
    const lba_t end = track == disc->count ? cdio_get_track_lba(cdio, CDIO_CDROM_LEADOUT_TRACK)
                                           : cdio_get_track_lba(cdio, static_cast<track_t>(number + 1));
    if (start == CDIO_INVALID_LBA || end == CDIO_INVALID_LBA || end <= start ||
        static_cast<std::uint32_t>(end - start - 1) > kMaxPackableFrames)
        return Refuse("'" + disc->source + "': track " + std::to_string(track) +
                      " has no valid length (does its data end before it starts?)");
    // The reader adds one frame back to reach the lead-out.
    packedMsf = PackMsf(static_cast<std::uint32_t>(end - start - 1));
    return 0;
}

std::uint32_t CdioDevice::Close(std::int32_t deviceId) {
    const auto it = open_.find(deviceId);
    if (it == open_.end()) return kRefused;
    open_.erase(it);
    return 0;
}

} // namespace tracklore
