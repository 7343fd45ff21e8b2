/*
 * Runs one lookup as a state machine: replies go in, commands and a final outcome come out. The
 * queue awaiting_ ties it together: sending a command queues the state its reply will answer, and
 * OnReply pops the oldest state and passes the reply to that state's handler. A handler sends more
 * commands, waits, or ends the lookup through Conclude, Refuse or Abandon, which all reach Decide,
 * where the first outcome is kept and the queue emptied. Start must come before the first reply,
 * or that reply counts as unasked. OnCached fills the same results without a server.
 */
#include "dialogue.h"

#include "protocol/text.h"

namespace tracklore {
namespace {

constexpr std::string_view kHelloReply = "200 Hello and welcome ";
constexpr std::string_view kEntryFollows = " CD database entry follows (until terminating `.')";
constexpr std::string_view kExactList = "Found exact matches";

// Integer division leaves the hundreds: 433 gives 4 and 502 gives 5, while 230 gives 2 and is no
// refusal.
bool IsRefusal(int code) { return code / 100 == 4 || code / 100 == 5; }

// An entry names its disc: a "210 ... follows" with neither a DISCID nor a DTITLE line
// before its "." is no entry at all.
bool NamesADisc(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // Without a '=' the key is the whole line, which the size test below rejects. "DTITLE="
        // passes, since its key has 6 characters of 7: an empty value still counts.
        const std::string_view key = std::string_view(line).substr(0, line.find('='));
        if (key.size() < line.size() && (EqualsNoCase(key, "DISCID") || EqualsNoCase(key, "DTITLE"))) return true;
    }
    return false;
}

// Spaces, control characters and bytes beyond ASCII fail, whether char is signed or not. This
// keeps a CR or LF in a category from splitting the "cddb read" command that ReadMatch builds.
bool Printable(std::string_view word) {
    if (word.empty()) return false;
    for (const char c : word)
        if (c <= ' ' || c > '~') return false;
    return true;
}

// Why a lookup that asked for match N reads none.
std::string NoSuchMatch(const DialogueOptions& options, std::string_view lister, std::size_t listed) {
    return Message("no match {}: {} lists {}", options.match, lister, listed);
}

} // namespace

std::string_view ToString(LookupOutcome outcome) {
    switch (outcome) {
    case LookupOutcome::None: return "none";
    case LookupOutcome::Found: return "found";
    case LookupOutcome::NotFound: return "not found";
    case LookupOutcome::Refused: return "refused";
    case LookupOutcome::ServerError: return "server error";
    case LookupOutcome::NetworkError: return "network error";
    case LookupOutcome::TimedOut: return "timed out";
    case LookupOutcome::Listed: return "matches listed";
    }
    return "unknown";
}

std::string_view ToString(DialogueState state) {
    switch (state) {
    case DialogueState::Greeting: return "greeting";
    case DialogueState::Hello: return "hello";
    case DialogueState::Proto: return "proto";
    case DialogueState::Query: return "query";
    case DialogueState::Read: return "read";
    case DialogueState::Quit: return "quit";
    case DialogueState::Done: return "done";
    }
    return "unknown";
}

std::optional<std::size_t> MatchToRead(const DialogueOptions& options, std::size_t listed) {
    // Zero is ruled out before the subtraction, which would wrap around in an unsigned type. Of 3
    // listed, match 2 gives index 1 and match 4 gives nullopt.
    if (options.listOnly || options.match < 1 || options.match > listed) return std::nullopt;
    return options.match - 1;
}

std::string_view CommandOf(DialogueState state) {
    switch (state) {
    case DialogueState::Greeting: return "the connection";
    case DialogueState::Hello: return "'cddb hello'";
    case DialogueState::Proto: return "'proto 6'";
    case DialogueState::Query: return "'cddb query'";
    case DialogueState::Read: return "'cddb read'";
    case DialogueState::Quit: return "'quit'";
    case DialogueState::Done: break;
    }
    return "nothing";
}

std::string DescribeEnd(const Dialogue& dialogue) {
    std::string text(ToString(dialogue.Outcome()));
    // OnReply removes a state before its reply is judged, so a deciding read reply leaves nothing
    // awaited and the last branch names it. A time-out finds the state still queued. A cached
    // result has neither, and gives the bare outcome.
    const DialogueState awaited = dialogue.AwaitedAtEnd();
    if (awaited == DialogueState::Greeting) {
        text += ", awaiting the greeting";
    } else if (awaited != DialogueState::Done) {
        text += ", awaiting the reply to ";
        text += CommandOf(awaited);
    } else if (dialogue.LastAnswered() != DialogueState::Done) {
        text += ", on the reply to ";
        text += CommandOf(dialogue.LastAnswered());
    }
    return text;
}

