// tracklore lookup: one whole lookup through the library's Lookup, as any program makes it.
#include "arguments.h"
#include "commands.h"
#include "disc_source.h"
#include "json.h"
#include "output.h"
#include "usage.h"

#include <tracklore/tracklore.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tracklore::cli {
namespace {

// Carries one lookup from the arguments to the printed answer. The options, the settings, the disc
// source and the cache are checked in that order before the disc is read, and only then is
// tracklore::Lookup called. Its result, the disc and whether an offer was asked for travel
// together in an Answer to the functions that build the text or JSON. Those functions only return
// strings: Lookup passes them to WriteOutput, while Failed writes the messages on standard error
// and picks the status.
constexpr const char* kUsageLine =
    "usage: tracklore lookup [DEVICE | --device PATH | --image FILE]\n"
    "                        [--server SERVER] [--choice N] [--matches | --match N]\n"
    "                        [--offline | --refresh] [--timeout SECONDS] [--json] [-v]\n";

// The JSON keys described here are the ones Print, PrintMatches and PrintNothing write, so a key
// added there belongs here too.
constexpr const char* kHelp =
    "\n"
    "Reads the disc, asks a CDDB server for it and prints artist, album, year, genre and\n"
    "the numbered track titles.\n"
    "\n"
    "  $ TRACKLORE_EMAIL=me@example.org tracklore lookup album.cue\n"
    "  $ tracklore lookup /dev/cdrom --server http://127.0.0.1:8080/~cddb/cddb.cgi\n"
    "  $ tracklore lookup --image=album.cue --server=127.0.0.1:8880 --json\n"
    "  $ tracklore lookup --matches album.cue && tracklore lookup --match 2 album.cue\n"
    "\n"
    "The disc, as for 'tracklore discid' (default: D:):\n"
    "  DEVICE                a drive letter (E:), an image (.cue, .toc, .nrg) or a drive\n"
    "  --device PATH         a drive: a device such as /dev/cdrom, or a letter such as E:\n"
    "  --image FILE          a cue sheet, cdrdao toc file or Nero image\n"
    "\n"
    "Options:\n"
    "  --server SERVER       the server to ask: http://HOST[:PORT][/PATH] speaks HTTP to\n"
    "                        cddb.cgi (port 80, path /~cddb/cddb.cgi by default),\n"
    "                        HOST[:PORT] speaks CDDBP (port 8880; IPv6 in brackets:\n"
    "                        [::1]:8880); default: TRACKLORE_SERVER_<N>, TRACKLORE_SERVER,\n"
    "                        or http://gnudb.gnudb.org/~cddb/cddb.cgi\n"
    "  --choice N            the control's server choice 0, 1 or 2 (default 0)\n"
    "  --matches             list the matches the server offers (N. CATEGORY DISCID TITLE),\n"
    "                        read none\n"
    "  --match N             read the Nth match as listed (default 1)\n"
    "  --offline             answer from the cache only, never connect (1: the cache\n"
    "                        cannot answer)\n"
    "  --refresh             ask the server even when the cache holds the disc, and\n"
    "                        store its answer\n"
    "  --timeout SECONDS     the time each reply may take (default: TRACKLORE_TIMEOUT,\n"
    "                        or 30); the whole lookup may take four times as long\n"
    "  --json                print {\"disc\", \"discid\", \"category\", \"exact\", \"offered\",\n"
    "                        \"artist\", \"album\", \"year\", \"genre\", \"tracks\", \"titles\":\n"
    "                        [{\"number\", \"title\"}]}: disc is the disc's own id, discid\n"
    "                        the entry's, exact false for an inexact match, offered how many\n"
    "                        matches the server offered, year a number, tracks the number\n"
    "                        of titles; absent values null. With --matches: {\"disc\",\n"
    "                        \"exact\", \"matches\": [{\"category\", \"discid\", \"title\"}]}\n"
    "                        ([] when there are none)\n"
    "  -v, --verbose         show the protocol exchange on standard error\n"
    "  -h, --help            this text\n"
    "Values go as --server SERVER or --server=SERVER; -- ends the options.\n"
    "\n"
    "Entries read are kept in freedb's layout (CATEGORY/DISCID) below\n"
    "$XDG_CACHE_HOME/tracklore (~/.cache/tracklore), with the server's list of matches\n"
    "for each disc (.matches/DISCID); what the cache holds whole is answered without the\n"
    "network, as the server answered it: TRACKLORE_CACHE=DIR keeps them elsewhere,\n"
    "TRACKLORE_CACHE=off not at all.\n"
    "\n"
    "Every request names its user and client. The public server asks for the user's\n"
    "e-mail address and refuses client names it has not registered (\"500 Unknown\n"
    "developer email\"):\n"
    "  TRACKLORE_EMAIL=NAME@HOST      the user (default: this computer's name and address)\n"
    "  TRACKLORE_CLIENT='NAME VER'    the client (default: TRACKLORE_FREEWARE 1.0.0)\n"
    "\n"
    "Exit status: 0 found (or matches listed), 1 not found, 2 bad arguments or settings\n"
    "(or no match N), 3 the disc could not be read, 4 no connection or no reply, 5 the\n"
    "server refused or answered what cannot be read, 6 the output could not be written\n"
    "(a full disk, a closed output). The manual: man tracklore.\n";

// The two disc options come from DiscSource, and Lookup compares against the same constants before
// handing them to Take, so their names are spelled in one place.
constexpr std::array kOptions{DiscSource::kDevice, DiscSource::kImage, Option{"--server", "SERVER"},
                              Option{"--choice", "N"}, Option{"--matches", ""}, Option{"--match", "N"},
                              Option{"--offline", ""}, Option{"--refresh", ""},
                              Option{"--timeout", "SECONDS"}, Option{"--json", ""}, Option{"-v", ""},
                              Option{"--verbose", ""}};

// Qualified because the plain name would find this one-parameter function and hide the one in cli.
int UsageError(const std::string& message) { return cli::UsageError("lookup", kUsageLine, message); }

// An empty field counts as absent and becomes a bare null. PrintMatches calls JsonString directly
// instead, so an empty title in a list stays "".
std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

std::string JsonBool(bool value) { return value ? "true" : "false"; }

// DYEAR as a JSON number; null when it is not one ("", "19xx").
std::string JsonYear(std::string_view year) {
    // An empty or all-blank year has to return before the substr below, which throws when its
    // start lies beyond the end.
    const std::size_t first = year.find_first_not_of(' ');
    if (first == std::string_view::npos) return "null";
    // Drops blanks at both ends: for " 1999 " first is 1 and the last non-blank is at 4, so four
    // characters remain.
    year = year.substr(first, year.find_last_not_of(' ') + 1 - first);
    // Ten characters or more give null without a call to Number. Printing the parsed number
    // instead of the text keeps leading zeros out, which JSON does not allow.
    const auto n = year.size() <= 9 ? Number(year, 999999999) : std::nullopt;
    return n ? std::to_string(*n) : "null";
}

// What to set, or whom to ask, once the server has refused this client: the advice
// depends on what is set already.
std::string RefusalHint(const LookupResult& result) {
    // Tells an unset variable from one set to nothing: the second still counts as set, and the
    // hint shows it as ''.
    const auto setting = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto email = setting("TRACKLORE_EMAIL");
    const auto client = setting("TRACKLORE_CLIENT");
    // Eleven blanks, the width of "tracklore: ", so that continuation lines start under the text
    // of the first.
    const std::string indent = "\n           ";
    // The values come from the environment and go to a terminal, so control characters are
    // replaced first.
    const auto shown = [](const std::string& value) { return "'" + Printable(value) + "'"; };
    std::string hint = "tracklore: the server refused this client";
    // The order of the tests matters: once this case is gone, a missing client means that the
    // e-mail address is set, and the other way round, so each dereference below has a value.
    if (!email && !client)
        return hint + ": set TRACKLORE_EMAIL to your e-mail address" + indent +
               "and TRACKLORE_CLIENT to a client name and version it has registered\n";
    // Here the client name in use was the default, which the result carries, so the hint can quote
    // it.
    if (!client)
        return hint + " (TRACKLORE_EMAIL is set, to " + shown(*email) + "):" + indent +
               "set TRACKLORE_CLIENT to a client name and version it has registered; the" + indent + "default, " +
               Printable(result.client) + ", is not registered everywhere\n";
    if (!email)
        return hint + " (TRACKLORE_CLIENT is set, to " + shown(*client) + "):" + indent +
               "set TRACKLORE_EMAIL to your e-mail address, and ask the server's operators" + indent +
               "whether they have registered that client name and version\n";
    return hint + " (TRACKLORE_EMAIL is set, to " + shown(*email) + "," + indent + "and TRACKLORE_CLIENT to " +
           shown(*client) + "): ask the server's operators to register" + indent +
           "that client name and version, or set those they have registered\n";
}

// What the lookup found, for the disc read, as --json and the text show it.
struct Answer {
    // Both are references, so an Answer must not outlive the disc and result it was made from.
    // Lookup holds all three as locals.
    const Disc& disc;
    const LookupResult& result;
    // Keeps two cases apart in the JSON: a server that offered no match gives 0, a cache that
    // could not answer gives null.
    bool offered;  // whether the server's offer was asked for (the cache could not answer offline)

