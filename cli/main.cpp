// tracklore: identify audio CDs and disc images for CDDB.
#include "commands.h"
#include "exit_status.h"
#include "output.h"

#include <tracklore/tracklore.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Takes the first argument as the command and passes the rest to its function, whose return value
// becomes the exit status. Text the user asked for goes through WriteOutput, while the same usage
// after a mistake goes to standard error with status 2.
constexpr const char* kUsage =
    "usage: tracklore COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  discid   print the CDDB disc id and query, or the MusicBrainz TOC and disc id, of\n"
    "           a CD or disc image\n"
    "  lookup   look a CD or disc image up on a CDDB server\n"
    "  serve    serve a database file or a directory of CDDB entries over CDDBP and HTTP\n"
    "  import   read freedb archives and folders into a database file for serve\n"
    "\n"
    "Examples:\n"
    "  tracklore discid /dev/cdrom\n"
    "  tracklore discid --musicbrainz album.cue\n"
    "  TRACKLORE_EMAIL=me@example.org tracklore lookup album.cue\n"
    "  tracklore serve examples/cddb --port 8880\n"
    "  tracklore import --database freedb.db freedb-complete.tar.bz2 && tracklore serve freedb.db\n"
    "\n"
    "Options:\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "\n"
    "Exit status: 0 done, 1 not found, 2 bad arguments or settings, 3 the disc could not\n"
    "be read, 4 no connection or no reply, 5 the server refused or answered what cannot\n"
    "be read, 6 the output could not be written (a full disk, a closed output).\n"
    "'tracklore COMMAND --help' (or 'tracklore help COMMAND') tells a command's options;\n"
    "the manual: man tracklore.\n";

} // namespace

int main(int argc, char** argv) {
    // Comes before a command can open anything: POSIX hands out the lowest free descriptor, so a
    // file opened while standard output is closed would take its number.
    tracklore::cli::KeepStandardDescriptorsTaken();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        // Qualified because plain kUsage is the text above, while this one is the status.
        return tracklore::cli::kUsage;
    }
    const std::string command = args.front();
    // From here on args holds only what follows the command.
    args.erase(args.begin());
    // "tracklore help discid" is "tracklore discid --help".
    if (command == "help" && args.size() == 1) {
        // Copied out first, because the assignment below replaces the string it comes from.
        const std::string topic = args.front();
        args = {"--help"};
        if (topic == "discid") return tracklore::cli::Discid(args);
        if (topic == "lookup") return tracklore::cli::Lookup(args);
        if (topic == "serve") return tracklore::cli::Serve(args);
        if (topic == "import") return tracklore::cli::Import(args);
        std::fprintf(stderr, "tracklore: no command '%s' to help with\n\n%s", topic.c_str(), kUsage);
        return tracklore::cli::kUsage;
    }
    // Also takes "help" alone or with several topics, which the branch above lets pass. Further
    // arguments are ignored.
    if (command == "-h" || command == "--help" || command == "help") return tracklore::cli::WriteOutput(kUsage);
    if (command == "--version") return tracklore::cli::WriteOutput("tracklore " + std::string(tracklore::Version()) + "\n");
    if (command == "discid") return tracklore::cli::Discid(args);
    if (command == "lookup") return tracklore::cli::Lookup(args);
    if (command == "serve") return tracklore::cli::Serve(args);
    if (command == "import") return tracklore::cli::Import(args);
    // The message comes before the usage text, so the mistyped name is the first thing shown.
    std::fprintf(stderr, "tracklore: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return tracklore::cli::kUsage;
}