bool IsReadableMatch(std::string_view category, std::string_view discId) {
    return Printable(category) && IsDiscId(discId);
}

std::optional<Match> ParseMatch(std::string_view row) {
    const std::vector<std::string_view> words = Words(row);
    if (words.size() < 2 || !IsReadableMatch(words[0], words[1])) return std::nullopt;
    Match match{std::string(words[0]), std::string(words[1]), {}};
    // This relies on words[1] being a view into row: the pointer difference is the offset just
    // past the id. In "rock 8f0a5b0c Some Title" that is 4 + 1 + 8 = 13. Cutting the row there
    // keeps the title's inner spacing as sent.
    const std::size_t end = static_cast<std::size_t>(words[1].data() + words[1].size() - row.data());
    std::string_view title = row.substr(end);
    while (!title.empty() && title.front() == ' ') title.remove_prefix(1);
    match.title = title;
    return match;
}

Dialogue::Dialogue(DialogueOptions options) : options_(std::move(options)) {}

DialogueState Dialogue::State() const {
    // The queue is asked first, so a "quit" sent after the outcome still shows as Quit. Before
    // Start, the answer is the state the mode will wait in first, which is what a failure to
    // connect records.
    if (!awaiting_.empty()) return awaiting_.front();
    if (!started_) return options_.mode == DialogueMode::Http ? DialogueState::Query : DialogueState::Greeting;
    return DialogueState::Done;
}

DialogueStep Dialogue::Start(std::string hello) {
    // A lookup that has already failed or been answered from the cache sends nothing, and a second
    // Start has no effect.
    if (started_ || finished_) return {};
    started_ = true;
    if (options_.mode == DialogueMode::Http) return Send(options_.query, DialogueState::Query);
    // The server greets first; the hello reply follows that greeting.
    awaiting_.push_back(DialogueState::Greeting);
    return Send(std::move(hello), DialogueState::Hello);
}

DialogueStep Dialogue::Send(std::string command, DialogueState awaiting) {
    awaiting_.push_back(awaiting);
    DialogueStep step;
    step.commands.push_back(std::move(command));
    return step;
}

// "proto 6" (UTF-8 replies; a refusal changes nothing) and the query leave together.
DialogueStep Dialogue::AfterHello() {
    // Replies are matched to commands by position alone, so these must be queued in the order the
    // commands are sent; swapped, the reply to "proto 6" would be judged as the query's.
    awaiting_.push_back(DialogueState::Proto);
    awaiting_.push_back(DialogueState::Query);
    return {{"proto 6", options_.query}, false};
}

DialogueStep Dialogue::ReadMatch(const Match& match) {
    // Stored before the reply comes, so Chosen() names the match even if its entry never arrives.
    chosen_ = match;
    return Send(Message("cddb read {} {}", match.category, match.discId), DialogueState::Read);
}

void Dialogue::Fail(LookupOutcome outcome, std::string detail) { Decide(outcome, std::move(detail)); }

void Dialogue::Decide(LookupOutcome outcome, std::string detail) {
    if (outcome_ == LookupOutcome::None) {
        outcome_ = outcome;
        detail_ = std::move(detail);
        // Must be read before the queue is cleared below, or it would always be Done for a started
        // lookup. A later call, such as a time-out while waiting for the goodbye, changes neither
        // outcome nor detail.
        awaitedAtEnd_ = State();
    }
    finished_ = true;
    awaiting_.clear();
}

// The outcome is known: over CDDBP "quit" asks the server to close; over HTTP there is
// nothing to close but our own connection.
DialogueStep Dialogue::Conclude(LookupOutcome outcome, std::string detail) {
    // Taken before Decide sets finished_, so that "quit" goes out only with the first conclusion.
    const bool first = !finished_;
    Decide(outcome, std::move(detail));
    DialogueStep step;
    if (options_.mode == DialogueMode::Http) {
        step.end = true;
        return step;
    }
    if (first) {
        step.commands.push_back("quit");
        // Queued after Decide, which would have cleared it. OnReply drops it when the goodbye
        // comes.
        awaiting_.push_back(DialogueState::Quit);
    }
    // Without endAtQuit the step does not end the lookup; OnClosed does so when the server closes.
    step.end = options_.endAtQuit;
    return step;
}

// A server that refuses the client (a busy or closed banner, the hello, "500 ...") will
// say nothing more that helps: close at once rather than wait for its close.
DialogueStep Dialogue::Refuse(std::string detail) {
    Fail(LookupOutcome::Refused, std::move(detail));
    return {{}, true};
}

