// The server's side of the conversation, reply by reply, on the sample database: CDDBP
// and HTTP as code without I/O, then the asio server over real sockets on loopback.
#include "protocol/entry.h"
#include "server/cddb_server.h"
#include "server/database.h"
#include "server/http_session.h"
#include "server/misbehaviour.h"
#include "server/session.h"
#include "support/loopback_client.h"

#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace tracklore::server {
namespace {

using ::testing::HasSubstr;
using namespace std::string_literals;
using ::testing::StartsWith;

// The sample database is loaded once and shared, while the Session is built anew for each test,
// because googletest makes a new fixture object per test. A handshake or protocol level reached in
// one test therefore does not leak into the next. The session is built from *database, so the load
// has to sit in SetUpTestSuite, which runs before the first fixture object is made.
class Sessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> problems;
        // The pointer is set before the check on `problems`, so TearDownTestSuite has the loaded
        // database to delete even when the check fails. A sample with a single reported problem
        // fails here rather than as odd replies further down.
        database = new Database(Database::Load(std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb", problems));
        ASSERT_TRUE(problems.empty());
    }
    static void TearDownTestSuite() { delete database; }
    static Database* database;
    Session session{*database, "test"};

    // Drops the `close` flag of the answer. Tests that care whether the connection ends call
    // session.Handle themselves and keep the whole Answer.
    std::string Ask(const std::string& line) { return session.Handle(line).text; }
    // An ASSERT in a helper returns only from the helper: when the greeting is wrong the failure
    // is recorded, but the calling test goes on with a session that has not shaken hands.
    void Hello() { ASSERT_THAT(Ask("cddb hello me host client 1.0"), StartsWith("200 Hello and welcome me@host")); }
};
Database* Sessions::database = nullptr;

// The words after the disc id are the track count (10), that many frame offsets (150 to 151174)
// and last the length in seconds (2356). They agree with the sample entry that SampleDatabaseLoads
// checks, which is what makes this an exact match.
constexpr const char* kHarbourLights =
    "cddb query 6809320a 10 150 16093 30146 49016 63951 86874 99957 117111 136897 151174 2356";

// Pins the facts about the sample that later tests lean on. If someone edits the example files,
// this test fails first and says which number moved.
TEST_F(Sessions, SampleDatabaseLoads) {
    EXPECT_EQ(database->size(), 4u);
    const std::optional<DatabaseEntry> e = database->Find("rock", "6809320a");
    // Must stay an ASSERT: the lines below dereference the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->offsets.size(), 10u);
    EXPECT_EQ(e->seconds, 2356u);
    EXPECT_EQ(e->title, "The Tracklore Ensemble / Harbour Lights");
}

// The order is the test. The query has to come before Hello() to be refused with 409, and the
// second hello after it to get 402.
TEST_F(Sessions, GreetingAndHandshake) {
    EXPECT_THAT(session.Greeting(), StartsWith("201 test CDDBP server"));
    EXPECT_EQ(Ask("cddb query 6809320a 1 150 10"), "409 No handshake.\r\n");
    Hello();
    EXPECT_EQ(Ask("cddb hello me host client 1.0"), "402 Already shook hands.\r\n");
    // A malformed hello needs a session of its own, since the fixture's one has shaken hands by
    // now and would say 402 to another hello. Unlike the two refusals above, this one is also
    // checked to end the connection.
    const Session::Answer bad = Session(*database, "t").Handle("cddb hello me");
    EXPECT_THAT(bad.text, StartsWith("431 "));
    EXPECT_TRUE(bad.close);
}

// The rows are one conversation and depend on their order: the session starts at level 1, the
// first "proto 6" raises it, and the same line again gets 502 because nothing would change. 7 and
// 0 lie just outside 1 to 6 and get 501, while a word that is no number is a syntax error, 500. No
// hello is sent, so `proto` has to work before the handshake.
TEST_F(Sessions, ProtocolLevels) {
    struct Row {
        const char* line;
        const char* reply;
    };
    for (const Row& row : {Row{"proto", "200 CDDB protocol level: current 1, supported 6\r\n"},
                           Row{"proto 6", "201 OK, CDDB protocol level now: 6\r\n"},
                           Row{"proto 6", "502 Protocol level already 6.\r\n"},
                           Row{"proto 7", "501 Illegal protocol level.\r\n"},
                           Row{"proto 0", "501 Illegal protocol level.\r\n"},
                           Row{"proto x", "500 Command syntax error.\r\n"}})
        EXPECT_EQ(Ask(row.line), row.reply) << row.line;
}

// All rows run on one session that stays at its starting level 1. That matters for the lists: at
// this level a list of exact matches is announced as 211, the same code as an inexact one.
TEST_F(Sessions, QueryReplies) {
    Hello();
    struct Row {
        const char* name;
        std::string line;
        const char* reply;
    };
    // The count decides how many words must follow it: the offsets and one length. "2 150 1000"
    // promises two offsets but leaves only two words where three are due, and "1 150 16093 2356"
    // leaves three where two are due, so both are syntax errors. InexactByLength asks for an id
    // the sample lacks, with offsets near those of Harbour Lights and a length of 2350 against
    // 2356, and gets both pressings listed.
    const std::vector<Row> rows{
        {"Exact", kHarbourLights, "200 rock 6809320a The Tracklore Ensemble / Harbour Lights\r\n"},
        {"ExactTwiceBelowLevel4", "cddb query 3f029206 6 150 7323 16422 23045 33823 39620 660",
         "211 Found inexact matches, list follows (until terminating `.')\r\n"
         "jazz 3f029206 Dial Tone Orchestra / Short Waves\r\n"
         "misc 3f029206 Dial Tone Orchestra / Short Waves (Remaster)\r\n.\r\n"},
        {"InexactByLength", "cddb query 0000000a 10 150 16000 30000 49000 63000 86000 99000 117000 136000 151000 2350",
         "211 Found inexact matches, list follows (until terminating `.')\r\n"
         "rock 6809320a The Tracklore Ensemble / Harbour Lights\r\n"
         "misc 6a09320a The Tracklore Ensemble / Harbour Lights (Other Pressing)\r\n.\r\n"},
        {"NoMatch", "cddb query 01020304 1 150 1000", "202 No match found.\r\n"},
        {"CountDisagrees", "cddb query 01020304 2 150 1000", "500 Command syntax error.\r\n"},
        {"MoreOffsetsThanCount", "cddb query 6809320a 1 150 16093 2356", "500 Command syntax error.\r\n"},
        {"NotHex", "cddb query 0102030z 1 150 1000", "500 Command syntax error.\r\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(Ask(row.line), row.reply) << row.name;
}

// The query is the one that gets 211 in QueryReplies. Only the level differs here, so a change
// from 210 points at the level check and not at the matching. The prefix runs on into the first
// list line, which also fixes that jazz comes before misc.
TEST_F(Sessions, ExactListAtLevel4AndUp) {
    Hello();
    Ask("proto 6");
    EXPECT_THAT(Ask("cddb query 3f029206 6 150 7323 16422 23045 33823 39620 660"),
                StartsWith("210 Found exact matches, list follows (until terminating `.')\r\njazz 3f029206"));
}

// Reads the same entry twice in one session, before and after "proto 6", so that the level alone
// explains the different bytes. The eight Greek letters of track 3 take sixteen bytes in UTF-8 but
// come back as eight question marks at level 1: the replacement is per character, not per byte.
TEST_F(Sessions, ReadGivesTheEntryInTheLevelsEncoding) {
    Hello();
    const std::string latin1 = Ask("cddb read rock 6809320a");
    EXPECT_THAT(latin1, StartsWith("210 rock 6809320a CD database entry follows (until terminating `.')\r\n# xmcd\r\n"));
    EXPECT_THAT(latin1, HasSubstr("TTITLE1=Caf\xE9 M\xFCller\r\n"));  // Latin-1 below level 6
    EXPECT_THAT(latin1, HasSubstr("TTITLE3=???????? Nights\r\n"));   // what Latin-1 lacks
    // The size test comes first because substr with a start past the end throws, and size() - 5
    // would wrap round to a huge number on a shorter reply. The five bytes take in the line end
    // before the dot, so a dot at the end of a longer line does not pass.
    EXPECT_TRUE(latin1.size() > 5 && latin1.substr(latin1.size() - 5) == "\r\n.\r\n");
    Ask("proto 6");
    EXPECT_THAT(Ask("cddb read rock 6809320a"), HasSubstr("TTITLE3=\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights\r\n"));
    // A well-formed read of an absent entry is a 401 that names what was asked for. Leaving out
    // the id is a syntax error instead.
    EXPECT_EQ(Ask("cddb read rock 01020304"), "401 rock 01020304 No such CD entry in database.\r\n");
    EXPECT_EQ(Ask("cddb read rock"), "500 Command syntax error.\r\n");
}

// None of these lines follow a hello, so an unknown command gets 500 and not the 409 that an early
// query gets, and quit is honoured before the handshake. An empty line counts as an unknown
// command.
TEST_F(Sessions, QuitAndUnknown) {
    EXPECT_EQ(Ask("help"), "500 Unrecognized command.\r\n");
    EXPECT_EQ(Ask(""), "500 Unrecognized command.\r\n");
    const Session::Answer quit = session.Handle("quit");
    EXPECT_THAT(quit.text, StartsWith("230 test Closing connection."));
    EXPECT_TRUE(quit.close);
}

// An entry with no offset or length comments is still an entry: offsets stay empty and seconds is
// 0. The two input lines give two stored lines, so the final CR LF ends a line and does not start
// an empty third one.
TEST(Database, EntriesWithoutOffsetsOrLengthStillLoad) {
    const DatabaseEntry e = ParseDatabaseEntry("misc", "00000001", "DTITLE=A / B\r\nTTITLE0=x\r\n");
    EXPECT_TRUE(e.offsets.empty());
    EXPECT_EQ(e.seconds, 0u);
    EXPECT_EQ(e.title, "A / B");
    EXPECT_EQ(e.lines.size(), 2u);
}


// Names are compared whole and with case. The last row leaves out the version, and the malformed
// hello gets 431 although its name is on the list, so the form is judged before the name.
TEST_F(Sessions, ListedClientsOnlyAreWelcome) {
    const std::vector<std::string> clients{"tracklore", "jukebox"};
    struct Row {
        const char* hello;
        const char* reply;
        bool close;
    };
    for (const Row& row : {Row{"cddb hello me host tracklore 1.0", "200 Hello and welcome me@host running tracklore 1.0.\r\n", false},
                           Row{"cddb hello me host jukebox 2", "200 Hello and welcome me@host running jukebox 2.\r\n", false},
                           Row{"cddb hello me host other 1.0", "500 Unknown developer email\r\n", true},
                           Row{"cddb hello me host Tracklore 1.0", "500 Unknown developer email\r\n", true},  // case counts
                           Row{"cddb hello me host tracklore", "431 Handshake not successful, closing connection.\r\n", true}}) {
        // Each row needs a fresh session, because a second hello after an accepted one would be
        // answered with 402 whatever its name.
        Session s(*database, "test", clients);
        const Session::Answer answer = s.Handle(row.hello);
        EXPECT_EQ(answer.text, row.reply) << row.hello;
        EXPECT_EQ(answer.close, row.close) << row.hello;
        // Handshake and closing are opposites in these rows: a refused hello ends the connection
        // and leaves the session without a handshake.
        EXPECT_EQ(s.shookHands(), !row.close) << row.hello;
    }
    // Without a list every name is welcome, as before.
    EXPECT_THAT(Session(*database, "test").Handle("cddb hello me host other 1.0").text, StartsWith("200 "));
}

// What a client sent comes back in a reply only as printable ASCII: a CR or NUL in it
// would end or cut the line for the client, an escape would reach its user's terminal.
TEST_F(Sessions, ClientWordsComeBackPrintableOnly) {
    // The `s` suffix keeps the literal's full length. As a plain char pointer it would end at the
    // NUL, and only "a" would be tested. Each byte outside 0x20 to 0x7E becomes one '?', so the
    // two bytes of the UTF-8 letter give two, and with 0x7F and 0x9B before them the run is four
    // long.
    EXPECT_EQ(Printable("a\0b\rc\n\t\x1b[2J\x7f\x9b\xc3\xa9 ~"s), "a?b?c???[2J???? ~");
    // The NUL, CR and other controls sit inside words. They must not split the words or end the
    // line early: the hello is still read as four arguments, and each control shows up as '?' in
    // its place.
    const std::string hello = "cddb hello m\0e h\rost cl\x1b]0;x\x07ient 1.\x7f\x9b"s;
    EXPECT_EQ(Ask(hello), "200 Hello and welcome m?e@h?ost running cl?]0;x?ient 1.??.\r\n");
    EXPECT_EQ(Ask("cddb read r\x1b[2Jock\r 01020304"), "401 r?[2Jock? 01020304 No such CD entry in database.\r\n");
    EXPECT_EQ(Ask("cddb read rock 01020304"), "401 rock 01020304 No such CD entry in database.\r\n");
}

// The word is taken from behind a leading "cddb" in any case, lower-cased, with spaces in front
// ignored. "cddb" with nothing behind it stands for itself, and an empty line has the empty word.
TEST(Session, CommandWords) {
    struct Row {
        const char* line;
        const char* word;
    };
    for (const Row& row : {Row{"cddb query 01020304 1 150 10", "query"}, Row{"CDDB READ rock 01020304", "read"},
                           Row{"Cddb hello a b c d", "hello"}, Row{"proto 6", "proto"}, Row{"  quit", "quit"},
                           Row{"cddb", "cddb"}, Row{"", ""}})
        EXPECT_EQ(CommandWord(row.line), row.word) << row.line;
}

// The sample database, loaded once for the tests below.
const Database& Sample() {
    // A static local is built on first use, once even if several threads get here together, and
    // lives to the end of the process. The sessions and servers below can therefore hold
    // references to it without regard to the order in which they go away. `problems` is dropped
    // here, since the Sessions suite already fails on it.
    static const Database db = [] {
        std::vector<std::string> problems;
        return Database::Load(std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb", problems);
    }();
    return db;
}

// The same query as kHarbourLights with '+' for each space, the way spaces travel in a URL's
// query.
constexpr const char* kHarbourQuery =
    "cddb+query+6809320a+10+150+16093+30146+49016+63951+86874+99957+117111+136897+151174+2356";
constexpr const char* kHarbourMatch = "200 rock 6809320a The Tracklore Ensemble / Harbour Lights\r\n";
// The answer when cmd or hello is absent or does not have the right form. It is a CDDB reply, so
// it arrives as the body of an HTTP 200.
constexpr const char* kMissingArgument = "500 Command syntax error: incorrect number of arguments.\r\n";

// A cddb.cgi request head; `more` holds header lines, each with its CR LF.
std::string Get(const std::string& query, const std::string& more = "", const std::string& version = "HTTP/1.1",
                const std::string& method = "GET", const std::string& path = "/~cddb/cddb.cgi") {
    // `query` goes in as it is, so callers pass it already encoded. The last CR LF is the empty
    // line that ends the head. A `more` without its own CR LF would swallow it and leave the head
    // unfinished.
    return method + " " + path + "?" + query + " " + version + "\r\nHost: 127.0.0.1\r\n" + more + "\r\n";
}

// An empty `proto` leaves the parameter out altogether, which is not the same as sending "proto="
// with no value. CgiQuery("quit") gives "cmd=quit&hello=me+here+client+1.0&proto=6".
std::string CgiQuery(const std::string& cmd, const std::string& client = "client", const std::string& proto = "6") {
    return "cmd=" + cmd + "&hello=me+here+" + client + "+1.0" + (proto.empty() ? "" : "&proto=" + proto);
}

// One HTTP response read back from bytes, as a test sees it.
struct Parsed {
    // Set only when the response was seen to its end. While it is false the other fields may be
    // partly filled, for example a status and headers with half a body, so tests check this one
    // first.
    bool complete = false;
    int status = 0;
    // A header sent twice keeps its last value, because ParseResponse assigns by name.
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::vector<std::size_t> chunks;  // the sizes of a chunked body's chunks, the last 0 left out
    std::size_t length = 0;           // the bytes the response took
};

// Works on whatever bytes have arrived so far. It returns an incomplete result when they run out,
// and can be called again from the start once there are more. Bytes behind the response are
// ignored, and `length` says where they begin. Pass headOnly for a head that no body follows,
// whose Content-Length would otherwise make the parser wait for one.
Parsed ParseResponse(std::string_view bytes, bool headOnly = false) {
    Parsed p;
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return p;
    // The two extra bytes keep the CR LF of the last header line, so that it reads like the
    // others.
    std::istringstream head{std::string(bytes.substr(0, headEnd + 2))};
    std::string line;
    std::getline(head, line);
    // Twelve characters are the nine of "HTTP/1.1 " and a three-digit status. Shorter lines are
    // turned away before the digits are cut out and converted.
    if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 12) return p;
    p.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        // getline removes the LF only. With the CR left on, a value would be "close\r" and compare
        // unequal to "close".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are compared without case, so one spelling is stored. The cast to unsigned
        // char is needed because tolower is undefined for negative values, which a plain char
        // above 0x7F can be.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        p.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    std::size_t at = headEnd + 4;
    if (headOnly) {
        p.complete = true;
    } else if (p.headers.count("transfer-encoding")) {
        // One round per chunk: a size in hex, CR LF, that many bytes, CR LF. For
        // "5\r\nhello\r\n0\r\n\r\n" the first round takes "hello" and moves ten bytes on, to the
        // size line "0" that ends the body.
        for (;;) {
            const std::size_t eol = bytes.find("\r\n", at);
            if (eol == std::string_view::npos) return p;
            const std::size_t size = std::stoul(std::string(bytes.substr(at, eol - at)), nullptr, 16);
            if (size == 0) {
                // The zero chunk ends the body only together with the empty line behind it. Until
                // those two bytes are there the response counts as incomplete, or its length would
                // stop short of them and they would be taken for the start of the next response.
                if (bytes.substr(eol + 2, 2) != "\r\n") return p;
                at = eol + 4;
                break;
            }
            // The CR LF behind the data is part of the chunk, so a chunk whose data has come but
            // whose line end has not is still unfinished.
            if (bytes.size() < eol + 2 + size + 2) return p;
            p.body += bytes.substr(eol + 2, size);
            p.chunks.push_back(size);
            at = eol + 2 + size + 2;
        }
        p.complete = true;
    } else if (p.headers.count("content-length")) {
        const std::size_t size = std::stoul(p.headers["content-length"]);
        if (bytes.size() < at + size) return p;
        p.body = bytes.substr(at, size);
        at += size;
        p.complete = true;
    }
    // Reached also when the head names neither a length nor chunks. `complete` then stays false,
    // because nothing says where such a body ends.
    p.length = at;
    return p;
}

// One HttpSession answers request after request here. Unlike a Session it carries no handshake or
// level from one to the next, as each request brings its own hello and proto.
class HttpSessions : public ::testing::Test {
protected:
    HttpSession http{Sample(), "test"};
};

// Each row is checked twice: on the HttpResponse that Answer returns, and on its bytes as
// ParseResponse reads them back. An error in the fields and an error in writing them out therefore
// show up apart.
TEST_F(HttpSessions, RequestsAndResponses) {
    struct Row {
        const char* name;
        std::string head;
        int status;
        std::string body;
        std::string charset = "UTF-8";
        bool close = false;
        std::string connection = "";  // the Connection header, "" for none
    };
    const std::string readHead = Get(CgiQuery("cddb+read+rock+01020304"));
    // CDDB errors travel as HTTP 200 with the CDDB code in the body. Other statuses are kept for
    // the path, the method and requests that cannot be read. The charset is UTF-8 at level 6 and
    // ISO-8859-1 below it, also when proto is invalid. A malformed head closes the connection, but
    // a query that does not decode leaves it open. A request with a Content-Length is answered and
    // then closed: its five body bytes are not read and would otherwise be taken for the next
    // request.
    const std::vector<Row> rows{
        {"QueryAtLevel6", Get(CgiQuery(kHarbourQuery)), 200, kHarbourMatch},
        {"WithoutProtoLevel1", Get(CgiQuery(kHarbourQuery, "client", "")), 200, kHarbourMatch, "ISO-8859-1"},
        {"Level1AsAsked", Get(CgiQuery(kHarbourQuery, "client", "1")), 200, kHarbourMatch, "ISO-8859-1"},
        {"Level5", Get(CgiQuery(kHarbourQuery, "client", "5")), 200, kHarbourMatch, "ISO-8859-1"},
        {"ParametersInAnyOrder", Get("proto=6&hello=me+here+client+1.0&cmd=" + std::string(kHarbourQuery)), 200, kHarbourMatch},
        {"EncodedSpacesAndTilde", Get("cmd=cddb%20read%20rock%2001020304&hello=me%20here%20client%201.0&proto=6", "", "HTTP/1.1",
                                      "GET", "/%7Ecddb/cddb.cgi"),
         200, "401 rock 01020304 No such CD entry in database.\r\n"},
        {"AbsoluteTarget", Get(CgiQuery(kHarbourQuery), "", "HTTP/1.1", "GET", "http://127.0.0.1:8080/~cddb/cddb.cgi"), 200,
         kHarbourMatch},
        {"NoSuchEntry", readHead, 200, "401 rock 01020304 No such CD entry in database.\r\n"},
        {"NoMatch", Get(CgiQuery("cddb+query+01020304+1+150+1000")), 200, "202 No match found.\r\n"},
        {"UnknownCommand", Get(CgiQuery("help")), 200, "500 Unrecognized command.\r\n"},
        {"QuitIsHarmless", Get(CgiQuery("quit")), 200, "230 test Closing connection.  Goodbye.\r\n"},
        {"MissingHello", Get("cmd=" + std::string(kHarbourQuery) + "&proto=6"), 200, kMissingArgument},
        {"HelloOfThreeWords", Get("cmd=" + std::string(kHarbourQuery) + "&hello=me+here+client&proto=6"), 200, kMissingArgument},
        {"EmptyHello", Get("cmd=" + std::string(kHarbourQuery) + "&hello=&proto=6"), 200, kMissingArgument},
        {"HelloWithALineEnd", Get("cmd=" + std::string(kHarbourQuery) + "&hello=me+here%0D%0Aquit+client+1.0&proto=6"), 200,
         kMissingArgument},
        {"MissingCmd", Get("hello=me+here+client+1.0&proto=6"), 200, kMissingArgument},
        {"CmdWithALineEnd", Get(CgiQuery("cddb+read+rock+6809320a%0D%0Aquit")), 200, "500 Command syntax error.\r\n"},
        {"ProtoTooHigh", Get(CgiQuery(kHarbourQuery, "client", "7")), 200, "501 Illegal protocol level.\r\n", "ISO-8859-1"},
        {"ProtoNotANumber", Get(CgiQuery(kHarbourQuery, "client", "six")), 200, "500 Command syntax error.\r\n",
         "ISO-8859-1"},
        {"ProtoEmpty", Get(CgiQuery(kHarbourQuery, "client", "")+ "&proto="), 200, "500 Command syntax error.\r\n",
         "ISO-8859-1"},
        {"OtherPath", Get(CgiQuery(kHarbourQuery), "", "HTTP/1.1", "GET", "/cddb.cgi"), 404,
         "Nothing here: CDDB is at /~cddb/cddb.cgi.\r\n"},
        {"PathBelowTheScript", Get(CgiQuery(kHarbourQuery), "", "HTTP/1.1", "GET", "/~cddb/cddb.cgi/x"), 404,
         "Nothing here: CDDB is at /~cddb/cddb.cgi.\r\n"},
        {"Post", Get(CgiQuery(kHarbourQuery), "", "HTTP/1.1", "POST"), 405, "GET or HEAD only.\r\n"},
        {"QueryWithMoreOffsetsThanItsCount", Get(CgiQuery("cddb+query+6809320a+1+150+16093+2356")), 200,
         "500 Command syntax error.\r\n"},
        {"QueryThatDoesNotDecode", Get("cmd=%zz&hello=me+here+client+1.0"), 400, "The query does not decode.\r\n"},
        {"ConnectionClose", Get(CgiQuery(kHarbourQuery), "Connection: close\r\n"), 200, kHarbourMatch, "UTF-8", true, "close"},
        {"ConnectionCloseAmongOthers", Get(CgiQuery(kHarbourQuery), "connection: TE, Close\r\n"), 200, kHarbourMatch, "UTF-8",
         true, "close"},
        {"Http10Closes", Get(CgiQuery(kHarbourQuery), "", "HTTP/1.0"), 200, kHarbourMatch, "UTF-8", true, "close"},
        {"Http10KeepAlive", Get(CgiQuery(kHarbourQuery), "Connection: keep-alive\r\n", "HTTP/1.0"), 200, kHarbourMatch,
         "UTF-8", false, "keep-alive"},
        {"RequestBodyIsNeverRead", Get(CgiQuery(kHarbourQuery), "Content-Length: 5\r\n"), 200, kHarbourMatch, "UTF-8", true,
         "close"},
        {"BlankLinesBefore", "\r\n" + Get(CgiQuery(kHarbourQuery)), 200, kHarbourMatch},
        {"BareLineFeeds", "GET /~cddb/cddb.cgi?" + CgiQuery(kHarbourQuery) + " HTTP/1.1\nHost: x\n\n", 200, kHarbourMatch},
        {"NotARequestLine", "hello there\r\n\r\n", 400, "The request line is not METHOD TARGET HTTP/1.1.\r\n", "UTF-8", true,
         "close"},
        {"NotHttp", "GET /~cddb/cddb.cgi FTP/1.1\r\n\r\n", 400, "The request line is not METHOD TARGET HTTP/1.1.\r\n",
         "UTF-8", true, "close"},
        {"Http2", Get(CgiQuery(kHarbourQuery), "", "HTTP/2.0"), 505, "HTTP/1.0 and HTTP/1.1 only.\r\n", "UTF-8", true,
         "close"},
        {"HeaderWithoutColon", Get(CgiQuery(kHarbourQuery), "Garbage\r\n"), 400, "A header line is not NAME: VALUE.\r\n",
         "UTF-8", true, "close"},
        {"FoldedHeader", Get(CgiQuery(kHarbourQuery), "X-A: b\r\n c\r\n"), 400, "A header line is not NAME: VALUE.\r\n",
         "UTF-8", true, "close"},
    };
    for (const Row& row : rows) {
        const HttpResponse r = http.Answer(row.head);
        EXPECT_EQ(r.status, row.status) << row.name;
        EXPECT_EQ(r.body, row.body) << row.name;
        EXPECT_EQ(r.close, row.close) << row.name;
        const Parsed p = ParseResponse(r.Bytes());
        ASSERT_TRUE(p.complete) << row.name;
        EXPECT_EQ(p.status, row.status) << row.name;
        EXPECT_EQ(p.body, row.body) << row.name;
        // The parsed length has to cover all the bytes. Anything left over would be read by a
        // client as the start of the next response on the same connection.
        EXPECT_EQ(p.length, r.Bytes().size()) << row.name;
        // The count comes first because at() throws for an absent header. An absent header
        // compares as "", which is how the rows say that none is sent.
        EXPECT_EQ(p.headers.count("connection") ? p.headers.at("connection") : "", row.connection) << row.name;
        if (row.status == 200) {
            EXPECT_EQ(p.headers.count("content-type") ? p.headers.at("content-type") : "",
                      "text/plain; charset=" + row.charset)
                << row.name;
        }
    }
}

// Levels 6 and 5 are the two sides of the encoding boundary. The content type has to change
// together with the bytes, or a client would decode the titles wrongly.
TEST_F(HttpSessions, ReadGivesTheEntryInTheLevelsEncoding) {
    const HttpResponse utf8 = http.Answer(Get(CgiQuery("cddb+read+rock+6809320a", "client", "6")));
    EXPECT_THAT(utf8.body, StartsWith("210 rock 6809320a CD database entry follows (until terminating `.')\r\n# xmcd\r\n"));
    EXPECT_THAT(utf8.body, HasSubstr("TTITLE1=Caf\xC3\xA9 M\xC3\xBC" "ller\r\n"));
    EXPECT_THAT(utf8.body, HasSubstr("TTITLE3=\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights\r\n"));
    EXPECT_THAT(utf8.body, ::testing::EndsWith("\r\n.\r\n"));
    EXPECT_EQ(utf8.contentType, "text/plain; charset=UTF-8");

    const HttpResponse latin1 = http.Answer(Get(CgiQuery("cddb+read+rock+6809320a", "client", "5")));
    EXPECT_THAT(latin1.body, HasSubstr("TTITLE1=Caf\xE9 M\xFCller\r\n"));
    EXPECT_THAT(latin1.body, HasSubstr("TTITLE3=???????? Nights\r\n"));
    EXPECT_EQ(latin1.contentType, "text/plain; charset=ISO-8859-1");

    // The same reply a CDDBP conversation at the same level gives.
    Session s(Sample(), "test");
    // Brings a CDDBP session to the same state that the request above carries in its parameters.
    // Comparing the two bodies keeps the protocols from drifting apart.
    s.Handle("cddb hello me here client 1.0");
    s.Handle("proto 6");
    EXPECT_EQ(utf8.body, s.Handle("cddb read rock 6809320a").text);
}

TEST_F(HttpSessions, ClientWordsComeBackPrintableOnly) {
    // Controls below 0x20 and DEL are refused before any command; other bytes that are not
    // ASCII come back as '?'.
    EXPECT_EQ(http.Answer(Get(CgiQuery("cddb+read+%9Br%C3%A9+01020304"))).body,
              "401 ?r?? 01020304 No such CD entry in database.\r\n");
    // The check works on decoded text: %1B is harmless as three characters and is refused for the
    // byte it stands for. In cmd that is a syntax error, while in hello it counts as a bad
    // argument.
    EXPECT_EQ(http.Answer(Get(CgiQuery("cddb+read+r%1Bx+01020304"))).body, "500 Command syntax error.\r\n");
    EXPECT_EQ(http.Answer(Get("cmd=quit&hello=me+h%0Dost+client+1.0")).body, kMissingArgument);
}

// Unavailable needs no session, so a connection can be turned away before one exists. The reason
// is passed without a line end and gets its CR LF in the body.
TEST(HttpSession, UnavailableClosesWithTheReasonAsBody) {
    const HttpResponse r = HttpSession::Unavailable("433 Busy.");
    EXPECT_EQ(r.status, 503);
    EXPECT_TRUE(r.close);
    const Parsed p = ParseResponse(r.Bytes());
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.body, "433 Busy.\r\n");
    EXPECT_EQ(p.headers.at("connection"), "close");
}

// A HEAD response keeps the Content-Length of the body that GET would have sent, and sends none.
// That is why ParseResponse is told headOnly here: it would otherwise wait for those bytes.
TEST_F(HttpSessions, HeadSaysWhatGetWouldSend) {
    const HttpResponse get = http.Answer(Get(CgiQuery(kHarbourQuery)));
    const HttpResponse head = http.Answer(Get(CgiQuery(kHarbourQuery), "", "HTTP/1.1", "HEAD"));
    EXPECT_TRUE(head.headOnly);
    EXPECT_EQ(head.Bytes(), get.Head());
    EXPECT_EQ(ParseResponse(head.Bytes(), true).headers.at("content-length"), std::to_string(std::string(kHarbourMatch).size()));
}

// A 405 has to name the allowed methods in an Allow header, and a client can learn from it that
// HEAD works too.
TEST_F(HttpSessions, MethodNotAllowedSaysWhichAre) {
    const Parsed p = ParseResponse(http.Answer(Get(CgiQuery(kHarbourQuery), "", "HTTP/1.1", "PUT")).Bytes());
    EXPECT_EQ(p.status, 405);
    EXPECT_EQ(p.headers.at("allow"), "GET, HEAD");
}

// The name is judged before cmd and proto are looked at, so even an unknown or empty command gets
// the refusal. "Tracklore" and "tracklore2" differ from a listed name by case and by one more
// character, which rules out loose or prefix matching. The 54 refusals and the accepted requests
// after them go through one session object, so a refusal leaves nothing behind.
TEST_F(HttpSessions, UnknownClientsGetTheRefusalForAnyCommand) {
    const std::vector<std::string> clients{"tracklore", "jukebox"};
    const HttpSession strict(Sample(), "test", clients);
    for (const std::string& cmd : {std::string(kHarbourQuery), std::string("cddb+read+rock+6809320a"), std::string("proto+6"),
                                  std::string("quit"), std::string("help"), std::string("")}) {
        for (const char* proto : {"6", "1", ""}) {
            for (const char* client : {"other", "Tracklore", "tracklore2"}) {
                const HttpResponse r = strict.Answer(Get(CgiQuery(cmd, client, proto)));
                EXPECT_EQ(r.status, 200) << cmd << " " << client;
                EXPECT_EQ(r.body, "500 Unknown developer email\r\n") << cmd << " " << client;
                EXPECT_FALSE(r.close) << "the next request may name a known client";
            }
        }
    }
    EXPECT_EQ(strict.Answer(Get(CgiQuery(kHarbourQuery, "tracklore"))).body, kHarbourMatch);
    EXPECT_EQ(strict.Answer(Get(CgiQuery(kHarbourQuery, "jukebox"))).body, kHarbourMatch);
    // A malformed hello is malformed, listed names or not.
    EXPECT_EQ(strict.Answer(Get("cmd=quit&hello=me+tracklore")).body, kMissingArgument);
}

// `commands` lists what a request amounts to as a CDDBP conversation, in that order: hello, then
// proto, then the command. A parameter that is absent adds nothing, so "cmd=quit" alone gives only
// "quit". The test modes closeAfter and silentAfter are set by these same names.
TEST_F(HttpSessions, TheCommandsARequestCarries) {
    struct Row {
        std::string query;
        std::vector<std::string> commands;
    };
    for (const Row& row : {Row{CgiQuery(kHarbourQuery), {"hello", "proto", "query"}},
                           Row{CgiQuery("cddb+read+rock+6809320a", "client", ""), {"hello", "read"}},
                           Row{"cmd=quit", {"quit"}}, Row{"", {}}})
        EXPECT_EQ(http.Answer(Get(row.query)).commands, row.commands) << row.query;
}

// Head() announces a Content-Length and Head(true) announces chunks. A response must not carry
// both, since they are two different ways of saying where the body ends.
TEST_F(HttpSessions, ResponseBytesAreTheHeadAndTheBodyTogether) {
    const HttpResponse r = http.Answer(Get(CgiQuery("cddb+read+rock+6809320a")));
    EXPECT_EQ(r.Bytes(), r.Head() + r.body);
    EXPECT_EQ(ParseResponse(r.Head(), true).headers.at("content-length"), std::to_string(r.body.size()));
    const Parsed chunked = ParseResponse(r.Head(true), true);
    EXPECT_EQ(chunked.headers.at("transfer-encoding"), "chunked");
    EXPECT_EQ(chunked.headers.count("content-length"), 0u);
}

// The length runs to the end of the empty line and counts any blank lines in front. "Whole" is 16
// bytes of request line, 9 of Host and 2 for the empty line, 27 in all. "BlankLinesBefore" is 4 +
// 16 + 2 = 22. npos means that more bytes are needed, and blank lines alone are no head yet.
TEST(HttpSession, RequestHeadLength) {
    struct Row {
        const char* name;
        std::string bytes;
        std::size_t length;
    };
    const std::size_t npos = std::string::npos;
    for (const Row& row : {Row{"Empty", "", npos}, Row{"LineOnly", "GET / HTTP/1.1\r\n", npos},
                           Row{"HalfBlank", "GET / HTTP/1.1\r\nHost: x\r\n\r", npos},
                           Row{"Whole", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27},
                           Row{"NextRequestBehind", "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 18},
                           Row{"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\nmore", 24},
                           Row{"BlankLinesBefore", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},
                           Row{"OnlyBlankLines", "\r\n\r\n", npos}})
        EXPECT_EQ(RequestHeadLength(row.bytes), row.length) << row.name;
}

// A CR ends a header line only with its LF: alone, it would hide a header from us that a
// proxy in front reads ("X: a\rTransfer-Encoding: chunked"), and the body would be taken
// for a second request.
TEST(HttpSession, BareCrInTheHeadIsRefusedAndCloses) {
    // The two heads put the bare CR in a header's value and at the end of the request line. The
    // connection has to close as well, because after such a head it is not certain where the next
    // request starts. The last check sends the same header with a proper line end, to show that
    // the CR is what was refused.
    const HttpSession http(Sample(), "test");
    for (const std::string& head :
         {Get(CgiQuery(kHarbourQuery), "X: a\rTransfer-Encoding: chunked\r\n"),
          "GET /~cddb/cddb.cgi?" + CgiQuery(kHarbourQuery) + " HTTP/1.1\rHost: x\r\n\r\n"}) {
        const HttpResponse r = http.Answer(head);
        EXPECT_EQ(r.status, 400) << head;
        EXPECT_TRUE(r.close) << head;
        EXPECT_EQ(r.body, "A CR without its LF in the request head.\r\n");
    }
    EXPECT_EQ(http.Answer(Get(CgiQuery(kHarbourQuery), "X: a\r\n")).status, 200);
}

// This 431 is the HTTP status for oversized headers. It has nothing to do with the CDDBP 431 that
// answers a malformed hello.
TEST(HttpSession, OversizeHeadIsRefusedAndCloses) {
    const HttpResponse r = HttpSession::HeadTooLarge();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(r.close);
    EXPECT_THAT(r.Bytes(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

// The test modes reply by reply, without sockets: what becomes of each answer of a
// conversation ("=": the session's own answer, as it is).
class Misbehaviours : public ::testing::Test {
protected:
    // Take gets the session's answer and may rewrite it in place, so the original is kept aside to
    // tell whether it did. The loop does not stop at "(closed)": later lines would still be put
    // through, and the expected lists have one item per line sent.
    std::vector<std::string> Converse(const TestModes& modes, const std::vector<std::string>& lines) {
        Session session(Sample(), "test");
        // One Misbehaviour serves the whole conversation, because it remembers what has been
        // asked: once silent, it stays silent for the commands that follow.
        Misbehaviour misbehaviour(modes, io.get_executor());
        std::vector<std::string> out;
        for (const std::string& line : lines) {
            const std::string answer = session.Handle(line).text;
            std::string reply = answer;
            switch (misbehaviour.Take(line, reply)) {
            case Misbehaviour::Reaction::Answer:
                out.push_back(reply == answer ? "=" : reply);
                break;
            case Misbehaviour::Reaction::Silence:
                out.emplace_back("(silent)");
                break;
            case Misbehaviour::Reaction::Close:
                out.emplace_back("(closed)");
                break;
            }
        }
        return out;
    }
    // Each request through the modes: the body, "(silent)" or "(closed)", and whether the
    // connection closes after it.
    std::vector<std::pair<std::string, bool>> Requests(const TestModes& modes, const std::vector<std::string>& heads) {
        const HttpSession http(Sample(), "test");
        Misbehaviour misbehaviour(modes, io.get_executor());
        std::vector<std::pair<std::string, bool>> out;
        for (const std::string& head : heads) {
            HttpResponse response = http.Answer(head);
            // Take may change the body and the close flag, so its result is stored before either
            // is read. Inside the call below, the order in which the arguments are evaluated would
            // not be fixed.
            const Misbehaviour::Reaction reaction = misbehaviour.Take(response);
            out.emplace_back(reaction == Misbehaviour::Reaction::Answer    ? response.body
                             : reaction == Misbehaviour::Reaction::Silence ? "(silent)"
                                                                           : "(closed)",
                             response.close);
        }
        return out;
    }
    // Only lends its executor to Misbehaviour. Nothing in this fixture runs it, so work posted to
    // it would not be carried out.
    asio::io_context io;
};

// Matches an entry in jazz and one in misc, which makes it the query for lists of exact matches.
// The constant below it is that list with its two lines swapped.
constexpr const char* kShortWavesQuery = "cddb query 3f029206 6 150 7323 16422 23045 33823 39620 660";
constexpr const char* kShortWavesLastFirst =
    "misc 3f029206 Dial Tone Orchestra / Short Waves (Remaster)\r\n"
    "jazz 3f029206 Dial Tone Orchestra / Short Waves\r\n.\r\n";

TEST_F(Misbehaviours, WhatBecomesOfEachAnswer) {
    const std::string hello = "cddb hello me here client 1.0";
    const std::string inexact =
        "cddb query 0000000a 10 150 16000 30000 49000 63000 86000 99000 117000 136000 151000 2350";
    const std::string read = "cddb read rock 6809320a";
    // Each mode is set alone, so that a row shows its effect alone. silentThenClose is the
    // exception and sets two, to find out which one wins.
    TestModes reverse, silent, silentThenClose, closeOnQuit, huge;
    reverse.reverseMatches = true;
    silent.silentAfter = "query";
    silentThenClose.silentAfter = "hello";
    silentThenClose.closeAfter = "read";
    closeOnQuit.closeAfter = "quit";
    huge.hugeLine = 10;
    struct Row {
        const char* name;
        TestModes modes;
        std::vector<std::string> lines;
        std::vector<std::string> replies;
    };
    // At level 1 exact and inexact lists both begin with 211, yet only the exact one is turned
    // round, so the status code alone cannot decide. In SilentStillClosesOnItsCommand silence
    // begins at hello and still gives way to closing at read. hugeLine = 10 puts a line of ten x's
    // in place of the entry's lines, and leaves the 401 for an absent entry alone.
    const std::vector<Row> rows{
        {"NoModes", {}, {hello, kShortWavesQuery, read, "quit"}, {"=", "=", "=", "="}},
        // Below level 4 an exact list says 211, as an inexact one does.
        {"ExactListLastFirstAtLevel1", reverse, {hello, kShortWavesQuery},
         {"=", "211 Found inexact matches, list follows (until terminating `.')\r\n"s + kShortWavesLastFirst}},
        {"ExactListLastFirstAtLevel6", reverse, {hello, "proto 6", kShortWavesQuery},
         {"=", "=", "210 Found exact matches, list follows (until terminating `.')\r\n"s + kShortWavesLastFirst}},
        {"InexactListAsItIs", reverse, {hello, inexact, "proto 6", inexact}, {"=", "=", "=", "="}},
        {"OneExactMatchAsItIs", reverse, {hello, kHarbourLights}, {"=", "="}},
        {"SilentFromTheCommandOn", silent, {hello, kShortWavesQuery, read, "quit"},
         {"=", "(silent)", "(silent)", "(silent)"}},
        {"SilentStillClosesOnItsCommand", silentThenClose, {hello, kShortWavesQuery, read},
         {"(silent)", "(silent)", "(closed)"}},
        {"ClosesOnQuitUnanswered", closeOnQuit, {hello, "quit"}, {"=", "(closed)"}},
        {"HugeLineForAnEntry", huge, {hello, read, "cddb read rock 01020304"},
         {"=", "210 rock 6809320a CD database entry follows (until terminating `.')\r\nxxxxxxxxxx\r\n.\r\n", "="}},
    };
    for (const Row& row : rows) EXPECT_EQ(Converse(row.modes, row.lines), row.replies) << row.name;

    // Kept out of the table because only part of the entry is compared. At level 6 the bytes
    // should be UTF-8, and the mode sends the single bytes E9 and FC instead, which are no valid
    // UTF-8 where they stand.
    TestModes latin1;
    latin1.invalidUtf8 = true;
    const std::vector<std::string> entry = Converse(latin1, {hello, "proto 6", read});
    EXPECT_THAT(entry.back(), HasSubstr("TTITLE1=Caf\xE9 M\xFCller\r\n")) << "Latin-1 at level 6";
}

// The silent row has three steps: a request without hello is answered, one with hello starts the
// silence, and the first request again now gets nothing. The flag beside "(closed)" is false
// because it is the response's own close flag. The reaction is what ends that connection.
TEST_F(Misbehaviours, WhatBecomesOfEachHttpResponse) {
    const std::string shortWaves = Get(CgiQuery("cddb+query+3f029206+6+150+7323+16422+23045+33823+39620+660"));
    const std::string withoutHello = Get("cmd=cddb+read+rock+6809320a");
    TestModes reverse, silent, closeOnProto, once;
    reverse.reverseMatches = true;
    silent.silentAfter = "hello";  // every request with a hello=
    closeOnProto.closeAfter = "proto";
    once.noKeepAlive = true;
    using Outcomes = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(Requests(reverse, {shortWaves}),
              (Outcomes{{"210 Found exact matches, list follows (until terminating `.')\r\n"s + kShortWavesLastFirst,
                         false}}));
    EXPECT_EQ(Requests(silent, {withoutHello, shortWaves, withoutHello}),
              (Outcomes{{kMissingArgument, false}, {"(silent)", false}, {"(silent)", false}}));
    EXPECT_EQ(Requests(closeOnProto, {Get(CgiQuery(kHarbourQuery, "client", "")), Get(CgiQuery(kHarbourQuery))}),
              (Outcomes{{kHarbourMatch, false}, {"(closed)", false}}));
    EXPECT_EQ(Requests(once, {Get(CgiQuery(kHarbourQuery))}), (Outcomes{{kHarbourMatch, true}}));
}

// What the server reads from disk: entries written by the layout's writer come back as
// they went in.
TEST(Database, WrittenEntriesReadBackAsTheyWere) {
    // Picks lines that a careless writer or reader would change: a trailing space, an empty value,
    // a repeated key, a backslash with a letter, and an empty last line. The title keeps its
    // backslash and 't' as two characters, so stored text is not unescaped on this path.
    const std::vector<std::string> lines{"# xmcd", "#", "# Track frame offsets:", "#\t150", "#\t18000", "#",
                                         "# Disc length: 500 seconds", "DISCID=0201f402", "DTITLE=A\\tB / Caf\xC3\xA9",
                                         "TTITLE0=One ", "TTITLE1=", "TTITLE1=Two", "EXTD=", ""};
    const DatabaseEntry e = ParseDatabaseEntry("misc", "0201f402", WriteEntry(lines));
    EXPECT_EQ(e.lines, lines);
    EXPECT_THAT(e.offsets, ::testing::ElementsAre(150u, 18000u));
    EXPECT_EQ(e.seconds, 500u);
    EXPECT_EQ(e.title, "A\\tB / Caf\xC3\xA9");

    // A whole sample entry, line for line and field for field.
    const std::optional<DatabaseEntry> sample = Sample().Find("rock", "6809320a");
    ASSERT_TRUE(sample);
    const DatabaseEntry again = ParseDatabaseEntry("rock", "6809320a", WriteEntry(sample->lines));
    EXPECT_EQ(again.lines, sample->lines);
    EXPECT_EQ(again.offsets, sample->offsets);
    const Entry parsed = ParseEntry(again.lines), original = ParseEntry(sample->lines);
    EXPECT_EQ(parsed.discTitle, original.discTitle);
    EXPECT_EQ(parsed.trackTitles, original.trackTitles);
    // In the file this title is spread over two lines. ParseEntry has to join them into one, with
    // nothing added or lost at the seam. at(4) is the fifth track, since titles count from 0.
    EXPECT_EQ(parsed.trackTitles.at(4), "A Very Long Title That Goes On and On Across Two Lines");
}

// A folder of its own for one test, removed with it.
class Folder {
public:
    // The random number in the name keeps two runs at the same time from sharing, and then
    // deleting, one folder.
    Folder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("tracklore-server-test-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~Folder() {
        // With an error_code, remove_all reports failure through it instead of throwing. An
        // exception that left a destructor would end the whole test program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would remove the folder while the other object still used it.
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Makes the folders on the way to the file, so tests can name a category that does not exist
    // yet. Binary mode writes the bytes unchanged, and the temporary stream closes the file at the
    // end of the statement, before anything loads it.
    void Write(const std::string& relative, const std::string& bytes) const {
        std::filesystem::create_directories((path_ / relative).parent_path());
        std::ofstream(path_ / relative, std::ios::binary) << bytes;
    }

private:
    std::filesystem::path path_;
};

// Of the seven files two are loaded, two are reported and three are passed over without a word.
// The reported ones are an unknown category and a file one byte over the limit of 1048576. The
// README, the temporary file and the hidden folder are things that may well lie about in a
// database folder.
TEST(Database, LoadsTheElevenCategoriesThroughTheLayoutReader) {
    const Folder dir;
    const std::string entry = "# Track frame offsets:\n#\t150\n# Disc length: 242 seconds\nDTITLE=Caf\xE9 / Nobody\n";
    dir.Write("rock/0200f001", entry);                                     // Latin-1
    dir.Write("soundtrack/0200F002", "DTITLE=Upper / Case\n");             // an id in capitals
    dir.Write("world/0200f003", entry);                                    // not a category
    dir.Write("rock/README", "not an entry");                              // not an id
    dir.Write("rock/.0200f004.tmp-0123456789abcdef", entry);               // a writer's temporary file
    dir.Write(".git/0200f005", entry);                                     // hidden
    dir.Write("misc/0200f006", std::string(1024 * 1024 + 1, 'x'));         // too large
    std::vector<std::string> problems;
    const Database db = Database::Load(dir.path(), problems);
    EXPECT_EQ(db.size(), 2u);
    const std::optional<DatabaseEntry> latin1 = db.Find("rock", "0200f001");
    ASSERT_TRUE(latin1);
    // The file holds the single byte E9 and the title comes out with the two bytes C3 A9. Entries
    // are turned into UTF-8 when they are loaded, and back into Latin-1 only for clients below
    // level 6.
    EXPECT_EQ(latin1->title, "Caf\xC3\xA9 / Nobody");
    EXPECT_EQ(latin1->seconds, 242u);
    EXPECT_TRUE(db.Find("soundtrack", "0200f002"));
    EXPECT_FALSE(db.Find("world", "0200f003"));
    ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
    // The two problems are joined before the search, so the test does not depend on the order in
    // which the folders were visited.
    EXPECT_THAT(problems[0] + problems[1], HasSubstr("world: not one of freedb's eleven categories"));
    EXPECT_THAT(problems[0] + problems[1], HasSubstr("0200f006: 1048577 bytes, over the 1048576"));
}

// Over real sockets: the server on a thread of its own, on a free loopback port, and
// plain blocking sockets as clients; every wait is bounded.

constexpr std::chrono::milliseconds kWait{5000};

// The order of the members matters. The counters come first and so are destroyed last, after the
// server whose hook writes to them, and loops_ is declared before the server_ that runs on it. The
// thread has to be stopped and joined before any of them goes, which the destructor does.
class Running {
public:
    explicit Running(ServerOptions options = {}) {
        // Overrides whatever the test set. Port 0 asks the system for a free port, so tests
        // running at the same time do not collide, and the real number is read back from Port()
        // below.
        options.address = "127.0.0.1";
        options.port = 0;
        // The test's own hook is moved into the capture before the new one takes its place, so
        // both run. This is called from the server's threads while the test reads the counters
        // from its own, hence the atomics.
        options.accepted = [this, also = std::move(options.accepted)](int fd) {
            int on = 0;
            socklen_t size = sizeof on;
            if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0 || on == 0) ++withoutNoDelay;
            if (also) also(fd);
            // Raised last, so that a test which has seen Accepted(n) succeed can count on the
            // no-delay check and its own hook being done for those n connections.
            ++accepted;
        };
        server_.emplace(loops_, Sample(), std::move(options));
        port = server_->Port();
        // The thread starts last, when the server and its port are in place. Clients that connect
        // a little earlier simply wait in the listening queue.
        thread_ = std::thread([this] { loops_.Run(); });  // four loops, as tracklore serve runs them
    }
    ~Running() {
        // Stop has to come before join, which would otherwise wait for loops that keep running.
        // Leaving out the join would end the program, because a std::thread must not be destroyed
        // while joinable.
        loops_.Stop();
        thread_.join();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    // Waits (bounded) until the server has accepted `n` connections.
    bool Accepted(int n) const {
        // Looks again every 5 ms and gives up after kWait. The count is read once more at the end,
        // so a connection that arrives during the last sleep still counts.
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (accepted < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return accepted >= n;
    }

    // Waits (bounded) until `n` connections are being served.
    bool ActiveBecomes(std::size_t n) const {
        // Waits for exactly `n`, since the number goes down as well as up. It is needed after a
        // client leaves, because the server learns of that on its own thread, some time later.
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (server_->Active() != n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return server_->Active() == n;
    }

    std::uint16_t port = 0;
    std::atomic<int> accepted{0};
    std::atomic<int> withoutNoDelay{0};

private:
    EventLoops loops_{4};
    // Optional because the options are completed in the constructor's body, and the server can
    // only be built from them after that.
    std::optional<CddbServer> server_;
    std::thread thread_;
};

// A loopback client that also reads whole HTTP responses.
class Client : public testing::LoopbackClient {
public:
    using LoopbackClient::LoopbackClient;

    // One whole HTTP response.
    Parsed Response(std::chrono::milliseconds wait = kWait) {
        // Bytes left from the last call go in front, since several responses may arrive in one
        // read and the condition sees only the newly read ones. Each call parses from the start
        // again, which is simple and fast enough for responses of this size.
        const std::string bytes =
            leftover_ + ReadUntil([this](const std::string& b) { return ParseResponse(leftover_ + b).complete; }, wait);
        Parsed p = ParseResponse(bytes);
        // After a time-out all the bytes are kept, so a later call can carry on with the half
        // response instead of starting in its middle.
        leftover_ = p.complete ? bytes.substr(p.length) : bytes;
        return p;
    }

private:
    std::string leftover_;  // bytes read past the last response
};

// A second Session without sockets gets the same lines in step with the server and says what each
// reply must be, greeting included. ReadOnce is compared with the whole reply, so a reply sent in
// several writes would fail even if its bytes were right.
TEST(Tcp, CddbpRepliesArriveWholeInOneRead) {
    const Running server;
    Client c(server.port);
    ASSERT_TRUE(c.connected());
    Session expected(Sample(), "tracklore");
    EXPECT_EQ(c.ReadOnce(), expected.Greeting());
    for (const char* line : {"cddb hello me here client 1.0", "proto 6", "cddb read rock 6809320a", "cddb query 01020304 1 150 10"}) {
        ASSERT_TRUE(c.Send(std::string(line) + "\r\n"));
        EXPECT_EQ(c.ReadOnce(), expected.Handle(line).text) << line;
    }
    ASSERT_TRUE(c.Send("quit\r\n"));
    EXPECT_THAT(c.ReadToEnd(), StartsWith("230 tracklore Closing connection."));
    EXPECT_TRUE(c.ended());
}

TEST(Tcp, AcceptedSocketsSendWithoutDelay) {
    for (const bool http : {false, true}) {
        ServerOptions options;
        options.http = http;
        const Running server(options);
        Client a(server.port), b(server.port);
        ASSERT_TRUE(a.connected() && b.connected());
        // The wait has to come before the check on withoutNoDelay. That counter is still 0 while
        // no connection has been accepted, and the test would pass without having looked at one.
        ASSERT_TRUE(server.Accepted(2)) << http;
        EXPECT_EQ(server.withoutNoDelay, 0) << (http ? "HTTP" : "CDDBP");
    }
}

TEST(Tcp, HttpQueryAndReadOverOneKeepAliveConnection) {
    ServerOptions options;
    options.http = true;
    const Running server(options);
    Client c(server.port);
    ASSERT_TRUE(c.connected());
    // Waits 100 ms for bytes that must not come. A greeting in the CDDBP manner would be read by
    // an HTTP client as the start of its first response.
    EXPECT_EQ(c.ReadOnce(std::chrono::milliseconds(100)), "") << "HTTP has no greeting";

    const HttpSession expected(Sample(), "tracklore");
    const std::string query = Get(CgiQuery(kHarbourQuery)), read = Get(CgiQuery("cddb+read+rock+6809320a"));
    ASSERT_TRUE(c.Send(query));
    // Head and body together, in one read.
    const std::string first = c.ReadOnce();
    EXPECT_EQ(first, expected.Answer(query).Bytes());
    const Parsed p = ParseResponse(first);
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.body, kHarbourMatch);
    EXPECT_EQ(p.headers.count("connection"), 0u);

    ASSERT_TRUE(c.Send(read));
    const Parsed entry = c.Response();
    ASSERT_TRUE(entry.complete);
    EXPECT_EQ(entry.body, expected.Answer(read).body);
    EXPECT_THAT(entry.body, HasSubstr("TTITLE3=\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights\r\n"));
    EXPECT_FALSE(c.ended());
    EXPECT_EQ(server.accepted, 1);
}

// Sends three requests in one go without waiting for replies. The bodies all differ, so a response
// that is missing, doubled or out of place shows. The last read makes sure that nothing follows
// the third.
TEST(Tcp, HttpRequestsSentTogetherAreAnsweredInOrder) {
    ServerOptions options;
    options.http = true;
    const Running server(options);
    Client c(server.port);
    ASSERT_TRUE(c.Send(Get(CgiQuery(kHarbourQuery)) + Get(CgiQuery("cddb+read+rock+6809320a")) + Get(CgiQuery("quit"))));
    EXPECT_EQ(c.Response().body, kHarbourMatch);
    EXPECT_THAT(c.Response().body, StartsWith("210 rock 6809320a"));
    EXPECT_THAT(c.Response().body, StartsWith("230 "));
    EXPECT_EQ(c.ReadOnce(std::chrono::milliseconds(100)), "");
    EXPECT_FALSE(c.ended()) << "cmd=quit leaves the connection open";
}

// Every chunk but the last has exactly the split size, and the last has what remains, at least one
// byte. kHarbourMatch is 59 bytes, so a split of 1 gives 59 chunks.
TEST(Tcp, HttpSplitModeSendsChunksThatReassembleToTheBody) {
    struct Row {
        std::size_t split;
        std::string cmd;
    };
    const HttpSession expected(Sample(), "tracklore");
    for (const Row& row : {Row{1, kHarbourQuery}, Row{7, "cddb+read+rock+6809320a"}, Row{64, "cddb+read+rock+6809320a"},
                           Row{4096, "cddb+read+rock+6809320a"}}) {
        ServerOptions options;
        options.http = true;
        options.splitBytes = row.split;
        const Running server(options);
        Client c(server.port);
        const std::string head = Get(CgiQuery(row.cmd));
        ASSERT_TRUE(c.Send(head + head));  // the second one checks where the first ended
        for (int i = 0; i < 2; ++i) {
            const Parsed p = c.Response();
            ASSERT_TRUE(p.complete) << row.split;
            EXPECT_EQ(p.headers.at("transfer-encoding"), "chunked");
            EXPECT_EQ(p.headers.count("content-length"), 0u);
            EXPECT_EQ(p.body, expected.Answer(head).body) << row.split;
            ASSERT_FALSE(p.chunks.empty());
            // Written as k + 1 < size() and not k < size() - 1, which would wrap round for an
            // empty list of chunks.
            for (std::size_t k = 0; k + 1 < p.chunks.size(); ++k) EXPECT_EQ(p.chunks[k], row.split) << row.split;
            EXPECT_LE(p.chunks.back(), row.split);
        }
    }
}

// The body of 59 bytes is cut by 16 into 16, 16, 16 and 11. With the head in front and the zero
// chunk behind there are six writes and so five gaps, at least 300 ms. Only the lower bound is
// checked, since a busy machine may make it take longer.
TEST(Tcp, HttpSplitModeWritesEachPieceApart) {
    ServerOptions options;
    options.http = true;
    options.splitBytes = 16;
    options.gap = std::chrono::milliseconds(60);
    const Running server(options);
    Client c(server.port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(Get(CgiQuery(kHarbourQuery))));
    const Parsed p = c.Response();
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.body, kHarbourMatch);
    // The head, four chunks and the last one: five gaps at least, however late the reader.
    ASSERT_EQ(p.chunks.size(), 4u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5 * options.gap);
}

// HTTP/1.0 knows no chunked encoding, so the split applies to the writes alone and the head still
// carries a Content-Length. ParseResponse finds the body complete only if one of the two is there.
TEST(Tcp, HttpSplitModeForHttp10SendsThePlainBodyInPieces) {
    ServerOptions options;
    options.http = true;
    options.splitBytes = 5;
    const Running server(options);
    Client c(server.port);
    ASSERT_TRUE(c.Send(Get(CgiQuery("cddb+read+rock+6809320a"), "", "HTTP/1.0")));
    const std::string bytes = c.ReadToEnd();
    const Parsed p = ParseResponse(bytes);
    ASSERT_TRUE(p.complete);
    EXPECT_EQ(p.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(p.body, HttpSession(Sample(), "tracklore").Answer(Get(CgiQuery("cddb+read+rock+6809320a"))).body);
    EXPECT_EQ(p.length, bytes.size());
    EXPECT_TRUE(c.ended()) << "HTTP/1.0 without keep-alive closes";
}

// Each round has to open a connection of its own, and the final count of two shows that neither
// was used again. The header must say "close" as well, so that a client does not send a second
// request into a connection that is about to end.
TEST(Tcp, HttpNoKeepaliveClosesAfterEachResponse) {
    ServerOptions options;
    options.http = true;
    options.noKeepAlive = true;
    const Running server(options);
    for (int round = 0; round < 2; ++round) {  // the client reconnects for the next one
        Client c(server.port);
        ASSERT_TRUE(c.Send(Get(CgiQuery(kHarbourQuery))));
        const std::string bytes = c.ReadToEnd();
        const Parsed p = ParseResponse(bytes);
        ASSERT_TRUE(p.complete) << round;
        EXPECT_EQ(p.body, kHarbourMatch);
        EXPECT_EQ(p.headers.at("connection"), "close");
        EXPECT_EQ(p.length, bytes.size()) << "one response only";
        EXPECT_TRUE(c.ended()) << round;
    }
    EXPECT_EQ(server.accepted, 2);
}

// HTTP/1.1 stays open unless asked to close, and HTTP/1.0 closes unless asked to stay open. Either
// way the request behind the first must be dropped, which the comparison of the parsed length with
// all the bytes received shows.
TEST(Tcp, HttpClientsThatAskToCloseAreClosedAfterTheirResponse) {
    ServerOptions options;
    options.http = true;
    const Running server(options);
    for (const auto& [more, version] : {std::pair<std::string, std::string>{"Connection: close\r\n", "HTTP/1.1"},
                                        std::pair<std::string, std::string>{"", "HTTP/1.0"}}) {
        Client c(server.port);
        // The second request is never answered: the first said it was the last.
        ASSERT_TRUE(c.Send(Get(CgiQuery(kHarbourQuery), more, version) + Get(CgiQuery(kHarbourQuery))));
        const std::string bytes = c.ReadToEnd();
        const Parsed p = ParseResponse(bytes);
        ASSERT_TRUE(p.complete) << version;
        EXPECT_EQ(p.body, kHarbourMatch);
        EXPECT_EQ(p.length, bytes.size()) << version;
        EXPECT_TRUE(c.ended()) << version;
    }
}

// ReadToEnd in the first block returns the refusal and nothing more, so the server says why before
// it closes. The second client then checks that a listed name gets through to a real query on the
// same server.
TEST(Tcp, ClientsListRefusesOtherNamesOverCddbp) {
    ServerOptions options;
    options.clients = {"tracklore", "jukebox"};
    const Running server(options);
    {
        Client c(server.port);
        EXPECT_THAT(c.ReadOnce(), StartsWith("201 "));
        ASSERT_TRUE(c.Send("cddb hello me here other 1.0\r\n"));
        EXPECT_EQ(c.ReadToEnd(), "500 Unknown developer email\r\n");
        EXPECT_TRUE(c.ended()) << "the server closes after refusing";
    }
    {
        Client c(server.port);
        EXPECT_THAT(c.ReadOnce(), StartsWith("201 "));
        ASSERT_TRUE(c.Send("cddb hello me here jukebox 1.0\r\n"));
        EXPECT_EQ(c.ReadOnce(), "200 Hello and welcome me@here running jukebox 1.0.\r\n");
        ASSERT_TRUE(c.Send(std::string(kHarbourLights) + "\r\n"));
        EXPECT_EQ(c.ReadOnce(), kHarbourMatch);
    }
}

// The opposite of the CDDBP case, where a refusal closes. Here each request names its client
// afresh, so the next one on the same connection may be welcome, and the last request shows it.
TEST(Tcp, ClientsListRefusesOtherNamesOverHttp) {
    ServerOptions options;
    options.http = true;
    options.clients = {"tracklore"};
    const Running server(options);
    Client c(server.port);
    for (const char* cmd : {kHarbourQuery, "cddb+read+rock+6809320a", "quit"}) {
        ASSERT_TRUE(c.Send(Get(CgiQuery(cmd, "other"))));
        const Parsed p = c.Response();
        EXPECT_EQ(p.status, 200) << cmd;
        EXPECT_EQ(p.body, "500 Unknown developer email\r\n") << cmd;
    }
    ASSERT_TRUE(c.Send(Get(CgiQuery(kHarbourQuery, "tracklore"))));
    EXPECT_EQ(c.Response().body, kHarbourMatch);
    EXPECT_EQ(server.accepted, 1) << "refusals keep the connection";
}

// Each block has a server of its own. A mode that has once taken effect, such as silence, would
// otherwise spill over into the next block.
TEST(Tcp, HttpTestModes) {
    const std::string query = Get(CgiQuery(kHarbourQuery)), read = Get(CgiQuery("cddb+read+rock+6809320a"));
    {
        ServerOptions options;
        options.http = true;
        options.closeAfter = "read";
        const Running server(options);
        Client c(server.port);
        ASSERT_TRUE(c.Send(query));
        EXPECT_EQ(c.Response().body, kHarbourMatch);
        ASSERT_TRUE(c.Send(read));
        EXPECT_EQ(c.ReadToEnd(), "") << "closed unanswered";
        EXPECT_TRUE(c.ended());
    }
    {
        ServerOptions options;
        options.http = true;
        options.silentAfter = "query";
        const Running server(options);
        Client c(server.port);
        ASSERT_TRUE(c.Send(read));
        EXPECT_TRUE(c.Response().complete);
        // Two requests go out, and the silence that starts with the query has to cover the read
        // behind it too. The same read was answered a moment ago, before any query had come.
        ASSERT_TRUE(c.Send(query + read));
        EXPECT_EQ(c.ReadOnce(std::chrono::milliseconds(300)), "");
        EXPECT_FALSE(c.ended()) << "silent, not closed";
    }
    {
        ServerOptions options;
        options.http = true;
        options.hugeLine = 100000;
        const Running server(options);
        Client c(server.port);
        ASSERT_TRUE(c.Send(read));
        const Parsed p = c.Response();
        EXPECT_EQ(p.body, "210 rock 6809320a CD database entry follows (until terminating `.')\r\n" +
                              std::string(100000, 'x') + "\r\n.\r\n");
    }
    {
        ServerOptions options;
        options.http = true;
        options.invalidUtf8 = true;
        const Running server(options);
        Client c(server.port);
        ASSERT_TRUE(c.Send(read));
        const Parsed p = c.Response();
        // The header still promises UTF-8 while the body holds Latin-1 bytes. That mismatch is the
        // point of the mode: a client has to cope with text that is not what it was said to be.
        EXPECT_EQ(p.headers.at("content-type"), "text/plain; charset=UTF-8");
        EXPECT_THAT(p.body, HasSubstr("TTITLE1=Caf\xE9 M\xFCller\r\n"));
    }
}

TEST(Tcp, HttpOversizeHeadIsRefusedWith431) {
    ServerOptions options;
    options.http = true;
    const Running server(options);
    Client c(server.port);
    // More than the bound, and no end to the head: the client is still sending when the
    // server answers, and must get the answer all the same.
    ASSERT_TRUE(c.Send("GET /~cddb/cddb.cgi HTTP/1.1\r\nX-Padding: " + std::string(40 * 1024, 'a')));
    // Closing a TCP socket with unread input can make the system send a reset, and the client may
    // then lose an answer that was already on its way. Getting the full 431 here means that the
    // server deals with the rest of the input before it closes.
    const std::string bytes = c.ReadToEnd();
    const Parsed p = ParseResponse(bytes);
    ASSERT_TRUE(p.complete) << bytes.substr(0, 200);
    EXPECT_EQ(p.status, 431);
    EXPECT_TRUE(c.ended());
}

// Both servers share one io_context and one thread, so a handler of one that blocked would starve
// the other. They are built before the thread starts and are destroyed after it has been joined.
TEST(Tcp, HttpBesideCddbpOnOneLoop) {
    asio::io_context io;
    ServerOptions cddbp, http;
    cddbp.port = http.port = 0;
    http.http = true;
    CddbServer first(io, Sample(), cddbp), second(io, Sample(), http);
    EXPECT_NE(first.Port(), second.Port());
    // The loop ends by itself after five seconds, which keeps the join below from hanging if the
    // test leaves early with a failure on the happy path's way to io.stop().
    std::thread loop([&io] { io.run_for(std::chrono::seconds(5)); });
    {
        Client a(first.Port()), b(second.Port());
        EXPECT_THAT(a.ReadOnce(), StartsWith("201 "));
        ASSERT_TRUE(b.Send(Get(CgiQuery(kHarbourQuery))));
        EXPECT_EQ(b.Response().body, kHarbourMatch);
    }
    io.stop();
    loop.join();
}

// The server's -v lines, gathered from its thread.
class LogLines {
public:
    // The hook keeps a pointer to this object, so a LogLines has to outlive the server that calls
    // it. The tests declare it before the Running for that reason.
    std::function<void(const std::string&)> Hook() {
        return [this](const std::string& line) {
            const std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    // Waits (bounded) for a line that holds `part`.
    bool WaitFor(const std::string& part) {
        std::unique_lock lock(mutex_);
        // The condition is tested before the first wait and after each wake-up. A line logged
        // before the call is therefore found at once, and a wake-up without a matching line just
        // waits on for the rest of the time.
        return changed_.wait_for(lock, kWait, [&] {
            return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
        });
    }
    // Returns a copy made under the lock, since the server may add lines while the caller goes
    // through them.
    std::vector<std::string> lines() const {
        const std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// True when `text` is printable ASCII but for the CR LF that end its lines.
bool PrintableLines(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        // A CR passes only with its LF right behind it, and the pair is stepped over together. A
        // lone CR or LF falls through to the range check and fails there, both being below 0x20.
        if (u == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

// Counts occurrences that do not overlap, as the search goes on behind each hit. `what` must not
// be empty, or the search would stay where it is.
std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// While the test lives, this process has no descriptor to spare: the soft limit lowered to
// a few past the lowest free one, and those few taken. The server runs in this process,
// so its next accept fails. Everything is given back on destruction.
class DescriptorsUsedUp {
public:
    // Each early return leaves full_ false, and the test asserts on full(). A machine where the
    // limit cannot be lowered therefore gives a clear failure and not a test of nothing.
    DescriptorsUsedUp() {
        if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowest = open("/dev/null", O_RDONLY);
        if (lowest < 0) return;
        taken_.push_back(lowest);
        rlimit lower = saved_;
        // open returns the lowest free descriptor, and the limit is one more than the highest
        // number allowed. If `lowest` is 20 the limit becomes 28, so at most 21 to 27 can still be
        // opened before the next call fails.
        lower.rlim_cur = static_cast<rlim_t>(lowest) + 8;
        if (lower.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &lower) != 0) return;
        lowered_ = true;
        for (int i = 0; i < 64; ++i) {  // bounded: the limit is a few past `lowest`
            const int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) {
                // EMFILE is this process's own limit. Any other error would mean that something
                // else went wrong and the state wanted here was not reached.
                full_ = errno == EMFILE;
                break;
            }
            taken_.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() {
        // The files this object opened are closed whether or not the limit was lowered. The limit
        // is put back only if it was changed.
        for (const int fd : taken_) close(fd);
        if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
    }
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    bool full() const { return full_; }

private:
    rlimit saved_{};
    std::vector<int> taken_;
    bool lowered_ = false;
    bool full_ = false;
};

TEST(Tcp, AcceptGoesOnOnceDescriptorsAreBack) {
    LogLines log;
    ServerOptions options;
    options.log = log.Hook();
    const Running server(options);
    Client before(server.port);
    ASSERT_THAT(before.ReadOnce(), StartsWith("201 "));

    // A Client made without a port can hold its socket before connecting. Made inside the block
    // below, it would find no descriptor left for itself.
    Client waiting;  // its descriptor taken while there are some
    std::chrono::steady_clock::time_point freed;
    {
        // The block's end gives the descriptors back. `freed` is taken on its last line and
        // declared outside, because the time to recover is measured after the block.
        const DescriptorsUsedUp exhausted;
        ASSERT_TRUE(exhausted.full());
        // The handshake is the kernel's; the server's accept needs a descriptor and fails.
        ASSERT_TRUE(waiting.Connect(server.port));
        // The log line proves that the accept really failed. Without it, a greeting later on would
        // say nothing about recovery.
        EXPECT_TRUE(log.WaitFor("* (accept: ")) << "the accept did not fail: nothing tested";
        EXPECT_EQ(waiting.ReadOnce(std::chrono::milliseconds(250)), "") << "greeted without a descriptor?";
        freed = std::chrono::steady_clock::now();
    }
    EXPECT_THAT(waiting.ReadOnce(), StartsWith("201 ")) << "the listener gave up";
    const auto recovery = std::chrono::steady_clock::now() - freed;
    EXPECT_LT(recovery, std::chrono::seconds(1));
    std::printf("greeted %lld ms after descriptors were back\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(recovery).count()));
    Client after(server.port);
    EXPECT_THAT(after.ReadOnce(), StartsWith("201 "));
    // This connection was opened before the shortage and must have come through it, since a failed
    // accept concerns only the listener.
    ASSERT_TRUE(before.Send("proto\r\n"));
    EXPECT_THAT(before.ReadOnce(), StartsWith("200 CDDB protocol level")) << "the old connection lives on";
}

TEST(Tcp, ConnectionsPastMaxClientsAreToldWhyAndClosed) {
    ServerOptions options;
    options.maxClients = 2;
    const Running server(options);
    // Held by a unique_ptr so that it can be hung up in the middle of the test, with a.reset().
    auto a = std::make_unique<Client>(server.port);
    Client b(server.port);
    // Both greetings are read before the third client connects. That makes certain the server has
    // counted both and the next connection is the one too many.
    EXPECT_THAT(a->ReadOnce(), StartsWith("201 "));
    EXPECT_THAT(b.ReadOnce(), StartsWith("201 "));
    {
        Client c(server.port);
        EXPECT_EQ(c.ReadToEnd(), "433 No connections allowed: 2 users allowed, 2 currently active.\r\n");
        EXPECT_TRUE(c.ended());
    }
    EXPECT_TRUE(server.ActiveBecomes(2)) << "the refused are not counted";
    a.reset();
    // The server notices a hang-up only after a while, so the test waits for the count to drop.
    // Connecting at once could still meet a full server.
    ASSERT_TRUE(server.ActiveBecomes(1));
    Client d(server.port);
    EXPECT_THAT(d.ReadOnce(), StartsWith("201 ")) << "room again once one left";
    ASSERT_TRUE(b.Send("cddb hello me here client 1.0\r\n"));
    EXPECT_THAT(b.ReadOnce(), StartsWith("200 Hello"));
}

TEST(Tcp, HttpConnectionsPastMaxClientsGet503) {
    ServerOptions options;
    options.http = true;
    options.maxClients = 1;
    const Running server(options);
    Client a(server.port);
    // The first client gets a whole response before the second connects, so it is being served by
    // then. It stays connected and fills the single place.
    ASSERT_TRUE(a.Send(Get(CgiQuery(kHarbourQuery))));
    EXPECT_EQ(a.Response().body, kHarbourMatch);
    Client b(server.port);
    ASSERT_TRUE(b.Send(Get(CgiQuery(kHarbourQuery))));
    const std::string bytes = b.ReadToEnd();
    const Parsed p = ParseResponse(bytes);
    ASSERT_TRUE(p.complete) << bytes;
    EXPECT_EQ(p.status, 503);
    EXPECT_EQ(p.headers.at("connection"), "close");
    // The CDDB refusal is the same text as over CDDBP, carried as the body of the 503. The numbers
    // in it come from maxClients and the current count.
    EXPECT_EQ(p.body, "433 No connections allowed: 1 users allowed, 1 currently active.\r\n");
    EXPECT_EQ(p.length, bytes.size());
    EXPECT_TRUE(b.ended());
    ASSERT_TRUE(a.Send(Get(CgiQuery(kHarbourQuery))));
    EXPECT_EQ(a.Response().body, kHarbourMatch) << "the one served is served on";
}

// A client that sends command after command and reads nothing: the server queues no more
// than about kMaxUnsent of replies for it (256 KiB and one reply), and once the client
// reads, every reply comes, in order. Small socket buffers on both sides, so that replies
// back up in the server rather than in the kernel.
constexpr std::size_t kUnsentBound = 256 * 1024 + 64 * 1024;

// `peak` is taken by reference into a hook that the server's threads call, so it has to outlive
// the server. The tests declare it first.
ServerOptions Backlogged(std::atomic<std::size_t>& peak) {
    ServerOptions options;
    options.unsent = [&peak](std::size_t n) {
        // Raises the peak to `n` unless it is already as high. When another thread gets in
        // between, the exchange fails and loads the newer value into `seen`, and the loop looks
        // again. With 100 stored and 300 and 200 arriving together, the result is 300 in either
        // order.
        for (std::size_t seen = peak; n > seen && !peak.compare_exchange_weak(seen, n);) {}
    };
    // Running wraps this hook in its own and still calls it, so the small send buffer is set on
    // each connection as it is accepted.
    options.accepted = [](int fd) {
        const int size = 16 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    };
    return options;
}

TEST(Tcp, CddbpClientThatDoesNotReadHoldsTheServerToABound) {
    std::atomic<std::size_t> peak{0};
    const Running server(Backlogged(peak));
    Client c(server.port, 4096);
    EXPECT_THAT(c.ReadOnce(), StartsWith("201 "));
    ASSERT_TRUE(c.Send("cddb hello me here client 1.0\r\n"));
    EXPECT_THAT(c.ReadOnce(), StartsWith("200 "));

    const std::size_t n = 3000;  // some 2 MB of replies
    std::string commands;
    for (std::size_t i = 0; i < n; ++i) commands += "cddb read rock 6809320a\r\n";
    // The commands come to 75000 bytes and must all be sent within two seconds, although the
    // client reads no replies meanwhile. They have to fit into what the server takes in and what
    // the system buffers.
    ASSERT_EQ(c.SendSome(commands, std::chrono::milliseconds(2000)), commands.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // for the server to do all it would
    EXPECT_LE(peak.load(), kUnsentBound);
    // The upper bound alone would also hold if the replies had vanished into the kernel's buffers.
    // This lower bound shows that they did pile up in the server.
    EXPECT_GE(peak.load(), 128u * 1024) << "the replies did not back up: nothing tested";
    std::printf("unsent replies peaked at %zu bytes\n", peak.load());

    // Now the client reads, and the server has to take up the commands it had left lying. Counting
    // both first lines and terminators shows that all 3000 replies came whole.
    const std::string replies = c.ReadUntil([n](const std::string& b) { return Count(b, "\r\n.\r\n") >= n; }, std::chrono::seconds(10));
    EXPECT_EQ(Count(replies, "210 rock 6809320a CD database entry follows"), n) << "reading stopped for good";
    EXPECT_EQ(Count(replies, "\r\n.\r\n"), n);
    EXPECT_LE(peak.load(), kUnsentBound);
    ASSERT_TRUE(c.Send("quit\r\n"));
    EXPECT_THAT(c.ReadToEnd(), StartsWith("230 "));
}

TEST(Tcp, HttpClientThatDoesNotReadHoldsTheServerToABound) {
    std::atomic<std::size_t> peak{0};
    ServerOptions options = Backlogged(peak);
    options.http = true;
    const Running server(options);
    Client c(server.port, 4096);
    const std::size_t n = 1500;
    std::string requests;
    for (std::size_t i = 0; i < n; ++i) requests += Get(CgiQuery("cddb+read+rock+6809320a"));
    ASSERT_EQ(c.SendSome(requests, std::chrono::milliseconds(2000)), requests.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(peak.load(), kUnsentBound);
    EXPECT_GE(peak.load(), 128u * 1024) << "the responses did not back up: nothing tested";
    // Stops at the first response that is missing or wrong, so that a server which had stopped for
    // good costs one wait of five seconds and not 1500. The count reached then appears in the
    // failure.
    std::size_t whole = 0;
    for (; whole < n; ++whole) {
        const Parsed p = c.Response(std::chrono::seconds(5));
        if (!p.complete || p.status != 200) break;
    }
    EXPECT_EQ(whole, n) << "reading stopped for good";
    EXPECT_LE(peak.load(), kUnsentBound);
}

// A client that takes a reply far larger than the socket's buffers, steadily, for many
// times the idle time-out, is not idle: each write that completes starts the clock again.
TEST(Tcp, SteadyReaderOfAHugeReplyIsNotCutOff) {
    // At 32 MiB the reply is far more than the sockets can hold, so the server is still writing
    // long after the command came. The client sends nothing during that time. If only input
    // started the clock again, the connection would be cut after 300 ms.
    constexpr std::size_t kHuge = 32 * 1024 * 1024;
    ServerOptions options;
    options.idle = std::chrono::milliseconds(300);
    options.hugeLine = kHuge;
    const Running server(options);
    Client c(server.port);
    ASSERT_TRUE(c.connected());
    c.ReadLine();
    ASSERT_TRUE(c.Send("cddb hello me here client 1.0\r\n"));
    c.ReadLine();
    ASSERT_TRUE(c.Send("cddb read rock 6809320a\r\n"));
    // The status line is read by itself, so that `got` counts only the huge line and the
    // terminator.
    const std::string status = c.ReadLine();
    ASSERT_THAT(status, StartsWith("210 "));
    const std::size_t expected = kHuge + 2 + 3;  // the line, its CR LF, ".\r\n"
    std::size_t got = 0;
    const auto started = std::chrono::steady_clock::now();
    // Ends when all has come, when the server hangs up, or after a minute at the latest. The
    // comparison below tells the first from the other two.
    while (got < expected && !c.ended() && std::chrono::steady_clock::now() - started < std::chrono::seconds(60)) {
        got += c.ReadOnce(std::chrono::milliseconds(2000)).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a steady reader, not a fast one
    }
    EXPECT_EQ(got, expected) << "cut off after " << got << " bytes";
    // Guards the test itself: a transfer done in under 900 ms, three times the time-out, would not
    // show that the time-out was put off.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 3 * options.idle) << "too fast to tell";
}

// With a short idle time-out, over both protocols at once: a client that says nothing, one
// that sends a line a byte at a time, and one that stops reading its replies are closed
// after it; one that keeps talking is not, however long it stays.
TEST(Tcp, IdleDrippingAndNotReadingClientsAreClosed) {
    constexpr std::chrono::milliseconds kIdle{500};
    ServerOptions options;
    options.idle = kIdle;
    options.accepted = [](int fd) {
        const int size = 16 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    };
    // Running takes its options by value, so this server has its own copy and `options` can be
    // changed for the second one.
    const Running cddbp(options);
    options.http = true;
    const Running http(options);

    using Clock = std::chrono::steady_clock;
    struct Outcome {
        std::string name;
        bool ended = false;
        Clock::duration after{};  // from the client's last whole command, or from connecting
        std::string note;
    };
    // Sized before the threads start and not changed after. Each thread holds a reference to its
    // own element, so they need no lock, but growing the vector would move the elements away under
    // them.
    std::vector<Outcome> outcomes(7);
    const auto waitForEnd = [](Client& c, Outcome& o, Clock::time_point from) {
        c.ReadToEnd(std::chrono::milliseconds(3000));
        o.ended = c.ended();
        o.after = Clock::now() - from;
    };
    // One byte every 100 ms, for longer than the time-out: the end must come first.
    const auto drip = [](Client& c, Outcome& o, const std::string& line, Clock::time_point from) {
        // The read after each byte is both the pause and the lookout: it waits up to 100 ms and
        // notices when the server hangs up. The bytes come closer together than the time-out, so
        // the connection ends in time only if single bytes do not start the clock again.
        for (const char byte : line) {
            if (!c.Send(std::string(1, byte))) break;
            c.ReadOnce(std::chrono::milliseconds(100));
            if (c.ended()) break;
        }
        if (!c.ended()) c.ReadToEnd(std::chrono::milliseconds(1000));
        o.ended = c.ended();
        o.after = Clock::now() - from;
    };
    const std::string helloLine = "cddb hello me here client 1.0\r\n";  // 31 bytes: 3 s at the drip's pace
    const std::string head = Get(CgiQuery(kHarbourQuery));
    std::vector<std::thread> clients;
    clients.emplace_back([&, &o = outcomes[0]] {
        o.name = "CDDBP silent";
        Client c(cddbp.port);
        c.ReadOnce();
        waitForEnd(c, o, Clock::now());
    });
    clients.emplace_back([&, &o = outcomes[1]] {
        o.name = "CDDBP drip";
        Client c(cddbp.port);
        c.ReadOnce();
        drip(c, o, helloLine, Clock::now());
    });
    clients.emplace_back([&, &o = outcomes[2]] {
        o.name = "CDDBP busy";
        Client c(cddbp.port);
        c.ReadOnce();
        // Each pause of 300 ms is shorter than the 500 ms allowed, while the whole takes over
        // three times as long. The connection survives only if each whole command starts the clock
        // again.
        for (int i = 0; i < 6; ++i) {  // 1.8 s in all, a command every 300 ms
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!c.Send("proto\r\n") || c.ReadOnce().rfind("200 ", 0) != 0) o.note = "unanswered at " + std::to_string(i);
        }
        o.ended = c.ended();
    });
    clients.emplace_back([&, &o = outcomes[3]] {
        o.name = "CDDBP not reading";
        Client c(cddbp.port, 4096);
        c.ReadOnce();
        std::string commands = helloLine;
        for (int i = 0; i < 1000; ++i) commands += "cddb read rock 6809320a\r\n";
        // The result is not checked: once its replies back up, the server may stop reading and
        // take only part of the commands.
        c.SendSome(commands, std::chrono::milliseconds(1000));
        const Clock::time_point sent = Clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // What the kernel holds, then the end: had the server waited, every reply would come.
        const std::string replies = c.ReadToEnd(std::chrono::milliseconds(3000));
        o.ended = c.ended();
        o.after = Clock::now() - sent;
        // Closing drops the replies the client did not take, so fewer than 1000 must arrive. All
        // of them arriving would mean that the server had kept waiting.
        if (Count(replies, "\r\n.\r\n") >= 1000) o.note = "all 1000 replies came: the server waited for the client";
    });
    clients.emplace_back([&, &o = outcomes[4]] {
        o.name = "HTTP silent";
        Client c(http.port);
        waitForEnd(c, o, Clock::now());
    });
    clients.emplace_back([&, &o = outcomes[5]] {
        o.name = "HTTP drip";
        Client c(http.port);
        drip(c, o, head, Clock::now());
    });
    clients.emplace_back([&, &o = outcomes[6]] {
        o.name = "HTTP busy";
        Client c(http.port);
        for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (!c.Send(head) || c.Response().body != kHarbourMatch) o.note = "unanswered at " + std::to_string(i);
        }
        o.ended = c.ended();
    });
    // The outcomes are read only after all the threads have finished with them.
    for (std::thread& t : clients) t.join();

    for (const Outcome& o : outcomes) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.after).count();
        if (o.name.find("busy") != std::string::npos) {
            EXPECT_FALSE(o.ended) << o.name;
            EXPECT_EQ(o.note, "") << o.name;
            continue;
        }
        EXPECT_TRUE(o.ended) << o.name << " still open after " << ms << " ms";
        EXPECT_EQ(o.note, "") << o.name;
        if (o.name.find("not reading") != std::string::npos) continue;  // its clock started at its last write
        // The lower bound is a little under 500 ms because the client starts its clock slightly
        // later than the server. The upper one lies well below the 3.1 s that the hello takes at
        // the drip's pace, so a server that waited for the whole line would fail.
        EXPECT_GE(ms, 400) << o.name;
        EXPECT_LT(ms, 2000) << o.name << ": closed later than the time-out, or only when the line was whole";
    }
    // The busy clients hung up when their threads ended and the others were closed by the server,
    // so both counts must come down to 0. A connection that was closed but still counted would use
    // up a place for good.
    EXPECT_TRUE(cddbp.ActiveBecomes(0));
    EXPECT_TRUE(http.ActiveBecomes(0));
}

// Both servers write to the same log, so its check at the end covers the two protocols together.
TEST(Tcp, ControlCharactersOfClientsAreNotEchoedRaw) {
    LogLines log;
    ServerOptions options;
    options.log = log.Hook();
    const Running cddbp(options);
    options.http = true;
    const Running http(options);
    {
        Client c(cddbp.port);
        EXPECT_THAT(c.ReadOnce(), StartsWith("201 "));
        ASSERT_TRUE(c.Send("cddb hello m\0e h\rost \x1b[2Jclient 1.0\x7f\x9b\r\n"s));
        const std::string welcome = c.ReadOnce();
        EXPECT_EQ(welcome, "200 Hello and welcome m?e@h?ost running ?[2Jclient 1.0??.\r\n");
        ASSERT_TRUE(c.Send("cddb read \x1b]0;owned\x07 01020304\r\n"));
        const std::string missing = c.ReadOnce();
        EXPECT_EQ(missing, "401 ?]0;owned? 01020304 No such CD entry in database.\r\n");
        EXPECT_TRUE(PrintableLines(welcome + missing));
    }
    {
        Client c(http.port);
        // The two requests differ in what the server makes of them. An encoded escape in cmd is
        // refused outright, while the byte 9B is let through and comes back as '?'. The raw escape
        // in the header X-Evil does not stop the second request, so it is the log that has to
        // render it printable.
        ASSERT_TRUE(c.Send(Get(CgiQuery("cddb+read+%9B%1B+01020304")) + Get(CgiQuery("cddb+read+%9Bx+01020304"), "X-Evil: \x1b[2J\r\n")));
        const Parsed refused = c.Response(), missing = c.Response();
        EXPECT_EQ(refused.body, "500 Command syntax error.\r\n");
        EXPECT_EQ(missing.body, "401 ?x 01020304 No such CD entry in database.\r\n");
    }
    // Nor in the -v log, which is someone's terminal.
    ASSERT_TRUE(log.WaitFor("401 ?x"));
    // Set when the log holds the four characters of the written-out escape. Without this check the
    // loop below would also pass if the log simply left such input out.
    bool sawEscape = false;
    for (const std::string& line : log.lines()) {
        EXPECT_TRUE(PrintableLines(line)) << line;
        sawEscape = sawEscape || line.find("\\x1b") != std::string::npos;
    }
    EXPECT_TRUE(sawEscape) << "the log shows what came, escaped";
}

} // namespace
} // namespace tracklore::server
