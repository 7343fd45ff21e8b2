/*
 * Turns the text the socket delivers into replies and, without changing anything, foretells how
 * many a piece of text would complete. Append joins each piece to the unfinished line in partial_,
 * cuts whole lines and hands them to Line, which either puts a reply in `done` or works on the
 * list in open_. Completes walks the same lines through Count; both go by RoleOf, but Completes
 * leaves the byte limit out. Once a reply passes the limit, Append refuses text and Finish gives
 * nothing until Clear.
 */
#include "reply.h"

#include <cctype>

namespace tracklore {
namespace {

// Gives 0 for a line that opens with no status, so such a line still becomes a reply, with code 0.
int StatusCode(std::string_view line) {
    if (line.size() < 3) return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    // The number must end after three digits: "210 ok" and "210-ok" give 210, "2101" gives 0.
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool Blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// What a line (without its line end) is to the stream, with or without a list under way:
// Append and Completes read the stream by this one rule.
enum class Role { Skip, Reply, ListStart, ListLine, ListEnd };

Role RoleOf(std::string_view line, bool open) {
    // This comes before the test for blank lines, because inside a list a blank line is content.
    // Only a line that is exactly "." ends the list.
    if (open) return line == "." ? Role::ListEnd : Role::ListLine;
    if (Blank(line)) return Role::Skip;
    return HasList(StatusCode(line)) ? Role::ListStart : Role::Reply;
}

std::string_view WithoutCr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Counts the replies a line completes, and follows whether a list is under way.
void Count(std::string_view line, bool& open, std::size_t& count) {
    switch (RoleOf(line, open)) {
    case Role::Skip:
    case Role::ListLine: return;
    case Role::Reply: ++count; return;
    // A list is not counted here but at its end, so it counts once.
    case Role::ListStart: open = true; return;
    case Role::ListEnd:
        open = false;
        ++count;
        return;
    }
}

} // namespace

// 210 / 10 is 21, and 21 % 10 is 1, so 210 has a list; 200 has none, and neither has the 0 of a
// line without a status.
bool HasList(int code) { return code / 10 % 10 == 1; }

// A reply's size is every byte of it as received, line ends included, counted line by
// line: the same whatever pieces the network cut it into.
bool ReplyBuffer::Append(std::string_view text, std::vector<Reply>& done) {
    if (overflowed_) return false;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        std::string line = std::move(partial_);
        // A moved-from string may hold anything, so it is emptied before it collects the next
        // tail.
        partial_.clear();
        line.append(text.substr(start, nl - start));
        // The "\r" is still in `line` and the 1 stands for the "\n": "210 ok\r\n" counts 8 bytes,
        // and a ".\r\n" after it makes 11. held_ counts only while a list is open; what a one-line
        // reply left in it is ignored.
        const std::size_t size = (open_ ? held_ : 0) + line.size() + 1;
        if (size > limit_) {
            overflowed_ = true;
            return false;
        }
        // Set before Line runs, since Line may open a list, which must start with its status
        // line's bytes, or end one and set held_ back to 0.
        held_ = size;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Line(std::move(line), done);
    }
    partial_.append(text.substr(start));
    // The unfinished tail is measured too, so a line that never ends cannot grow past the limit.
    if (Held() > limit_) {
        overflowed_ = true;
        return false;
    }
    return true;
}

std::size_t ReplyBuffer::Completes(std::string_view text, bool last, bool& openAfter) const {
    bool open = open_.has_value();
    std::size_t count = 0;
    std::size_t start = 0;
    const std::size_t first = text.find('\n');
    // The kept tail belongs to the first line only if `text` ends that line; otherwise all of it
    // is still one unfinished line, left to the `last` branch.
    if (!partial_.empty() && first != std::string_view::npos) {
        Count(WithoutCr(partial_ + std::string(text.substr(0, first))), open, count);
        start = first + 1;
    }
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
        Count(WithoutCr(text.substr(start, nl - start)), open, count);
    if (last) {
        // Without any line end in `text`, start is still 0 and the rest is partial_ plus the whole
        // text; with one, partial_ has been used above.
        const std::string rest = (first == std::string_view::npos ? partial_ : std::string()) + std::string(text.substr(start));
        // A rest of "." closes the list and counts it here, so the next line does not count it
        // again. A rest that opens a list is counted there instead.
        if (!rest.empty()) Count(WithoutCr(rest), open, count);
        if (open) ++count;  // Finish gives the list as it is
        open = false;
    }
    openAfter = open;
    return count;
}

std::size_t ReplyBuffer::Held() const { return (open_ ? held_ : 0) + partial_.size(); }

void ReplyBuffer::Line(std::string line, std::vector<Reply>& done) {
    switch (RoleOf(line, open_.has_value())) {
    case Role::Skip: return;
    case Role::ListEnd:
        done.push_back(std::move(*open_));
        open_.reset();
        held_ = 0;
        return;
    case Role::ListLine:
        // The lines of a voided list are dropped, but Append still counts their bytes towards the
        // limit.
        if (open_->voided) return;
        if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
        open_->body.push_back(std::move(line));
        return;
    case Role::Reply:
    case Role::ListStart: break;
    }
    Reply reply;
    // The code is read before the line is moved into the status.
    reply.code = StatusCode(line);
    reply.status = std::move(line);
    if (HasList(reply.code)) {
        open_ = std::move(reply);
    } else {
        done.push_back(std::move(reply));
    }
}

std::optional<Reply> ReplyBuffer::Finish() {
    std::vector<Reply> done;
    if (!partial_.empty() && !overflowed_) {
        std::string line = std::move(partial_);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Line(std::move(line), done);
    }
    partial_.clear();
    std::optional<Reply> last;
    // One line completes at most one reply, and if it did, no list is open any more.
    if (!done.empty()) last = std::move(done.back());
    else if (open_ && !overflowed_) {
        last = std::move(open_);
        last->complete = false;
    }
    // Moving from an optional leaves it engaged, so open_ needs the reset to count as empty.
    open_.reset();
    held_ = 0;
    return last;
}

void ReplyBuffer::Void() {
    partial_.clear();
    // Replaces the list collected so far, or opens one if there was none; from here lines are
    // swallowed until a "." line. Its code is 0 and its status empty.
    open_.emplace();
    open_->voided = true;
    held_ = 0;
}

void ReplyBuffer::Clear() {
    partial_.clear();
    open_.reset();
    held_ = 0;
    overflowed_ = false;
}

} // namespace tracklore