// A server whose answer does not fit its command is no server to go on with, nor to wait
// for: "quit" tells it so, and the lookup ends at once.
DialogueStep Dialogue::Abandon(std::string detail) {
    Fail(LookupOutcome::ServerError, std::move(detail));
    DialogueStep step;
    // No Quit state is queued here: the step ends the lookup, so no goodbye is awaited.
    if (options_.mode == DialogueMode::Cddbp) step.commands.push_back("quit");
    step.end = true;
    return step;
}

DialogueStep Dialogue::Unexpected(DialogueState answers, const Reply& reply) {
    std::string detail = answers == DialogueState::Greeting
                             ? Message("the server greeted with {}", InQuotes{reply.status})
                             : Message("the server answered {} with {}", CommandOf(answers), InQuotes{reply.status});
    if (reply.code == 230) {  // a goodbye, not a refusal: it is closing the connection itself
        Fail(LookupOutcome::ServerError, std::move(detail));
        return {{}, true};
    }
    return Abandon(std::move(detail));
}

DialogueStep Dialogue::FromList(const Reply& reply) {
    matches_.clear();
    // Tells an empty list, which means not found, from one whose rows are all unreadable, which is
    // a server error. Unreadable rows are skipped and not numbered: if the second of 3 rows is
    // unreadable, match 2 is the third row.
    bool rows = false;
    for (const std::string& row : reply.body) {
        if (TrimSpaces(row).empty()) continue;
        rows = true;
        if (auto match = ParseMatch(row)) matches_.push_back(std::move(*match));
    }
    exact_ = reply.code == 210;
    // The rows that did arrive stay in Matches(), but none is read, as the list may lack the one
    // asked for.
    if (!reply.complete) return Conclude(LookupOutcome::ServerError, "the server closed the connection before the list of matches ended");
    if (matches_.empty()) {
        if (!rows) return Conclude(LookupOutcome::NotFound, reply.status);
        return Conclude(LookupOutcome::ServerError, Message("no readable match in the list: {}", reply.status));
    }
    return Choose(reply.status);
}

DialogueStep Dialogue::Choose(const std::string& status) {
    // Nothing is chosen when only a list is wanted or the number is too high; asking for match 4
    // of 3 ends with "no match 4: the server lists 3".
    const auto chosen = MatchToRead(options_, matches_.size());
    if (!chosen)
        return Conclude(LookupOutcome::Listed, options_.listOnly ? status : NoSuchMatch(options_, "the server", matches_.size()));
    return ReadMatch(matches_[*chosen]);
}

DialogueStep Dialogue::OnReply(const Reply& reply) {
    if (finished_) {
        // The goodbye to "quit", or what follows a refusal: nothing the lookup needs.
        if (!awaiting_.empty()) awaiting_.pop_front();
        return {};
    }
    // OnNothing can empty the queue without deciding an outcome, so a reply after it lands here,
    // as does one before Start.
    if (awaiting_.empty()) return Abandon(Message("the server sent {} unasked", InQuotes{reply.status}));
    const DialogueState answers = awaiting_.front();
    // Popped before the handler runs, because handlers queue further states and Decide records
    // what is still awaited.
    awaiting_.pop_front();
    lastAnswered_ = answers;
    switch (answers) {
    case DialogueState::Greeting: return Greeted(reply);
    case DialogueState::Hello: return HelloAnswered(reply);
    case DialogueState::Proto: return ProtoAnswered(reply);
    case DialogueState::Query: return QueryAnswered(reply);
    case DialogueState::Read: return ReadAnswered(reply);
    // Quit is queued only once finished_ is set, which returns above, and Done is never queued.
    case DialogueState::Quit:
    case DialogueState::Done: break;
    }
    return {};
}

DialogueStep Dialogue::OnNothing() {
    if (!awaiting_.empty()) {
        // After the outcome, lastAnswered_ stays on the reply that decided it, for DescribeEnd.
        if (!finished_) lastAnswered_ = awaiting_.front();
        awaiting_.pop_front();
    }
    return {};
}

// The hello is out already: a welcome needs no answer (a goodbye is none).
DialogueStep Dialogue::Greeted(const Reply& reply) {
    if (reply.code / 100 == 2 && reply.code != 230 && !HasList(reply.code)) return {};
    if (IsRefusal(reply.code)) return Refuse(reply.status);
    return Unexpected(DialogueState::Greeting, reply);
}

