/*
 * Builds the HTTP request for one CDDB command and reads its response piece by piece, leaving the
 * I/O to the caller. Received bytes go through Feed to Run, which keeps what cannot be consumed
 * yet, and on to Parse, which repeats the step for the current state until one needs more bytes or
 * the response has ended. The head is read to its empty line before the body's framing is chosen:
 * chunked, a known length or up to the close. A failure is final. The caller reports a hang-up
 * through Closed, the only place where an unframed body can end.
 */
#include "http.h"

#include "text.h"

#include <algorithm>
#include <limits>

namespace tracklore::http {
namespace {

bool Unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool IsWhitespace(char c) { return c == ' ' || c == '\t'; }

bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsTextByte(char c) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // be refused as controls.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// The next line of `in` without its LF or CR LF, or nullopt while its end has not come.
std::optional<std::string_view> TakeLine(std::string_view& in) {
    const std::size_t lf = in.find('\n');
    // `in` is left untouched here, so the caller can try again with the same front once more bytes
    // have come.
    if (lf == std::string_view::npos) return std::nullopt;
    std::string_view line = in.substr(0, lf);
    // Only one CR belongs to the line end; a second one stays in the line, where IsFieldText
    // refuses it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    in.remove_prefix(lf + 1);
    return line;
}


constexpr std::string_view kHttpName = "HTTP/";
// Chunk extensions are dropped, but a size line must still end somewhere.
constexpr std::size_t kChunkLineLimit = 4096;

} // namespace

std::optional<Field> ParseField(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (line.empty() || IsWhitespace(line.front()) || colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    // This also refuses a space before the colon, as in "Host : x".
    if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    return Field{name, TrimField(line.substr(colon + 1))};
}

bool IsFieldName(std::string_view name) { return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar); }

bool IsFieldText(std::string_view text) { return std::all_of(text.begin(), text.end(), IsTextByte); }

std::string_view TrimField(std::string_view text) {
    while (!text.empty() && IsWhitespace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsWhitespace(text.back())) text.remove_suffix(1);
    return text;
}

std::vector<std::string_view> FieldElements(std::string_view list) {
    std::vector<std::string_view> elements;
    for (;;) {
        const std::size_t comma = list.find(',');
        // Without a comma, substr up to npos takes the whole rest, so the last element goes the
        // same way as the others. "a, ,b" gives "a" and "b".
        const std::string_view element = TrimField(list.substr(0, comma));
        if (!element.empty()) elements.push_back(element);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return elements;
}

bool HasFieldElement(std::string_view list, std::string_view element) {
    for (const std::string_view each : FieldElements(list))
        if (EqualsNoCase(each, element)) return true;
    return false;
}

std::string FormEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (Unreserved(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The cast keeps a byte such as 0xE9 from turning into a negative number before it is
            // written as two digits, "%E9".
            AppendHex(out, static_cast<unsigned char>(c), 2, true);
        }
    }
    return out;
}

std::optional<std::string> FormDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text: in "%4", i + 2 is 2 and so is the size, which
            // ends the decoding; in "%41" the size is 3 and it goes on.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // "%2F" gives 2 * 16 + 15 = 47, the slash. The byte goes straight to the output, so a
            // decoded '%' or '+' is not decoded a second time.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<QueryPairs> ParseQuery(std::string_view query) {
    QueryPairs pairs;
    std::size_t start = 0;
    // `start` may equal the size, as after a trailing '&'; that last piece is empty and skipped,
    // and the next start, size + 1, ends the loop.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            // Splitting comes before decoding, so "%26" and "%3D" inside a name or value stay
            // data. Only the first '=' splits: "a=b=c" is ("a", "b=c"); without one, npos makes
            // the whole piece the name.
            auto name = FormDecode(piece.substr(0, eq));
            auto value = FormDecode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
            if (!name || !value) return std::nullopt;
            pairs.emplace_back(std::move(*name), std::move(*value));
        }
        start = end + 1;
    }
    return pairs;
}