    // How many matches the server offered; null when it was not asked.
    std::string Offered() const { return offered ? std::to_string(result.matches.size()) : "null"; }
};

// The chosen number counts from 1, as --match does, and is shown only in the text form. Strings
// from the server pass through JsonString in one form and Printable in the other, so neither puts
// raw control characters on a terminal.
std::string Print(const Answer& answer, bool json, std::size_t chosen) {
    const LookupResult& r = answer.result;
    const LookupResult::Entry& e = r.entry;
    if (json) {
        // The comma goes before each element but the first. Without titles the list stays empty
        // and the object ends with "tracks":0,"titles":[].
        std::string list;
        for (std::size_t i = 0; i < e.titles.size(); ++i)
            list += std::string(i ? "," : "") + "{\"number\":" + std::to_string(i + 1) + ",\"title\":" + JsonString(e.titles[i]) + "}";
        // The arguments must follow the order of the placeholders. The temporary strings behind
        // the c_str() calls live until the whole call is over, so the pointers hold while Format
        // reads them.
        return Format("{\"disc\":%s,\"discid\":%s,\"category\":%s,\"exact\":%s,\"offered\":%s,\"artist\":%s,"
                      "\"album\":%s,\"year\":%s,\"genre\":%s,\"tracks\":%zu,\"titles\":[%s]}\n",
                      JsonOrNull(answer.disc.FreedbId()).c_str(), JsonOrNull(e.discId).c_str(), JsonOrNull(e.category).c_str(),
                      JsonBool(r.exact).c_str(), answer.Offered().c_str(), JsonOrNull(e.artist).c_str(),
                      JsonOrNull(e.album).c_str(), JsonYear(e.year).c_str(), JsonOrNull(e.genre).c_str(), e.titles.size(),
                      list.c_str());
    }
    // Artist and album lines appear even when empty, unlike year and genre below.
    std::string text = Format("Artist: %s\nAlbum:  %s\n", Printable(e.artist).c_str(), Printable(e.album).c_str());
    if (!e.year.empty()) text += "Year:   " + Printable(e.year) + "\n";
    if (!e.genre.empty()) text += "Genre:  " + Printable(e.genre) + "\n";
    text += "Disc:   " + Printable(e.category) + " " + Printable(e.discId) + "\n";
    // The line above shows the entry's own id, which can differ from the disc's for an inexact
    // match, so this one names the disc's.
    if (!r.exact) text += "Match:  inexact, the closest the server has to disc " + answer.disc.FreedbId() + "\n";
    // With --match 2 and three matches offered, this reads "2 of 3". A single match needs no such
    // line.
    if (r.matches.size() > 1) text += Format("Match:  %zu of %zu (--matches lists them)\n", chosen, r.matches.size());
    for (std::size_t i = 0; i < e.titles.size(); ++i) text += Format("%3zu. %s\n", i + 1, Printable(e.titles[i]).c_str());
    return text;
}

// Serves --matches and, through PrintNothing, the JSON for a disc without matches. An empty list
// therefore gets here only with json set.
std::string PrintMatches(const Answer& answer, bool json) {
    const std::vector<LookupResult::Match>& matches = answer.result.matches;
    const bool exact = answer.result.exact;
    if (json) {
        std::string list;
        for (std::size_t i = 0; i < matches.size(); ++i)
            list += std::string(i ? "," : "") + "{\"category\":" + JsonString(matches[i].category) +
                    ",\"discid\":" + JsonString(matches[i].discId) + ",\"title\":" + JsonString(matches[i].title) + "}";
        // Without matches there is nothing to call exact or inexact, so the object reads
        // "exact":null,"matches":[].
        return Format("{\"disc\":%s,\"exact\":%s,\"matches\":[%s]}\n", JsonOrNull(answer.disc.FreedbId()).c_str(),
                      matches.empty() ? "null" : JsonBool(exact).c_str(), list.c_str());
    }
    std::string text = Format("%s %s for disc %s:\n", exact ? "Exact" : "Inexact", matches.size() == 1 ? "match" : "matches",
                              answer.disc.FreedbId().c_str());
    // The numbers start at 1 because the user passes them back as --match N.
    for (std::size_t i = 0; i < matches.size(); ++i)
        text += Format("%3zu. %s %s %s\n", i + 1, Printable(matches[i].category).c_str(),
                       Printable(matches[i].discId).c_str(), Printable(matches[i].title).c_str());
    return text;
}

// Not found, with --json: the disc's own id and nothing else; with --matches, no matches.
std::string PrintNothing(const Answer& answer, bool listMatches) {
    // Passing true is right because Lookup calls PrintNothing only under --json.
    if (listMatches) return PrintMatches(answer, true);
    // Has the same keys in the same order as the object from Print, so a program can read both
    // alike and test for null.
    return Format("{\"disc\":%s,\"discid\":null,\"category\":null,\"exact\":null,\"offered\":%s,\"artist\":null,"
                  "\"album\":null,\"year\":null,\"genre\":null,\"tracks\":null,\"titles\":null}\n",
                  JsonOrNull(answer.disc.FreedbId()).c_str(), answer.Offered().c_str());
}

// Says how the lookup ended, when it found nothing to print, and gives the exit status.
int Failed(const LookupResult& r, std::error_code ec) {
    const auto say = [](const std::string& text) { std::fprintf(stderr, "tracklore: %s\n", text.c_str()); };
    // Has to come before the final fallback, which would report an offline miss as a network
    // failure.
    if (ec == Errc::NotCached) {
        say("--offline: " + Printable(r.detail));
        return kNotFound;
    }
    // The dashes go straight before the library's message, so that its first word reads as the
    // option. This is a usage error because the number came from the user, although it shows only
    // once the matches are known.
    if (ec == Errc::NoSuchMatch) {
        say("--" + r.message);
        return kUsage;
    }
    // The message names the server that answered. The hint about settings follows only when the
    // client itself was refused, not after any other refusal or an unreadable answer.
    if (ec == Errc::Refused || ec == Errc::ProtocolError) {
        say(Printable(r.server) + ": " + Printable(r.detail));
        if (r.clientRefused) std::fputs(RefusalHint(r).c_str(), stderr);
        return kServerError;
    }
    say(r.message);
    // No error code means that the lookup ran to its end and found nothing, which is an answer and
    // not a failure.
    if (!ec) return kNotFound;
    if (ec == Errc::BadOption) return kUsage;
    if (ec == Errc::BadSource || ec == Errc::UnreadableImage || ec == Errc::NoDrive) return kUnreadableDisc;
    // Takes every code not tested above, so a new kind of error in the library ends up here until
    // it gets its own line.
    return kNetworkFailure;  // no connection, no reply in time
}

} // namespace

