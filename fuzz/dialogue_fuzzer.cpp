// The client's dialogue on server text put together by ReplyBuffer: cut or whole, the
// same commands, the same outcome and the same result; and whatever the server says, no
// command carries its text beyond a readable match, a lookup is decided once and ends.
//   input: options byte (bit 0 HTTP, 1 end at quit, 2 list only, 3-4 the match to read),
//          cuts, server text
#include "fuzz_input.h"

#include "control/dialogue.h"
#include "protocol/text.h"

namespace tracklore::fuzz {
namespace {

// A query in CDDB's own form: disc id, track count, one start offset per track, then the length in
// seconds. Feed counts queries by comparing with this text whole, so a dialogue that altered it in
// any way would fail in CheckCommand.
constexpr std::string_view kQuery = "cddb query 7a0b4c09 2 150 16142 465";
constexpr std::string_view kHello = "cddb hello me example.org TRACKLORE_FREEWARE 1.0.0";

// What one feeding leaves behind, copied out because the Dialogue lives only inside Feed. Two of
// these are compared field by field.
struct Run {
    std::vector<std::vector<std::string>> commands;  // per step
    // Runs parallel to commands: ends[i] tells whether step i ended the lookup. A lookup ended
    // through Fail leaves no true here, since Fail gives no step.
    std::vector<bool> ends;
    LookupOutcome outcome = LookupOutcome::None;
    std::string detail;
    DialogueState state = DialogueState::Greeting;
    std::optional<Match> chosen;
    std::vector<Match> matches;
    bool exact = false;
    std::optional<Entry> found;
    std::vector<std::string> foundLines;
};

bool Same(const Match& a, const Match& b) {
    return a.category == b.category && a.discId == b.discId && a.title == b.title;
}
// Two empty optionals are the same. The values are read only after both sides are known to agree
// on having one.
bool Same(const std::optional<Match>& a, const std::optional<Match>& b) {
    return a.has_value() == b.has_value() && (!a || Same(*a, *b));
}
bool Same(const Entry& a, const Entry& b) {
    return a.discTitle == b.discTitle && a.trackTitles == b.trackTitles && a.year == b.year && a.genre == b.genre &&
           a.offsets == b.offsets && a.seconds == b.seconds;
}

// The fixed commands are matched whole; anything else must be a read of exactly four words whose
// category and id pass IsReadableMatch, such as "cddb read misc 7a0b4c09". The control character
// check comes first, as a CR or LF inside a command would make two lines of it.
void CheckCommand(std::string_view command, const DialogueOptions& options) {
    FUZZ_CHECK(!HasControl(command));
    if (command == kHello || command == "proto 6" || command == "quit" || command == options.query) return;
    const std::vector<std::string_view> words = Words(command);
    FUZZ_CHECK(words.size() == 4 && words[0] == "cddb" && words[1] == "read");
    FUZZ_CHECK(IsReadableMatch(words[2], words[3]));
}

// Plays one lookup in the order a connection would: the hello, the replies of each piece, what the
// buffer still holds at the close, then the close itself. It stops at the first step that ends the
// lookup.
Run Feed(const DialogueOptions& options, const std::vector<std::string_view>& pieces) {
    Dialogue dialogue(options);
    Run run;
    bool ended = false;
    bool decided = false;
    int quits = 0;
    int hellos = 0, protos = 0, queries = 0, reads = 0;
    const auto take = [&](const DialogueStep& step) {
        // A step taken after the end means the loops below went on too long or the dialogue
        // answered twice.
        FUZZ_CHECK(!ended);
        // Once the outcome is known nothing more goes out but the one "quit".
        if (decided) FUZZ_CHECK(step.commands.empty());
        for (const std::string& c : step.commands) {
            // This has to run before the counting: it lets through only the fixed commands and
            // reads, which is why the last branch can count whatever is left as a read.
            CheckCommand(c, options);
            if (c == "quit") ++quits;
            else if (c == kHello) ++hellos;
            else if (c == "proto 6") ++protos;
            else if (c == options.query) ++queries;
            else ++reads;
        }
        // Whatever the server says, a lookup asks each thing once.
        FUZZ_CHECK(hellos <= 1 && protos <= 1 && queries <= 1 && reads <= 1);
        if (options.mode == DialogueMode::Http) FUZZ_CHECK(quits == 0);
        FUZZ_CHECK(quits <= 1);
        run.commands.push_back(step.commands);
        run.ends.push_back(step.end);
        ended = step.end;
        // Updated after the checks, so the step that settles the outcome may still carry its
        // "quit", while commands in a later step fail the check above.
        decided = dialogue.Outcome() != LookupOutcome::None;
    };
    take(dialogue.Start(std::string(kHello)));
    ReplyBuffer buffer;
    for (const std::string_view piece : pieces) {
        std::vector<Reply> replies;
        const bool fits = buffer.Append(piece, replies);
        // Replies completed before the buffer overflowed are taken first, so a lookup they end
        // keeps its own outcome instead of "too long".
        for (const Reply& reply : replies) {
            // One piece can hold many replies, and fed whole it holds them all; those behind the
            // end are dropped, as they would be if they came in later pieces.
            if (ended) break;
            take(dialogue.OnReply(reply));
        }
        if (!fits && !ended) {
            dialogue.Fail(LookupOutcome::ServerError, "too long");
            // Set by hand because Fail does not go through take; without it the code below would
            // still finish the buffer and close the dialogue.
            ended = true;
        }
        if (ended) break;
    }
    if (!ended)
        if (const auto last = buffer.Finish()) take(dialogue.OnReply(*last));
    // Reached only when neither a reply nor the leftover text ended the lookup; the close must
    // then end it, whatever state it was in.
    if (!ended) take(dialogue.OnClosed());
    FUZZ_CHECK(ended);
    FUZZ_CHECK(dialogue.Outcome() != LookupOutcome::None);
    // Ended, nothing is awaited but the goodbye to a "quit" that ended the lookup at once.
    FUZZ_CHECK(dialogue.State() == DialogueState::Done ||
               (dialogue.State() == DialogueState::Quit && options.endAtQuit && quits == 1));

    run.outcome = dialogue.Outcome();
    run.detail = dialogue.OutcomeDetail();
    run.state = dialogue.State();
    run.chosen = dialogue.Chosen();
    run.matches = dialogue.Matches();
    run.exact = dialogue.Exact();
    run.found = dialogue.Found();
    run.foundLines = dialogue.FoundLines();

    for (const Match& m : run.matches) FUZZ_CHECK(IsReadableMatch(m.category, m.discId));
    if (run.chosen) FUZZ_CHECK(IsReadableMatch(run.chosen->category, run.chosen->discId));
    if (run.outcome == LookupOutcome::Found) FUZZ_CHECK(run.found.has_value());
    // With the check before it, this makes an entry present exactly when the outcome is Found.
    if (run.found) FUZZ_CHECK(run.outcome == LookupOutcome::Found);
    if (options.listOnly) FUZZ_CHECK(!run.chosen);
    return run;
}

} // namespace
int TestOneInput(Input& in) {
    const std::uint8_t flags = in.Byte();
    DialogueOptions options;
    options.mode = flags & 1 ? DialogueMode::Http : DialogueMode::Cddbp;
    options.query = std::string(kQuery);
    options.endAtQuit = (flags & 2) != 0;
    options.listOnly = (flags & 4) != 0;
    // The shift binds tighter than the mask, so this is 0 to 3. Flags 0x15, for example, give
    // HTTP, list only and match 2.
    options.match = flags >> 3 & 3;
    const std::vector<std::size_t> cuts = in.Cuts();
    const std::string_view text = in.Rest();

    // For empty text this feeds one empty piece, while Cut gives no pieces at all; both must come
    // out the same.
    const Run whole = Feed(options, {text});
    const Run split = Feed(options, Cut(text, cuts));
    FUZZ_CHECK(whole.commands == split.commands);
    FUZZ_CHECK(whole.ends == split.ends);
    FUZZ_CHECK(whole.outcome == split.outcome);
    FUZZ_CHECK(whole.detail == split.detail);
    FUZZ_CHECK(whole.state == split.state);
    FUZZ_CHECK(Same(whole.chosen, split.chosen));
    // Checked before the loop, which indexes both lists by the length of the first.
    FUZZ_CHECK(whole.matches.size() == split.matches.size());
    for (std::size_t i = 0; i < whole.matches.size(); ++i) FUZZ_CHECK(Same(whole.matches[i], split.matches[i]));
    FUZZ_CHECK(whole.exact == split.exact);
    // Must hold before the next check, which dereferences both entries after testing only one.
    FUZZ_CHECK(whole.found.has_value() == split.found.has_value());
    if (whole.found) FUZZ_CHECK(Same(*whole.found, *split.found));
    FUZZ_CHECK(whole.foundLines == split.foundLines);
    return 0;
}

} // namespace tracklore::fuzz
