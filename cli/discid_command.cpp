// tracklore discid: the disc id line, the query command, the MusicBrainz TOC line or a
// JSON summary of one disc, from the library's ReadDisc.
#include "arguments.h"
#include "commands.h"
#include "disc_source.h"
#include "json.h"
#include "output.h"
#include "usage.h"

#include <tracklore/tracklore.h>

#include <array>
#include <cstdio>
#include <string>

namespace tracklore::cli {
namespace {

// Shown both by --help, above the help text, and after a usage error, so an option added to
// kOptions belongs here too.
constexpr const char* kUsageLine =
    "usage: tracklore discid [--query | --json | --musicbrainz]\n"
    "                        [DEVICE | --device PATH | --image FILE]\n";

// Starts with an empty line because Help prints it right after the usage line. The sample id can
// be checked by hand: the starts 150 and 16142 are seconds 2 and 215, whose digits sum to 10 (0a);
// the lead-out 34933 is second 465, less 2 is 463 (01cf); and there are 2 tracks (02).
constexpr const char* kHelp =
    "\n"
    "Reads the table of contents of an audio CD or a disc image and prints what cd-discid\n"
    "prints: the CDDB disc id, the number of tracks, each track's start in frames (1/75 s,\n"
    "counting the two-second lead-in) and the lead-out in whole seconds.\n"
    "\n"
    "  $ tracklore discid album.cue\n"
    "  0a01cf02 2 150 16142 465\n"
    "  $ tracklore discid --musicbrainz album.cue\n"
    "  1 2 34933 150 16142\n"
    "  $ tracklore discid --json /dev/cdrom\n"
    "  $ TRACKLORE_DRIVE_E=~/rips/album.cue tracklore discid E:\n"
    "\n"
    "The disc, one of:\n"
    "  DEVICE         as cd-discid takes it: X: (a letter and a colon) is a drive letter,\n"
    "                 a name ending in .cue, .toc or .nrg (in any case) an image file,\n"
    "                 anything else a drive; after -- it may start with '-'\n"
    "  --device PATH  the CD drive to read: a device such as /dev/cdrom, or a drive\n"
    "                 letter such as E: (see TRACKLORE_DRIVE_<LETTER> below)\n"
    "  --image FILE   a disc image: a cue sheet (.cue) or a cdrdao toc file (.toc),\n"
    "                 each with its data files beside it, or a Nero image (.nrg)\n"
    "Without one the drive is D:, which is the drive or image that TRACKLORE_DRIVE_D\n"
    "names, or else the system's default CD drive.\n"
    "\n"
    "Options:\n"
    "  --query        print the whole CDDB query command instead\n"
    "  --musicbrainz  print the MusicBrainz TOC line instead: first track, last track,\n"
    "                 lead-out and each track's start, in frames, as MusicBrainz's\n"
    "                 toc= parameter and libdiscid's discid_get_toc_string give it\n"
    "                 (the disc's own track numbers: 3 8 ... for tracks 3 to 8)\n"
    "  --json         print {\"disc\", \"discid\" (both the disc's id), \"tracks\", \"offsets\",\n"
    "                 \"leadout\", \"seconds\", \"query\", \"musicbrainz\"}: the lead-out in\n"
    "                 frames, musicbrainz the MusicBrainz disc id (null for a disc over\n"
    "                 90 minutes, which MusicBrainz does not take)\n"
    "  -h, --help     this text\n"
    "Values go as --image FILE or --image=FILE; -- ends the options.\n"
    "\n"
    "Data tracks count, as in the table of contents (and as libdiscid counts them when\n"
    "given the table).\n"
    "\n"
    "Exit status: 0 read, 2 bad arguments, 3 the disc could not be read (or, with\n"
    "--musicbrainz, is over 90 minutes), 6 the output could not be written (a full disk,\n"
    "a closed output). The manual: man tracklore.\n";

// An empty value text makes an option a flag, so ParseArguments refuses "--json=x". The disc
// options come from DiscSource so that the names parsed here are the ones Take compares.
constexpr std::array kOptions{DiscSource::kDevice, DiscSource::kImage, Option{"--query", ""},
                              Option{"--json", ""}, Option{"--musicbrainz", ""}};

// The cli:: is needed: inside this namespace the plain name would find only this one-argument
// function.
int UsageError(const std::string& message) { return cli::UsageError("discid", kUsageLine, message); }

// Line is what a command without an output flag gets. The switch in Discid has no default, so a
// new value without its own case would print an empty text.
enum class Output { Line, Query, Json, MusicBrainz };

} // namespace

// Goes through all arguments before touching the disc, so a usage error never waits for a drive.
// The output is then built whole as one string and written once at the end.
int Discid(const std::vector<std::string>& args) {
    std::string error;
    const auto parsed = ParseArguments(args, kOptions, error);
    if (!parsed) return UsageError(error);
    DiscSource source;
    Output output = Output::Line;
    std::string outputGiven;
    for (const Argument& a : *parsed) {
        // ParseArguments gives --help as the sole argument, so no disc or output flag has been
        // handled before it.
        if (a.name == "--help") return Help(kUsageLine, kHelp);
        // Operands and both disc options share one source, so "a.cue --image b.cue" is refused as
        // two discs.
        if (a.IsOperand() || a.name == DiscSource::kDevice.name || a.name == DiscSource::kImage.name) {
            if (!source.Take(a, error)) return UsageError(error);
            continue;
        }
        // MusicBrainz is reached by elimination: the parser lets through only names in kOptions.
        // Another flag added there needs its own test here or before.
        const Output chosen = a.name == "--query" ? Output::Query : a.name == "--json" ? Output::Json : Output::MusicBrainz;
        // Repeating a flag is allowed, while "--json --query" is an error. The test on outputGiven
        // is needed because output already holds Line before any flag is seen.
        if (!outputGiven.empty() && chosen != output)
            return UsageError(outputGiven + " and " + a.Shown() + " print different things; give one of --query, --json "
                              "and --musicbrainz");
        output = chosen;
        outputGiven = a.Shown();
    }

    const std::optional<Disc> disc = source.Read();
    // Read has already put the reason on standard error.
    if (!disc) return kUnreadableDisc;
    const std::string& command = disc->QueryCommand();
    std::string text;
    switch (output) {
    case Output::Query:
        text = command + "\n";
        break;
    case Output::MusicBrainz:
        // The library gives no MusicBrainz table for a disc MusicBrainz does not take.
        if (disc->MusicBrainzToc().empty()) {
            std::fprintf(stderr, "tracklore: '%s': the disc is longer than the 90 minutes MusicBrainz takes\n",
                         Printable(source.Name()).c_str());
            return kUnreadableDisc;
        }
        text = disc->MusicBrainzToc() + "\n";
        break;
    case Output::Json: {
        std::string offsets;
        // The comma goes before each offset but the first, giving "150,16142".
        for (const std::uint32_t offset : disc->Offsets()) offsets += (offsets.empty() ? "" : ",") + std::to_string(offset);
        // Empty for a disc MusicBrainz does not take; that becomes an unquoted null and the
        // command still succeeds, unlike --musicbrainz.
        const std::string& musicBrainz = disc->MusicBrainzId();
        // "disc" as lookup --json names the disc's own id; "discid" kept for scripts.
        text = Format("{\"disc\":%s,\"discid\":%s,\"tracks\":%zu,\"offsets\":[%s],\"leadout\":%u,\"seconds\":%u,"
                      "\"query\":%s,\"musicbrainz\":%s}\n",
                      JsonString(disc->FreedbId()).c_str(), JsonString(disc->FreedbId()).c_str(), disc->Offsets().size(),
                      offsets.c_str(), disc->LeadOut(), disc->Seconds(), JsonString(command).c_str(),
                      musicBrainz.empty() ? "null" : JsonString(musicBrainz).c_str());
        break;
    }
    case Output::Line:
        // The line cd-discid prints: the command without its "cddb query " prefix.
        text = command.substr(std::string_view("cddb query ").size()) + "\n";
        break;
    }
    // Gives kOk, or kOutputFailed when the text could not be written.
    return WriteOutput(text);
}

} // namespace tracklore::cli
