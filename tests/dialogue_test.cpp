// The client's dialogue without any I/O: replies in, commands and the result out.
#include "control/dialogue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tracklore {
namespace {

using ::testing::ElementsAre;

constexpr const char* kEntry = "210 rock 7a0b4c09 CD database entry follows (until terminating `.')\r\n"
                               "DTITLE=Band / Album\r\nTTITLE0=One\r\n.\r\n";
constexpr const char* kHello = "200 Hello and welcome me@example.org running TRACKLORE_FREEWARE 1.0.0.\r\n";
constexpr const char* kQuery = "cddb query 7a0b4c09 2 150 16142 465";

struct Steps {
    std::vector<std::string> sent;  // each step's commands, joined by "|"; "" when none
    bool ended = false;
};

// Feeds the server's text, reply by reply, as the glue would; stops at the first end.
Steps Feed(Dialogue& dialogue, const std::vector<std::string>& server) {
    Steps run;
    const auto take = [&run](const DialogueStep& step) {
        std::string joined;
        for (const std::string& c : step.commands) joined += (joined.empty() ? "" : "|") + c;
        run.sent.push_back(joined);
        run.ended = run.ended || step.end;
    };
    take(dialogue.Start("cddb hello me example.org TRACKLORE_FREEWARE 1.0.0"));
    ReplyBuffer buffer;
    for (const std::string& text : server) {
        std::vector<Reply> replies;
        buffer.Append(text, replies);
        for (const Reply& reply : replies) {
            if (run.ended) return run;
            take(dialogue.OnReply(reply));
        }
    }
    return run;
}

Dialogue Cddbp(bool endAtQuit = false) { return Dialogue({DialogueMode::Cddbp, kQuery, endAtQuit}); }
Dialogue Http() { return Dialogue({DialogueMode::Http, kQuery, false}); }

TEST(Dialogue, StatesHaveNames) {
    struct Row {
        DialogueState state;
        const char* name;
    };
    for (const Row& row : {Row{DialogueState::Greeting, "greeting"}, Row{DialogueState::Hello, "hello"},
                           Row{DialogueState::Proto, "proto"}, Row{DialogueState::Query, "query"},
                           Row{DialogueState::Read, "read"}, Row{DialogueState::Quit, "quit"},
                           Row{DialogueState::Done, "done"}})
        EXPECT_EQ(ToString(row.state), row.name);
}

TEST(Dialogue, WholeCddbpLookupStepByStep) {
    Dialogue d = Cddbp();
    EXPECT_EQ(d.State(), DialogueState::Greeting);
    EXPECT_THAT(d.Start("cddb hello a b c d").commands, ElementsAre("cddb hello a b c d"));
    EXPECT_EQ(d.State(), DialogueState::Greeting);
    ReplyBuffer buffer;
    std::vector<Reply> r;
    buffer.Append(std::string("201 ready\r\n") + kHello + "201 OK, level 6\r\n200 rock 7a0b4c09 Band / Album\r\n" + kEntry +
                      "230 Bye\r\n",
                  r);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_TRUE(d.OnReply(r[0]).commands.empty());
    EXPECT_EQ(d.State(), DialogueState::Hello);
    // proto and the query go together: one write, no wait for the proto reply.
    EXPECT_THAT(d.OnReply(r[1]).commands, ElementsAre("proto 6", kQuery));
    EXPECT_EQ(d.State(), DialogueState::Proto);
    EXPECT_TRUE(d.OnReply(r[2]).commands.empty());
    EXPECT_EQ(d.State(), DialogueState::Query);
    EXPECT_THAT(d.OnReply(r[3]).commands, ElementsAre("cddb read rock 7a0b4c09"));
    EXPECT_EQ(d.State(), DialogueState::Read);
    const DialogueStep entry = d.OnReply(r[4]);
    EXPECT_THAT(entry.commands, ElementsAre("quit"));
    EXPECT_FALSE(entry.end) << "the control waits for the server's close";
    EXPECT_EQ(d.State(), DialogueState::Quit);
    EXPECT_EQ(d.Outcome(), LookupOutcome::Found);
    ASSERT_TRUE(d.Found());
    EXPECT_EQ(d.Found()->discTitle, "Band / Album");
    EXPECT_TRUE(d.Exact());
    EXPECT_TRUE(d.OnReply(r[5]).commands.empty());
    EXPECT_TRUE(d.OnClosed().end);
    EXPECT_EQ(d.State(), DialogueState::Done);
    EXPECT_EQ(d.Outcome(), LookupOutcome::Found) << "the close after quit changes nothing";
}

TEST(Dialogue, RepliesByTable) {
    struct Row {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> sent;
        LookupOutcome outcome;
        bool ended;
        const char* detail;  // nullptr: not checked
    };
    const std::string hello = std::string("201 ready\r\n") + kHello;
    const std::vector<std::string> start{"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", "proto 6|" + std::string(kQuery)};
    const auto with = [&start](std::vector<std::string> more) {
        std::vector<std::string> all = start;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<Row> rows{
        {"InexactListTakesTheFirstWellFormedRow",
         {hello, "201 OK\r\n211 Found inexact matches, list follows (until terminating `.')\r\n\r\nrock\r\n"
                 "misc 7a0b4c0a Band / Album\r\njazz 7a0b4c0b Other\r\n.\r\n", kEntry},
         with({"", "cddb read misc 7a0b4c0a", "quit"}), LookupOutcome::Found, false, nullptr},
        {"ExactListReadsTheFirst",
         {hello, "201 OK\r\n210 Found exact matches, list follows (until terminating `.')\r\n"
                 "jazz 7a0b4c09 A / B\r\nmisc 7a0b4c09 A / B\r\n.\r\n"},
         with({"", "cddb read jazz 7a0b4c09"}), LookupOutcome::None, false, nullptr},
        {"RowsThatCannotBeReadBackAreSkipped",
         {hello, "201 OK\r\n211 Found inexact matches, list follows (until terminating `.')\r\n"
                 "ro\x1b[2Jck 7a0b4c09 T\r\nrock 7a0b4c0 T\r\nrock 7a0b4c0g T\r\n.\r\n"},
         with({"", "quit"}), LookupOutcome::ServerError, false, nullptr},
        {"EmptyListIsNotFound",
         {hello, "201 OK\r\n211 Found inexact matches, list follows (until terminating `.')\r\n.\r\n"},
         with({"", "quit"}), LookupOutcome::NotFound, false, nullptr},
        {"ExactMatchWithAnUnprintableCategory",
         {hello, "201 OK\r\n200 ro\x07" "ck 7a0b4c09 A / B\r\n"},
         with({"", "quit"}), LookupOutcome::ServerError, false, nullptr},
        {"NoMatch", {hello, "201 OK\r\n202 No match found.\r\n"}, with({"", "quit"}), LookupOutcome::NotFound, false,
         "202 No match found."},
        {"ReadRefused",
         {hello, "201 OK\r\n200 rock 7a0b4c09 A / B\r\n401 rock 7a0b4c09 No such CD entry in database.\r\n"},
         with({"", "cddb read rock 7a0b4c09", "quit"}), LookupOutcome::NotFound, false, nullptr},
        {"CorruptEntry", {hello, "201 OK\r\n403 Database entry is corrupt.\r\n"}, with({"", "quit"}),
         LookupOutcome::ServerError, false, nullptr},
        {"ProtoRefusedStillGetsTheQueryAnswered",
         {hello, "501 Illegal protocol level.\r\n200 rock 7a0b4c09 A / B\r\n"},
         with({"", "cddb read rock 7a0b4c09"}), LookupOutcome::None, false, nullptr},
        {"AlreadyShookHandsGoesOn",
         {"201 ready\r\n402 Already shook hands.\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", "proto 6|" + std::string(kQuery)},
         LookupOutcome::None, false, nullptr},
        // Refusals end at once, nothing more sent, the server's words kept.
        {"BusyBanner", {"433 No connections allowed: X users allowed, Y currently active.\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", ""}, LookupOutcome::ServerError, true,
         "433 No connections allowed: X users allowed, Y currently active."},
        {"HelloRefused", {"201 ready\r\n431 Handshake not successful, closing connection.\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", ""}, LookupOutcome::ServerError, true,
         "431 Handshake not successful, closing connection."},
        {"UnknownClient", {"201 ready\r\n500 Unknown developer email\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", ""}, LookupOutcome::ServerError, true,
         "500 Unknown developer email"},
        {"QueryRefused", {hello, "201 OK\r\n500 Command syntax error.\r\n"}, with({"", ""}), LookupOutcome::ServerError,
         true, "500 Command syntax error."},
    };
    for (const Row& row : rows) {
        Dialogue d = Cddbp();
        const Steps run = Feed(d, row.server);
        EXPECT_EQ(run.sent, row.sent) << row.name;
        EXPECT_EQ(d.Outcome(), row.outcome) << row.name << ": " << d.OutcomeDetail();
        EXPECT_EQ(run.ended, row.ended) << row.name;
        if (row.detail) {
            EXPECT_EQ(d.OutcomeDetail(), row.detail) << row.name;
        }
    }
}

TEST(Dialogue, MatchesListedAndChosen) {
    Dialogue d = Cddbp();
    Feed(d, {std::string("201 ready\r\n") + kHello,
             "201 OK\r\n211 Found inexact matches, list follows (until terminating `.')\r\n"
             "bad\r\nmisc 7a0b4c0a Band / Album\r\njazz 7a0b4c0b   Other  Title\r\n.\r\n"});
    ASSERT_EQ(d.Matches().size(), 2u);
    EXPECT_EQ(d.Matches()[1].category, "jazz");
    EXPECT_EQ(d.Matches()[1].discId, "7a0b4c0b");
    EXPECT_EQ(d.Matches()[1].title, "Other  Title");
    EXPECT_FALSE(d.Exact());
    ASSERT_TRUE(d.Chosen());
    EXPECT_EQ(d.Chosen()->discId, "7a0b4c0a");
}

TEST(Dialogue, QuitGoesOutOnceAndEndsTheToolsLookupAtOnce) {
    Dialogue d = Cddbp(true);
    const Steps run = Feed(d, {std::string("201 ready\r\n") + kHello, "201 OK\r\n200 rock 7a0b4c09 A / B\r\n", kEntry,
                             "202 stray\r\n"});
    EXPECT_EQ(run.sent.back(), "quit");
    EXPECT_TRUE(run.ended);
    EXPECT_EQ(d.Outcome(), LookupOutcome::Found);
}

// An entry or a list the connection cut before its "." line is not the disc.
TEST(Dialogue, CutRepliesAreIncomplete) {
    struct Row {
        const char* before;  // the replies before it
        const char* text;
        const char* detail;
    };
    for (const Row& row : {Row{"201 OK\r\n200 rock 7a0b4c09 A / B\r\n",
                               "210 rock 7a0b4c09 CD database entry follows (until terminating `.')\r\nDTITLE=A / B\r\nTTI",
                               "the server closed the connection before the entry ended"},
                           Row{"201 OK\r\n", "211 Found inexact matches, list follows (until terminating `.')\r\nrock 7a0b4c09 A",
                               "the server closed the connection before the list of matches ended"}}) {
        Dialogue d = Cddbp();
        Feed(d, {std::string("201 ready\r\n") + kHello + row.before});
        ReplyBuffer buffer;
        std::vector<Reply> none;
        buffer.Append(row.text, none);
        ASSERT_TRUE(none.empty());
        const auto last = buffer.Finish();
        ASSERT_TRUE(last);
        EXPECT_FALSE(last->complete);
        const DialogueStep step = d.OnReply(*last);
        EXPECT_THAT(step.commands, ElementsAre("quit"));
        EXPECT_TRUE(d.OnClosed().end);
        EXPECT_EQ(d.Outcome(), LookupOutcome::ServerError);
        EXPECT_EQ(d.OutcomeDetail(), row.detail);
        EXPECT_FALSE(d.Found());
    }
}

TEST(Dialogue, CloseBeforeAnAnswer) {
    Dialogue d = Cddbp();
    Feed(d, {"201 ready\r\n"});
    EXPECT_TRUE(d.OnClosed().end);
    EXPECT_EQ(d.Outcome(), LookupOutcome::ServerError);
    EXPECT_EQ(d.OutcomeDetail(), "the server closed the connection before an answer");
}

TEST(Dialogue, FirstFailureStands) {
    Dialogue d = Cddbp();
    d.Start("cddb hello a b c d");
    d.Fail(LookupOutcome::TimedOut, "no reply within 3 s");
    d.Fail(LookupOutcome::NetworkError, "reset");
    EXPECT_EQ(d.Outcome(), LookupOutcome::TimedOut);
    EXPECT_EQ(d.State(), DialogueState::Done);
    Reply late;
    late.code = 200;
    late.status = "200 rock 7a0b4c09 A / B";
    EXPECT_TRUE(d.OnReply(late).commands.empty()) << "nothing is sent after the end";
}

// Over HTTP the hello travels with each request: the query goes first, no quit at the end.
TEST(Dialogue, HttpByTable) {
    struct Row {
        const char* name;
        std::vector<std::string> server;
        std::vector<std::string> sent;
        LookupOutcome outcome;
    };
    const std::vector<Row> rows{
        {"Exact", {"200 rock 7a0b4c09 Band / Album\r\n", kEntry}, {kQuery, "cddb read rock 7a0b4c09", ""},
         LookupOutcome::Found},
        {"UnknownClient", {"500 Unknown developer email\r\n"}, {kQuery, ""}, LookupOutcome::ServerError},
        {"NoMatch", {"202 No match found.\r\n"}, {kQuery, ""}, LookupOutcome::NotFound},
    };
    for (const Row& row : rows) {
        Dialogue d = Http();
        EXPECT_EQ(d.State(), DialogueState::Query) << row.name;
        const Steps run = Feed(d, row.server);
        EXPECT_EQ(run.sent, row.sent) << row.name;
        EXPECT_TRUE(run.ended) << row.name;
        EXPECT_EQ(d.Outcome(), row.outcome) << row.name;
        EXPECT_EQ(d.State(), DialogueState::Done) << row.name;
    }
}

TEST(Dialogue, ParseMatchKeepsNothingUnsafe) {
    struct Row {
        const char* row;
        bool readable;
    };
    for (const Row& row : {Row{"rock 7a0b4c09 Title", true}, Row{"rock 7A0B4C09", true}, Row{"rock", false},
                           Row{"rock 7a0b4c0", false}, Row{"rock 7a0b4c09x T", false}, Row{"r\xC3\xB6" "ck 7a0b4c09 T", false},
                           Row{"ro\x7F" "ck 7a0b4c09", false}, Row{"", false}})
        EXPECT_EQ(ParseMatch(row.row).has_value(), row.readable) << row.row;
}

// A reply's size counts the same however the network splits it.
TEST(ReplyBound, SameVerdictForEverySplit) {
    constexpr std::size_t kLimit = 200;
    const std::string status = "210 rock 7a0b4c09 CD database entry follows (until terminating `.')\r\n";
    for (const std::size_t size : {kLimit - 1, kLimit, kLimit + 1}) {
        // The status, one comment line that fills up to `size`, and the "." line.
        const std::string text = status + "#" + std::string(size - status.size() - 6, 'x') + "\r\n.\r\n";
        ASSERT_EQ(text.size(), size);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, size}) {
            ReplyBuffer buffer(kLimit);
            std::vector<Reply> done;
            bool fits = true;
            for (std::size_t at = 0; at < text.size() && fits; at += piece) fits = buffer.Append(text.substr(at, piece), done);
            EXPECT_EQ(fits, size <= kLimit) << size << " bytes in pieces of " << piece;
            EXPECT_EQ(done.size(), size <= kLimit ? 1u : 0u) << size << " in " << piece;
        }
    }
}

} // namespace
} // namespace tracklore
