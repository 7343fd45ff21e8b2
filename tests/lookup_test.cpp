// Whole lookups over real TCP on loopback: the control core on the asio socket against
// the CDDBP server with the sample database, both on one io_context, each run bounded.
#include "control/cddb.h"
#include "control/fake/fake_services.h"
#include "disc/fake/scripted_device.h"
#include "platform/posix/asio_socket.h"
#include "server/cddb_server.h"
#include "support/control_host.h"
#include "support/disc_image.h"
#include "support/scripted_server.h"

#include <asio/ip/tcp.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tracklore {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<std::uint32_t> kHarbourLights{150, 16093, 30146, 49016, 63951, 86874, 99957, 117111, 136897, 151174};
constexpr std::uint32_t kHarbourLightsLeadOut = 176772;
const std::vector<std::uint32_t> kShortWaves{150, 7323, 16422, 23045, 33823, 39620};
constexpr std::uint32_t kShortWavesLeadOut = 49546;

fake::ScriptedDevice Disc(const std::vector<std::uint32_t>& offsets, std::uint32_t leadOut) {
    fake::ScriptedDevice d = fake::ScriptedDevice::FromFrames(offsets, leadOut);
    d.record = false;
    return d;
}

server::Database SampleDatabase() {
    std::vector<std::string> problems;
    return server::Database::Load(std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb", problems);
}

// One control and, optionally, one server, on one io_context.
class Lookup : public testing::ControlHost {
public:
    explicit Lookup(fake::ScriptedDevice disc, const server::Database& db = Sample()) : device(std::move(disc)), database(db) {
        control.Advise(&host);
        control.DriveLetter("D");
        host.onInfo = [this] { io.stop(); };
    }

    static const server::Database& Sample() {
        static const server::Database db = SampleDatabase();
        return db;
    }

    // On a free port, or on 8880 where that is the point.
    void Serve(server::ServerOptions options = {}, const std::string& address = "127.0.0.1", bool on8880 = false) {
        options.address = address;
        options.port = on8880 ? 8880 : 0;
        server.emplace(io, database, options);
        const std::string name = address.find(':') != std::string::npos ? "[" + address + "]" : address;
        settings.values["TRACKLORE_SERVER"] = (options.http ? "http://" : "") + name + ":" + std::to_string(server->Port());
    }

    // Runs one lookup to its CDInfo, or for at most the bound.
    LookupOutcome Run(std::int32_t choice = 0) {
        if (!control.Connect(choice)) return LookupOutcome::None;
        io.restart();
        io.run_for(std::chrono::seconds(20));
        return control.Outcome();
    }

    std::vector<std::string> Titles() const {
        std::vector<std::string> titles;
        for (std::int32_t i = 0; i <= control.GetTrackCount(); ++i) titles.push_back(control.GetTrackName(i).value_or("?"));
        return titles;
    }

    asio::io_context io;
    fake::Log log;
    fake::ScriptedDevice device;
    const server::Database& database;
    std::optional<server::CddbServer> server;
    posix::AsioSocket socket{io};
    posix::AsioTimer timer{io};
    CDDB control{ServicesWith(socket, timer, device)};
    fake::RecordingEvents host{log};
};

TEST(Loopback, ExactMatchGivesTheWholeEntry) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    l.Serve();
    ASSERT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
    EXPECT_EQ(l.control.CategoryText(), "rock");
    EXPECT_EQ(l.control.DiscIdText(), "6809320a");
    EXPECT_EQ(l.control.ArtistText(), "The Tracklore Ensemble");
    EXPECT_EQ(l.control.AlbumText(), "Harbour Lights");
    EXPECT_EQ(l.control.YearText(), "2026");
    EXPECT_THAT(l.Titles(), ElementsAre("Lanterns at Low Tide", "Caf\xC3\xA9 M\xC3\xBCller", "Rope and Anchor",
                                        "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights",
                                        "A Very Long Title That Goes On and On Across Two Lines",
                                        "Tab\tand Newline\nEscapes", "Salt", "Foghorn Waltz", "Breakwater",
                                        "Last Ferry Home"));
    // Connected first; Disconnected before CDInfo, which carries the highest index.
    ASSERT_GE(l.log.size(), 3u);
    EXPECT_EQ(l.log.front(), "host Connected");
    EXPECT_THAT(std::vector<std::string>(l.log.end() - 2, l.log.end()),
                ElementsAre("host Disconnected", "host CDInfo Harbour Lights|The Tracklore Ensemble|9"));
}