namespace {

// A request target may not hold spaces or controls, nor bytes beyond ASCII; a path from
// the settings gets them escaped rather than breaking the request line.
void AppendTarget(std::string& out, std::string_view path) {
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' and '?' pass unchanged, so a path that is escaped already is not escaped twice and
        // may bring a query of its own. A '#' would start a fragment, which is no part of a
        // request target.
        if (byte <= 0x20 || byte >= 0x7F || c == '#') {
            out += '%';
            AppendHex(out, byte, 2, true);
        } else {
            out += c;
        }
    }
}

} // namespace

std::string CddbRequest(std::string_view host, std::int32_t port, std::string_view path,
                        std::string_view command, std::string_view hello, int proto) {
    if (path.empty()) path = kDefaultPath;
    std::string request = "GET ";
    AppendTarget(request, path);
    // A path with its own query is continued with '&': "/x?a=1" becomes "/x?a=1&cmd=...", while
    // "/x" becomes "/x?cmd=...".
    request += path.find('?') == std::string_view::npos ? '?' : '&';
    request += "cmd=";
    request += FormEncode(command);
    request += "&hello=";
    request += FormEncode(hello);
    AppendMessage(request, "&proto={} HTTP/1.1\r\nHost: ", proto);
    // An IPv6 literal has colons of its own; brackets tell them from the port's.
    const bool ipv6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
    if (ipv6) request += '[';
    for (const char c : host) {
        // Controls and spaces could only end the header early.
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte != 0x7F) request += c;
    }
    if (ipv6) request += ']';
    if (port != kDefaultPort) AppendMessage(request, ":{}", port);
    request += "\r\nAccept: text/plain\r\nConnection: keep-alive\r\n\r\n";
    return request;
}

ResponseReader::State ResponseReader::Feed(std::string_view bytes, std::string& body) {
    // A finished reader ignores further bytes, and there is no way back to Head: the next response
    // needs a new reader. After Failed, `body` may still hold the bytes appended before the
    // failure.
    if (state_ == State::Failed || state_ == State::Done) return state_;
    return Run(bytes, body);
}

ResponseReader::State ResponseReader::Closed() {
    switch (state_) {
    case State::Head:
        // The status line says more than the cut does, so a refusal is reported even when its head
        // never ended.
        if (Refused()) return FailWithStatus();
        if (status_ == 0 && headBytes_ == 0 && pending_.empty())
            return Fail("the connection closed before a response");
        // Reached also for a status line cut in the middle: its bytes wait in pending_ though none
        // of them is counted in headBytes_ yet.
        return Fail("the connection closed inside the response head");
    case State::Body:
        // Only a body without a length or chunks may end by the close; for the others a close here
        // means that bytes are lost.
        if (untilClose_) {
            state_ = State::Done;
            return state_;
        }
        if (chunked_) return Fail("the connection closed inside the chunked body");
        return Fail("the connection closed after {} of {} body bytes", bodyBytes_, contentLength_.value_or(0));
    case State::Done:
        // The response stays good, but its connection is gone and must not be offered for the next
        // request.
        keepAlive_ = false;
        pending_.clear();
        return state_;
    case State::Failed:
        break;
    }
    return state_;
}

// The one way into Failed: it replaces any earlier message and withdraws keep-alive, since the
// position in the stream is no longer known.
ResponseReader::State ResponseReader::FailWith(const char* format, std::initializer_list<MessageArgument> arguments) {
    state_ = State::Failed;
    error_.clear();
    AppendFormatted(error_, format, arguments);
    keepAlive_ = false;
    return state_;
}

