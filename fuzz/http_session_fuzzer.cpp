// The server's cddb.cgi, one request head in: the response it writes is one the client's
// reader takes as written (status, body, whether the connection stays open), with or
// without chunked framing; no header carries a line end; a 200's body is one CDDB reply.
//   input: options byte (bit 0: only TRACKLORE_FREEWARE is welcome), the request bytes
#include "served_database.h"

#include "protocol/http.h"
#include "protocol/reply.h"
#include "server/http_session.h"

#include <array>
#include <cstdio>

namespace tracklore::fuzz {
namespace {

// Kept at namespace scope because the session is given a span, which does not own the strings it
// points to.
const std::array<std::string, 1> kClients{"TRACKLORE_FREEWARE"};

// Frames the body as a single chunk: 26 bytes become "1a", a line end, the body, a line end, then
// the closing zero chunk. An empty body skips its chunk, since a chunk of size zero would already
// end the body and leave the closing one as stray bytes.
std::string Chunked(const server::HttpResponse& response) {
    std::string bytes = response.Head(true);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", response.body.size());
    if (!response.body.empty()) bytes += size + response.body + "\r\n";
    return bytes + "0\r\n\r\n";
}

// A 200 must be complete from its bytes alone, with no close to mark the end. For other statuses
// the reader fails, and its error must be the status line, which shows that status and reason
// arrive unchanged.
void CheckReadByTheClient(const server::HttpResponse& response, const std::string& bytes) {
    http::ResponseReader reader;
    std::string body;
    const auto state = reader.Feed(bytes, body);
    if (response.status == 200) {
        FUZZ_CHECK(state == http::ResponseReader::State::Done);
        FUZZ_CHECK(body == response.body);
        FUZZ_CHECK(reader.KeepAlive() == !response.close);
    } else {
        FUZZ_CHECK(state == http::ResponseReader::State::Failed);
        FUZZ_CHECK(reader.Error() == "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason);
    }
}

} // namespace
int TestOneInput(Input& in) {
    const bool onlyKnown = (in.Byte() & 1) != 0;
    const server::HttpSession session(ServedDatabase(), "fuzz.example.org",
                                      onlyKnown ? std::span<const std::string>(kClients) : std::span<const std::string>());
    const std::string_view bytes = in.Rest();
    const std::size_t length = server::RequestHeadLength(bytes);
    if (length != std::string_view::npos) FUZZ_CHECK(length <= bytes.size());
    // Without a complete head the session gets all the bytes and must still give a well-formed
    // answer; otherwise whatever follows the head is cut off.
    const server::HttpResponse response = session.Answer(length == std::string_view::npos ? bytes : bytes.substr(0, length));

    FUZZ_CHECK(response.status >= 100 && response.status <= 599);
    FUZZ_CHECK(!response.reason.empty() && !HasControl(response.reason));
    FUZZ_CHECK(!HasControl(response.contentType));
    for (const auto& [name, value] : response.headers) FUZZ_CHECK(!HasControl(name) && !HasControl(value));
    for (const std::string& command : response.commands) FUZZ_CHECK(!command.empty());
    // Holds for error bodies too, so no body is ever empty here.
    FUZZ_CHECK(response.body.size() >= 2 && response.body.substr(response.body.size() - 2) == "\r\n");

    const std::string head = response.Head();
    FUZZ_CHECK(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n");
    // The final blank line is taken off first. Another empty line inside would end the head early
    // and turn the headers after it into body.
    for (const std::string_view line : SplitAt(std::string_view(head).substr(0, head.size() - 4), "\r\n"))
        FUZZ_CHECK(!line.empty() && !HasControl(line));
    // Checked for headOnly responses as well: their head states the length of the body that is
    // held back.
    FUZZ_CHECK(head.find("Content-Length: " + std::to_string(response.body.size()) + "\r\n") != std::string::npos);

    // A headOnly response announces a body that does not follow, so the reader would wait for it
    // and never be Done.
    if (!response.headOnly) {
        CheckReadByTheClient(response, response.Bytes());
        CheckReadByTheClient(response, Chunked(response));
    }
    if (response.status == 200) {
        ReplyBuffer buffer;
        std::vector<Reply> replies;
        FUZZ_CHECK(buffer.Append(response.body, replies));
        // One reply, nothing held back and a code other than zero: the body has neither text after
        // its reply nor an unfinished line.
        FUZZ_CHECK(replies.size() == 1 && buffer.Held() == 0 && replies[0].code != 0);
        if (response.contentType.find("UTF-8") != std::string::npos) FUZZ_CHECK(WellFormedUtf8(response.body));
    }
    return 0;
}

} // namespace tracklore::fuzz
