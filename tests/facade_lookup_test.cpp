// The facade's lookups, as a program sees them through <tracklore/tracklore.h>, against
// the project's server on loopback (its own thread and loop, free ports): what a lookup
// finds, each way one fails through both error styles and the loop's callback, the
// options over the environment, the cache, and lookups running together on one loop.
#include <tracklore/tracklore.h>

#include "server/cddb_server.h"
#include "support/disc_image.h"
#include "support/scoped_setting.h"
#include "support/scripted_server.h"

#include <asio/ip/tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace tracklore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ScopedSetting;
using testing::TempDir;
using Match = LookupResult::Match;

// Built on the first call and shared after that. The table gives the CDDB id 6809320a: 176772 / 75
// is 2356 s, less the 2 s before track 1 is 2354 = 0x0932; ten tracks are 0x0a; the digits of the
// ten start seconds (2, 214, 401, 653 and so on) add up to 104 = 0x68. Changing an offset can
// therefore change the id the other tests spell out.
const Disc& HarbourLights() {
    static const Disc disc = Disc::FromToc(
        1, {150, 16093, 30146, 49016, 63951, 86874, 99957, 117111, 136897, 151174}, 176772);
    return disc;
}

// The disc with two entries in the sample database, under jazz and misc. Its id is 3f029206: 49546
// / 75 is 660 s, less 2 is 658 = 0x0292, with six tracks, and the digits of the start seconds add
// up to 63 = 0x3f.
const Disc& ShortWaves() {
    static const Disc disc = Disc::FromToc(1, {150, 7323, 16422, 23045, 33823, 39620}, 49546);
    return disc;
}