ResponseReader::State ResponseReader::Run(std::string_view bytes, std::string& body) {
    // Most pieces are read to their end at once; only a remainder is copied to pending_.
    if (pending_.empty()) {
        // `in` views the caller's bytes here, so the remainder has to be copied before returning;
        // the caller may reuse its buffer.
        std::string_view in = bytes;
        Parse(in, body);
        pending_.assign(in);
    } else {
        pending_.append(bytes);
        std::string_view in = pending_;
        Parse(in, body);
        // Parse only takes from the front, so the difference in size is what was consumed. The
        // erase comes after it because `in` views pending_ and would dangle otherwise.
        pending_.erase(0, pending_.size() - in.size());
    }
    if (state_ == State::Failed || state_ == State::Done) pending_.clear();  // what follows is not read
    return state_;
}

// Ends because a step that returns true has either consumed bytes or moved the state on. In Done
// and Failed no step runs, so `more` stays false.
void ResponseReader::Parse(std::string_view& in, std::string& body) {
    for (;;) {
        const std::size_t before = in.size();
        bool more = false;
        if (state_ == State::Head) more = HeadStep(in);
        else if (state_ == State::Body) more = chunked_ ? ChunkedStep(in, body) : BodyStep(in, body);
        if (in.size() != before) searched_ = 0;  // a new front: nothing of it searched yet
        if (!more) return;
    }
}

std::size_t ResponseReader::FindLineEnd(std::string_view in) {
    const std::size_t lf = in.find('\n', std::min(searched_, in.size()));
    // When an LF is found the search stops on it, not after it, so asking again for the same line
    // finds it at once. ChunkedStep and HeadStep both rely on this when they measure a line and
    // then take it or wait.
    searched_ = lf == std::string_view::npos ? in.size() : lf;
    return lf;
}

std::size_t ResponseReader::LineBytes(std::string_view in) {
    const std::size_t lf = FindLineEnd(in);
    return lf == std::string_view::npos ? in.size() : lf + 1;
}

bool ResponseReader::HeadStep(std::string_view& in) {
    // Garbage fails on its first wrong byte, not after a head's worth of it; the same text
    // whether the line is whole yet or not.
    if (status_ == 0) {
        // Compares only as much as has come: "HT" passes and waits for more, "HX" fails at once.
        const std::size_t n = std::min(in.size(), kHttpName.size());
        if (in.substr(0, n) != kHttpName.substr(0, n)) {
            Fail("the response does not start with an HTTP status line");
            return false;
        }
    }
    // Checked before the line is taken, and with an unfinished line counted as it stands, so
    // neither many short lines nor one endless line can make pending_ grow past the limit.
    if (headBytes_ + LineBytes(in) > kHeadLimit) {
        if (Refused()) FailWithStatus();
        else Fail("a response head over {} bytes", kHeadLimit);
        return false;
    }
    const std::size_t before = in.size();
    const auto line = TakeLine(in);
    if (!line) return false;
    headBytes_ += before - in.size();
    // status_ doubles as the mark for which line comes next: while it is 0 this must be the status
    // line, even if it is empty. Only after that does an empty line end the head, so HeaderLine
    // never gets one and may read its front.
    if (status_ == 0) return StatusLine(*line);
    if (line->empty()) return EndOfHead();
    return HeaderLine(*line);
}

bool ResponseReader::StatusLine(std::string_view line) {
    // HTTP/D.D SP DDD [SP reason]; the "HTTP/" is checked already.
    const auto malformed = [&] {
        Fail("a malformed status line: {}", InQuotes{line});
        return false;
    };
    // The size test comes first because the rest index the line directly. "HTTP/1.1 200" has
    // exactly 12 characters: digits at 5 and 7, the code at 9 to 11.
    if (line.size() < 12 || !IsDigit(line[5]) || line[6] != '.' || !IsDigit(line[7]) || line[8] != ' ' ||
        !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) || (line.size() > 12 && line[12] != ' '))
        return malformed();
    if (!IsFieldText(line.substr(12))) return malformed();
    const int code = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    // A code of 0 would also look like a status line not read yet.
    if (code < 100) return malformed();
    // Any 1.x is taken; only a minor version of 0 changes something, namely the keep-alive
    // default.
    if (line[5] != '1') {
        Fail("an unsupported HTTP version: {}", InQuotes{line.substr(0, 8)});
        return false;
    }
    status_ = code;
    statusLine_.assign(line);
    http10_ = line[7] == '0';
    // 101 is no interim response: the connection would leave HTTP.
    if (code / 100 == 1 && code != 101) {
        interim_ = true;
        return true;
    }
    // Another status is read on to the end of its head, for where a redirect leads and when
    // a busy server asks to be tried again.
    return true;
}

