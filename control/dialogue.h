#pragma once
// The client's half of one CDDB lookup, as code that does no I/O: complete replies in,
// the commands to send and the lookup's result out. The glue around it (CDDB) owns the
// socket, the timer and the events; a transport carries the commands (CDDBP lines, or
// HTTP requests with the hello in each).
#include "fifo.h"
#include "../protocol/entry.h"
#include "../protocol/reply.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

// How a lookup ended, for hosts that want more than the four events.
enum class LookupOutcome {
    None,          // no lookup has ended yet
    Found,         // an entry arrived
    NotFound,      // the server has no such disc
    Refused,       // the server said no in its own words: a CDDB status 4xx or 5xx to the
                   // command awaited, an HTTP status of 300 or over
    ServerError,   // the server closed early, or sent what cannot be read or answers no command sent
    NetworkError,  // no connection, or it failed
    TimedOut,      // no reply within the time-out
    Listed,        // the matches were asked for, or fewer listed than the one asked for: nothing read
};

std::string_view ToString(LookupOutcome outcome);

// What the dialogue waits for next; Done once nothing more is expected.
enum class DialogueState { Greeting, Hello, Proto, Query, Read, Quit, Done };

std::string_view ToString(DialogueState state);

// The command whose reply a state awaits, as messages name it: "'cddb read'", or "the
// connection" for the greeting and "nothing" for Done.
std::string_view CommandOf(DialogueState state);

enum class DialogueMode {
    Cddbp,  // greeting, hello, proto, query, read, quit on one connection
    Http,   // one request per command (hello and proto go with each): query, read
};

struct DialogueOptions {
    DialogueMode mode = DialogueMode::Cddbp;
    std::string query;  // the "cddb query ..." command
    // CDDBP: end as soon as "quit" is sent after the final reply, instead of waiting for
    // the server to close (a tool that only wants the result saves half a round trip).
    bool endAtQuit = false;
    // Which listed match to read, from 1; with listOnly the matches are listed and none read.
    std::size_t match = 1;
    bool listOnly = false;
};

struct Match {
    std::string category;
    std::string discId;
    std::string title;
};

// What to do after an input: send these commands (together, in one write), and whether
// the lookup is over now (close the connection and report).
struct DialogueStep {
    std::vector<std::string> commands;
    bool end = false;
};

class Dialogue {
public:
    explicit Dialogue(DialogueOptions options);

    // The connection is up. CDDBP: the hello command goes out at once (the greeting
    // comes meanwhile); HTTP: the query, the hello going with every request.
    DialogueStep Start(std::string hello);
    // One complete reply (or, at the close, the last one even without its line end). It
    // answers the command awaited first, and is judged as that command's answer: a hello
    // reply only after the hello, a match or a list only after the query, an entry only
    // after the read; anything else there is a server error, and the lookup ends.
    DialogueStep OnReply(const Reply& reply);
    // The host's handler took the text of the reply awaited first away: the command is
    // answered, with nothing to act on.
    DialogueStep OnNothing();
    // The server has closed the connection (CDDBP), or an HTTP body ended inside a reply.
    DialogueStep OnClosed();
    // The lookup failed around the dialogue (network, time-out): the first reason stands.
    void Fail(LookupOutcome outcome, std::string detail);
    // Answered without the server: the matches the cache holds stand for the query's
    // reply, chosen from as the server's list is, and `entry` (the lines of the chosen
    // one, when the cache has it) for the read's. Without matches, or without the entry,
    // the lookup ends not found, for the reason `lacking` gives.
    void OnCached(std::vector<Match> matches, bool exact, std::optional<std::vector<std::string>> entry,
                  std::string lacking);

    DialogueState State() const;
    // What was awaited when the outcome was decided (Done: nothing), and the command whose
    // reply came last.
    DialogueState AwaitedAtEnd() const { return awaitedAtEnd_; }
    DialogueState LastAnswered() const { return lastAnswered_; }
    LookupOutcome Outcome() const { return outcome_; }
    const std::string& OutcomeDetail() const { return detail_; }

    // The match read (category and id as the server named them), and every match listed.
    const std::optional<Match>& Chosen() const { return chosen_; }
    const std::vector<Match>& Matches() const { return matches_; }
    bool Exact() const { return exact_; }
    // The entry, once it has arrived whole, and its lines as they came.
    const std::optional<Entry>& Found() const { return entry_; }
    const std::vector<std::string>& FoundLines() const { return entryLines_; }

private:
    // The outcome is decided, found or not (the first decision stands): nothing more is
    // awaited but the close.
    void Decide(LookupOutcome outcome, std::string detail);
    DialogueStep Conclude(LookupOutcome outcome, std::string detail);
    DialogueStep Refuse(std::string detail);
    DialogueStep Abandon(std::string detail);
    DialogueStep Unexpected(DialogueState answers, const Reply& reply);
    DialogueStep ReadMatch(const Match& match);
    DialogueStep AfterHello();
    DialogueStep Send(std::string command, DialogueState awaiting);
    DialogueStep FromList(const Reply& reply);
    DialogueStep Choose(const std::string& status);
    DialogueStep Greeted(const Reply& reply);
    DialogueStep HelloAnswered(const Reply& reply);
    DialogueStep ProtoAnswered(const Reply& reply);
    DialogueStep QueryAnswered(const Reply& reply);
    DialogueStep ReadAnswered(const Reply& reply);

    DialogueOptions options_;
    Fifo<DialogueState> awaiting_;  // what each coming reply answers, oldest first
    bool started_ = false;
    bool finished_ = false;  // the outcome is decided; only the close is awaited
    LookupOutcome outcome_ = LookupOutcome::None;
    std::string detail_;
    DialogueState awaitedAtEnd_ = DialogueState::Done;
    DialogueState lastAnswered_ = DialogueState::Done;
    std::optional<Match> chosen_;
    std::vector<Match> matches_;
    bool exact_ = false;
    std::optional<Entry> entry_;
    std::vector<std::string> entryLines_;
};

// Which of `listed` matches a lookup with these options reads (from 0): nullopt when it
// lists them (listOnly) or asks for one past the end. The one choice for a server's list
// and the cache's alike.
std::optional<std::size_t> MatchToRead(const DialogueOptions& options, std::size_t listed);

// How a lookup ended, for a trace: its outcome, and what it awaited then ("timed out,
// awaiting the reply to 'cddb query'") or the reply that decided it ("found, on the reply
// to 'cddb read'").
std::string DescribeEnd(const Dialogue& dialogue);

// A match as a "cddb read" may name it: a category of printable ASCII without spaces and
// an id of eight hexadecimal digits, so nothing else of the server's text goes back out.
bool IsReadableMatch(std::string_view category, std::string_view discId);

// One row of a match list, or the words after the status of an exact match:
// "CATEGORY DISCID TITLE..."; nullopt when it does not name a readable match.
std::optional<Match> ParseMatch(std::string_view row);

} // namespace tracklore