// Loaded once and handed by reference to the servers that name no database of their own. Being a
// static, it outlives each of them. A file that fails to load is not reported here; it shows as a
// lookup that does not find its entry.
const server::Database& SampleDatabase() {
    static const server::Database db = [] {
        std::vector<std::string> problems;
        return server::Database::Load(std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb", problems);
    }();
    return db;
}

// A server on loopback, served from a thread of its own until the object goes.
class Served {
public:
    // Takes the options by value because it overwrites three of them: the address, the port and
    // the accepted hook. What a test sets in those is lost; the rest reaches the server as given.
    explicit Served(server::ServerOptions options = {}, const server::Database& db = SampleDatabase()) {
        options.address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so several servers can run at once; Address()
        // then asks the server which one it got.
        options.port = 0;
        // Runs on the server's thread and holds this object's address, which is one reason the
        // class can be neither copied nor moved.
        options.accepted = [this](int) { ++accepted_; };
        http_ = options.http;
        server_.emplace(io_, db, options);
        // Started last, when the server and http_ are set, so the new thread never sees a
        // half-built object.
        thread_ = std::thread([this] { io_.run(); });
    }
    // The stop has to come before the join: busy_ keeps run() from returning by itself, so a join
    // alone would wait for ever. Once joined, no handler is running, and the server and then its
    // io_context can be destroyed on this thread.
    ~Served() {
        io_.stop();
        thread_.join();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // As LookupOptions::server takes it.
    std::string Address() const {
        // Reads the port from the test's thread while the server runs on its own; the port does
        // not change once the server is made.
        const std::string at = "127.0.0.1:" + std::to_string(server_->Port());
        return http_ ? "http://" + at + "/~cddb/cddb.cgi" : at;
    }
    std::size_t Connections() const { return accepted_; }

private:
    std::atomic<std::size_t> accepted_{0};  // counted on the server's thread
    asio::io_context io_;
    // Without this guard run() would return as soon as the context had no work, and the thread
    // would end before the test was done with the server.
    asio::executor_work_guard<asio::io_context::executor_type> busy_{io_.get_executor()};
    // Optional because its options are completed only in the constructor's body. It is declared
    // after io_ so that it is destroyed before it.
    std::optional<server::CddbServer> server_;
    std::thread thread_;
    bool http_ = false;
};

server::ServerOptions Http() {
    server::ServerOptions options;
    options.http = true;
    return options;
}

// A loopback port bound but not listening: a connection to it is refused.
class ClosedPort {
public:
    // Port 0 again picks a free port. The socket stays bound as long as the object lives, so no
    // other program can start listening on the port while a test counts on the refusal.
    ClosedPort() : socket_(io_, asio::ip::tcp::v4()) { socket_.bind({asio::ip::make_address("127.0.0.1"), 0}); }
    std::string Address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// The cache is off so that each lookup really goes to the server; with one, the first form in
// LookupThreeWays would answer for the other two. Tests about the cache set or clear the option
// afterwards. An empty server leaves the choice to the settings.
LookupOptions To(const std::string& server) {
    LookupOptions options;
    options.server = server;
    options.cache = "off";
    return options;
}

// Settings the machine may have, set aside; and a user's cache folder inside the test's
// own, should a lookup fall back to it.
class FacadeLookup : public ::testing::Test {
protected:
    // Declared first because the next member is initialised from its path. Members go in reverse
    // order, so the folder also outlives the setting that names it.
    TempDir home;
    // Only named here, not created: a test can tell that nothing was cached by finding the home
    // folder still empty.
    ScopedSetting xdg{"XDG_CACHE_HOME", (home.path() / "cache").string()};
    ScopedSetting cache{"TRACKLORE_CACHE", std::nullopt};
    ScopedSetting server{"TRACKLORE_SERVER", std::nullopt};
    ScopedSetting server0{"TRACKLORE_SERVER_0", std::nullopt};
    ScopedSetting server1{"TRACKLORE_SERVER_1", std::nullopt};
    ScopedSetting email{"TRACKLORE_EMAIL", std::nullopt};
    ScopedSetting client{"TRACKLORE_CLIENT", std::nullopt};
    ScopedSetting timeout{"TRACKLORE_TIMEOUT", std::nullopt};
};

// The lookup through all three forms, which must agree; the blocking non-throwing form's
// result is returned. `code` is the error expected (none: found or not).
LookupResult LookupThreeWays(const Disc& disc, const LookupOptions& options, std::error_code code = {}) {
    std::error_code ec = Errc::TimedOut;  // set before: the call sets it
    LookupResult result = Lookup(disc, options, ec);
    EXPECT_EQ(ec, code) << result.message;
    try {
        const LookupResult thrown = Lookup(disc, options);
        // Getting here means nothing was thrown, which is right only when no error was expected.
        EXPECT_FALSE(code) << "no Error thrown";
        EXPECT_EQ(thrown.found, result.found);
        EXPECT_EQ(thrown.entry, result.entry);
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code);
        // The exception carries the same words as the result of the non-throwing form, so a test
        // need only check the message of the result it gets back.
        EXPECT_EQ(e.what(), result.message);
    }
    EventLoop loop;
    // Empty until the callback runs, so it tells both whether the callback came and what it
    // brought.
    std::optional<std::pair<std::error_code, LookupResult>> async;
    Lookup(loop, disc, options, [&async](std::error_code e, LookupResult r) { async.emplace(e, std::move(r)); });
    // A caller may still be setting up what its callback uses when Lookup returns, so the callback
    // has to wait for Run.
    EXPECT_FALSE(async) << "called back from inside Lookup";
    loop.Run();
    EXPECT_TRUE(async) << "Run returned before the callback";
    // EXPECT_TRUE does not end the function, so the empty optional must not be read after a
    // failure.
    if (async) {
        EXPECT_EQ(async->first, code);
        EXPECT_EQ(async->second.message, result.message);
        EXPECT_EQ(async->second.entry, result.entry);
    }
    return result;
}

TEST_F(FacadeLookup, ExactMatchOverBothProtocols) {
    for (const server::ServerOptions& options : {server::ServerOptions{}, Http()}) {
        const Served served(options);
        SCOPED_TRACE(served.Address());
        const LookupResult r = LookupThreeWays(HarbourLights(), To(served.Address()));
        // Ends the whole test on failure, because the checks on the entry below mean nothing
        // without one.
        ASSERT_TRUE(r.found) << r.message;
        EXPECT_TRUE(r.exact);
        EXPECT_FALSE(r.fromCache);
        EXPECT_EQ(r.server, served.Address());
        // 210 is the status of the reply to the read, the last thing asked, so the detail is from
        // that reply and not from the query before it.
        EXPECT_THAT(r.detail, HasSubstr("210 rock 6809320a"));
        EXPECT_EQ(r.message, "");
        EXPECT_THAT(r.matches, ElementsAre(Match{"rock", "6809320a", "The Tracklore Ensemble / Harbour Lights"}));
        const LookupResult::Entry& e = r.entry;
        EXPECT_EQ(e.category, "rock");
        EXPECT_EQ(e.discId, "6809320a");
        EXPECT_EQ(e.artist, "The Tracklore Ensemble");
        EXPECT_EQ(e.album, "Harbour Lights");
        EXPECT_EQ(e.year, "2026");
        EXPECT_EQ(e.genre, "Rock");
        // The titles are compared after decoding: accents and Greek as UTF-8 bytes, and the sixth
        // with a real tab and newline rather than a backslash and a letter.
        EXPECT_THAT(e.titles, ElementsAre("Lanterns at Low Tide", "Caf\xC3\xA9 M\xC3\xBCller", "Rope and Anchor",
                                          "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights",
                                          "A Very Long Title That Goes On and On Across Two Lines",
                                          "Tab\tand Newline\nEscapes", "Salt", "Foghorn Waltz", "Breakwater",
                                          "Last Ferry Home"));
        ASSERT_FALSE(e.lines.empty());
        // The entry's text is kept line by line next to the parsed fields, comment lines included.
        EXPECT_EQ(e.lines.front(), "# xmcd");
        EXPECT_THAT(e.lines, ::testing::Contains("DISCID=6809320a"));
    }
}

TEST_F(FacadeLookup, ListedMatchesInTheServersOrder) {
    const Served served;
    LookupOptions options = To(served.Address());
    const std::vector<Match> both{{"jazz", "3f029206", "Dial Tone Orchestra / Short Waves"},
                                  {"misc", "3f029206", "Dial Tone Orchestra / Short Waves (Remaster)"}};
    const LookupResult first = LookupThreeWays(ShortWaves(), options);
    // Both entries are listed although only one is read. With match left at its default that is
    // the first, as the jazz entry below shows.
    EXPECT_EQ(first.matches, both);
    EXPECT_EQ(first.entry.category, "jazz");
    EXPECT_EQ(first.entry.album, "Short Waves");

    // Matches count from 1, so 2 is the misc entry.
    options.match = 2;
    const LookupResult second = LookupThreeWays(ShortWaves(), options);
    EXPECT_EQ(second.entry.category, "misc");
    EXPECT_EQ(second.entry.album, "Short Waves (Remaster)");
    EXPECT_EQ(second.entry.year, "2009");

    // One past the end of a list of two. That can be known only once the server has answered, so
    // it is NoSuchMatch and not BadOption.
    options.match = 3;  // the list comes with the error
    const LookupResult third = LookupThreeWays(ShortWaves(), options, Errc::NoSuchMatch);
    EXPECT_FALSE(third.found);
    EXPECT_EQ(third.matches, both);
    EXPECT_EQ(third.message, "match 3: " + served.Address() + " lists 2 matches");

    // Put back to 1 because listOnly together with a chosen match is refused as a bad option.
    options.match = 1;
    options.listOnly = true;
    const LookupResult listed = LookupThreeWays(ShortWaves(), options);
    // found stands for an entry that was read, and listing reads none; exact still describes the
    // list.
    EXPECT_FALSE(listed.found);
    EXPECT_TRUE(listed.exact);
    EXPECT_EQ(listed.matches, both);
    EXPECT_EQ(listed.entry, LookupResult::Entry{});
}

TEST_F(FacadeLookup, InexactMatchIsAnotherDiscsEntry) {
    std::vector<std::uint32_t> shifted = HarbourLights().Offsets();
    // The lead-out and the number of tracks stay, so only the first byte of the id moves. Seven of
    // the ten starts pass into the next second (16093 is 214 s, 16133 is 215 s), the digit sum
    // goes from 104 to 111, and the id becomes 6f09320a.
    for (auto& offset : shifted) offset += 40;  // another pressing: another id, the same length
    const Disc pressing = Disc::FromToc(1, shifted, HarbourLights().LeadOut());
    const Served served;
    const LookupResult r = LookupThreeWays(pressing, To(served.Address()));
    ASSERT_TRUE(r.found) << r.message;
    EXPECT_FALSE(r.exact);
    EXPECT_NE(pressing.FreedbId(), "6809320a");
    // The entry keeps the id it is filed under, which is how a program can tell it from the disc
    // it asked about.
    EXPECT_EQ(r.entry.discId, "6809320a");
    EXPECT_GE(r.matches.size(), 1u);
}

TEST_F(FacadeLookup, NotFoundIsNoError) {
    // One track and 266 s, a table the sample database has no entry for, not even a near one.
    const Disc unknown = Disc::FromToc(1, {150}, 20000);
    const Served served;
    const LookupResult r = LookupThreeWays(unknown, To(served.Address()));
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.matches.empty());
    // 202 is the CDDB status for no match. It is an answer and not a failure, so none of the three
    // forms reports an error.
    EXPECT_THAT(r.detail, HasSubstr("202"));
    EXPECT_EQ(r.message, served.Address() + " has no entry for disc " + unknown.FreedbId() + " (" + r.detail + ")");
    // Listing: nothing listed, and no error either.
    LookupOptions listing = To(served.Address());
    listing.listOnly = true;
    const LookupResult none = LookupThreeWays(unknown, listing);
    EXPECT_FALSE(none.found);
    EXPECT_TRUE(none.matches.empty());
}

// Every error but the options', each through the three forms, its message naming the server.
TEST_F(FacadeLookup, EachFailureHasItsCode) {
    // One server for each way to go wrong, set off at a given command, so that the failure falls
    // in a known part of the exchange.
    server::ServerOptions silent, refusing, closing, huge;
    silent.silentAfter = "query";
    refusing.clients = {"SOMEAPP"};
    // Closes after the query has already given a match, so this row also shows that a match
    // without its entry does not count as found.
    closing.closeAfter = "read";
    // 2 MiB in one line, meant to pass the longest reply the client accepts; the lookup must give
    // up rather than keep collecting.
    huge.hugeLine = 2 * 1024 * 1024;
    struct Row {
        const char* name;
        server::ServerOptions options;
        Errc code;
        const char* words;
    };
    for (const Row& row : {Row{"Silent", silent, Errc::TimedOut, "no reply within 1 s"},
                           Row{"RefusesTheClient", refusing, Errc::Refused, "500 Unknown developer email (the server refused this client"},
                           Row{"ClosesOnRead", closing, Errc::ProtocolError, "closed"},
                           Row{"HugeLine", huge, Errc::ProtocolError, "a reply longer than"}}) {
        SCOPED_TRACE(row.name);
        const Served served(row.options);
        LookupOptions options = To(served.Address());
        // Only the silent server uses this up, once for each of the three forms, so the row takes
        // about three seconds.
        options.timeout = std::chrono::seconds(1);
        const LookupResult r = LookupThreeWays(HarbourLights(), options, row.code);
        EXPECT_FALSE(r.found);
        EXPECT_THAT(r.message, HasSubstr(served.Address() + ": "));
        EXPECT_THAT(r.message, HasSubstr(row.words));
        EXPECT_EQ(r.clientRefused, row.code == Errc::Refused);
        // The client name is filled in on failure too, since a refusal may be about exactly that
        // name.
        EXPECT_EQ(r.client, "TRACKLORE_FREEWARE 1.0.0");
    }
    const ClosedPort closed;
    // Here nobody listens at all, so the error is ConnectionFailed, unlike the servers above,
    // which accept and then misbehave.
    const LookupResult refused = LookupThreeWays(HarbourLights(), To(closed.Address()), Errc::ConnectionFailed);
    EXPECT_THAT(refused.message, HasSubstr(closed.Address() + ": "));

    // A client name it has registered is welcome.
    server::ServerOptions welcoming;
    welcoming.clients = {"SOMEAPP"};
    const Served served(welcoming);
    LookupOptions options = To(served.Address());
    options.client = "SOMEAPP 2.1";
    const LookupResult welcome = LookupThreeWays(HarbourLights(), options);
    EXPECT_TRUE(welcome.found);
    EXPECT_EQ(welcome.client, "SOMEAPP 2.1");
}

// Refused is the server saying no in its own status, whatever its words; ProtocolError
// what cannot be read, whatever it looks like (a status line among it). Only a refusal of
// the client (its hello, a 5xx) is marked as one, with the advice in the message.
TEST_F(FacadeLookup, RefusedByTheServersStatusNotByItsWords) {
    using testing::Answer;
    using testing::Asked;
    struct Row {
        const char* name;
        bool http;
        Asked asked;
        Answer answer;
        Errc code;
        bool clientRefused;
        const char* words;
        // Most rows leave this default. Busy replaces it with a 433, so the refusal arrives before
        // any command has been sent.
        std::string greeting = "201 scripted CDDBP server ready\r\n";
    };
    // Rows whose answer is a whole HTTP response, status line included, or stands in its place,
    // pass true with the text; the others give only the CDDB reply. In CDDBP the unknown client is
    // refused at the hello, over HTTP at the query.
    const std::vector<Row> rows{
        {"UnknownClient", false, Asked::Hello, {"500 Unknown developer email\r\n"}, Errc::Refused, true,
         ": 500 Unknown developer email (the server refused this client"},
        {"HelloRefused", false, Asked::Hello, {"431 Handshake not successful, closing connection.\r\n"}, Errc::Refused,
         true, ": 431 Handshake not successful"},
        {"Busy", false, Asked::Other, {""}, Errc::Refused, false, ": 433 No connections allowed",
         "433 No connections allowed: 1 users allowed, 1 currently active.\r\n"},
        {"CorruptEntry", false, Asked::Read, {"403 Database entry is corrupt.\r\n"}, Errc::Refused, false,
         ": 403 Database entry is corrupt."},
        {"UnknownClientOverHttp", true, Asked::Query, {"500 Unknown developer email\r\n"}, Errc::Refused, true,
         ": 500 Unknown developer email (the server refused this client"},
        {"HttpServerError", true, Asked::Query, {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n", true},
         Errc::Refused, false, ": HTTP: HTTP/1.1 500 Internal Server Error"},
        {"HttpBusy", true, Asked::Read, {"HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\n\r\n", true},
         Errc::Refused, false, ": HTTP: HTTP/1.1 503 Service Unavailable: try again in 5 s"},
        {"Garbage", false, Asked::Hello, {"hello there\r\n"}, Errc::ProtocolError, false,
         ": the server answered 'cddb hello' with \"hello there\""},
        {"GoodbyeToTheRead", false, Asked::Read, {"230 Bye.\r\n"}, Errc::ProtocolError, false,
         ": the server answered 'cddb read' with \"230 Bye.\""},
        {"HttpGarbage", true, Asked::Query, {"<html>500 Internal Server Error</html>\r\n\r\n", true},
         Errc::ProtocolError, false, ": HTTP: the response does not start with an HTTP status line"},
        // A status line, but no refusal: a success without the reply asked for.
        {"HttpNoContent", true, Asked::Query, {"HTTP/1.1 204 No Content\r\n\r\n", true}, Errc::ProtocolError, false,
         ": HTTP: HTTP/1.1 204 No Content"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::ScriptedServer::Options options;
        options.http = row.http;
        options.greeting = row.greeting;
        // Only the command the row names gets the row's answer, so the exchange reaches that point
        // normally and the code comes from this one reply.
        options.script = testing::Answering(row.asked, row.answer);
        const testing::ScriptedServer scripted(options);
        ASSERT_TRUE(scripted.listening());
        LookupOptions lookup = To(scripted.Address());
        lookup.timeout = std::chrono::seconds(5);
        const LookupResult r = LookupThreeWays(HarbourLights(), lookup, row.code);
        EXPECT_FALSE(r.found);
        EXPECT_EQ(r.clientRefused, row.clientRefused);
        // The words begin with a colon and are joined to the address, so the server's name must
        // come directly before its reply.
        EXPECT_THAT(r.message, HasSubstr(scripted.Address() + row.words));
        // Compares two truths: the advice must be there when the client was refused and must be
        // missing otherwise. A 403 on an entry, for example, must not tell users to change their
        // client name.
        EXPECT_EQ(r.message.find("(the server refused this client") != std::string::npos, row.clientRefused) << r.message;
    }
}

TEST_F(FacadeLookup, OptionsThatCannotBeUsedAreRefusedBeforeConnecting) {
    const Served served;
    struct Row {
        const char* name;
        std::function<void(LookupOptions&)> set;
        // An environment variable and its value, for the rows where the bad value comes from a
        // setting; the message must then name the variable and not the option.
        std::optional<std::pair<const char*, const char*>> setting;
        const char* words;
    };
    // Each row changes one thing in options that work. They start with the cache off, which is
    // what OfflineWithoutACache relies on; RefreshWithoutACache clears the option so that the
    // setting is the one blamed.
    const std::vector<Row> rows{
        {"Server", [](LookupOptions& o) { o.server = "a b"; }, {}, "server 'a b' is not HOST[:PORT]"},
        {"ServerSetting", [](LookupOptions& o) { o.server.clear(); }, std::pair{"TRACKLORE_SERVER", "ftp://x"},
         "TRACKLORE_SERVER='ftp://x' is not HOST[:PORT]"},
        {"Choice", [](LookupOptions& o) { o.choice = 3; }, {}, "choice 3"},
        {"Email", [](LookupOptions& o) { o.email = "a b@c"; }, {}, "email='a b@c'"},
        {"EmailSetting", [](LookupOptions&) {}, std::pair{"TRACKLORE_EMAIL", "a b@c"}, "TRACKLORE_EMAIL='a b@c'"},
        {"Client", [](LookupOptions& o) { o.client = "quit\r\n"; }, {}, "client='quit"},
        {"Timeout", [](LookupOptions& o) { o.timeout = std::chrono::seconds(86401); }, {}, "timeout 86401 s"},
        {"TimeoutSetting", [](LookupOptions&) {}, std::pair{"TRACKLORE_TIMEOUT", "soon"}, "TRACKLORE_TIMEOUT='soon'"},
        {"MatchZero", [](LookupOptions& o) { o.match = 0; }, {}, "match 0"},
        {"ListOnlyAndMatch", [](LookupOptions& o) { o.listOnly = true; o.match = 2; }, {}, "listOnly"},
        {"OfflineAndRefresh", [](LookupOptions& o) { o.offline = o.refresh = true; }, {}, "offline and refresh"},
        {"OfflineWithoutACache", [](LookupOptions& o) { o.offline = true; }, {}, "offline needs a cache (cache is off)"},
        {"RefreshWithoutACache", [](LookupOptions& o) { o.cache.clear(); o.refresh = true; },
         std::pair{"TRACKLORE_CACHE", "off"}, "refresh needs a cache (TRACKLORE_CACHE is off)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LookupOptions options = To(served.Address());
        row.set(options);
        // Lives to the end of the pass, not just inside the if, because both Lookup and
        // CheckOptions below have to read the same setting.
        std::optional<ScopedSetting> setting;
        if (row.setting) setting.emplace(row.setting->first, row.setting->second);
        const LookupResult r = LookupThreeWays(HarbourLights(), options, Errc::BadOption);
        EXPECT_THAT(r.message, HasSubstr(row.words));
        // Matters for the Client row, whose value holds a carriage return and a newline that the
        // message quotes.
        EXPECT_EQ(r.message.find_first_of("\r\n"), std::string::npos) << "a message on one line";
        // CheckOptions, with no disc, says what Lookup says.
        std::error_code ec;
        std::string message;
        CheckOptions(options, ec, &message);
        EXPECT_EQ(ec, Errc::BadOption);
        EXPECT_EQ(message, r.message);
        try {
            CheckOptions(options);
            ADD_FAILURE() << "no Error thrown";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::BadOption);
            EXPECT_EQ(e.what(), r.message);
        }
    }
    // Looked at after all rows have gone through every form, so one connection by any of them
    // fails the test.
    EXPECT_EQ(served.Connections(), 0u) << "a refused option made a connection";

    // What can be used passes, the longest time-out among it.
    LookupOptions good = To(served.Address());
    // The limit itself is allowed; one second more throws, as checked below.
    good.timeout = LookupOptions::kMaxTimeout;
    good.match = 2;
    std::error_code ec = Errc::TimedOut;  // set before: the call clears it
    CheckOptions(good, ec);
    EXPECT_FALSE(ec);
    EXPECT_NO_THROW(CheckOptions(good));
    good.timeout = LookupOptions::kMaxTimeout + std::chrono::seconds(1);
    EXPECT_THROW(CheckOptions(good), Error);

    // The options are good here, so the missing disc is reported as BadSource, not BadOption.
    const LookupResult none = LookupThreeWays(Disc(), To(served.Address()), Errc::BadSource);
    EXPECT_THAT(none.message, HasSubstr("no disc to look up"));
}

// A server as a user types it, checked by itself; the message quotes it on one line.
TEST_F(FacadeLookup, CheckServerTakesWhatLookupTakes) {
    // Host with and without a port, an IPv6 address in brackets, and a URL with and without a
    // path. Only the form is checked: cddb.example.org need not exist.
    for (const char* good : {"127.0.0.1:8880", "cddb.example.org", "[::1]:8880", "http://127.0.0.1:8080/~cddb/cddb.cgi",
                             "http://cddb.example.org"}) {
        std::error_code ec = Errc::TimedOut;
        CheckServer(good, ec);
        EXPECT_FALSE(ec) << good;
        EXPECT_NO_THROW(CheckServer(good)) << good;
    }
    struct Row {
        const char* server;
        const char* message;
    };
    for (const Row& row : {Row{"a b", "'a b' is not HOST[:PORT] or http://HOST[:PORT][/PATH]"},
                           Row{"ftp://x", "'ftp://x' is not HOST[:PORT] or http://HOST[:PORT][/PATH]"},
                           Row{"", "'' is not HOST[:PORT]"},
                           Row{"a\x1b[2J:1", "'a [2J:1' is not"},
                           Row{"me@127.0.0.1:8880", "(no USER@ in it: TRACKLORE_EMAIL names the user)"}}) {
        std::error_code ec;
        std::string message;
        CheckServer(row.server, ec, &message);
        EXPECT_EQ(ec, Errc::BadOption) << row.server;
        EXPECT_THAT(message, HasSubstr(row.message));
        try {
            CheckServer(row.server);
            ADD_FAILURE() << row.server << ": no Error thrown";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), Errc::BadOption);
            EXPECT_EQ(e.what(), message);
        }
        // A lookup says the same of its option (an empty one is the default).
        if (*row.server == '\0') continue;
        std::error_code lookup;
        std::string said;
        // To() puts the text in the server option, so the same rule is reached by way of the
        // options check.
        CheckOptions(To(row.server), lookup, &said);
        EXPECT_EQ(lookup, Errc::BadOption) << row.server;
        // The same sentence with the option's name in front: 'a b' is not HOST[:PORT] becomes
        // server 'a b' is not HOST[:PORT].
        EXPECT_EQ(said, "server " + message);
    }
}

// Where the cache is: the option, else the setting, else the user's; none, and why, when
// it is off or no folder can be found.
TEST_F(FacadeLookup, CacheFolderAsTheOptionsAndSettingsSay) {
    const std::string folder = (home.path() / "cache").string();
    struct Row {
        const char* name;
        std::string option;
        std::optional<std::string> setting;  // TRACKLORE_CACHE
        bool homes;                          // XDG_CACHE_HOME set (HOME is unset)
        std::string folder;
        std::string why;
    };
    // In order of precedence. OFF in capitals counts as off, and an option beats the setting even
    // when both are given. The two last rows differ in their reason: a setting of on asks for the
    // default folder, while no setting at all leaves nothing to go by.
    const std::vector<Row> rows{
        {"Option", "/var/cache/cds", "/elsewhere", true, "/var/cache/cds", ""},
        {"OptionOff", "OFF", std::nullopt, true, "", "cache is off"},
        {"Setting", "", "/elsewhere", true, "/elsewhere", ""},
        {"SettingOff", "", "off", true, "", "TRACKLORE_CACHE is off"},
        {"Default", "", std::nullopt, true, folder + "/tracklore", ""},
        {"EmptySettingIsTheDefault", "", "", true, folder + "/tracklore", ""},
        {"OnWithoutAHome", "", "on", false, "",
         "TRACKLORE_CACHE asks for the default folder, but neither XDG_CACHE_HOME nor HOME names one"},
        {"NothingAtAll", "", std::nullopt, false, "", "neither TRACKLORE_CACHE, XDG_CACHE_HOME nor HOME names a folder"},
    };
    // Otherwise the rows without XDG_CACHE_HOME would find the home folder of whoever runs the
    // tests.
    const ScopedSetting noHome("HOME", std::nullopt);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No value unsets the variable and an empty string sets it to nothing; the rows try both,
        // and both lead to the default folder.
        const ScopedSetting setting("TRACKLORE_CACHE", row.setting);
        const ScopedSetting homes("XDG_CACHE_HOME", row.homes ? std::optional<std::string>(folder) : std::nullopt);
        LookupOptions options;
        options.cache = row.option;
        // A marker that shows whether the call wrote to it: the reason may be filled in only when
        // there is no folder.
        std::string why = "untouched";
        EXPECT_EQ(CacheFolder(options, &why), row.folder);
        EXPECT_EQ(why, row.folder.empty() ? row.why : "untouched");
        EXPECT_EQ(CacheFolder(options), row.folder);
    }
}

