/*
 * Turns each command line of one client into a reply. Handle splits the line into words and picks
 * the method by the first one or two; a query or a read is answered only after a successful hello.
 * The protocol level, 1 until proto changes it, decides between UTF-8 and Latin-1 and which status
 * a list gets. A store failure ends in Handle, which keeps the reason for TakeFailure and sends an
 * error reply.
 */
#include "session.h"

#include "protocol/bounds.h"
#include "protocol/entry.h"
#include "protocol/text.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>

namespace tracklore::server {
namespace {

constexpr std::string_view kEnd = "\r\n";

std::string Line(std::string_view text) { return std::string(text) + std::string(kEnd); }

// The size test makes this a match of the whole word: without it "protocol", which has "proto" at
// 0, would pass for "proto".
bool Is(std::string_view word, std::string_view name) {
    return word.size() == name.size() && FindNoCase(word, name) == 0;
}

constexpr std::uint32_t kAnyNumber = 999999999;  // what nine digits hold

} // namespace

std::string CommandWord(std::string_view line) {
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) return {};
    return LowerAscii(words.size() >= 2 && Is(words[0], "cddb") ? words[1] : words[0]);
}

std::string Printable(std::string_view clientText) {
    std::string out(clientText);
    for (char& c : out)
        if (const auto u = static_cast<unsigned char>(c); u < 0x20 || u > 0x7E) c = '?';
    return out;
}

std::string ReadStatus(std::string_view category, std::string_view discId) {
    return "210 " + std::string(category) + " " + std::string(discId) +
           " CD database entry follows (until terminating `.')" + std::string(kEnd);
}

Session::Session(const Database& database, std::string serverName, std::span<const std::string> clients)
    : database_(database), serverName_(std::move(serverName)), clients_(clients) {}

std::string Session::Greeting() const {
    return Line("201 " + serverName_ + " CDDBP server tracklore 1.0.0 ready (read-only).");
}

std::string Session::Encode(std::string_view utf8) const {
    return level_ >= 6 ? std::string(utf8) : Utf8ToLatin1(utf8);
}

Session::Answer Session::Handle(std::string_view line) {
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) return {Line("500 Unrecognized command."), false};
    if (Is(words[0], "quit")) return {Line("230 " + serverName_ + " Closing connection.  Goodbye."), true};
    if (Is(words[0], "proto")) return Proto(words);
    if (Is(words[0], "cddb") && words.size() >= 2) {
        if (Is(words[1], "hello")) return Hello(words);
        const bool query = Is(words[1], "query");
        if (query || Is(words[1], "read")) {
            // Tested before the arguments are, so a malformed query without a hello gets 409, not
            // 500.
            if (!shookHands_) return {Line("409 No handshake."), false};
            // A store that fails costs this answer, not the server and its other clients.
            try {
                return query ? Query(words) : Read(words);
            } catch (const std::exception& e) {
                // Query and Read are const, so the reason is recorded here; it stays until
                // TakeFailure empties it.
                failure_ = e.what();
                return {Line(query ? "403 Database entry is corrupt." : "402 Server error."), false};
            }
        }
    }
    return {Line("500 Unrecognized command."), false};
}

Session::Answer Session::Hello(const std::vector<std::string_view>& words) {
    // The words are cddb, hello, user, host, client and version. This test comes first, so a hello
    // of the wrong length closes the connection even after a good one, while a second well-formed
    // hello leaves it open.
    if (words.size() != 6) return {Line("431 Handshake not successful, closing connection."), true};
    if (shookHands_) return {Line("402 Already shook hands."), false};
    if (!clients_.empty() && std::find(clients_.begin(), clients_.end(), words[4]) == clients_.end())
        return {std::string(kUnknownClient), true};
    shookHands_ = true;
    return {Line("200 Hello and welcome " + Printable(words[2]) + "@" + Printable(words[3]) + " running " +
                 Printable(words[4]) + " " + Printable(words[5]) + "."),
            false};
}

