// tracklore discid: the disc id line, the query command or a JSON summary of one disc.
#include "command.h"
#include "json.h"

#include "disc_source.h"

#include "disc/ccd.h"
#include "disc/msf.h"

#include <cstdio>
#include <string>

namespace tracklore::cli {
namespace {

constexpr const char* kUsageLine =
    "usage: tracklore discid [--device PATH | --image FILE] [--query | --json]\n";

constexpr const char* kHelp =
    "\n"
    "Reads the table of contents of an audio CD or a disc image and prints its CDDB disc\n"
    "id, the number of tracks, each track's start in frames (1/75 s, counting the\n"
    "two-second lead-in) and the lead-out in whole seconds:\n"
    "\n"
    "  $ tracklore discid --image album.cue\n"
    "  0a01cf02 2 150 16142 465\n"
    "\n"
    "Options:\n"
    "  --device PATH  the CD drive to read: a device such as /dev/cdrom, or a drive\n"
    "                 letter such as E: (see TRACKLORE_DRIVE_<LETTER> below)\n"
    "  --image FILE   a disc image: a cue sheet (.cue) or a cdrdao toc file (.toc),\n"
    "                 each with its data files beside it, or a Nero image (.nrg)\n"
    "  --query        print the whole CDDB query command instead\n"
    "  --json         print {\"disc\", \"discid\" (both the disc's id), \"tracks\", \"offsets\",\n"
    "                 \"leadout\", \"seconds\", \"query\"}, with the lead-out in frames\n"
    "  -h, --help     this text\n"
    "\n"
    "Without --device or --image the drive is D:, which is the drive or image that\n"
    "TRACKLORE_DRIVE_D names, or else the system's default CD drive.\n"
    "\n"
    "Exit status: 0 read, 2 bad arguments, 3 the disc could not be read.\n";

int UsageError(const std::string& message) { return cli::UsageError("discid", kUsageLine, message); }

} // namespace

int Discid(const std::vector<std::string>& args) {
    DiscSource source;
    std::string error;
    bool json = false;
    bool query = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-h" || a == "--help") return Help(kUsageLine, kHelp);
        if (source.Take(args, i, error)) {
            if (!error.empty()) return UsageError(error);
        } else if (a == "--json") {
            json = true;
        } else if (a == "--query") {
            query = true;
        } else {
            return UsageError("unknown argument '" + a + "'");
        }
    }
    if (json && query) return UsageError("--json already holds the query; give one of them");

    if (const std::string problem = source.Check(); !problem.empty()) {
        std::fprintf(stderr, "tracklore: %s\n", problem.c_str());
        return kUnreadableDisc;
    }

    StderrMessageBox box;
    CCd cd(source.Device(), box);
    cd.Init("D:");
    const std::string command = cd.QueryString();
    if (box.shown) return kUnreadableDisc;
    if (command == kDriveNotReady || cd.DiscID() == kDiscIdUnavailable) return CannotRead(source);

    if (query) {
        std::printf("%s\n", command.c_str());
    } else if (json) {
        const auto& table = *cd.TrackTable();
        const TrackEntry& leadOut = table[static_cast<std::size_t>(cd.TrackCount())];
        std::string offsets;
        for (std::int32_t i = 0; i < cd.TrackCount(); ++i)
            offsets += (i ? "," : "") + std::to_string(table[static_cast<std::size_t>(i)].FrameOffset);
        const std::int32_t leadOutFrames =
            leadOut.Minutes * kFramesPerMinute + leadOut.Seconds * kFramesPerSecond + leadOut.Frames;
        // "disc" as lookup --json names the disc's own id; "discid" kept for scripts.
        std::printf("{\"disc\":%s,\"discid\":%s,\"tracks\":%d,\"offsets\":[%s],\"leadout\":%d,\"seconds\":%d,"
                    "\"query\":%s}\n",
                    JsonString(cd.DiscID()).c_str(), JsonString(cd.DiscID()).c_str(), cd.TrackCount(), offsets.c_str(),
                    leadOutFrames,
                    leadOut.Minutes * 60 + leadOut.Seconds, JsonString(command).c_str());
    } else {
        // The line cd-discid prints: the command without its "cddb query " prefix.
        std::printf("%s\n", command.substr(std::string_view("cddb query ").size()).c_str());
    }
    return kOk;
}

} // namespace tracklore::cli