// What a lookup leaves empty comes from the settings; what it gives goes over them.
TEST_F(FacadeLookup, OptionsOverTheEnvironment) {
    const Served served;
    const ClosedPort closed;
    {
        const ScopedSetting setting("TRACKLORE_SERVER", served.Address());
        // The empty server option falls through to the setting, which names the running server.
        EXPECT_TRUE(LookupThreeWays(HarbourLights(), To("")).found);
        // Now the option names a closed port while the setting still names a good server. The
        // failure proves that the option won and that the setting was not tried as a second
        // chance.
        EXPECT_EQ(LookupThreeWays(HarbourLights(), To(closed.Address()), Errc::ConnectionFailed).server, closed.Address());
    }
    {
        const ScopedSetting all("TRACKLORE_SERVER", closed.Address());
        // The setting for choice 1 goes over the general one. The general one points at the closed
        // port, so finding the disc shows which was used.
        const ScopedSetting second("TRACKLORE_SERVER_1", served.Address());
        LookupOptions options = To("");
        options.choice = 1;
        EXPECT_TRUE(LookupThreeWays(HarbourLights(), options).found);
    }
    {
        // The time-out option over the setting: the silent server is given up after 1 s.
        server::ServerOptions silent;
        silent.silentAfter = "query";
        const Served quiet(silent);
        const ScopedSetting setting("TRACKLORE_TIMEOUT", "600");
        LookupOptions options = To(quiet.Address());
        options.timeout = std::chrono::seconds(1);
        const auto start = std::chrono::steady_clock::now();
        std::error_code ec;
        // Just one form, since each would wait out the time-out.
        const LookupResult r = Lookup(HarbourLights(), options, ec);
        EXPECT_EQ(ec, Errc::TimedOut) << r.message;
        // A wide margin between the 1 s of the option and the 600 s of the setting: a slow machine
        // passes, and a lookup that followed the setting does not.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    }
}

TEST_F(FacadeLookup, TheCacheAnswersAndRefreshAsksAgain) {
    const Served served;
    const TempDir dir;
    LookupOptions options = To(served.Address());
    // A folder that does not exist yet; the lookup has to create it.
    options.cache = (dir.path() / "entries").string();

    const LookupResult asked = LookupThreeWays(HarbourLights(), options);
    ASSERT_TRUE(asked.found) << asked.message;
    EXPECT_FALSE(asked.fromCache);
    // The note begins with an earlier line, so only its end is compared.
    EXPECT_THAT(asked.cacheNote, ::testing::EndsWith("\nstored in the cache in " + options.cache));
    EXPECT_THAT(asked.cacheProblems, ::testing::IsEmpty());
    // Filed by category and then by disc id.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "entries" / "rock" / "6809320a"));
    // Taken after all three forms have run, as the starting point for the counts below.
    const std::size_t connections = served.Connections();

    // With an answer in the cache, offline changes nothing: both passes must do without the
    // server.
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "from the cache");
        LookupOptions cached = options;
        cached.offline = offline;
        const LookupResult r = LookupThreeWays(HarbourLights(), cached);
        EXPECT_TRUE(r.found);
        EXPECT_TRUE(r.fromCache);
        EXPECT_EQ(r.entry, asked.entry);
        EXPECT_THAT(r.cacheNote, ::testing::StartsWith("answered from the cache in " + options.cache + " (the server's list as of "));
    }
    EXPECT_EQ(served.Connections(), connections) << "the cache answered, yet the server was asked";

    LookupOptions refresh = options;
    refresh.refresh = true;
    // A single form, because with refresh each form asks the server again and the count below
    // allows for one connection.
    const LookupResult again = Lookup(HarbourLights(), refresh);
    EXPECT_TRUE(again.found);
    EXPECT_FALSE(again.fromCache);
    EXPECT_EQ(served.Connections(), connections + 1);

    // Offline, a disc the cache lacks is an error that names the disc and the cache.
    LookupOptions offline = options;
    offline.offline = true;
    const LookupResult missing = LookupThreeWays(ShortWaves(), offline, Errc::NotCached);
    EXPECT_THAT(missing.message, HasSubstr("disc 3f029206"));
    EXPECT_THAT(missing.message, HasSubstr(options.cache));
    EXPECT_EQ(served.Connections(), connections + 1);

    // "off": nothing stored.
    LookupOptions off = To(served.Address());
    // Off means neither read nor written. The check below looks at the user's folder because that
    // is where a lookup would fall back to.
    EXPECT_TRUE(Lookup(ShortWaves(), off).found);
    EXPECT_TRUE(std::filesystem::is_empty(home.path())) << "the user's cache was written";
}