Session::Answer Session::Proto(const std::vector<std::string_view>& words) {
    if (words.size() == 1)
        return {Line("200 CDDB protocol level: current " + std::to_string(level_) + ", supported " +
                     std::to_string(kMaxProtocolLevel)),
                false};
    const auto number = words.size() == 2 ? ParseDecimal(words[1], kAnyNumber) : std::nullopt;
    if (!number) return {Line("500 Command syntax error."), false};
    // kAnyNumber is below the largest 32-bit int, so the cast cannot wrap a big number round to a
    // valid level.
    const auto level = static_cast<int>(*number);
    if (level < 1 || level > kMaxProtocolLevel) return {Line("501 Illegal protocol level."), false};
    if (level == level_) return {Line("502 Protocol level already " + std::to_string(level_) + "."), false};
    level_ = level;
    return {Line("201 OK, CDDB protocol level now: " + std::to_string(level_)), false};
}

// cddb query DISCID NTRKS OFFSET... SECONDS
Session::Answer Session::Query(const std::vector<std::string_view>& words) const {
    // With fewer than five words the count stays empty and the `||` below stops there, so words[2]
    // is not touched when it may be absent.
    const auto count = words.size() >= 5 ? ParseDecimal(words[3], kAnyNumber) : std::nullopt;
    if (!count || !IsDiscId(words[2])) return {Line("500 Command syntax error."), false};
    const std::uint32_t tracks = *count;
    // The 5 are cddb, query, the id, the track count and the seconds: "cddb query 7a0b4c09 2 150
    // 1150 60" has 5 + 2 = 7 words.
    if (tracks < 1 || tracks > 99 || words.size() != 5 + tracks) return {Line("500 Command syntax error."), false};
    // Every number is tried here first, so that the dereferences below cannot meet an empty
    // optional.
    for (std::size_t i = 4; i < words.size(); ++i)
        if (!ParseDecimal(words[i], kAnyNumber)) return {Line("500 Command syntax error."), false};
    const std::uint32_t seconds = *ParseDecimal(words.back(), kAnyNumber);
    std::vector<std::uint32_t> offsets;
    // Stops one word early, as the last is the length in seconds: of 150 1150 60, only 150 and
    // 1150 are offsets.
    for (std::size_t i = 4; i + 1 < words.size(); ++i) offsets.push_back(*ParseDecimal(words[i], kAnyNumber));

    const std::vector<Match> exact = database_.Exact(words[2], tracks);
    const auto matchLine = [this](const Match& m) { return Encode(m.category + " " + m.discId + " " + m.title); };
    if (exact.size() == 1) return {Line("200 " + matchLine(exact.front())), false};
    std::vector<Match> list = exact;
    std::string status = level_ >= 4 ? "210 Found exact matches, list follows (until terminating `.')"
                                     : "211 Found inexact matches, list follows (until terminating `.')";
    // Inexact matches are looked for only when there is no exact one, and even a single one is
    // sent as a list.
    if (list.empty()) {
        list = database_.Inexact(offsets, seconds);
        status = "211 Found inexact matches, list follows (until terminating `.')";
    }
    if (list.empty()) return {Line("202 No match found."), false};
    // A list the client can read whole: rows past its bound are left out.
    std::string text = Line(status);
    for (const Match& m : list) {
        const std::string row = Line(matchLine(m));
        // The 3 are the closing dot, CR and LF. Sizes are taken after Encode, so they are those of
        // the bytes sent; the first row that does not fit ends the list, even if a later one
        // would.
        if (text.size() + row.size() + 3 > kMaxEntryBytes) break;
        text += row;
    }
    text += Line(".");
    return {std::move(text), false};
}

// cddb read CATEGORY DISCID
Session::Answer Session::Read(const std::vector<std::string_view>& words) const {
    if (words.size() != 4 || !IsDiscId(words[3])) return {Line("500 Command syntax error."), false};
    const std::string category(words[2]);
    const std::string discId(words[3]);
    const std::optional<std::string> stored = database_.Text(category, discId);
    if (!stored) return {Line("401 " + Printable(category) + " " + discId + " No such CD entry in database."), false};
    std::string text = ReadStatus(category, LowerAscii(discId));
    // A sixteenth more than the stored size leaves room for one CR per 16 bytes: 900 stored bytes
    // reserve 56 for CRs and 3 for the final dot line. Shorter lines only cost a reallocation.
    text.reserve(text.size() + stored->size() + stored->size() / 16 + 3);  // the lines' CRs, the end
    // Stored UTF-8 read at level 6, the usual case, goes out without a copy between.
    if (level_ >= 6 && IsValidUtf8(*stored))
        AppendReplyLines(*stored, &text);
    else
        AppendReplyLines(Encode(DecodeServerText(*stored)), &text);
    text += Line(".");
    return {std::move(text), false};
}

} // namespace tracklore::server
