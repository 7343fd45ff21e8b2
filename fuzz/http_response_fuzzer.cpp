// ResponseReader: a connection's bytes cut where the input says read as they read whole:
// the same response, body, state and error, and the close at the end.
//   input: limit byte (0: the default body limit, else 16 per step), cuts, the bytes
#include "fuzz_input.h"

#include "protocol/http.h"

namespace tracklore::fuzz {
namespace {

using State = http::ResponseReader::State;

struct Response {
    State state = State::Head;
    int status = 0;
    std::string statusLine, error, body;
    bool keepAlive = false;
    bool operator==(const Response&) const = default;
};

Response Read(const std::vector<std::string_view>& pieces, std::size_t limit) {
    http::ResponseReader reader(limit);
    std::string body;
    State state = State::Head;
    for (const std::string_view piece : pieces) {
        state = reader.Feed(piece, body);
        if (state == State::Failed) break;
    }
    if (state != State::Failed) state = reader.Closed();
    FUZZ_CHECK(state == State::Done || state == State::Failed);
    FUZZ_CHECK(body.size() <= limit);
    FUZZ_CHECK((state == State::Failed) == !reader.Error().empty());
    if (state == State::Done) FUZZ_CHECK(reader.Status() == 200);
    if (state == State::Failed) FUZZ_CHECK(!reader.KeepAlive());
    return {state, reader.Status(), reader.StatusLine(), reader.Error(), body, reader.KeepAlive()};
}

} // namespace
int TestOneInput(Input& in) {
    const std::uint8_t bound = in.Byte();
    const std::size_t limit = bound == 0 ? http::ResponseReader::kDefaultBodyLimit : std::size_t{bound} * 16;
    const std::vector<std::size_t> cuts = in.Cuts();
    const std::string_view bytes = in.Rest();

    const Response whole = Read({bytes}, limit);
    const Response split = Read(Cut(bytes, cuts), limit);
    FUZZ_CHECK(whole == split);
    return 0;
}

} // namespace tracklore::fuzz