// Without a cache option or setting: the user's folder, as the tool's. An empty setting
// is as none.
TEST_F(FacadeLookup, TheUsersCacheByDefault) {
    const Served served;
    LookupOptions options = To(served.Address());
    // Undoes the off that To() sets, which would otherwise win over any default.
    options.cache.clear();
    ASSERT_TRUE(Lookup(HarbourLights(), options).found);
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "cache" / "tracklore" / "rock" / "6809320a"));
    const ScopedSetting empty{"TRACKLORE_CACHE", ""};
    // Another disc than before, so the file checked next can only come from this lookup and not
    // from the one above.
    ASSERT_TRUE(Lookup(ShortWaves(), options).found);
    EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / "cache" / "tracklore" / "jazz" / "3f029206"));
}

TEST_F(FacadeLookup, ExtendedDataAndTitlesByTrack) {
    const TempDir dir;
    std::filesystem::create_directory(dir.path() / "misc");
    // The id fits the table looked up below: 18151 / 75 is 242 s, less 2 is 240 = 0xf0, with one
    // track and a digit sum of 2, so 0200f001. The stream is a temporary and closes at the end of
    // the statement, so the file is complete before the database is loaded.
    std::ofstream(dir.path() / "misc" / "0200f001")
        << "# xmcd\n# Track frame offsets:\n#\t150\n# Disc length: 242 seconds\nDISCID=0200f001\n"
           "DTITLE=Nobody / Nothing\nTTITLE0=First\nTTITLE2=Third\nEXTD=Recorded \\nlive\nEXTD= in 1999\n"
           "EXTT1=second's note\n";
    std::vector<std::string> problems;
    // Declared before the server, which uses it by reference, so that it is destroyed after it.
    const server::Database db = server::Database::Load(dir.path(), problems);
    const Served served({}, db);
    const LookupResult r = Lookup(Disc::FromToc(1, {150}, 18151), To(served.Address()));
    ASSERT_TRUE(r.found) << r.message;
    // The list is as long as the highest number in the entry, here 2, and not as the disc's one
    // track; the missing TTITLE1 leaves an empty title, so the others keep their places.
    EXPECT_THAT(r.entry.titles, ElementsAre("First", "", "Third"));
    // The two EXTD lines are joined with nothing between them, and the backslash and n in the
    // first become a newline.
    EXPECT_EQ(r.entry.extendedData, "Recorded \nlive in 1999");
    EXPECT_THAT(r.entry.extendedTitles, ElementsAre("", "second's note"));
    EXPECT_EQ(r.entry.year, "");
}

