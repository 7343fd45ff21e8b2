// tracklore import: freedb folders and archives into the one database file that
// tracklore serve FILE serves.
#include "arguments.h"
#include "commands.h"
#include "output.h"
#include "usage.h"

#include "server/database.h"
#include "server/importer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace tracklore::cli {
namespace {

// Turns the arguments of one import into a call of server::ImportDatabase, and its outcome into
// messages on standard error and an exit status. The arguments are parsed and checked in full
// before the call, so a usage error starts no import. While the import runs, a callback redraws a
// single progress line. An ImportError ends the command with kNotFound, but skipped entries are
// only reported and leave the status at kOk.
constexpr const char* kUsageLine = "usage: tracklore import --database FILE SOURCE... [-q]\n";

// The option list here has to agree with kOptions, and statuses 0 and 1 are the kOk and kNotFound
// that Import itself returns.
constexpr const char* kHelp =
    "\n"
    "Reads freedb's entries into FILE, the database tracklore serve FILE serves. Each SOURCE\n"
    "is a folder in freedb's layout (SOURCE/CATEGORY/DISCID) or a freedb archive of such\n"
    "files: .tar, .tar.gz, .tar.bz2 or .tar.xz, read as a stream, nothing extracted. Later\n"
    "SOURCEs override earlier ones entry by entry: a complete dump, then its updates in order.\n"
    "\n"
    "Members outside freedb's eleven categories (blues classical country data folk jazz misc\n"
    "newage reggae rock soundtrack), names that are not disc ids (eight hexadecimal digits),\n"
    "links, empty or binary files and entries over the bound (a reply of 1048576 bytes, the\n"
    "most a client reads) are skipped, counted and named on standard error (the first 100).\n"
    "\n"
    "FILE is one SQLite file (readable with the sqlite3 tool: SELECT text FROM entries WHERE\n"
    "discid = '6809320a'). The import writes FILE.importing beside it and renames it over\n"
    "FILE at the end, so a server reading FILE goes on answering from the old one meanwhile,\n"
    "and an import that fails or is interrupted leaves FILE exactly as it was. While it runs\n"
    "it holds FILE.lock: a second import into the same FILE is refused. A FILE that is not\n"
    "a tracklore database, or is one of a newer version, is never overwritten.\n"
    "\n"
    "On a terminal a progress line shows the entries read, entries per second and how much\n"
    "of the archive is read; the summary goes to standard error.\n"
    "\n"
    "Options:\n"
    "  --database FILE     the database to make or replace\n"
    "  -q, --quiet         no progress line, no summary; problems are still named\n"
    "  -h, --help          this text\n"
    "Values go as --database FILE or --database=FILE; -- ends the options.\n"
    "\n"
    "Examples:\n"
    "  tracklore import --database freedb.db freedb-complete-20230101.tar.bz2 \\\n"
    "      freedb-update-20230101-20230201.tar.bz2\n"
    "  tracklore serve freedb.db --port 8880 --http-port 8080\n"
    "  tracklore import --database local.db examples/cddb\n"
    "\n"
    "Exit status: 0 imported, 1 the import failed and FILE is as it was (a corrupt or\n"
    "truncated archive, named with the member and byte; nothing could be read; FILE not a\n"
    "tracklore database or of a newer version; another import running; a full disk),\n"
    "2 bad arguments, 6 this text could not be written (a full disk, a closed output).\n"
    "The manual: man tracklore.\n";

// An empty second field marks an option without a value. Both spellings of quiet need their own
// entry, because Import compares the names as given.
constexpr std::array kOptions{Option{"--database", "FILE"}, Option{"-q", ""}, Option{"--quiet", ""}};

// The cli:: is needed: inside this unnamed namespace the plain name finds this one-parameter
// function and hides the one taking three.
int UsageError(const std::string& message) { return cli::UsageError("import", kUsageLine, message); }

// Gives one decimal in binary units: 1536 becomes "1.5 KiB", 1048576 becomes "1.0 MiB", and 0
// becomes "0.0 KiB". MiB is the largest unit, so 5 GiB reads "5120.0 MiB".
std::string Size(std::uint64_t bytes) {
    char text[32];
    if (bytes >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    return text;
}

} // namespace

int Import(const std::vector<std::string>& args) {
    std::string database;
    std::vector<std::filesystem::path> sources;
    bool quiet = false;
    std::string error;
    const auto parsed = ParseArguments(args, kOptions, error);
    if (!parsed) return UsageError(error);
    for (const Argument& a : *parsed) {
        if (a.name == "--help") return Help(kUsageLine, kHelp);
        if (a.name == "--database") {
            // The empty string stands for "not given yet", here and in the check after the loop.
            if (!database.empty()) return UsageError("one --database only");
            database = a.value;
        } else if (a.name == "-q" || a.name == "--quiet") {
            quiet = true;
        } else {
            // The order of the sources is kept, because later ones override earlier ones. An
            // option added to kOptions without a branch above would land here as a path.
            sources.emplace_back(a.value);
        }
    }
    if (database.empty()) return UsageError("which database? (--database FILE)");
    if (sources.empty()) return UsageError("which sources? (freedb folders or archives)");

    // A steady clock keeps the rates right when the system time is changed during a long import.
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&started] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    // Also decides the line breaks after the import, since the progress line ends without one.
    const bool terminal = !quiet && ::isatty(STDERR_FILENO);
    auto lastShown = started;
    server::ProgressCallback progress;
    if (terminal)
        progress = [&](const server::ImportProgress& p) {
            const auto now = std::chrono::steady_clock::now();
            // Redraws at most five times a second, but lets the call through that reaches the
            // total, so the last line shown is complete.
            if (now - lastShown < std::chrono::milliseconds(200) && p.bytes < p.totalBytes) return;
            lastShown = now;
            // The lower bound of a millisecond avoids a division by zero. 5000 entries after 2 s
            // give 2500 entries/s.
            const double rate = static_cast<double>(p.entries) / std::max(seconds(), 1e-3);
            std::string read;
            if (p.totalBytes > 0)
                read = ", " + Size(p.bytes) + " of " + Size(p.totalBytes) + " of " + p.source.filename().string();
            // Goes back to the first column and erases the line, so that a shorter text leaves no
            // remains of a longer one.
            std::fprintf(stderr, "\r\033[K%zu entries, %.0f entries/s%s", p.entries, rate, read.c_str());
            std::fflush(stderr);
        };

