// tracklore lookup: one whole lookup through the control core, as the control runs it.
#include "arguments.h"
#include "command.h"
#include "disc_source.h"
#include "json.h"

#include "control/cddb.h"
#include "control/layout_files.h"
#include "disc/ccd.h"
#include "control/settings.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/posix_services.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <map>

namespace tracklore::cli {
namespace {

constexpr const char* kUsageLine =
    "usage: tracklore lookup [DEVICE | --device PATH | --image FILE]\n"
    "                        [--server SERVER] [--choice N] [--matches | --match N]\n"
    "                        [--offline | --refresh] [--timeout SECONDS] [--json] [-v]\n";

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
    "  --offline             answer from the cache only, never connect (1: not cached)\n"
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
    "$XDG_CACHE_HOME/tracklore (~/.cache/tracklore), and a disc found there is answered\n"
    "without the network: TRACKLORE_CACHE=DIR keeps them elsewhere, TRACKLORE_CACHE=off\n"
    "not at all.\n"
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

constexpr std::array kOptions{DiscSource::kDevice, DiscSource::kImage, Option{"--server", "SERVER"},
                              Option{"--choice", "N"}, Option{"--matches", ""}, Option{"--match", "N"},
                              Option{"--offline", ""}, Option{"--refresh", ""},
                              Option{"--timeout", "SECONDS"}, Option{"--json", ""}, Option{"-v", ""},
                              Option{"--verbose", ""}};

int UsageError(const std::string& message) { return cli::UsageError("lookup", kUsageLine, message); }

// The environment, with what the command line says over it.
class CommandLineSettings : public Settings {
public:
    std::map<std::string, std::string, std::less<>> given;
    posix::EnvironmentSettings environment;
    std::optional<std::string> Get(std::string_view name) const override {
        if (const auto it = given.find(name); it != given.end()) return it->second;
        return environment.Get(name);
    }
};

// Shows each line sent with -v.
class LoggingSocket : public Socket {
public:
    LoggingSocket(Socket& inner, bool verbose) : inner_(inner), verbose_(verbose) {}
    void SetEvents(SocketEvents* events) override { inner_.SetEvents(events); }
    void SetLocalPort(std::int32_t port) override { inner_.SetLocalPort(port); }
    void SetRemotePort(std::int32_t port) override { inner_.SetRemotePort(port); }
    std::string LocalIP() override { return inner_.LocalIP(); }
    std::string RemoteIP() override { return inner_.RemoteIP(); }
    std::int32_t BoundLocalPort() override { return inner_.BoundLocalPort(); }
    void Connect(const std::string& host, std::int32_t port) override {
        if (verbose_) std::fprintf(stderr, "* connecting to %s port %d\n", host.c_str(), port);
        inner_.Connect(host, port);
    }
    void SendData(std::string_view bytes) override {
        if (verbose_) {
            // Each line; of an HTTP request, its request line (the rest is the same each time).
            const bool http = bytes.rfind("GET ", 0) == 0;
            for (const std::string_view line : Lines(bytes)) {
                std::fprintf(stderr, "> %s\n", OneLine(line).c_str());
                if (http) break;
            }
        }
        inner_.SendData(bytes);
    }
    std::string GetData() override { return inner_.GetData(); }
    void Close() override { inner_.Close(); }

private:
    Socket& inner_;
    bool verbose_;
};

class Sink : public ControlEvents {
public:
    Sink(posix::EventLoop& loop, const CDDB& control, bool verbose) : loop_(loop), control_(control), verbose_(verbose) {}
    bool done = false;
    void AllServerMessages(std::string& text) override {
        if (!verbose_) return;
        for (const std::string_view line : Lines(text)) std::fprintf(stderr, "< %s\n", OneLine(line).c_str());
    }
    void CDInfo(std::string&, std::string&, std::int32_t&) override {
        done = true;
        loop_.Stop();
    }
    void Connected() override {
        if (verbose_) std::fprintf(stderr, "* connected\n");
    }
    void Disconnected() override {
        if (!verbose_) return;
        const auto& dialogue = control_.LastDialogue();
        std::fprintf(stderr, "* disconnected: %s\n",
                     (dialogue ? DescribeEnd(*dialogue) : std::string(ToString(control_.Outcome()))).c_str());
    }

private:
    posix::EventLoop& loop_;
    const CDDB& control_;
    bool verbose_;
};

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : JsonString(text); }

// Why a server address was refused, the address quoted first.
std::string NotAServer(const std::string& value) {
    std::string why = "'" + OneLine(value) + "' is not HOST[:PORT] or http://HOST[:PORT][/PATH]";
    if (value.find('@') != std::string::npos) why += " (no USER@ in it: TRACKLORE_EMAIL names the user)";
    return why;
}

// The hello refused (431), or a "500 ..." such as "500 Unknown developer email".
bool RefusedTheClient(std::string_view status) {
    return status.rfind("431", 0) == 0 ||
           (status.size() >= 3 && status[0] == '5' && std::isdigit(static_cast<unsigned char>(status[1])) &&
            std::isdigit(static_cast<unsigned char>(status[2])));
}

// The disc's own id, from its query (the entry read may be another disc's).
std::string DiscOf(const CDDB& control) {
    const std::vector<std::string_view> words = Words(control.QueryText());
    return words.size() > 2 ? std::string(words[2]) : std::string();
}

std::string JsonBool(bool value) { return value ? "true" : "false"; }

// DYEAR as a JSON number; null when it is not one ("", "19xx").
std::string JsonYear(const std::string& year) {
    const auto n = ParseDecimal(TrimSpaces(year), 999999999);
    return n ? std::to_string(*n) : "null";
}

// What to set, or whom to ask, once the server has refused this client: the advice
// depends on what is set already.
std::string RefusalHint(const Settings& settings) {
    const auto email = settings.Get("TRACKLORE_EMAIL");
    const auto client = settings.Get("TRACKLORE_CLIENT");
    const std::string indent = "\n           ";
    const auto shown = [](const std::string& value) { return "'" + OneLine(value) + "'"; };
    std::string hint = "tracklore: the server refused this client";
    if (!email && !client)
        return hint + ": set TRACKLORE_EMAIL to your e-mail address" + indent +
               "and TRACKLORE_CLIENT to a client name and version it has registered\n";
    if (!client)
        return hint + " (TRACKLORE_EMAIL is set, to " + shown(*email) + "):" + indent +
               "set TRACKLORE_CLIENT to a client name and version it has registered; the" + indent +
               "default, " + std::string(kClientName) + " " + std::string(kClientVersion) +
               ", is not registered everywhere\n";
    if (!email)
        return hint + " (TRACKLORE_CLIENT is set, to " + shown(*client) + "):" + indent +
               "set TRACKLORE_EMAIL to your e-mail address, and ask the server's operators" + indent +
               "whether they have registered that client name and version\n";
    return hint + " (TRACKLORE_EMAIL is set, to " + shown(*email) + "," + indent + "and TRACKLORE_CLIENT to " +
           shown(*client) + "): ask the server's operators to register" + indent +
           "that client name and version, or set those they have registered\n";
}

// How many matches the server offered; null when it was not asked.
std::string Offered(const CDDB& control) {
    const auto& dialogue = control.LastDialogue();
    if (!dialogue || (control.FromCache() && control.Outcome() == LookupOutcome::NotFound)) return "null";
    return std::to_string(dialogue->Matches().size());
}

std::string Print(const CDDB& control, bool json, std::size_t chosen) {
    std::vector<std::string> titles;
    if (control.TrackTitleCount() > 0)
        for (std::int32_t i = 0; i <= control.GetTrackCount(); ++i) titles.push_back(control.GetTrackName(i).value_or(""));
    const auto& dialogue = control.LastDialogue();
    const bool exact = dialogue && dialogue->Exact();
    if (json) {
        std::string list;
        for (std::size_t i = 0; i < titles.size(); ++i)
            list += std::string(i ? "," : "") + "{\"number\":" + std::to_string(i + 1) + ",\"title\":" + JsonString(titles[i]) + "}";
        return Format("{\"disc\":%s,\"discid\":%s,\"category\":%s,\"exact\":%s,\"offered\":%s,\"artist\":%s,"
                      "\"album\":%s,\"year\":%s,\"genre\":%s,\"tracks\":%zu,\"titles\":[%s]}\n",
                      JsonOrNull(DiscOf(control)).c_str(), JsonOrNull(control.DiscIdText()).c_str(),
                      JsonOrNull(control.CategoryText()).c_str(), JsonBool(exact).c_str(), Offered(control).c_str(),
                      JsonOrNull(TrimSpaces(control.ArtistText())).c_str(),
                      JsonOrNull(TrimSpaces(control.AlbumText())).c_str(), JsonYear(control.YearText()).c_str(),
                      JsonOrNull(control.GenreText()).c_str(), titles.size(), list.c_str());
    }
    std::string text = Format("Artist: %s\nAlbum:  %s\n", OneLine(TrimSpaces(control.ArtistText())).c_str(),
                              OneLine(TrimSpaces(control.AlbumText())).c_str());
    if (!control.YearText().empty()) text += "Year:   " + OneLine(control.YearText()) + "\n";
    if (!control.GenreText().empty()) text += "Genre:  " + OneLine(control.GenreText()) + "\n";
    text += "Disc:   " + OneLine(control.CategoryText()) + " " + OneLine(control.DiscIdText()) + "\n";
    if (!exact) text += "Match:  inexact, the closest the server has to disc " + DiscOf(control) + "\n";
    if (dialogue && dialogue->Matches().size() > 1)
        text += Format("Match:  %zu of %zu (--matches lists them)\n", chosen, dialogue->Matches().size());
    for (std::size_t i = 0; i < titles.size(); ++i) text += Format("%3zu. %s\n", i + 1, OneLine(titles[i]).c_str());
    return text;
}

std::string PrintMatches(const CDDB& control, bool json) {
    const auto& dialogue = control.LastDialogue();
    const std::vector<Match> none;
    const std::vector<Match>& matches = dialogue ? dialogue->Matches() : none;
    const bool exact = dialogue && dialogue->Exact();
    if (json) {
        std::string list;
        for (std::size_t i = 0; i < matches.size(); ++i)
            list += std::string(i ? "," : "") + "{\"category\":" + JsonString(matches[i].category) +
                    ",\"discid\":" + JsonString(matches[i].discId) + ",\"title\":" + JsonString(matches[i].title) + "}";
        return Format("{\"disc\":%s,\"exact\":%s,\"matches\":[%s]}\n", JsonOrNull(DiscOf(control)).c_str(),
                      matches.empty() ? "null" : JsonBool(exact).c_str(), list.c_str());
    }
    std::string text = Format("%s %s for disc %s:\n", exact ? "Exact" : "Inexact",
                              matches.size() == 1 ? "match" : "matches", DiscOf(control).c_str());
    for (std::size_t i = 0; i < matches.size(); ++i)
        text += Format("%3zu. %s %s %s\n", i + 1, OneLine(matches[i].category).c_str(),
                       OneLine(matches[i].discId).c_str(), OneLine(matches[i].title).c_str());
    return text;
}

// Not found, with --json: the disc's own id and nothing else; with --matches, no matches.
std::string PrintNothing(const CDDB& control, bool listMatches) {
    if (listMatches) return PrintMatches(control, true);
    return Format("{\"disc\":%s,\"discid\":null,\"category\":null,\"exact\":null,\"offered\":%s,\"artist\":null,"
                  "\"album\":null,\"year\":null,\"genre\":null,\"tracks\":null,\"titles\":null}\n",
                  JsonOrNull(DiscOf(control)).c_str(), Offered(control).c_str());
}

} // namespace