TEST_F(FacadeLookup, LookupsTogetherOnOneLoop) {
    const Served cddbp;
    const Served http(Http());
    EventLoop loop;
    std::vector<std::string> albums;
    int chained = 0;
    // The callbacks run inside loop.Run() on this thread, so they can write to these locals
    // without a lock.
    Lookup(loop, HarbourLights(), To(cddbp.Address()), [&](std::error_code ec, LookupResult r) {
        EXPECT_FALSE(ec) << r.message;
        albums.push_back(r.entry.album);
        // Another lookup from inside the callback runs on the same loop.
        Lookup(loop, ShortWaves(), To(http.Address()), [&](std::error_code e, LookupResult again) {
            EXPECT_FALSE(e) << again.message;
            // The prefix tells this result from that of the other lookup of the same disc.
            albums.push_back("then " + again.entry.album);
            ++chained;
        });
    });
    Lookup(loop, ShortWaves(), To(http.Address()), [&](std::error_code ec, LookupResult r) {
        EXPECT_FALSE(ec) << r.message;
        albums.push_back(r.entry.album);
    });
    // A refused option, too, is called back from the loop.
    LookupOptions bad = To(cddbp.Address());
    bad.match = 0;
    std::error_code refused;
    Lookup(loop, HarbourLights(), bad, [&](std::error_code ec, LookupResult) { refused = ec; });
    // Three lookups are started, and none may have called back before Run, not even the one that
    // fails without connecting.
    EXPECT_TRUE(albums.empty());
    EXPECT_FALSE(refused);
    loop.Run();  // returns once no lookup is under way
    EXPECT_EQ(refused, Errc::BadOption);
    EXPECT_EQ(chained, 1);
    // In any order, as two servers answer independently; only the chained lookup must come after
    // the one that started it.
    EXPECT_THAT(albums, ::testing::UnorderedElementsAre("Harbour Lights", "Short Waves", "then Short Waves"));
}

