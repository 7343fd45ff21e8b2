// The CDDBP server's conversation, line by line: every answer is one reply as the client
// reads it (status line, and for a list its lines up to the one "."), with CR LF line ends,
// no client text that could end a line early, and UTF-8 once the level says so; the same
// holds for an answer as the test mode that lists exact matches last first sends it.
//   input: options byte (bit 0: only TRACKLORE_FREEWARE is welcome), then command lines
#include "served_database.h"

#include "protocol/reply.h"
#include "server/misbehaviour.h"
#include "server/session.h"

#include <asio/io_context.hpp>

#include <algorithm>
#include <array>

namespace tracklore::fuzz {
namespace {

const std::array<std::string, 1> kClients{"TRACKLORE_FREEWARE"};

void CheckAnswer(const std::string& text, int level) {
    FUZZ_CHECK(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n");
    const std::vector<std::string_view> lines = SplitAt(std::string_view(text).substr(0, text.size() - 2), "\r\n");
    for (const std::string_view line : lines)
        FUZZ_CHECK(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    const std::string_view status = lines.front();
    FUZZ_CHECK(!HasControl(status));
    FUZZ_CHECK(status.size() >= 4 && std::isdigit(static_cast<unsigned char>(status[0])) &&
               std::isdigit(static_cast<unsigned char>(status[1])) &&
               std::isdigit(static_cast<unsigned char>(status[2])) && status[3] == ' ');
    const bool list = status[1] == '1';
    if (list) {
        FUZZ_CHECK(lines.size() >= 2 && lines.back() == ".");
        for (std::size_t i = 1; i + 1 < lines.size(); ++i) FUZZ_CHECK(lines[i] != ".");
    } else {
        FUZZ_CHECK(lines.size() == 1);
    }
    if (level >= 6) FUZZ_CHECK(WellFormedUtf8(text));

    // The client puts the same text together as one whole reply.
    ReplyBuffer buffer;
    std::vector<Reply> replies;
    FUZZ_CHECK(buffer.Append(text, replies));
    FUZZ_CHECK(replies.size() == 1 && buffer.Held() == 0);
    FUZZ_CHECK(replies[0].status == status);
    FUZZ_CHECK(replies[0].body.size() == (list ? lines.size() - 2 : 0));
}

} // namespace
int TestOneInput(Input& in) {
    const bool onlyKnown = (in.Byte() & 1) != 0;
    server::Session session(ServedDatabase(), "fuzz.example.org",
                            onlyKnown ? std::span<const std::string>(kClients) : std::span<const std::string>());
    static asio::io_context io;
    static const server::TestModes reverse = [] {
        server::TestModes modes;
        modes.reverseMatches = true;
        return modes;
    }();
    server::Misbehaviour reversing(reverse, io.get_executor());
    const std::string greeting = session.Greeting();
    CheckAnswer(greeting, 1);
    for (std::string_view line : SplitAt(in.Rest(), "\n")) {
        // As the server reads a line: its line end, CR LF or LF, taken off.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        const std::string printable = server::Printable(line);
        FUZZ_CHECK(printable.size() == line.size() && !HasControl(printable));
        const server::Session::Answer answer = session.Handle(line);
        FUZZ_CHECK(session.level() >= 1 && session.level() <= server::kMaxProtocolLevel);
        CheckAnswer(answer.text, session.level());
        std::string reordered = answer.text;
        FUZZ_CHECK(reversing.Take(line, reordered) == server::Misbehaviour::Reaction::Answer);
        CheckAnswer(reordered, session.level());
        std::vector<std::string_view> rows = SplitAt(answer.text, "\r\n"), reorderedRows = SplitAt(reordered, "\r\n");
        std::sort(rows.begin(), rows.end());
        std::sort(reorderedRows.begin(), reorderedRows.end());
        FUZZ_CHECK(rows == reorderedRows);
        if (answer.close) break;
    }
    return 0;
}

} // namespace tracklore::fuzz