int Lookup(const std::vector<std::string>& args) {
    DiscSource source;
    CommandLineSettings settings;
    std::string error;
    bool json = false;
    bool verbose = false;
    bool listMatches = false;
    std::size_t match = 1;
    CacheUse cacheUse = CacheUse::Read;
    std::int32_t choice = 0;
    const auto parsed = ParseArguments(args, kOptions, error);
    if (!parsed) return UsageError(error);
    for (const Argument& arg : *parsed) {
        const std::string& a = arg.name;
        const std::string& v = arg.value;
        if (a == "--help") return Help(kUsageLine, kHelp);
        if (arg.IsOperand() || a == DiscSource::kDevice.name || a == DiscSource::kImage.name) {
            if (!source.Take(arg, error)) return UsageError(error);
        } else if (a == "--server") {
            if (!ParseServerAddress(v)) return UsageError("--server " + NotAServer(v));
            settings.given["TRACKLORE_SERVER"] = v;
            for (int n = 0; n < 3; ++n) settings.given["TRACKLORE_SERVER_" + std::to_string(n)] = v;
        } else if (a == "--choice") {
            if (v != "0" && v != "1" && v != "2") return UsageError("--choice takes 0, 1 or 2, not '" + v + "'");
            choice = v[0] - '0';
        } else if (a == "--timeout") {
            if (!ParseTimeout(v)) return UsageError("--timeout takes whole seconds from 1 to 86400, not '" + v + "'");
            settings.given["TRACKLORE_TIMEOUT"] = v;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--matches") {
            listMatches = true;
        } else if (a == "--match") {
            const auto n = ParseDecimal(v, 99999);
            if (!n || *n < 1) return UsageError("--match takes a number from 1, not '" + v + "'");
            match = *n;
        } else if (a == "--offline" || a == "--refresh") {
            if (cacheUse != CacheUse::Read) return UsageError("--offline and --refresh go one at a time");
            cacheUse = a == "--offline" ? CacheUse::Offline : CacheUse::Refresh;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        }
    }
    // Settings from the environment are checked here, where a message can say which.
    const std::string serverSetting = ServerSettingFor(choice, settings);
    if (!serverSetting.empty() && !ParseServerAddress(*settings.Get(serverSetting))) {
        std::fprintf(stderr, "tracklore: %s=%s\n", serverSetting.c_str(), NotAServer(*settings.Get(serverSetting)).c_str());
        return kUsage;
    }
    if (const auto problem = CheckHelloSettings(settings)) {
        SettingProblem shown = *problem;
        shown.value = OneLine(shown.value);
        std::fprintf(stderr, "tracklore: %s\n", ToString(shown).c_str());
        return kUsage;
    }
    if (const auto t = settings.Get("TRACKLORE_TIMEOUT"); t && !ParseTimeout(*t)) {
        std::fprintf(stderr, "tracklore: TRACKLORE_TIMEOUT='%s' is not whole seconds from 1 to 86400\n",
                     OneLine(*t).c_str());
        return kUsage;
    }
    if (const std::string problem = source.Check(); !problem.empty()) {
        std::fprintf(stderr, "tracklore: %s\n", problem.c_str());
        return kUnreadableDisc;
    }

    posix::EventLoop loop;
    const auto socket = loop.MakeSocket();
    LoggingSocket logged(*socket, verbose);
    const auto timer = loop.MakeTimer();
    posix::HostName hostName;
    StderrMessageBox box;
    if (listMatches && match != 1) return UsageError("--matches lists them all; --match reads one");
    if (const auto cache = settings.Get("TRACKLORE_CACHE"); cache && cache->empty()) {
        std::fprintf(stderr, "tracklore: TRACKLORE_CACHE is empty (a folder, or off)\n");
        return kUsage;
    }
    if (cacheUse != CacheUse::Read && !CacheFolder(settings, posix::DefaultCacheFolder(), true)) {
        std::fprintf(stderr, "tracklore: --offline and --refresh need a cache (TRACKLORE_CACHE is off)\n");
        return kUsage;
    }

    ControlServices services{logged, *timer, source.Device(), box, hostName, settings};
    // The tool wants the result, not the server's goodbye: it ends once "quit" is out.
    services.defaultServer = ToolDefaultServer();
    services.endAtQuit = true;
    LayoutFiles cacheFiles;
    services.cacheFolder = posix::DefaultCacheFolder();
    services.cacheFiles = &cacheFiles;
    services.cacheByDefault = true;
    services.cacheUse = cacheUse;
    services.match = match;
    services.listMatches = listMatches;
    CDDB control(services);
    Sink sink(loop, control, verbose);
    control.Advise(&sink);
    control.DriveLetter("D");

    if (!control.Connect(choice)) {
        if (box.shown && box.last == kDriveNotReady) return CannotRead(source);
        std::fprintf(stderr, "tracklore: cannot start the lookup of %s\n", source.Name().c_str());
        return kNetworkFailure;
    }
    if (box.shown) return kUnreadableDisc;  // the disc reading failed in another way
    loop.Run();

    const std::string where = ToString(control.Server());
    const std::string detail = OneLine(control.OutcomeDetail());
    if (verbose && !control.CacheNote().empty()) std::fprintf(stderr, "* %s\n", control.CacheNote().c_str());
    const std::size_t listed = control.LastDialogue() ? control.LastDialogue()->Matches().size() : 0;
    switch (control.Outcome()) {
    case LookupOutcome::Found:
        return WriteOutput(Print(control, json, match));
    case LookupOutcome::Listed:
        if (!listMatches) {
            std::fprintf(stderr, "tracklore: --match %zu: %s lists %zu match%s\n", match,
                         control.FromCache() ? "the cache" : where.c_str(), listed, listed == 1 ? "" : "es");
            return kUsage;
        }
        return WriteOutput(PrintMatches(control, json));
    case LookupOutcome::NotFound: {
        const int status = json ? WriteOutput(PrintNothing(control, listMatches), kNotFound) : kNotFound;
        if (control.FromCache())
            std::fprintf(stderr, "tracklore: disc %s is not in the cache (--offline)\n", DiscOf(control).c_str());
        else
            std::fprintf(stderr, "tracklore: %s has no entry for disc %s (%s)\n", where.c_str(),
                         OneLine(control.DiscIdText()).c_str(), detail.c_str());
        return status;
    }
    case LookupOutcome::ServerError:
        std::fprintf(stderr, "tracklore: %s: %s\n", where.c_str(), detail.c_str());
        if (RefusedTheClient(control.OutcomeDetail())) std::fputs(RefusalHint(settings).c_str(), stderr);
        return kServerError;
    case LookupOutcome::TimedOut:
    case LookupOutcome::NetworkError:
    case LookupOutcome::None:
        break;
    }
    std::fprintf(stderr, "tracklore: %s: %s\n", where.c_str(), detail.c_str());
    return kNetworkFailure;
}

} // namespace tracklore::cli