TEST_F(FacadeLookup, StopEndsRunAndALoopGoneAbandonsItsLookups) {
    server::ServerOptions silent;
    // The server stops answering after the hello, so the first lookup is sure to be unfinished
    // when the loop stops.
    silent.silentAfter = "hello";
    const Served quiet(silent);
    int calls = 0;
    {
        // In a scope of its own so that the loop is destroyed, with a lookup still under way,
        // before the count is checked.
        EventLoop loop;
        LookupOptions options = To(quiet.Address());
        options.timeout = std::chrono::seconds(30);
        Lookup(loop, HarbourLights(), options, [&calls](std::error_code, LookupResult) { ++calls; });
        // Stopped from a lookup's callback, Run returns with the other under way.
        Lookup(loop, Disc(), options, [&](std::error_code, LookupResult) { loop.Stop(); });
        const auto start = std::chrono::steady_clock::now();
        // The second lookup has no disc, so it fails without a server and its callback stops the
        // loop almost at once.
        loop.Run();
        // Below the 30 s time-out, so Run can only have returned because of Stop and not because
        // the silent lookup gave up.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
    EXPECT_EQ(calls, 0) << "the abandoned lookup called back";
}

// What the server wrote reaches the trace as the tool's -v shows it, control characters as
// spaces, and the entry as the server sent it.
TEST_F(FacadeLookup, TraceLinesArePrintable) {
    using testing::Asked;
    testing::ScriptedServer::Options scripted;
    // Only the reply to the read is scripted. It holds an escape, a bell and a C1 control written
    // as two bytes in UTF-8.
    scripted.script = testing::Answering(Asked::Read, {"210 rock 6809320a CD database entry follows (until terminating `.')\r\n"
                                                       "DTITLE=Evil\x1b]0;owned\x07 / Album\xC2\x9B" "2J\r\nTTITLE0=One\r\n.\r\n"});
    const testing::ScriptedServer sending(scripted);
    std::vector<std::string> lines;
    LookupOptions options = To(sending.Address());
    // Each line is copied into a string, so that the list does not depend on what the view points
    // to after the call.
    options.trace = [&lines](std::string_view line) { lines.emplace_back(line); };
    const LookupResult r = Lookup(HarbourLights(), options);
    ASSERT_TRUE(r.found) << r.message;
    EXPECT_EQ(r.entry.artist, "Evil\x1b]0;owned\x07");
    EXPECT_EQ(r.entry.album, "Album\xC2\x9B" "2J");
    // One space for each control character: the bell leaves two spaces before the slash, its own
    // and the one already there, and the two bytes C2 9B leave a single one.
    EXPECT_THAT(lines, ::testing::Contains("< DTITLE=Evil ]0;owned  / Album 2J"));
    for (const std::string& line : lines)
        for (std::size_t i = 0; i < line.size(); ++i) EXPECT_EQ(ControlCharacterLength(line, i), 0u) << line;
}

TEST_F(FacadeLookup, TraceShowsTheExchangeAsTheToolDoes) {
    const Served served;
    const TempDir dir;
    std::vector<std::string> lines;
    LookupOptions options = To(served.Address());
    options.cache = dir.path().string();
    options.trace = [&lines](std::string_view line) { lines.emplace_back(line); };
    ASSERT_TRUE(Lookup(HarbourLights(), options).found);
    // Stops the test before front() and back() are used on an empty list.
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines.front(), "* connecting to 127.0.0.1 port " + served.Address().substr(10));
    EXPECT_THAT(lines, ::testing::Contains("* connected"));
    EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("> cddb hello ")));
    EXPECT_THAT(lines, ::testing::Contains("> cddb read rock 6809320a"));
    EXPECT_THAT(lines, ::testing::Contains("< TTITLE0=Lanterns at Low Tide"));
    EXPECT_THAT(lines, ::testing::Contains("* disconnected: found, on the reply to 'cddb read'"));
    // Comes after the line about disconnecting: the entry is stored once the exchange with the
    // server is over.
    EXPECT_EQ(lines.back(), "* stored in the cache in " + options.cache);
}

} // namespace
} // namespace tracklore