TEST(Loopback, ExactListReadsTheFirst) {
    Lookup l(Disc(kShortWaves, kShortWavesLeadOut));
    l.Serve();
    ASSERT_EQ(l.Run(), LookupOutcome::Found);
    EXPECT_EQ(l.control.CategoryText(), "jazz");
    EXPECT_EQ(l.control.AlbumText(), "Short Waves");
}

TEST(Loopback, InexactMatchReadsTheClosest) {
    std::vector<std::uint32_t> shifted = kHarbourLights;
    for (auto& o : shifted) o += 40;  // another pressing: another id, the same length
    Lookup l(Disc(shifted, kHarbourLightsLeadOut));
    l.Serve();
    ASSERT_EQ(l.Run(), LookupOutcome::Found);
    EXPECT_EQ(l.control.CategoryText(), "rock");
    EXPECT_EQ(l.control.DiscIdText(), "6809320a");
}

TEST(Loopback, NoMatchEndsWithEvents) {
    Lookup l(Disc({150}, 20000));
    l.Serve();
    EXPECT_EQ(l.Run(), LookupOutcome::NotFound);
    ASSERT_EQ(l.host.infos.size(), 1u);
    EXPECT_EQ(l.host.infos[0].total, 0);
}

TEST(Loopback, EntryWithoutTitlesLeavesTwoEmptyOnes) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "misc");
    std::ofstream(dir.path() / "misc" / "0200f001") << "# Track frame offsets:\n#\t150\n# Disc length: 242 seconds\n"
                                                       "DTITLE=Nobody / Nothing\n";
    std::vector<std::string> problems;
    const server::Database db = server::Database::Load(dir.path(), problems);
    Lookup l(Disc({150}, 18151), db);
    l.Serve();
    ASSERT_EQ(l.Run(), LookupOutcome::Found);
    EXPECT_THAT(l.Titles(), ElementsAre("", ""));
    EXPECT_EQ(l.host.infos.back().total, 1);
    EXPECT_EQ(l.host.infos.back().artist, "Nobody");
}

TEST(Loopback, RepliesInSingleByteWrites) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    server::ServerOptions options;
    options.splitBytes = 1;
    l.Serve(options);
    ASSERT_EQ(l.Run(), LookupOutcome::Found);
    EXPECT_EQ(l.Titles().size(), 10u);
    EXPECT_EQ(l.Titles()[1], "Caf\xC3\xA9 M\xC3\xBCller");
    // However the bytes came, the host saw whole lines.
    std::string seen;
    for (const std::string& m : l.host.messages) {
        EXPECT_EQ(m.back(), '\n');
        seen += m;
    }
    EXPECT_NE(seen.find("\r\nTTITLE1=Caf\xC3\xA9 M\xC3\xBCller\r\n"), std::string::npos);
}

// The time-out is each reply's: replies that arrive slowly, each within it, are found.
TEST(Loopback, SlowRepliesWithinTheTimeOutAreFound) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    l.settings.values["TRACKLORE_TIMEOUT"] = "5";
    server::ServerOptions options;
    options.splitBytes = 64;
    options.gap = std::chrono::milliseconds(50);
    l.Serve(options);
    ASSERT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
    EXPECT_EQ(l.Titles().size(), 10u);
}

