// The CDDBP server's side of the conversation, reply by reply, on the sample database.
#include "server/database.h"
#include "server/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tracklore::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class Sessions : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::vector<std::string> problems;
        database = new Database(Database::Load(std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb", problems));
        ASSERT_TRUE(problems.empty());
    }
    static void TearDownTestSuite() { delete database; }
    static Database* database;
    Session session{*database, "test"};

    std::string Ask(const std::string& line) { return session.Handle(line).text; }
    void Hello() { ASSERT_THAT(Ask("cddb hello me host client 1.0"), StartsWith("200 Hello and welcome me@host")); }
};
Database* Sessions::database = nullptr;

constexpr const char* kHarbourLights =
    "cddb query 6809320a 10 150 16093 30146 49016 63951 86874 99957 117111 136897 151174 2356";

TEST_F(Sessions, SampleDatabaseLoads) {
    EXPECT_EQ(database->size(), 4u);
    const DatabaseEntry* e = database->Find("rock", "6809320a");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->offsets.size(), 10u);
    EXPECT_EQ(e->seconds, 2356u);
    EXPECT_EQ(e->title, "The Tracklore Ensemble / Harbour Lights");
}

TEST_F(Sessions, GreetingAndHandshake) {
    EXPECT_THAT(session.Greeting(), StartsWith("201 test CDDBP server"));
    EXPECT_EQ(Ask("cddb query 6809320a 1 150 10"), "409 No handshake.\r\n");
    Hello();
    EXPECT_EQ(Ask("cddb hello me host client 1.0"), "402 Already shook hands.\r\n");
    const Session::Answer bad = Session(*database, "t").Handle("cddb hello me");
    EXPECT_THAT(bad.text, StartsWith("431 "));
    EXPECT_TRUE(bad.close);
}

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

TEST_F(Sessions, QueryReplies) {
    Hello();
    struct Row {
        const char* name;
        std::string line;
        const char* reply;
    };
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
        {"NotHex", "cddb query 0102030z 1 150 1000", "500 Command syntax error.\r\n"},
    };
    for (const Row& row : rows) EXPECT_EQ(Ask(row.line), row.reply) << row.name;
}

TEST_F(Sessions, ExactListAtLevel4AndUp) {
    Hello();
    Ask("proto 6");
    EXPECT_THAT(Ask("cddb query 3f029206 6 150 7323 16422 23045 33823 39620 660"),
                StartsWith("210 Found exact matches, list follows (until terminating `.')\r\njazz 3f029206"));
}

TEST_F(Sessions, ReadGivesTheEntryInTheLevelsEncoding) {
    Hello();
    const std::string latin1 = Ask("cddb read rock 6809320a");
    EXPECT_THAT(latin1, StartsWith("210 rock 6809320a CD database entry follows (until terminating `.')\r\n# xmcd\r\n"));
    EXPECT_THAT(latin1, HasSubstr("TTITLE1=Caf\xE9 M\xFCller\r\n"));  // Latin-1 below level 6
    EXPECT_THAT(latin1, HasSubstr("TTITLE3=???????? Nights\r\n"));   // what Latin-1 lacks
    EXPECT_TRUE(latin1.size() > 5 && latin1.substr(latin1.size() - 5) == "\r\n.\r\n");
    Ask("proto 6");
    EXPECT_THAT(Ask("cddb read rock 6809320a"), HasSubstr("TTITLE3=\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights\r\n"));
    EXPECT_EQ(Ask("cddb read rock 01020304"), "401 rock 01020304 No such CD entry in database.\r\n");
    EXPECT_EQ(Ask("cddb read rock"), "500 Command syntax error.\r\n");
}

TEST_F(Sessions, QuitAndUnknown) {
    EXPECT_EQ(Ask("help"), "500 Unrecognized command.\r\n");
    EXPECT_EQ(Ask(""), "500 Unrecognized command.\r\n");
    const Session::Answer quit = session.Handle("quit");
    EXPECT_THAT(quit.text, StartsWith("230 test Closing connection."));
    EXPECT_TRUE(quit.close);
}

TEST(Database, EntriesWithoutOffsetsOrLengthStillLoad) {
    const DatabaseEntry e = ParseDatabaseEntry("misc", "00000001", "DTITLE=A / B\r\nTTITLE0=x\r\n");
    EXPECT_TRUE(e.offsets.empty());
    EXPECT_EQ(e.seconds, 0u);
    EXPECT_EQ(e.title, "A / B");
    EXPECT_EQ(e.lines.size(), 2u);
}

} // namespace
} // namespace tracklore::server
