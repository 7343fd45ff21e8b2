// The client's dialogue without any I/O: replies in, commands and the result out.
#include "control/dialogue.h"
#include "protocol/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tracklore {
namespace {

using ::testing::ElementsAre;

// One complete reply: the status line, two body lines and the lone "." that ends it, so
// ReplyBuffer hands it over as a single Reply. It is the answer that ends a read with an entry.
constexpr const char* kEntry = "210 rock 7a0b4c09 CD database entry follows (until terminating `.')\r\n"
                               "DTITLE=Band / Album\r\nTTITLE0=One\r\n.\r\n";
constexpr const char* kHello = "200 Hello and welcome me@example.org running TRACKLORE_FREEWARE 1.0.0.\r\n";
// In CDDB's query form: the disc id, the track count 2, one frame offset for each track, then the
// disc's length of 465 seconds. The dialogue must send it unchanged, as the tests compare against
// this same string.
constexpr const char* kQuery = "cddb query 7a0b4c09 2 150 16142 465";

// What a run of Feed saw. There is one entry in `sent` for Start and one for each reply taken, so
// a position in it tells which reply caused the commands.
struct Steps {
    std::vector<std::string> sent;  // each step's commands, joined by "|"; "" when none
    // Sticky: once a step has ended the lookup, a later step cannot clear it.
    bool ended = false;
};

// Feeds the server's text, reply by reply, as the glue would; stops at the first end.
Steps Feed(Dialogue& dialogue, const std::vector<std::string>& server) {
    Steps run;
    // Records one step. A step without commands still adds "", which keeps `sent` in line with the
    // replies; two commands in one step become a single entry, such as "proto 6|cddb query ...".
    const auto take = [&run](const DialogueStep& step) {
        std::string joined;
        for (const std::string& c : step.commands) joined += (joined.empty() ? "" : "|") + c;
        run.sent.push_back(joined);
        run.ended = run.ended || step.end;
    };
    // Start's step is entry 0. Over CDDBP it holds this hello; over HTTP it holds the query
    // instead.
    take(dialogue.Start("cddb hello me example.org TRACKLORE_FREEWARE 1.0.0"));
    // One buffer serves the whole conversation, so a string in `server` may hold several replies,
    // and the pieces need not line up with the replies.
    ReplyBuffer buffer;
    for (const std::string& text : server) {
        std::vector<Reply> replies;
        buffer.Append(text, replies);
        for (const Reply& reply : replies) {
            // Checked before a reply is taken, so the step that ended the lookup is itself
            // recorded and only the replies after it are dropped.
            if (run.ended) return run;
            take(dialogue.OnReply(reply));
        }
    }
    // Finish is not called on the buffer, so a reply still lacking its end adds no step here;
    // CutRepliesAreIncomplete drives the buffer itself for that reason.
    return run;
}

// With endAtQuit the step that sends "quit" after an answer is also the end. Without it that step
// leaves `end` false, and the lookup ends when OnClosed is called.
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
    // State names the reply awaited, not the command last sent. It is therefore Greeting before
    // Start and still Greeting after it, although the hello has already been handed out.
    EXPECT_EQ(d.State(), DialogueState::Greeting);
    EXPECT_THAT(d.Start("cddb hello a b c d").commands, ElementsAre("cddb hello a b c d"));
    EXPECT_EQ(d.State(), DialogueState::Greeting);
    ReplyBuffer buffer;
    std::vector<Reply> r;
    // All the server's text arrives at once and is split without the dialogue's help: banner,
    // hello, proto, match, entry and goodbye. The entry's four lines count as one reply, which
    // makes six.
    buffer.Append(std::string("201 ready\r\n") + kHello + "201 OK, level 6\r\n200 rock 7a0b4c09 Band / Album\r\n" + kEntry +
                      "230 Bye\r\n",
                  r);
    // An ASSERT, because the steps below index r[0] to r[5].
    ASSERT_EQ(r.size(), 6u);
    EXPECT_TRUE(d.OnReply(r[0]).commands.empty());
    EXPECT_EQ(d.State(), DialogueState::Hello);
    // proto and the query go together: one write, no wait for the proto reply.
    EXPECT_THAT(d.OnReply(r[1]).commands, ElementsAre("proto 6", kQuery));
    // Two commands are now unanswered. Replies come in the order of the commands, so the next one
    // belongs to proto, and the one after it to the query.
    EXPECT_EQ(d.State(), DialogueState::Proto);
    EXPECT_TRUE(d.OnReply(r[2]).commands.empty());
    EXPECT_EQ(d.State(), DialogueState::Query);
    // The read is built from the match's category and disc id; its title plays no part in the
    // command.
    EXPECT_THAT(d.OnReply(r[3]).commands, ElementsAre("cddb read rock 7a0b4c09"));
    EXPECT_EQ(d.State(), DialogueState::Read);
    const DialogueStep entry = d.OnReply(r[4]);
    EXPECT_THAT(entry.commands, ElementsAre("quit"));
    EXPECT_FALSE(entry.end) << "the control waits for the server's close";
    EXPECT_EQ(d.State(), DialogueState::Quit);
    // The outcome is settled by the entry itself, before the goodbye or the close arrives.
    EXPECT_EQ(d.Outcome(), LookupOutcome::Found);
    ASSERT_TRUE(d.Found());
    EXPECT_EQ(d.Found()->discTitle, "Band / Album");
    EXPECT_TRUE(d.Exact());
    EXPECT_TRUE(d.OnReply(r[5]).commands.empty());
    // Without endAtQuit it is this call that gives the end and moves the state from Quit to Done.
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
    // Banner and hello reply in one string, yet two steps: the first sends nothing, the second
    // sends proto and the query.
    const std::string hello = std::string("201 ready\r\n") + kHello;
    // The three steps shared by the rows that get past the hello: Start, the banner's answer, and
    // the hello's answer.
    const std::vector<std::string> start{"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", "proto 6|" + std::string(kQuery)};
    // Appends a row's own steps to the shared three. The first of them is usually "", the step for
    // the reply to proto.
    const auto with = [&start](std::vector<std::string> more) {
        std::vector<std::string> all = start;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // In the first row "201 OK" gives "", the list gives the read and the entry gives "quit"; the
    // blank row and the bare "rock" are passed over. A list with no rows means NotFound, but a
    // list whose rows all fail to parse is a ServerError. `ended` is false wherever "quit" was
    // sent, since the close is still awaited. The literal "\x07" "ck" is split because a hex
    // escape would otherwise take in the "c" as a further digit.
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
         LookupOutcome::Refused, false, nullptr},
        {"ProtoRefusedStillGetsTheQueryAnswered",
         {hello, "501 Illegal protocol level.\r\n200 rock 7a0b4c09 A / B\r\n"},
         with({"", "cddb read rock 7a0b4c09"}), LookupOutcome::None, false, nullptr},
        {"AlreadyShookHandsGoesOn",
         {"201 ready\r\n402 Already shook hands.\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", "proto 6|" + std::string(kQuery)},
         LookupOutcome::None, false, nullptr},
        // Refusals end at once, nothing more sent, the server's words kept.
        {"BusyBanner", {"433 No connections allowed: X users allowed, Y currently active.\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", ""}, LookupOutcome::Refused, true,
         "433 No connections allowed: X users allowed, Y currently active."},
        {"HelloRefused", {"201 ready\r\n431 Handshake not successful, closing connection.\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", ""}, LookupOutcome::Refused, true,
         "431 Handshake not successful, closing connection."},
        {"UnknownClient", {"201 ready\r\n500 Unknown developer email\r\n"},
         {"cddb hello me example.org TRACKLORE_FREEWARE 1.0.0", "", ""}, LookupOutcome::Refused, true,
         "500 Unknown developer email"},
        {"QueryRefused", {hello, "201 OK\r\n500 Command syntax error.\r\n"}, with({"", ""}), LookupOutcome::Refused,
         true, "500 Command syntax error."},
    };
    for (const Row& row : rows) {
        // A dialogue carries its state and outcome along, so each row needs a fresh one.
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

// Every reply is judged as the answer to the command it answers: what each awaited
// command makes of each kind of reply. "Go" goes on as the dialogue should; "Odd" is a
// reply that does not fit (a server error naming both; over CDDBP "quit" goes out, and
// the lookup ends at once); "Bye" a goodbye in its place (ends at once, nothing sent);
// "Refused" a refusal (the server's words, ends at once).
TEST(Dialogue, EachAwaitedCommandByEachKindOfReply) {
    // None marks the reply that settles the lookup: "202" to the query, giving NotFound, or the
    // entry to the read, giving Found. It is not LookupOutcome::None, which means that nothing is
    // decided yet.
    enum Verdict { Go, Odd, Bye, Refused, None };
    // The order matters, as each row's verdicts are matched to these nine by index; a new reply
    // needs a verdict in all five rows. The code alone does not decide: Welcome and Match are both
    // 200, ExactList and Entry both 210, yet a query accepts the list and not the entry, and a
    // read the reverse.
    const std::vector<std::pair<const char*, std::string>> replies{
        {"Welcome", kHello},
        {"Match", "200 rock 7a0b4c09 Band / Album\r\n"},
        {"List", "211 Found inexact matches, list follows (until terminating `.')\r\nrock 7a0b4c09 Band / Album\r\n.\r\n"},
        {"ExactList", "210 Found exact matches, list follows (until terminating `.')\r\nrock 7a0b4c09 Band / Album\r\n.\r\n"},
        {"Entry", kEntry},
        {"Goodbye", "230 Bye.\r\n"},
        {"NoMatch", "202 No match found.\r\n"},
        {"Garbage", "Band / Album 7a0b4c09\r\n"},
        {"Refusal", "500 Unknown developer email\r\n"},
    };
    struct Row {
        DialogueState awaited;
        // Used as it stands for CDDBP only; the loop puts a shorter lead-in in its place for HTTP.
        std::string before;          // the server's replies that lead there
        const char* answered;        // how the detail names the command
        std::vector<Verdict> verdicts;  // one for each reply above, in its order
        std::string going;           // what "Go" sends ("" nothing)
    };
    const std::string greeting = "201 ready\r\n";
    // The proto row goes on even after a 500, because the query went out together with proto and
    // its reply is still to come. The same 500 is a refusal in the other four rows.
    const std::vector<Row> rows{
        {DialogueState::Greeting, "", "the server greeted with ", {Go, Go, Odd, Odd, Odd, Bye, Go, Odd, Refused}, ""},
        {DialogueState::Hello, greeting, "the server answered 'cddb hello' with ",
         {Go, Odd, Odd, Odd, Odd, Bye, Odd, Odd, Refused}, "proto 6|" + std::string(kQuery)},
        {DialogueState::Proto, greeting + kHello, "the server answered 'proto 6' with ",
         {Go, Go, Odd, Odd, Odd, Bye, Go, Odd, Go}, ""},
        {DialogueState::Query, greeting + kHello + "201 OK\r\n", "the server answered 'cddb query' with ",
         {Odd, Go, Go, Go, Odd, Bye, None, Odd, Refused}, "cddb read rock 7a0b4c09"},
        {DialogueState::Read, greeting + kHello + "201 OK\r\n200 rock 7a0b4c09 Band / Album\r\n",
         "the server answered 'cddb read' with ", {Odd, Odd, Odd, Odd, None, Bye, Odd, Odd, Refused}, "quit"},
    };
    for (const bool http : {false, true}) {
        for (const Row& row : rows) {
            // Over HTTP the dialogue starts out awaiting the query's reply, so greeting, hello and
            // proto never come up.
            if (http && row.awaited != DialogueState::Query && row.awaited != DialogueState::Read) continue;
            for (std::size_t i = 0; i < replies.size(); ++i) {
                const auto& [name, reply] = replies[i];
                SCOPED_TRACE(std::string(http ? "Http " : "Cddbp ") + std::string(ToString(row.awaited)) + " " + name);
                std::string before = row.before;
                // HTTP needs nothing to reach Query and only a match to reach Read.
                if (http) before = row.awaited == DialogueState::Read ? "200 rock 7a0b4c09 Band / Album\r\n" : "";
                // A trial run with the lead-in alone. It proves that the lead-in reaches the
                // awaited state with nothing decided, and counts the steps up to there: five for
                // Read over CDDBP (Start and four replies), two over HTTP.
                Dialogue there = http ? Http() : Cddbp();
                const std::size_t steps = Feed(there, {before}).sent.size();
                ASSERT_EQ(there.State(), row.awaited);
                ASSERT_EQ(there.Outcome(), LookupOutcome::None);
                Dialogue d = http ? Http() : Cddbp();
                // The same lead-in on a fresh dialogue, now with the reply under test after it.
                const Steps run = Feed(d, {before, reply});
                // Without an extra step, sent.back() below would be the lead-in's last step and
                // the verdict would be checked against the wrong reply. Garbage, too, must come
                // through the buffer as a reply.
                ASSERT_GT(run.sent.size(), steps) << "the reply was not taken";
                const std::string sent = run.sent.back();
                const Verdict verdict = row.verdicts[i];
                // Tells the two meanings of None apart: in the Read row it is the entry, in the
                // Query row it is no match.
                const bool entry = row.awaited == DialogueState::Read && verdict == None;
                switch (verdict) {
                case Go:
                    EXPECT_EQ(sent, http && row.going == "quit" ? "" : row.going);
                    EXPECT_EQ(d.Outcome(), LookupOutcome::None) << d.OutcomeDetail();
                    break;
                case None:
                    EXPECT_EQ(sent, http ? "" : "quit");
                    EXPECT_EQ(d.Outcome(), entry ? LookupOutcome::Found : LookupOutcome::NotFound) << d.OutcomeDetail();
                    // After a settled answer CDDBP has sent "quit" and waits for the close, while
                    // HTTP has nothing left to wait for.
                    EXPECT_EQ(run.ended, http);
                    break;
                case Odd:
                    EXPECT_EQ(sent, http ? "" : "quit");
                    // The end comes in the same step as "quit", although Cddbp() leaves endAtQuit
                    // false: after a reply that does not fit, the server's close is not awaited.
                    EXPECT_TRUE(run.ended);
                    EXPECT_EQ(d.Outcome(), LookupOutcome::ServerError);
                    // The detail quotes the status line alone, cut at the first CR LF, even when
                    // the reply was a list or an entry with more lines.
                    EXPECT_EQ(d.OutcomeDetail(), row.answered + Quoted(reply.substr(0, reply.find("\r\n"))));
                    break;
                case Bye:
                    EXPECT_EQ(sent, "");
                    EXPECT_TRUE(run.ended);
                    EXPECT_EQ(d.Outcome(), LookupOutcome::ServerError);
                    // `answered` is a plain char pointer, and two of those cannot be added; the
                    // std::string makes this a concatenation.
                    EXPECT_EQ(d.OutcomeDetail(), row.answered + std::string("\"230 Bye.\""));
                    break;
                case Refused:
                    EXPECT_EQ(sent, "");
                    EXPECT_TRUE(run.ended);
                    EXPECT_EQ(d.Outcome(), LookupOutcome::Refused);
                    // A refusal keeps the server's line bare, without the `answered` text in
                    // front.
                    EXPECT_EQ(d.OutcomeDetail(), "500 Unknown developer email");
                    break;
                }
                EXPECT_FALSE(d.Found().has_value() && !entry) << "only the read's answer is an entry";
            }
        }
    }
}

// A command the host's handler emptied the reply to is answered with nothing to act on:
// the next reply answers the next command.
TEST(Dialogue, NothingAnswersTheCommandAwaitedFirst) {
    Dialogue d = Cddbp(true);
    // Leaves both proto and the query unanswered, with proto's reply due first.
    Feed(d, {std::string("201 ready\r\n") + kHello});
    ASSERT_EQ(d.State(), DialogueState::Proto);
    // Uses up proto's turn. Were it not counted, the 202 below would be taken as proto's answer,
    // which sends nothing, instead of the query's.
    EXPECT_TRUE(d.OnNothing().commands.empty());
    EXPECT_EQ(d.State(), DialogueState::Query);
    Reply none;
    none.code = 202;
    none.status = "202 No match found.";
    const DialogueStep step = d.OnReply(none);
    EXPECT_THAT(step.commands, ElementsAre("quit"));
    // The end and "quit" share a step because this dialogue was made with endAtQuit.
    EXPECT_TRUE(step.end);
    EXPECT_EQ(d.Outcome(), LookupOutcome::NotFound);

    // The hello answered with nothing: no query, and a reply after it was asked for nothing.
    Dialogue e = Cddbp();
    // Only the banner is answered, so the hello is the command that OnNothing answers next.
    Feed(e, {"201 ready\r\n"});
    EXPECT_TRUE(e.OnNothing().commands.empty());
    EXPECT_EQ(e.State(), DialogueState::Done);
    // The dialogue is over but undecided, which is why the late reply below can still turn the
    // outcome into ServerError.
    EXPECT_EQ(e.Outcome(), LookupOutcome::None);
    const DialogueStep late = e.OnReply(none);
    EXPECT_TRUE(late.end);
    EXPECT_EQ(e.Outcome(), LookupOutcome::ServerError);
    EXPECT_EQ(e.OutcomeDetail(), "the server sent \"202 No match found.\" unasked");
}

// Where a lookup ended: what it awaited then, or the reply that decided it.
TEST(Dialogue, WhereItEnded) {
    Dialogue found = Cddbp();
    Feed(found, {std::string("201 ready\r\n") + kHello + "201 OK\r\n200 rock 7a0b4c09 A / B\r\n" + kEntry});
    EXPECT_EQ(found.Outcome(), LookupOutcome::Found);
    // Done here means that a reply decided the lookup and nothing was being waited for;
    // LastAnswered then says which command that reply answered.
    EXPECT_EQ(found.AwaitedAtEnd(), DialogueState::Done);
    EXPECT_EQ(found.LastAnswered(), DialogueState::Read);
    EXPECT_EQ(DescribeEnd(found), "found, on the reply to 'cddb read'");
    Dialogue waiting = Cddbp();
    Feed(waiting, {std::string("201 ready\r\n") + kHello + "201 OK\r\n"});
    waiting.Fail(LookupOutcome::TimedOut, "no reply within 1 s");
    // Fail sets State to Done, so the state it interrupted is kept apart for DescribeEnd. Here
    // "201 OK" had answered proto, which left the query waiting.
    EXPECT_EQ(waiting.AwaitedAtEnd(), DialogueState::Query);
    EXPECT_EQ(waiting.State(), DialogueState::Done);
    EXPECT_EQ(DescribeEnd(waiting), "timed out, awaiting the reply to 'cddb query'");
    Dialogue greeting = Cddbp();
    greeting.Start("cddb hello a b c d");
    greeting.Fail(LookupOutcome::TimedOut, "no greeting within 1 s");
    EXPECT_EQ(DescribeEnd(greeting), "timed out, awaiting the greeting");
    // The first element spells out std::pair so that the list's element type can be deduced; the
    // bare braces after it rely on that.
    for (const auto& [state, name] : {std::pair{DialogueState::Greeting, "the connection"},
                                      {DialogueState::Hello, "'cddb hello'"}, {DialogueState::Proto, "'proto 6'"},
                                      {DialogueState::Query, "'cddb query'"}, {DialogueState::Read, "'cddb read'"},
                                      {DialogueState::Quit, "'quit'"}, {DialogueState::Done, "nothing"}})
        EXPECT_EQ(CommandOf(state), name);
}

TEST(Dialogue, MatchesListedAndChosen) {
    Dialogue d = Cddbp();
    Feed(d, {std::string("201 ready\r\n") + kHello,
             "201 OK\r\n211 Found inexact matches, list follows (until terminating `.')\r\n"
             "bad\r\nmisc 7a0b4c0a Band / Album\r\njazz 7a0b4c0b   Other  Title\r\n.\r\n"});
    // "bad" has no disc id and is left out, so two of the three rows remain and index 1 is the
    // jazz row.
    ASSERT_EQ(d.Matches().size(), 2u);
    EXPECT_EQ(d.Matches()[1].category, "jazz");
    EXPECT_EQ(d.Matches()[1].discId, "7a0b4c0b");
    // The spaces between the disc id and the title are dropped, those inside the title are kept.
    EXPECT_EQ(d.Matches()[1].title, "Other  Title");
    EXPECT_FALSE(d.Exact());
    ASSERT_TRUE(d.Chosen());
    // The choice is the first readable row, so it is the misc row and not the "bad" line above it.
    EXPECT_EQ(d.Chosen()->discId, "7a0b4c0a");
}

TEST(Dialogue, QuitGoesOutOnceAndEndsTheToolsLookupAtOnce) {
    Dialogue d = Cddbp(true);
    // The entry ends the run, since "quit" and the end come together, and Feed therefore never
    // passes on the stray 202. That leaves "quit" as the last step.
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
    // Both texts break off in the middle of a line. The list's last row, "rock 7a0b4c09 A", would
    // parse as a match, but the title may be cut short, so it must not be used.
    for (const Row& row : {Row{"201 OK\r\n200 rock 7a0b4c09 A / B\r\n",
                               "210 rock 7a0b4c09 CD database entry follows (until terminating `.')\r\nDTITLE=A / B\r\nTTI",
                               "the server closed the connection before the entry ended"},
                           Row{"201 OK\r\n", "211 Found inexact matches, list follows (until terminating `.')\r\nrock 7a0b4c09 A",
                               "the server closed the connection before the list of matches ended"}}) {
        Dialogue d = Cddbp();
        Feed(d, {std::string("201 ready\r\n") + kHello + row.before});
        ReplyBuffer buffer;
        std::vector<Reply> none;
        // Without the "." line the buffer gives out no reply yet.
        buffer.Append(row.text, none);
        ASSERT_TRUE(none.empty());
        // Finish hands over what had arrived, marked as not complete; that flag is how the
        // dialogue can tell a cut reply from a whole one.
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
    // The hello is still unanswered, so the close is itself the failure. After an answer, as in
    // WholeCddbpLookupStepByStep, the same call leaves the outcome alone.
    EXPECT_TRUE(d.OnClosed().end);
    EXPECT_EQ(d.Outcome(), LookupOutcome::ServerError);
    EXPECT_EQ(d.OutcomeDetail(), "the server closed the connection before an answer");
}

TEST(Dialogue, FirstFailureStands) {
    Dialogue d = Cddbp();
    d.Start("cddb hello a b c d");
    d.Fail(LookupOutcome::TimedOut, "no reply within 3 s");
    // Comes after the lookup has ended, so neither the outcome nor the state moves.
    d.Fail(LookupOutcome::NetworkError, "reset");
    EXPECT_EQ(d.Outcome(), LookupOutcome::TimedOut);
    EXPECT_EQ(d.State(), DialogueState::Done);
    // A good match, which would bring a read command if the query were still awaited.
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
    // The first entry is what Start sends: the query, not the hello line Feed passes in. The final
    // "" is the step that ends the lookup, where CDDBP would send "quit".
    const std::vector<Row> rows{
        {"Exact", {"200 rock 7a0b4c09 Band / Album\r\n", kEntry}, {kQuery, "cddb read rock 7a0b4c09", ""},
         LookupOutcome::Found},
        {"UnknownClient", {"500 Unknown developer email\r\n"}, {kQuery, ""}, LookupOutcome::Refused},
        {"NoMatch", {"202 No match found.\r\n"}, {kQuery, ""}, LookupOutcome::NotFound},
    };
    for (const Row& row : rows) {
        Dialogue d = Http();
        // True even before Start, as no greeting or handshake comes first.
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
    // A readable row has a category of printable ASCII and a disc id of exactly eight hex digits
    // in either case; the title may be absent. The refused categories hold a two-byte UTF-8 letter
    // and the DEL character. Their literals are split before "ck" so that the hex escape does not
    // run on into the "c".
    for (const Row& row : {Row{"rock 7a0b4c09 Title", true}, Row{"rock 7A0B4C09", true}, Row{"rock", false},
                           Row{"rock 7a0b4c0", false}, Row{"rock 7a0b4c09x T", false}, Row{"r\xC3\xB6" "ck 7a0b4c09 T", false},
                           Row{"ro\x7F" "ck 7a0b4c09", false}, Row{"", false}})
        EXPECT_EQ(ParseMatch(row.row).has_value(), row.readable) << row.row;
}

// A reply's size counts the same however the network splits it.
TEST(ReplyBound, SameVerdictForEverySplit) {
    // The limit must leave room for the status line (69 bytes) and the 6 fixed bytes below; a
    // smaller one would make the unsigned subtraction wrap.
    constexpr std::size_t kLimit = 200;
    const std::string status = "210 rock 7a0b4c09 CD database entry follows (until terminating `.')\r\n";
    // One byte below, at and above the limit. At 200 the filler is 200 - 69 - 6 = 125 characters,
    // the 6 being "#", CR LF and the three bytes of the "." line.
    for (const std::size_t size : {kLimit - 1, kLimit, kLimit + 1}) {
        // The status, one comment line that fills up to `size`, and the "." line.
        const std::string text = status + "#" + std::string(size - status.size() - 6, 'x') + "\r\n.\r\n";
        ASSERT_EQ(text.size(), size);
        // Pieces of one byte split every CR LF; the last size passes the whole text in one call.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, size}) {
            ReplyBuffer buffer(kLimit);
            std::vector<Reply> done;
            bool fits = true;
            // Stops at the first refused piece. The last piece may be shorter than the rest, as
            // substr cuts its count at the end of the text.
            for (std::size_t at = 0; at < text.size() && fits; at += piece) fits = buffer.Append(text.substr(at, piece), done);
            // The limit is inclusive: 200 bytes fit, 201 do not.
            EXPECT_EQ(fits, size <= kLimit) << size << " bytes in pieces of " << piece;
            // A reply that is too long must not be delivered at all, even when its "." line came
            // in the same piece.
            EXPECT_EQ(done.size(), size <= kLimit ? 1u : 0u) << size << " in " << piece;
        }
    }
}

} // namespace
} // namespace tracklore
