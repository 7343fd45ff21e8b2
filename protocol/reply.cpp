#include "reply.h"

#include <cctype>

namespace tracklore {
namespace {

int StatusCode(std::string_view line) {
    if (line.size() < 3) return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool HasList(int code) { return code / 10 % 10 == 1; }

} // namespace

// A reply's size is every byte of it as received, line ends included, counted line by
// line: the same whatever pieces the network cut it into.
bool ReplyBuffer::Append(std::string_view text, std::vector<Reply>& done) {
    if (overflowed_) return false;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
        std::string line = std::move(partial_);
        partial_.clear();
        line.append(text.substr(start, nl - start));
        const std::size_t size = (open_ ? held_ : 0) + line.size() + 1;
        if (size > limit_) {
            overflowed_ = true;
            return false;
        }
        held_ = size;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Line(std::move(line), done);
    }
    partial_.append(text.substr(start));
    if (Held() > limit_) {
        overflowed_ = true;
        return false;
    }
    return true;
}

std::size_t ReplyBuffer::Held() const { return (open_ ? held_ : 0) + partial_.size(); }

void ReplyBuffer::Line(std::string line, std::vector<Reply>& done) {
    if (open_) {
        if (line == ".") {
            done.push_back(std::move(*open_));
            open_.reset();
            held_ = 0;
        } else {
            if (line.size() >= 2 && line[0] == '.' && line[1] == '.') line.erase(0, 1);
            open_->body.push_back(std::move(line));
        }
        return;
    }
    Reply reply;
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
    if (!done.empty()) last = std::move(done.back());
    else if (open_ && !overflowed_) {
        last = std::move(open_);
        last->complete = false;
    }
    open_.reset();
    held_ = 0;
    return last;
}

void ReplyBuffer::Clear() {
    partial_.clear();
    open_.reset();
    held_ = 0;
    overflowed_ = false;
}

} // namespace tracklore
