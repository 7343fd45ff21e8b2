// ReplyBuffer: server text fed in pieces the input chooses must give the replies it gives
// fed whole, with the same verdict on the bound, and what it gives must be well formed.
// The text, and each piece it was cut into, is UTF-8 to IsValidUtf8 exactly when an
// independent decoder says so.
//   input: limit byte (0: the default bound, else 8 per step), cuts, text
#include "fuzz_input.h"

#include "protocol/reply.h"
#include "protocol/text.h"

#include <optional>

namespace tracklore::fuzz {
namespace {

bool Same(const Reply& a, const Reply& b) {
    return a.code == b.code && a.status == b.status && a.body == b.body && a.complete == b.complete;
}

bool Same(const std::vector<Reply>& a, const std::vector<Reply>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
    return true;
}

int CodeOf(std::string_view status) {
    if (status.size() < 3 || (status.size() > 3 && status[3] != ' ' && status[3] != '-')) return 0;
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (status[i] < '0' || status[i] > '9') return 0;
        code = code * 10 + (status[i] - '0');
    }
    return code;
}

void CheckWellFormed(const Reply& r) {
    FUZZ_CHECK(r.code == CodeOf(r.status));
    // One CR of a CR LF line end is taken off; a CR before it is the line's own.
    FUZZ_CHECK(r.status.find('\n') == std::string::npos);
    const bool list = r.code / 10 % 10 == 1;
    if (!list) FUZZ_CHECK(r.body.empty());
    // The list's end is never one of its lines: a "." among them came as "..", dot-stuffed.
    for (const std::string& line : r.body) FUZZ_CHECK(line.find('\n') == std::string::npos);
}

struct Run {
    std::vector<Reply> replies;
    bool fits = true;
    std::size_t held = 0;
    std::optional<Reply> last;
};

Run Feed(const std::vector<std::string_view>& pieces, std::size_t limit) {
    ReplyBuffer buffer(limit);
    Run run;
    for (const std::string_view piece : pieces) {
        const std::size_t before = run.replies.size();
        const bool fits = buffer.Append(piece, run.replies);
        FUZZ_CHECK(run.fits || !fits);  // once over the bound, always over it
        if (!fits) FUZZ_CHECK(run.fits || run.replies.size() == before);
        run.fits = fits;
        if (fits) FUZZ_CHECK(buffer.Held() <= limit);
    }
    run.held = buffer.Held();
    run.last = buffer.Finish();
    FUZZ_CHECK(buffer.Held() == 0);
    for (const Reply& r : run.replies) {
        FUZZ_CHECK(r.complete);
        CheckWellFormed(r);
    }
    if (run.last) {
        CheckWellFormed(*run.last);
        FUZZ_CHECK(run.fits);  // nothing is left of a reply over the bound
    }
    return run;
}

} // namespace
int TestOneInput(Input& in) {
    const std::uint8_t bound = in.Byte();
    const std::size_t limit = bound == 0 ? kMaxEntryBytes : std::size_t{bound} * 8;
    const std::vector<std::size_t> cuts = in.Cuts();
    const std::string_view text = in.Rest();

    const Run whole = Feed({text}, limit);
    const Run split = Feed(Cut(text, cuts), limit);
    FUZZ_CHECK(whole.fits == split.fits);
    FUZZ_CHECK(Same(whole.replies, split.replies));
    if (whole.fits) FUZZ_CHECK(whole.held == split.held);
    FUZZ_CHECK(whole.last.has_value() == split.last.has_value());
    if (whole.last) FUZZ_CHECK(Same(*whole.last, *split.last));

    // Cleared, a buffer is as good as new, even one that went over its bound.
    ReplyBuffer reused(limit);
    std::vector<Reply> ignored;
    reused.Append(text, ignored);
    if (limit < kMaxEntryBytes) reused.Append(std::string(limit + 1, 'x'), ignored);
    reused.Clear();
    FUZZ_CHECK(reused.Held() == 0);
    std::vector<Reply> again;
    FUZZ_CHECK(reused.Append(text, again) == whole.fits);
    FUZZ_CHECK(Same(again, whole.replies));

    FUZZ_CHECK(IsValidUtf8(text) == WellFormedUtf8(text));
    for (const std::string_view piece : Cut(text, cuts)) FUZZ_CHECK(IsValidUtf8(piece) == WellFormedUtf8(piece));
    return 0;
}

} // namespace tracklore::fuzz