int Lookup(const std::vector<std::string>& args) {
    DiscSource source;
    LookupOptions options;
    std::string error;
    bool json = false;
    bool verbose = false;
    const auto parsed = ParseArguments(args, kOptions, error);
    if (!parsed) return UsageError(error);
    // Values are checked in the order given: "--help --choice 7" prints the help, while "--choice
    // 7 --help" is a usage error.
    for (const Argument& arg : *parsed) {
        const std::string& a = arg.name;
        const std::string& v = arg.value;
        if (a == "--help") return Help(kUsageLine, kHelp);
        // Operands and both disc options go to the same DiscSource, so that one object sees
        // everything that names the disc.
        if (arg.IsOperand() || a == DiscSource::kDevice.name || a == DiscSource::kImage.name) {
            if (!source.Take(arg, error)) return UsageError(error);
        } else if (a == "--server") {
            std::error_code ec;
            // Checked at once, while the message can still name the option. A server from the
            // settings is left to CheckOptions below.
            CheckServer(v, ec, &error);
            if (ec) return UsageError("--server " + error);
            options.server = v;
        } else if (a == "--choice") {
            // Comparing whole strings leaves exactly one digit, so the subtraction below gives 0,
            // 1 or 2.
            if (v != "0" && v != "1" && v != "2") return UsageError("--choice takes 0, 1 or 2, not '" + v + "'");
            options.choice = v[0] - '0';
        } else if (a == "--timeout") {
            const auto seconds = Number(v, static_cast<std::uint32_t>(LookupOptions::kMaxTimeout.count()));
            // Number enforces only the upper bound, so zero needs its own test.
            if (!seconds || *seconds < 1)
                return UsageError(Format("--timeout takes whole seconds from 1 to %lld, not '%s'",
                                         static_cast<long long>(LookupOptions::kMaxTimeout.count()), v.c_str()));
            options.timeout = std::chrono::seconds(*seconds);
        } else if (a == "--json") {
            json = true;
        } else if (a == "--matches") {
            options.listOnly = true;
        } else if (a == "--match") {
            // Only the form of the number is checked here. Whether the server offers that many
            // matches is known after the lookup, which then ends with Errc::NoSuchMatch.
            const auto n = Number(v, 99999);
            if (!n || *n < 1) return UsageError("--match takes a number from 1, not '" + v + "'");
            options.match = *n;
        } else if (a == "--offline" || a == "--refresh") {
            // Looks at both flags whichever option came, so the same one given twice is refused
            // too.
            if (options.offline || options.refresh) return UsageError("--offline and --refresh go one at a time");
            (a == "--offline" ? options.offline : options.refresh) = true;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        }
    }
    // The value 1 doubles as "not given", so --matches with --match 1 passes.
    if (options.listOnly && options.match != 1) return UsageError("--matches lists them all; --match reads one");
    // What the options leave to the settings is checked here, before the disc is read, so
    // that the message names the setting; the cache below, where it can name the options.
    LookupOptions settingsOnly = options;
    // Cleared in the copy only: options keeps both flags for the cache check and the lookup.
    settingsOnly.offline = settingsOnly.refresh = false;
    std::error_code ec;
    CheckOptions(settingsOnly, ec, &error);
    if (ec) {
        std::fprintf(stderr, "tracklore: %s\n", error.c_str());
        return kUsage;
    }
    if (const std::string problem = source.Check(); !problem.empty()) {
        std::fprintf(stderr, "tracklore: %s\n", problem.c_str());
        return kUnreadableDisc;
    }
    // Only these two options depend on a cache. Without them an empty folder, as with the cache
    // turned off, is no error and the lookup goes on.
    if ((options.offline || options.refresh) && CacheFolder(options, &error).empty()) {
        std::fprintf(stderr, "tracklore: --offline and --refresh need a cache (%s)\n", error.c_str());
        return kUsage;
    }
    const std::optional<Disc> disc = source.Read();
    if (!disc) return kUnreadableDisc;

    if (verbose)
        options.trace = [](std::string_view line) {
            // A string_view need not end in a null character, so the length is passed as the
            // precision, which printf expects as an int.
            std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        };
    const LookupResult result = tracklore::Lookup(*disc, options, ec);
    // Said without -v: the answer stands, but the user's cache needs a look.
    for (const std::string& problem : result.cacheProblems) std::fprintf(stderr, "tracklore: %s\n", problem.c_str());
    // Errc::NotCached is the one outcome in which the server's offer was never asked for.
    const Answer answer{*disc, result, ec != Errc::NotCached};
    if (!ec && result.found) return WriteOutput(Print(answer, json, options.match));
    // With --matches an empty list does not end here: it goes on as not found, with status 1 and a
    // message.
    if (!ec && options.listOnly && !result.matches.empty()) return WriteOutput(PrintMatches(answer, json));
    // Not found, by the server or offline: with --json the object says so too, before the
    // message.
    const bool notFound = !ec || ec == Errc::NotCached;
    // Other errors write no JSON, so standard output stays empty when, say, the connection fails.
    const int written = json && notFound ? WriteOutput(PrintNothing(answer, options.listOnly)) : kOk;
    // Called even when the JSON could not be written, so the reason still reaches standard error.
    const int status = Failed(result, ec);
    // A failed write outranks the lookup's own status: a disc not found on a full disk gives 6,
    // not 1.
    return written == kOutputFailed ? written : status;
}

} // namespace tracklore::cli