// True from the status line on, so the header lines and the size limit already follow the rules
// for a refusal. A 1xx other than 101 does not count, as its final response is still to come.
bool ResponseReader::Refused() const { return status_ != 0 && status_ != 200 && !interim_; }

// Depends on location_ and retryAfter_, which HeaderLine fills only while Refused; whatever part
// of the head has been read by now goes into the message.
ResponseReader::State ResponseReader::FailWithStatus() {
    Fail("{}", statusLine_);
    if (status_ / 100 == 3 && !location_.empty()) AppendMessage(error_, ", to {}", InQuotes{location_});
    if (status_ == 429 || status_ == 503) {
        // Up to nine digits count as seconds, so "120" reads "try again in 120 s"; other text,
        // such as a date, is quoted as it came.
        const bool seconds = !retryAfter_.empty() && retryAfter_.size() <= 9 &&
                             std::all_of(retryAfter_.begin(), retryAfter_.end(), IsDigit);
        if (retryAfter_.empty()) error_ += ": try again later";
        else if (seconds) AppendMessage(error_, ": try again in {} s", retryAfter_);
        else AppendMessage(error_, ": try again after {}", InQuotes{retryAfter_});
    }
    return state_;
}

bool ResponseReader::HeaderLine(std::string_view line) {
    if (Refused()) {
        // Only the two fields the message uses are read; a line that will not read leaves
        // the status to say what happened.
        const auto field = ParseField(line);
        if (!field) {
            FailWithStatus();
            return false;
        }
        // The values are copied because the field's views point into bytes that Run drops or the
        // caller reuses. A later field of the same name replaces the earlier one.
        if (EqualsNoCase(field->name, "Location")) location_.assign(field->value);
        else if (EqualsNoCase(field->name, "Retry-After")) retryAfter_.assign(field->value);
        return true;
    }
    if (IsWhitespace(line.front())) {
        Fail("a folded header line: {}", InQuotes{line});
        return false;
    }
    const auto field = ParseField(line);
    if (!field || !IsFieldName(field->name) || !IsFieldText(field->value)) {
        Fail("a malformed header line: {}", InQuotes{line});
        return false;
    }
    const std::string_view name = field->name, value = field->value;
    // An interim head must be well formed, but its fields are ignored: a length or a close in it
    // must not leak into the final response.
    if (interim_) return true;
    if (EqualsNoCase(name, "Content-Length")) return ContentLength(value);
    if (EqualsNoCase(name, "Transfer-Encoding")) return TransferEncoding(value);
    if (EqualsNoCase(name, "Connection")) {
        // These only ever turn true, so the options may be spread over several Connection lines.
        connectionClose_ = connectionClose_ || HasFieldElement(value, "close");
        connectionKeepAlive_ = connectionKeepAlive_ || HasFieldElement(value, "keep-alive");
    }
    return true;
}

bool ResponseReader::ContentLength(std::string_view value) {
    // A list of one repeated value ("5, 5") is what some paths make of two headers.
    const auto lengths = FieldElements(value);
    if (lengths.empty()) {
        Fail("a malformed Content-Length: {}", InQuotes{value});
        return false;
    }
    for (const std::string_view text : lengths) {
        // Checked before the conversion so that "+5" or "5x" is called malformed and only a number
        // that does not fit is called out of range.
        if (!std::all_of(text.begin(), text.end(), IsDigit)) {
            Fail("a malformed Content-Length: {}", InQuotes{value});
            return false;
        }
        const auto number = DecimalNumber(text, std::numeric_limits<std::uint64_t>::max());
        if (!number) {
            Fail("a Content-Length out of range: {}", InQuotes{value});
            return false;
        }
        const std::uint64_t length = *number;
        // contentLength_ outlives the call, so this covers both "5, 6" in one line and two header
        // lines that differ.
        if (contentLength_ && *contentLength_ != length) {
            Fail("two different Content-Length values");
            return false;
        }
        contentLength_ = length;
    }
    return true;
}