// A server that drips a byte now and then never finishes a reply in time: the lookup
// ends at the time-out however busy the connection looks.
TEST(Loopback, DrippingServerIsTimedOut) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    l.settings.values["TRACKLORE_TIMEOUT"] = "1";
    server::ServerOptions options;
    options.splitBytes = 1;
    options.gap = std::chrono::milliseconds(300);
    l.Serve(options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.Run(), LookupOutcome::TimedOut) << l.control.OutcomeDetail();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// Over HTTP cddb.cgi: the same result and the same four events, whatever the server does
// with its connection and its bodies.
TEST(Loopback, HttpLookupsByServerMode) {
    struct Row {
        const char* name;
        server::ServerOptions options;
        std::size_t connections;
    };
    server::ServerOptions plain, chunked, closing, split;
    plain.http = chunked.http = closing.http = split.http = true;
    chunked.splitBytes = 7;
    closing.noKeepAlive = true;
    split.splitBytes = 1;
    split.gap = std::chrono::milliseconds(0);
    for (const Row& row : {Row{"KeepAlive", plain, 1}, Row{"Chunked", chunked, 1}, Row{"NoKeepAlive", closing, 2},
                           Row{"ChunkedByTheByte", split, 1}}) {
        Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
        l.Serve(row.options);
        ASSERT_EQ(l.Run(), LookupOutcome::Found) << row.name << ": " << l.control.OutcomeDetail();
        EXPECT_EQ(l.Titles().size(), 10u) << row.name;
        EXPECT_EQ(l.Titles()[3], "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights") << row.name;
        EXPECT_EQ(l.server->Connections(), row.connections) << row.name;
        std::vector<std::string> events;
        for (const std::string& e : l.log)
            if (e != "host AllServerMessages") events.push_back(e);
        EXPECT_THAT(events, ElementsAre("host Connected", "host Disconnected",
                                        "host CDInfo Harbour Lights|The Tracklore Ensemble|9"))
            << row.name;
        for (const std::string& m : l.host.messages) EXPECT_EQ(m.find("HTTP/"), std::string::npos) << row.name;
    }
}

TEST(Loopback, HttpServerThatRefusesTheClient) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    server::ServerOptions options;
    options.http = true;
    options.clients = {"jukebox"};
    l.Serve(options);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(l.Run(), LookupOutcome::Refused);
    EXPECT_EQ(l.control.OutcomeDetail(), "500 Unknown developer email");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "no wait for a time-out";
    l.settings.values["TRACKLORE_CLIENT"] = "jukebox 1.0";
    EXPECT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
}

TEST(Loopback, Latin1EntriesKeepTheirAccents) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    server::ServerOptions options;
    options.invalidUtf8 = true;
    l.Serve(options);
    ASSERT_EQ(l.Run(), LookupOutcome::Found);
    EXPECT_EQ(l.Titles()[1], "Caf\xC3\xA9 M\xC3\xBCller");
    EXPECT_EQ(l.Titles()[3], "???????? Nights");  // Latin-1 has no Greek
}

TEST(Loopback, MisbehavingServersEndTheLookup) {
    struct Row {
        const char* name;
        server::ServerOptions options;
        LookupOutcome outcome;
    };
    server::ServerOptions silent, closing, huge;
    silent.silentAfter = "query";
    closing.closeAfter = "read";
    huge.hugeLine = 2 * 1024 * 1024;
    for (const Row& row : {Row{"SilentAfterQuery", silent, LookupOutcome::TimedOut},
                           Row{"ClosesOnRead", closing, LookupOutcome::ServerError},
                           Row{"HugeLine", huge, LookupOutcome::ServerError}}) {
        Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
        l.settings.values["TRACKLORE_TIMEOUT"] = "1";
        l.Serve(row.options);
        EXPECT_EQ(l.Run(), row.outcome) << row.name << ": " << l.control.OutcomeDetail();
        EXPECT_THAT(std::vector<std::string>(l.log.end() - 2, l.log.end()),
                    ElementsAre("host Disconnected", "host CDInfo ||0"))
            << row.name;
        EXPECT_FALSE(l.control.Busy());
    }
}

