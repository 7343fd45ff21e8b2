#pragma once
// CDDB protocol replies, put together from the text the socket delivers in pieces: a
// status line, and for status codes whose middle digit is 1, the lines that follow it up
// to the terminating "." line. Blank lines between replies are no replies: they are
// skipped.
#include "bounds.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

// Whether a reply with this status code carries a list (or an entry) up to a "." line:
// its middle digit is 1.
bool HasList(int code);

// A list's lines arrive dot-stuffed: a line that starts with ".." is read without its
// first ".", so that an entry's own "." line comes through as it was.
struct Reply {
    int code = 0;  // the three-digit status; 0 when the line does not open with one
    std::string status;
    std::vector<std::string> body;
    bool complete = true;  // false for a list the connection cut before its "." line
    // Its text was taken away while it was under way (ReplyBuffer::Void): it answers its
    // command with nothing.
    bool voided = false;
};

class ReplyBuffer {
public:
    explicit ReplyBuffer(std::size_t limit = kMaxEntryBytes) : limit_(limit) {}

    // Adds received text (CR LF or bare LF line ends); every reply it completes is
    // appended to `done`. False once the reply being collected would pass the limit: the
    // text is then dropped, and so is everything after it until Clear.
    bool Append(std::string_view text, std::vector<Reply>& done);

    // How many replies `text` would complete if it were appended now, and (through
    // `openAfter`) whether a list would then be under way; with `last`, counting what
    // Finish would give after it too. Nothing is kept: the buffer is unchanged.
    std::size_t Completes(std::string_view text, bool last, bool& openAfter) const;

    // Bytes held for the reply being collected.
    std::size_t Held() const;
    // The list under way (its status and the lines so far), or null.
    const Reply* Collecting() const { return open_ ? &*open_ : nullptr; }

    // The connection has closed: what is left, a last line without its line end or a list
    // without its ".", as one last reply.
    std::optional<Reply> Finish();

    // A list is under way whose lines are not to be kept: they are read up to its "." and
    // make a reply with nothing in it (voided).
    void Void();

    void Clear();

private:
    void Line(std::string line, std::vector<Reply>& done);

    std::size_t limit_;
    std::string partial_;
    std::optional<Reply> open_;  // a reply whose list has not ended yet
    std::size_t held_ = 0;       // bytes of open_ so far, line ends included
    bool overflowed_ = false;
};

} // namespace tracklore