bool ResponseReader::TransferEncoding(std::string_view value) {
    // Only chunked is read; a compressed body would be no CDDB reply to us.
    const auto codings = FieldElements(value);
    if (codings.empty()) {
        Fail("an unsupported Transfer-Encoding: {}", InQuotes{value});
        return false;
    }
    for (const std::string_view coding : codings) {
        if (!EqualsNoCase(coding, "chunked")) {
            Fail("an unsupported Transfer-Encoding: {}", InQuotes{value});
            return false;
        }
        // chunked_ is kept between header lines, so a second line with chunked is refused as well
        // as "chunked, chunked".
        if (chunked_) {
            Fail("a Transfer-Encoding with chunked twice");
            return false;
        }
        chunked_ = true;
    }
    return true;
}

bool ResponseReader::EndOfHead() {
    // Each head gets the full limit: the final response after a 1xx starts counting from zero
    // again.
    headBytes_ = 0;
    if (Refused()) {
        FailWithStatus();
        return false;
    }
    if (interim_) {
        // A 1xx has no body; the final response follows on the same bytes.
        interim_ = false;
        // Back to 0 so that HeadStep expects a status line next. Since state_ stays Head, the same
        // Parse loop goes on with the bytes that follow.
        status_ = 0;
        statusLine_.clear();
        http10_ = false;
        return true;
    }
    // Two framings at once are how responses get split; neither is trusted.
    if (chunked_ && contentLength_) {
        Fail("both Content-Length and Transfer-Encoding");
        return false;
    }
    // "close" wins over "keep-alive". Without either, HTTP/1.1 keeps the connection and HTTP/1.0
    // does not.
    keepAlive_ = !connectionClose_ && (!http10_ || connectionKeepAlive_);
    state_ = State::Body;
    if (chunked_) {
        chunkStep_ = ChunkStep::Size;
    } else if (contentLength_) {
        // Refused before any body byte is read, so an announced oversized body leaves `body`
        // untouched.
        if (*contentLength_ > bodyLimit_) {
            FailOverBodyLimit();
            return false;
        }
        remaining_ = *contentLength_;
        // BodyStep would wait for bytes that never come, so an empty body has to be finished here.
        if (remaining_ == 0) state_ = State::Done;
    } else {
        untilClose_ = true;
        // The close that ends this body also ends the connection, whatever the Connection field
        // said.
        keepAlive_ = false;
    }
    return true;
}

bool ResponseReader::BodyStep(std::string_view& in, std::string& body) {
    if (in.empty()) return false;
    if (untilClose_) {
        // bodyBytes_ never passes bodyLimit_, so this does not wrap. A body of exactly the limit
        // is taken; one byte more is left in `in` and fails below.
        const std::size_t room = bodyLimit_ - bodyBytes_;
        const std::size_t take = std::min(room, in.size());
        body.append(in.substr(0, take));
        bodyBytes_ += take;
        in.remove_prefix(take);
        if (!in.empty()) FailOverBodyLimit();
        return false;
    }
    // The minimum is taken in 64 bits and fits size_t afterwards, being no larger than in.size().
    // Bytes past the body stay in `in` and are dropped by Run once the state is Done.
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    body.append(in.substr(0, take));
    bodyBytes_ += take;
    remaining_ -= take;
    in.remove_prefix(take);
    if (remaining_ == 0) state_ = State::Done;
    return true;
}