// --- Servers that answer a command with another command's reply ---------------------------

using testing::Answer;
using testing::Asked;
using testing::ScriptedServer;

// The replies a misbehaving server gives in the wrong place, by name.
const std::vector<std::pair<std::string, std::string>>& WrongReplies() {
    static const std::vector<std::pair<std::string, std::string>> replies{
        {"Welcome", testing::WelcomeReply()},
        {"Match", testing::MatchReply()},
        {"List", testing::ListReply()},
        {"Entry", testing::EntryReply()},
        {"Goodbye", "230 scripted server closing connection.  Goodbye.\r\n"},
        {"Garbage", "what is this?\r\n"},
    };
    return replies;
}

// A lookup against a server that answers one command (Other: the connection, with its
// greeting) with `reply` and every other one as it should, over CDDBP or HTTP.
struct Misbehaving {
    Asked command;
    const char* name;        // as the message names the command
    std::vector<std::string> welcome;  // the replies that are fit answers to it
};

const std::vector<Misbehaving>& MisbehavingCommands() {
    static const std::vector<Misbehaving> commands{
        {Asked::Other, "greeted", {"Welcome", "Match"}},
        {Asked::Hello, "answered 'cddb hello'", {"Welcome"}},
        {Asked::Proto, "answered 'proto 6'", {"Welcome", "Match"}},
        {Asked::Query, "answered 'cddb query'", {"Match", "List"}},
        {Asked::Read, "answered 'cddb read'", {"Entry"}},
    };
    return commands;
}

// Each reply is judged as the answer to its command: a reply that does not fit ends the
// lookup at once as a server error that names both, and no reply drives more than one
// query and one read.
TEST(Misbehaving, EachCommandAnsweredWithEachOtherReply) {
    for (const bool http : {false, true}) {
        for (const Misbehaving& command : MisbehavingCommands()) {
            if (http && (command.command == Asked::Other || command.command == Asked::Hello ||
                         command.command == Asked::Proto))
                continue;  // over HTTP the hello and proto go with each request
            for (const auto& [replyName, reply] : WrongReplies()) {
                const std::string name = std::string(http ? "Http" : "Cddbp") + " " +
                                         testing::ToString(command.command) + " answered with " + replyName;
                SCOPED_TRACE(name);
                ScriptedServer::Options options;
                options.http = http;
                const Asked asked = command.command;
                if (asked == Asked::Other) options.greeting = reply;
                else options.script = testing::Answering(asked, {reply});
                ScriptedServer server(options);
                ASSERT_TRUE(server.listening());
                Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
                l.settings.values["TRACKLORE_SERVER"] = server.Address();
                l.settings.values["TRACKLORE_TIMEOUT"] = "2";
                const bool fits = std::find(command.welcome.begin(), command.welcome.end(), replyName) != command.welcome.end();
                const LookupOutcome outcome = l.Run();
                if (fits) {
                    EXPECT_EQ(outcome, LookupOutcome::Found) << l.control.OutcomeDetail();
                    EXPECT_EQ(l.control.AlbumText(), "Harbour Lights");
                } else {
                    EXPECT_EQ(outcome, LookupOutcome::ServerError) << l.control.OutcomeDetail();
                    EXPECT_THAT(l.control.OutcomeDetail(), ::testing::StartsWith("the server " + std::string(command.name) +
                                                                                   " with \""));
                    EXPECT_EQ(l.host.infos.back().album, "");
                    EXPECT_EQ(l.host.infos.back().total, 0);
                }
                EXPECT_LE(server.Count(Asked::Query), 1u);
                EXPECT_LE(server.Count(Asked::Read), 1u);
                EXPECT_LE(server.Count(Asked::Proto), 1u);
                // Over HTTP the hello goes with each request, as no command of its own. Over
                // CDDBP it leaves at once; a greeting that ends the lookup may close the
                // connection before the server has read it.
                if (http || asked != Asked::Other || fits)
                    EXPECT_EQ(server.Count(Asked::Hello), http ? 0u : 1u);
                else
                    EXPECT_LE(server.Count(Asked::Hello), 1u);
                EXPECT_EQ(std::count(l.log.begin(), l.log.end(), "host Connected"), 1);
                EXPECT_EQ(std::count(l.log.begin(), l.log.end(), "host Disconnected"), 1);
                EXPECT_EQ(l.host.infos.size(), 1u);
                EXPECT_FALSE(l.control.Busy());
            }
        }
    }
}