DialogueStep Dialogue::HelloAnswered(const Reply& reply) {
    if (reply.code == 200 && ContainsNoCase(reply.status, kHelloReply)) return AfterHello();
    // Must come before the refusal test, since 402 / 100 is 4 and would end the lookup.
    if (reply.code == 402) return AfterHello();  // "already shook hands": go on
    if (IsRefusal(reply.code)) return Refuse(reply.status);
    return Unexpected(DialogueState::Hello, reply);
}

// Refused or not, the query is on its way all the same; only a list is no answer to it.
DialogueStep Dialogue::ProtoAnswered(const Reply& reply) {
    // A 500 passes here just as a 200 does, leaving the Query state at the front for the next
    // reply.
    if (reply.code != 0 && reply.code != 230 && !HasList(reply.code)) return {};
    return Unexpected(DialogueState::Proto, reply);
}

DialogueStep Dialogue::QueryAnswered(const Reply& reply) {
    // Code 210 also opens an entry, so its wording must show that this is a list.
    if (reply.code == 211 || (reply.code == 210 && ContainsNoCase(reply.status, kExactList))) return FromList(reply);
    if (reply.code == 200) {
        const std::vector<std::string_view> words = Words(reply.status);
        // A 200 is a match only if its third word is a disc id: "200 rock 8f0a5b0c Title" is, "200
        // Hello and welcome" is not and falls through to Unexpected.
        if (words.size() >= 3 && IsDiscId(words[2])) {
            // Skips "200 " to leave the row form ParseMatch takes. It can still fail, on a
            // category with non-ASCII bytes.
            auto match = ParseMatch(std::string_view(reply.status).substr(4));
            if (!match) return Conclude(LookupOutcome::ServerError, Message("cannot read the match: {}", reply.status));
            exact_ = true;
            matches_ = {*match};
            return Choose(reply.status);
        }
    }
    // Tested before the 4xx line, which would report 401 as a refusal. Below, a 5xx closes at
    // once, while other 4xx codes end politely with "quit".
    if (reply.code == 202 || reply.code == 401) return Conclude(LookupOutcome::NotFound, reply.status);
    if (reply.code / 100 == 5) return Refuse(reply.status);
    if (reply.code / 100 == 4) return Conclude(LookupOutcome::Refused, reply.status);
    return Unexpected(DialogueState::Query, reply);
}

DialogueStep Dialogue::ReadAnswered(const Reply& reply) {
    if (reply.code == 210 && FindNoCase(reply.status, kEntryFollows) != std::string::npos) {
        if (!reply.complete)
            return Conclude(LookupOutcome::ServerError, "the server closed the connection before the entry ended");
        if (!NamesADisc(reply.body))
            return Conclude(LookupOutcome::ServerError,
                            Message("the server sent an entry without a DISCID or DTITLE line: {}",
                                    InQuotes{reply.status}));
        // Stored only after both checks, so Found() never holds a truncated entry or one that
        // names no disc.
        entry_ = ParseEntry(reply.body);
        entryLines_ = reply.body;
        return Conclude(LookupOutcome::Found, reply.status);
    }
    if (reply.code == 401) return Conclude(LookupOutcome::NotFound, reply.status);
    if (reply.code / 100 == 5) return Refuse(reply.status);
    if (reply.code / 100 == 4) return Conclude(LookupOutcome::Refused, reply.status);
    return Unexpected(DialogueState::Read, reply);
}

void Dialogue::OnCached(std::vector<Match> matches, bool exact, std::optional<std::vector<std::string>> entry,
                        std::string lacking) {
    // Set first so that State() gives Done and Decide records nothing as awaited; it also makes a
    // later Start do nothing.
    started_ = true;
    matches_ = std::move(matches);
    exact_ = exact;
    if (matches_.empty()) return Decide(LookupOutcome::NotFound, std::move(lacking));
    const auto chosen = MatchToRead(options_, matches_.size());
    if (!chosen)
        return Decide(LookupOutcome::Listed,
                      options_.listOnly ? "from the cache" : NoSuchMatch(options_, "the cache", matches_.size()));
    // The match is known but its lines are not cached: Matches() stays filled, while Chosen()
    // stays empty.
    if (!entry) return Decide(LookupOutcome::NotFound, std::move(lacking));
    chosen_ = matches_[*chosen];
    entryLines_ = std::move(*entry);
    // Parsed from entryLines_, as the move above has taken the lines out of entry.
    entry_ = ParseEntry(entryLines_);
    Decide(LookupOutcome::Found, "from the cache");
}

DialogueStep Dialogue::OnClosed() {
    // A close after the outcome is the normal end and leaves it alone; before that it is an error.
    if (!finished_) Decide(LookupOutcome::ServerError, "the server closed the connection before an answer");
    awaiting_.clear();
    return {{}, true};
}

} // namespace tracklore
