// tracklore: identify audio CDs and disc images for CDDB.
#include "command.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "usage: tracklore COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  discid   print the CDDB disc id and query of a CD or disc image\n"
    "  lookup   look a CD or disc image up on a CDDB server\n"
    "  serve    serve a directory of CDDB entries over CDDBP (for tests and demos)\n"
    "\n"
    "Run 'tracklore COMMAND --help' for a command's options.\n"
    "Options: -h, --help   this text;  --version   the version\n";

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return tracklore::cli::kUsage;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (command == "-h" || command == "--help" || command == "help") {
        std::fputs(kUsage, stdout);
        return tracklore::cli::kOk;
    }
    if (command == "--version") {
        std::printf("tracklore %s\n", TRACKLORE_VERSION);
        return tracklore::cli::kOk;
    }
    if (command == "discid") return tracklore::cli::Discid(args);
    if (command == "lookup") return tracklore::cli::Lookup(args);
    if (command == "serve") return tracklore::cli::Serve(args);
    std::fprintf(stderr, "tracklore: unknown command '%s'\n\n%s", command.c_str(), kUsage);
    return tracklore::cli::kUsage;
}