    server::ImportReport report;
    try {
        report = server::ImportDatabase(database, sources, progress);
    } catch (const server::ImportError& e) {
        // Leaves the progress line, or the message would be appended to it.
        if (terminal) std::fputs("\n", stderr);
        std::fprintf(stderr, "tracklore import: %s\n", e.what());
        std::fprintf(stderr, "tracklore import: nothing changed: %s is as it was\n", database.c_str());
        return kNotFound;
    }
    if (terminal) std::fputs("\n", stderr);
    for (const std::string& p : report.problems) std::fprintf(stderr, "tracklore import: skipped %s\n", p.c_str());
    // With 250 skipped and 100 named, this reports 150 more. The test also keeps the unsigned
    // subtraction from wrapping.
    if (report.skipped > report.problems.size())
        std::fprintf(stderr, "tracklore import: ... and %zu more skipped\n", report.skipped - report.problems.size());
    if (!quiet) {
        // Taken once, so that the time and the rate in the summary agree.
        const double took = seconds();
        std::fprintf(stderr,
                     "tracklore import: %zu entries into %s (%zu in the database, %zu skipped) in %.1f s, %.0f entries/s\n",
                     report.entries, database.c_str(), report.rows, report.skipped, took,
                     static_cast<double>(report.entries) / std::max(took, 1e-3));
    }
    return kOk;
}

} // namespace tracklore::cli