bool ResponseReader::ChunkedStep(std::string_view& in, std::string& body) {
    switch (chunkStep_) {
    case ChunkStep::Size: {
        // The LF is not counted, so that a line cut just before it fails the same way.
        const std::size_t lf = FindLineEnd(in);
        if ((lf == std::string_view::npos ? in.size() : lf) > kChunkLineLimit) {
            Fail("a chunk size line over {} bytes", kChunkLineLimit);
            return false;
        }
        if (lf == std::string_view::npos) return false;
        // Unlike a head's lines, the framing takes no bare LF: a body must not read two ways.
        if (lf == 0 || in[lf - 1] != '\r') {
            Fail("a chunk size line not ended by CR LF");
            return false;
        }
        const auto line = TakeLine(in);
        std::uint64_t size = 0;
        std::size_t digits = 0;
        bool overflow = false;
        for (; digits < line->size(); ++digits) {
            const int value = HexValue((*line)[digits]);
            if (value < 0) break;
            // Tests before the shift whether the top four bits are in use and would be lost.
            // Sixteen digits fit; a seventeenth overflows unless the first is 0. The flag stays
            // set, so later digits cannot hide it.
            if (size > std::numeric_limits<std::uint64_t>::max() >> 4) overflow = true;
            // "1a" gives 1, then 1 * 16 + 10 = 26.
            size = size << 4 | static_cast<std::uint64_t>(value);
        }
        std::size_t rest = digits;
        while (rest < line->size() && IsWhitespace((*line)[rest])) ++rest;
        // After the digits only blanks or an extension behind ';' may follow: "1a ;x" is read as
        // 26, while "1a x" and an empty line are malformed.
        if (digits == 0 || overflow || (rest < line->size() && (*line)[rest] != ';') ||
            !IsFieldText(line->substr(rest))) {
            Fail("a malformed chunk size: {}", InQuotes{*line});
            return false;
        }
        if (size == 0) {
            chunkStep_ = ChunkStep::Trailers;
            // The trailers reuse the head's counter, with the full limit for themselves.
            headBytes_ = 0;
            return true;
        }
        // Compared with the room left, not added to bodyBytes_, because a huge size could wrap the
        // sum and pass.
        if (size > bodyLimit_ - bodyBytes_) {
            FailOverBodyLimit();
            return false;
        }
        remaining_ = size;
        chunkStep_ = ChunkStep::Data;
        return true;
    }
    case ChunkStep::Data: {
        if (in.empty()) return false;
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
        body.append(in.substr(0, take));
        bodyBytes_ += take;
        remaining_ -= take;
        in.remove_prefix(take);
        // A chunk may arrive over several calls; the step stays at Data until remaining_ is used
        // up.
        if (remaining_ == 0) chunkStep_ = ChunkStep::DataEnd;
        return true;
    }
    case ChunkStep::DataEnd:
        // A lone CR may be half of a CR LF cut between two pieces, so it waits; another byte in
        // its place fails right away.
        if (in.empty() || (in[0] == '\r' && in.size() < 2)) return false;
        if (in[0] == '\r' && in[1] == '\n') {
            in.remove_prefix(2);
            chunkStep_ = ChunkStep::Size;
            return true;
        }
        Fail("chunk data not followed by CR LF");
        return false;
    case ChunkStep::Trailers: {
        // Trailer fields are not used; they are only counted and skipped. Being fields, their
        // lines may end in a bare LF like a head's.
        if (headBytes_ + LineBytes(in) > kHeadLimit) {
            Fail("chunked trailers over {} bytes", kHeadLimit);
            return false;
        }
        const std::size_t before = in.size();
        const auto line = TakeLine(in);
        if (!line) return false;
        headBytes_ += before - in.size();
        // The empty line ends the response, so a body without trailers still needs one after its
        // last chunk, "0", before it is Done.
        if (line->empty()) state_ = State::Done;
        return true;
    }
    }
    return false;
}

ResponseReader::State ResponseReader::FailOverBodyLimit() { return Fail("a response body over {} bytes", bodyLimit_); }

} // namespace tracklore::http