// Blank lines between replies (before the greeting, around each reply) are no replies:
// over either protocol the lookup reads past them.
TEST(Misbehaving, BlankLinesBetweenRepliesAreSkipped) {
    for (const bool http : {false, true}) {
        SCOPED_TRACE(http ? "Http" : "Cddbp");
        ScriptedServer::Options options;
        options.http = http;
        options.greeting = "\r\n\r\n201 scripted CDDBP server ready\r\n\r\n";
        options.script = [](Asked asked, const std::string&) {
            Answer answer = testing::Behaving(asked);
            answer.bytes = "\r\n" + answer.bytes + " \r\n\r\n";
            return answer;
        };
        ScriptedServer server(options);
        Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
        l.settings.values["TRACKLORE_SERVER"] = server.Address();
        ASSERT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
        EXPECT_EQ(l.Titles().size(), 10u);
        EXPECT_EQ(server.Count(Asked::Read), 1u);
    }
}

// Over HTTP a reply is the answer to its request once its response has ended whole: one
// reply and nothing after it, the body as long as its head says; else the disc is not
// found, and nothing of it is stored. How the body is framed or ended changes nothing
// else. A busy server's status says when to try again, and is not tried again; a
// keep-alive connection reset before the answer is, once.
TEST(Misbehaving, HttpResponsesByTable) {
    using Then = Answer::Then;
    struct Row {
        const char* name;
        Asked asked;    // the command answered so
        Answer answer;
        LookupOutcome outcome;
        const char* detail;  // a part of the outcome's words ("": not checked)
        std::size_t reads;   // requests of the read the server saw
    };
    const std::string entry = testing::EntryReply();
    const std::string match = "200 rock 6809320a The Tracklore Ensemble / Harbour Lights";
    const std::string cut = entry.substr(0, entry.find("TTITLE5="));  // five of ten titles
    const std::string status = "210 rock 6809320a CD database entry follows (until terminating `.')\r\n";
    const auto closing = [](const std::string& body) {
        return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const std::vector<Row> rows{
        // Whole, however framed and ended.
        {"CloseWithoutTheFinalLineEnd", Asked::Query, {closing(match), true, Then::Close}, LookupOutcome::Found, "", 1},
        {"EntryCloseWithoutTheFinalLineEnd", Asked::Read, {closing(entry.substr(0, entry.size() - 2)), true, Then::Close},
         LookupOutcome::Found, "", 1},
        {"UntilTheCloseWithoutTheFinalLineEnd", Asked::Read,
         {"HTTP/1.0 200 OK\r\n\r\n" + entry.substr(0, entry.size() - 2), true, Then::Close}, LookupOutcome::Found, "", 1},
        {"BlankLinesAroundTheReply", Asked::Query, {"\r\n\r\n" + match + "\r\n\r\n"}, LookupOutcome::Found, "", 1},
        {"BlankLineFirstInTheList", Asked::Query,
         {"211 Found inexact matches, list follows (until terminating `.')\r\n\r\n" + match.substr(4) + "\r\n.\r\n"},
         LookupOutcome::Found, "", 1},
        {"NoMatchAfterABlankLine", Asked::Query, {"\r\n202 No match found.\r\n"}, LookupOutcome::NotFound,
         "202 No match found.", 0},
        // Not whole: not the disc.
        {"LoneDotInsideTheEntry", Asked::Read, {cut + ".\r\n" + entry.substr(cut.size())}, LookupOutcome::ServerError,
         "HTTP: the response to 'cddb read' went on after its reply, with \"TTITLE5=", 1},
        {"ShorterThanItsContentLength", Asked::Read,
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(entry.size() + 100) + "\r\n\r\n" + entry, true,
          Then::Close},
         LookupOutcome::ServerError, "the connection closed after", 1},
        {"EntryWithoutDiscidOrDtitle", Asked::Read, {status + ".\r\n"}, LookupOutcome::ServerError,
         "an entry without a DISCID or DTITLE line", 1},
        {"BlankLinesOnly", Asked::Query, {"\r\n \r\n"}, LookupOutcome::ServerError,
         "HTTP: the response to 'cddb query' came without a reply (blank lines only)", 0},
        {"EmptyBody", Asked::Query, {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true}, LookupOutcome::ServerError,
         "HTTP: the response to 'cddb query' came without a reply (an empty body)", 0},
        {"GoodbyeToTheRead", Asked::Read, {"230 Bye.\r\n"}, LookupOutcome::ServerError,
         "the server answered 'cddb read' with \"230 Bye.\"", 1},
        // Statuses that say where to go, or when to try again.
        {"TooManyRequests", Asked::Query, {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 60\r\nContent-Length: 0\r\n\r\n", true},
         LookupOutcome::Refused, "HTTP: HTTP/1.1 429 Too Many Requests: try again in 60 s", 0},
        {"Unavailable", Asked::Read, {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", true},
         LookupOutcome::Refused, "HTTP: HTTP/1.1 503 Service Unavailable: try again later", 1},
        {"Moved", Asked::Query,
         {"HTTP/1.1 301 Moved Permanently\r\nLocation: http://cddb.example.org/cddb.cgi\r\nContent-Length: 0\r\n\r\n", true},
         LookupOutcome::Refused, "301 Moved Permanently, to \"http://cddb.example.org/cddb.cgi\"", 0},
        // A keep-alive connection reset before the answer: sent again, once.
        {"ResetBeforeTheAnswer", Asked::Read, {"", false, Then::Reset}, LookupOutcome::Found, "", 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer::Options options;
        options.http = true;
        int times = 0;
        options.script = [&row, &times](Asked a, const std::string&) {
            // A reset comes once; the request sent again is answered.
            if (a == row.asked && !(row.answer.then == Then::Reset && times++ > 0)) return row.answer;
            return testing::Behaving(a);
        };
        ScriptedServer server(options);
        ASSERT_TRUE(server.listening());
        testing::TempDir cache;
        Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
        l.settings.values["TRACKLORE_SERVER"] = server.Address();
        l.settings.values["TRACKLORE_TIMEOUT"] = "5";
        l.settings.values["TRACKLORE_CACHE"] = cache.path().string();
        EXPECT_EQ(l.Run(), row.outcome) << l.control.OutcomeDetail();
        EXPECT_THAT(l.control.OutcomeDetail(), ::testing::HasSubstr(row.detail));
        EXPECT_EQ(server.Count(Asked::Query), 1u) << "a request is not tried again";
        EXPECT_EQ(server.Count(Asked::Read), row.reads);
        EXPECT_EQ(l.host.infos.size(), 1u);
        EXPECT_EQ(std::count(l.log.begin(), l.log.end(), "host Disconnected"), 1);
        const bool stored = std::filesystem::exists(cache.path() / "rock" / "6809320a");
        if (row.outcome == LookupOutcome::Found) {
            EXPECT_EQ(l.control.AlbumText(), "Harbour Lights");
            EXPECT_EQ(l.Titles().size(), 10u);
            EXPECT_TRUE(stored);
        } else {
            EXPECT_FALSE(l.control.TrackTitles().has_value());
            EXPECT_EQ(l.host.infos.back().total, 0);
            EXPECT_FALSE(stored) << "what is not the disc is not stored";
        }
    }
    // Twice reset: no third try.
    ScriptedServer::Options resetting;
    resetting.http = true;
    resetting.script = testing::Answering(Asked::Read, {"", false, Then::Reset});
    ScriptedServer server(resetting);
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    l.settings.values["TRACKLORE_SERVER"] = server.Address();
    EXPECT_EQ(l.Run(), LookupOutcome::NetworkError) << l.control.OutcomeDetail();
    EXPECT_EQ(server.Count(Asked::Read), 2u);
}

// The platform timer alone. Only lower bounds are checked: a loaded machine may be late,
// never early.
TEST(AsioTimer, FiresOnceNotBeforeItsTimeAndItsClockCountsTheWait) {
    using namespace std::chrono;
    asio::io_context io;
    posix::AsioTimer timer(io);
    int fired = 0;
    const auto started = steady_clock::now();  // before, so that the bound holds exactly
    const milliseconds clock = timer.Now();
    timer.Start(milliseconds(200), [&fired] { ++fired; });
    while (fired == 0 && steady_clock::now() - started < seconds(10)) io.run_for(milliseconds(10));
    EXPECT_EQ(fired, 1);
    EXPECT_GE(steady_clock::now() - started, milliseconds(200)) << "fired before its time";
    EXPECT_GE(timer.Now() - clock, milliseconds(200)) << "its clock counts what it waited";

    io.restart();
    io.run_for(milliseconds(300));
    EXPECT_EQ(fired, 1) << "a single-shot timer fired again";

    timer.Start(milliseconds(50), [&fired] { ++fired; });
    timer.Stop();
    io.restart();
    io.run_for(milliseconds(200));
    EXPECT_EQ(fired, 1) << "a stopped timer fired";

    timer.Start(milliseconds(300), [&fired] { fired += 10; });
    timer.Start(milliseconds(50), [&fired] { ++fired; });  // replaces the first
    io.restart();
    io.run_for(milliseconds(500));
    EXPECT_EQ(fired, 2) << "a replaced timer fired, or its replacement did not";
}

std::uint16_t UnusedPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
}

TEST(Loopback, RefusedConnectionAndEmptyHostEndTheLookup) {
    Lookup refused(Disc(kHarbourLights, kHarbourLightsLeadOut));
    refused.settings.values["TRACKLORE_SERVER"] = "127.0.0.1:" + std::to_string(UnusedPort());
    EXPECT_EQ(refused.Run(), LookupOutcome::NetworkError);
    EXPECT_EQ(refused.host.infos.size(), 1u);

    Lookup empty(Disc(kHarbourLights, kHarbourLightsLeadOut));
    EXPECT_EQ(empty.Run(3), LookupOutcome::NetworkError);  // choice 3 names no host
    EXPECT_EQ(empty.host.infos.size(), 1u);
    EXPECT_EQ(empty.control.OutcomeDetail(), "Host not found (11001)");
}

// The socket alone, against loopback listeners of the test's own.

struct SocketRecorder : SocketEvents {
    std::vector<std::string> events;
    void OnConnect() override { events.push_back("connect"); }
    void OnDataArrival(std::int32_t) override { events.push_back("data"); }
    void OnClose() override { events.push_back("close"); }
    void OnError(std::int32_t number, const std::string& description) override {
        events.push_back("error " + std::to_string(number) + " " + description);
    }
};

// Runs `io` until `r` has an event, for at most 20 s.
void RunUntilAnEvent(asio::io_context& io, const SocketRecorder& r) {
    for (int i = 0; i < 400 && r.events.empty(); ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(50));
    }
}

TEST(AsioSocket, ConnectedSocketsSendWithoutNagleDelay) {
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
    posix::AsioSocket socket(io);
    SocketRecorder r;
    socket.SetEvents(&r);
    socket.Connect("127.0.0.1", listener.local_endpoint().port());
    RunUntilAnEvent(io, r);
    ASSERT_THAT(r.events, ElementsAre("connect"));
    int on = 0;
    socklen_t size = sizeof on;
    ASSERT_EQ(getsockopt(socket.NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
    EXPECT_NE(on, 0) << "each command would wait for the ACK of the one before";
}

// A name that resolves to nothing is said as the Windows layer says it, not in asio's
// words and numbers ("Host not found (authoritative)", 1: errno's EPERM).
TEST(AsioSocket, NameLookupFailuresAreSaidPlainly) {
    const std::vector<std::string> plain{"error 11001 Host not found", "error 11002 Name lookup failed, try again",
                                         "error 11003 Name lookup failed", "error 11004 No address for the host name"};
    for (const char* host : {"", "nosuch.invalid"}) {
        asio::io_context io;
        posix::AsioSocket socket(io);
        SocketRecorder r;
        socket.SetEvents(&r);
        socket.Connect(host, 8880);
        RunUntilAnEvent(io, r);
        ASSERT_EQ(r.events.size(), 1u) << host;
        EXPECT_THAT(plain, ::testing::Contains(r.events[0])) << host;
        if (!*host) {
            EXPECT_EQ(r.events[0], plain[0]);
        }
    }
}

TEST(Loopback, TwoLookupsAtOnceBothFindTheirDisc) {
    Lookup a(Disc(kHarbourLights, kHarbourLightsLeadOut));
    a.Serve();
    // The second control shares the first one's loop and server.
    fake::ScriptedDevice disc = Disc(kShortWaves, kShortWavesLeadOut);
    posix::AsioSocket socket(a.io);
    posix::AsioTimer timer(a.io);
    fake::Log log;
    fake::RecordingEvents host(log);
    CDDB second({socket, timer, disc, a.box, a.computer, a.settings});
    second.Advise(&host);
    second.DriveLetter("D");
    int done = 0;
    a.host.onInfo = host.onInfo = [&] {
        if (++done == 2) a.io.stop();
    };
    ASSERT_TRUE(a.control.Connect(0));
    ASSERT_TRUE(second.Connect(0));
    a.io.run_for(std::chrono::seconds(20));
    EXPECT_EQ(a.control.Outcome(), LookupOutcome::Found) << a.control.OutcomeDetail();
    EXPECT_EQ(second.Outcome(), LookupOutcome::Found) << second.OutcomeDetail();
    EXPECT_EQ(second.AlbumText(), "Short Waves");
}

TEST(Loopback, LocalPort8880TakenForThisServerFallsBack) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    l.Serve();
    // Another connection from port 8880 to the same server holds the four-tuple.
    asio::ip::tcp::socket holder(l.io);
    holder.open(asio::ip::tcp::v4());
    holder.set_option(asio::socket_base::reuse_address(true));
    std::error_code ec;
    holder.bind({asio::ip::make_address("127.0.0.1"), 8880}, ec);
    if (ec) GTEST_SKIP() << "port 8880 is taken here: " << ec.message();
    holder.connect({asio::ip::make_address("127.0.0.1"), l.server->Port()}, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
    EXPECT_NE(l.socket.BoundLocalPort(), 8880);
    EXPECT_NE(l.socket.BoundLocalPort(), 0);
}

TEST(Loopback, ServerOnPort8880OfThisHost) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    try {
        l.Serve({}, "127.0.0.1", true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "port 8880 is taken here";
    }
    ASSERT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
    EXPECT_NE(l.socket.BoundLocalPort(), 8880);
}

TEST(Loopback, Ipv6) {
    Lookup l(Disc(kHarbourLights, kHarbourLightsLeadOut));
    try {
        l.Serve({}, "::1");
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
    EXPECT_EQ(l.control.AlbumText(), "Harbour Lights");
}

} // namespace
} // namespace tracklore
