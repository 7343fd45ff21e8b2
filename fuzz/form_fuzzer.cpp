// Form encoding both sides use: decoding what was encoded gives it back, encoding writes
// only what needs no escaping, a decoded query encodes back to the same pairs, and the
// request the client builds from any command and hello is one well-formed request whose
// query carries them unchanged.
//   input: up to three texts separated by NUL: form text (or a command), a hello, a path
#include "fuzz_input.h"

#include "protocol/http.h"

namespace tracklore::fuzz {
namespace {

bool Unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

void CheckEncoded(std::string_view encoded) {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded.size());
            for (const char h : encoded.substr(i + 1, 2)) FUZZ_CHECK((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'));
            i += 2;
        } else {
            FUZZ_CHECK(Unreserved(c) || c == '+');
        }
    }
}

} // namespace
int TestOneInput(Input& in) {
    const std::string_view input = in.Rest();
    const std::vector<std::string_view> parts = SplitAt(input, std::string_view("\0", 1));
    const std::string_view text = parts[0];

    const std::string encoded = http::FormEncode(text);
    CheckEncoded(encoded);
    const auto decoded = http::FormDecode(encoded);
    FUZZ_CHECK(decoded && *decoded == text);

    if (const auto plain = http::FormDecode(text)) {
        FUZZ_CHECK(plain->size() <= text.size());
        FUZZ_CHECK(http::FormDecode(http::FormEncode(*plain)) == plain);
    }

    if (const auto pairs = http::ParseQuery(text)) {
        std::string query;
        for (const auto& [name, value] : *pairs) {
            if (!query.empty()) query += '&';
            query += http::FormEncode(name) + "=" + http::FormEncode(value);
        }
        const auto back = http::ParseQuery(query);
        FUZZ_CHECK(back && *back == *pairs);
    }

    // The client's request for this command and hello.
    const std::string_view hello = parts.size() > 1 ? parts[1] : std::string_view("me example.org client 1.0");
    const std::string_view path = parts.size() > 2 ? parts[2] : std::string_view();
    const std::string request = http::CddbRequest("cddb.example.org", 80, path, text, hello, 6);
    FUZZ_CHECK(request.size() >= 4 && request.substr(request.size() - 4) == "\r\n\r\n");
    const std::vector<std::string_view> lines = SplitAt(std::string_view(request).substr(0, request.size() - 4), "\r\n");
    for (const std::string_view line : lines) FUZZ_CHECK(!line.empty() && !HasControl(line));
    const std::string_view requestLine = lines[0];
    FUZZ_CHECK(requestLine.rfind("GET ", 0) == 0);
    FUZZ_CHECK(requestLine.size() > 13 && requestLine.substr(requestLine.size() - 9) == " HTTP/1.1");
    const std::string_view target = requestLine.substr(4, requestLine.size() - 13);
    FUZZ_CHECK(target.find(' ') == std::string_view::npos);
    if (path.find_first_of("?#&") == std::string_view::npos) {
        const std::size_t mark = target.find('?');
        FUZZ_CHECK(mark != std::string_view::npos);
        const auto query = http::ParseQuery(target.substr(mark + 1));
        FUZZ_CHECK(query && query->size() == 3);
        FUZZ_CHECK((*query)[0].first == "cmd" && (*query)[0].second == text);
        FUZZ_CHECK((*query)[1].first == "hello" && (*query)[1].second == hello);
        FUZZ_CHECK((*query)[2].first == "proto" && (*query)[2].second == "6");
    }
    return 0;
}

} // namespace tracklore::fuzz
