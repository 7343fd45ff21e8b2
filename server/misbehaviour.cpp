#include "misbehaviour.h"

#include "session.h"

#include "protocol/text.h"

#include <algorithm>

namespace tracklore::server {
namespace {

bool IsList(std::string_view reply) { return reply.starts_with("210 ") || reply.starts_with("211 "); }

// The rows of a query's list last first, when they are the disc's exact matches: rows that
// all name the disc asked for (an inexact match never does: of the disc's own id and
// track count, it would be exact).
void ReverseExactRows(std::string_view line, std::string& reply) {
    const std::vector<std::string_view> words = Words(line);
    const std::vector<std::string_view> lines = Lines(reply);
    if (words.size() < 3 || lines.size() < 3 || lines.back() != ".") return;
    const std::string disc = LowerAscii(words[2]);
    std::vector<std::string_view> rows(lines.begin() + 1, lines.end() - 1);
    for (const std::string_view row : rows) {
        const std::vector<std::string_view> fields = Words(row);
        if (fields.size() < 2 || LowerAscii(fields[1]) != disc) return;
    }
    std::string reversed = std::string(lines.front()) + "\r\n";
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) reversed += std::string(*row) + "\r\n";
    reversed += ".\r\n";
    reply = std::move(reversed);
}

} // namespace

Misbehaviour::Misbehaviour(const TestModes& modes, const asio::any_io_executor& executor)
    : modes_(modes), takes_(!modes.silentAfter.empty() || !modes.closeAfter.empty() || modes.hugeLine ||
                            modes.invalidUtf8 || modes.noKeepAlive || modes.reverseMatches) {
    if (modes_.gap.count() > 0) gap_.emplace(executor);
}

Misbehaviour::Reaction Misbehaviour::Take(std::string_view line, std::string& reply) {
    if (!takes_) return Reaction::Answer;
    const std::string command = CommandWord(line);
    const Reaction reaction = React({&command, 1});
    if (reaction == Reaction::Answer) Alter(command, line, reply);
    return reaction;
}

Misbehaviour::Reaction Misbehaviour::Take(HttpResponse& response) {
    if (!takes_) return Reaction::Answer;
    if (const Reaction reaction = React(response.commands); reaction != Reaction::Answer) return reaction;
    if (response.status == 200 && !response.commands.empty())
        Alter(response.commands.back(), response.commandLine, response.body);
    if (modes_.noKeepAlive) response.close = true;
    return Reaction::Answer;
}

// The close comes first: a silent connection still closes on its command.
Misbehaviour::Reaction Misbehaviour::React(std::span<const std::string> commands) {
    const auto among = [commands](const std::string& mode) {
        return !mode.empty() && std::find(commands.begin(), commands.end(), mode) != commands.end();
    };
    if (among(modes_.closeAfter)) return Reaction::Close;
    silent_ = silent_ || among(modes_.silentAfter);
    return silent_ ? Reaction::Silence : Reaction::Answer;
}

void Misbehaviour::Alter(std::string_view command, std::string_view line, std::string& reply) const {
    if (command == "read" && reply.starts_with("210 ")) {
        if (modes_.hugeLine) {
            const std::string status = reply.substr(0, reply.find("\r\n") + 2);
            reply = status + std::string(modes_.hugeLine, 'x') + "\r\n.\r\n";
        } else if (modes_.invalidUtf8) {
            reply = Utf8ToLatin1(reply);
        }
    } else if (command == "query" && modes_.reverseMatches && IsList(reply)) {
        ReverseExactRows(line, reply);
    }
}

std::vector<std::string> Misbehaviour::Pieces(std::string_view reply) const {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < reply.size(); at += modes_.splitBytes)
        pieces.emplace_back(reply.substr(at, modes_.splitBytes));
    return pieces;
}

// HTTP/1.1: the head, then a chunk for each piece of the body and the last chunk. HTTP/1.0
// has no chunked framing: the body in plain pieces after the head.
std::vector<std::string> Misbehaviour::Pieces(const HttpResponse& response) const {
    std::vector<std::string> pieces{response.Head(!response.http10)};
    for (std::string& piece : Pieces(response.body))
        pieces.push_back(response.http10 ? std::move(piece) : Hex(piece.size()) + "\r\n" + piece + "\r\n");
    if (!response.http10) pieces.emplace_back("0\r\n\r\n");
    return pieces;
}

void Misbehaviour::Stop() {
    if (gap_) gap_->cancel();
}

} // namespace tracklore::server
