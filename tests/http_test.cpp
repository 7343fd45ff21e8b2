// CDDB over HTTP: form encoding both ways, the request line a client sends, and the
// response reader, each response read under many splits of its bytes and required to come
// out the same.
#include "protocol/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tracklore::http {
namespace {

using State = ResponseReader::State;

// Test names from the cases' own.
struct CaseName {
    // A template so one namer serves every case struct here, whatever the type of its `name`.
    // GoogleTest calls it once per case and wants results that are unique within a suite and hold
    // only letters, digits and underscores, so a new row needs a name of that form.
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& test) const {
        // The explicit conversion takes both kinds of `name` in use, the `const char*` of the
        // smaller tables and the `std::string` of `ResponseCase`.
        return std::string(test.param.name);
    }
};

// Form encoding.

struct FormCase {
    const char* name;
    // A `std::string` and not a pointer, because one row holds a NUL byte that a C string would
    // end at.
    std::string text;
    std::string encoded;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the struct's namespace.
// Without it a failing case would be shown as a dump of the struct's raw bytes. The other
// `PrintTo` overloads for cases serve the same end.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class FormRoundTrip : public ::testing::TestWithParam<FormCase> {};

// Both directions are checked against the literal and not against each other, so a mistake that
// encoding and decoding share still shows. `FormDecode` gives an optional, and an empty optional
// is unequal to any string, so a refusal fails the second check even for the empty text.
TEST_P(FormRoundTrip, EncodesAndDecodesBack) {
    const FormCase& c = GetParam();
    EXPECT_EQ(FormEncode(c.text), c.encoded);
    EXPECT_EQ(FormDecode(c.encoded), c.text);
}

// A space becomes `+`, so a real plus has to be escaped: "1+1 2" goes to "1%2B1+2", and decoding
// must undo both. The NUL row gives its length, 4, because the usual constructor from a literal
// would stop after "a". Escapes are per byte, so the two-byte UTF-8 letter yields two of them,
// with upper-case hex digits.
INSTANTIATE_TEST_SUITE_P(
    Texts, FormRoundTrip,
    ::testing::Values(FormCase{"empty", "", ""}, FormCase{"letters_and_digits", "abcXYZ0189", "abcXYZ0189"},
                      FormCase{"unreserved_marks", "-._~", "-._~"},
                      FormCase{"spaces", "cddb query 6809320a", "cddb+query+6809320a"},
                      FormCase{"plus_is_not_a_space", "1+1 2", "1%2B1+2"},
                      FormCase{"percent", "100%", "100%25"},
                      FormCase{"query_separators", "a&b=c", "a%26b%3Dc"},
                      FormCase{"cr_lf", "line\r\nHost: x", "line%0D%0AHost%3A+x"},
                      FormCase{"utf8_bytes", "Mot\xC3\xB6rhead", "Mot%C3%B6rhead"},
                      FormCase{"nul_and_top_bytes", std::string("a\0b\xFF", 4), "a%00b%FF"},
                      FormCase{"url_marks", "/?#", "%2F%3F%23"}),
    CaseName());

// Decoding alone, for inputs that the encoder would not produce: lower-case hex, needlessly
// escaped letters and broken escapes.
struct DecodeCase {
    const char* name;
    std::string encoded;
    // `std::nullopt` means the whole text is refused. That differs from an empty string, which is
    // a successful decoding of nothing.
    std::optional<std::string> text;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class FormDecoding : public ::testing::TestWithParam<DecodeCase> {};

// Optionals compare equal when both are empty or both hold equal strings, so one check covers the
// accepted and the refused rows.
TEST_P(FormDecoding, DecodesOrRefuses) { EXPECT_EQ(FormDecode(GetParam().encoded), GetParam().text); }

// Decoding is a single pass: in "%2541" the "%25" gives a percent sign and the "41" after it stays
// plain text, so the result is "%41" and not "A". In "%%41" the first percent sign claims "%4" as
// its two digits and the text is refused. Text before a broken escape, as in "abc%4", is not
// returned either.
INSTANTIATE_TEST_SUITE_P(
    Escapes, FormDecoding,
    ::testing::Values(DecodeCase{"lower_case_hex", "%c3%b6%2b", "\xC3\xB6+"},
                      DecodeCase{"escape_at_the_very_end", "a%20", "a "},
                      DecodeCase{"escape_alone", "%41", "A"},
                      DecodeCase{"plain_text_as_is", "~a-b.c_", "~a-b.c_"},
                      DecodeCase{"escaped_percent_not_decoded_twice", "%2541", "%41"},
                      DecodeCase{"one_hex_digit", "%4", std::nullopt},
                      DecodeCase{"one_hex_digit_after_text", "abc%4", std::nullopt},
                      DecodeCase{"percent_alone", "%", std::nullopt},
                      DecodeCase{"percent_at_the_end", "abc%", std::nullopt},
                      DecodeCase{"not_hex", "%zz", std::nullopt}, DecodeCase{"second_not_hex", "%4g", std::nullopt},
                      DecodeCase{"first_not_hex", "%g4", std::nullopt},
                      DecodeCase{"percent_before_escape", "%%41", std::nullopt}),
    CaseName());

struct QueryCase {
    const char* name;
    std::string query;
    // An empty query is a valid one with no pairs, so it expects `QueryPairs{}`. `std::nullopt` is
    // kept for a query with a broken escape.
    std::optional<QueryPairs> pairs;
};

void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

class Query : public ::testing::TestWithParam<QueryCase> {};

TEST_P(Query, Parses) { EXPECT_EQ(ParseQuery(GetParam().query), GetParam().pairs); }

// Pieces must be split at `&` and `=` before they are decoded. "a%26b=x%3Dy&c=%26" has to give the
// pairs a&b / x=y and c / &, while decoding first would turn the escaped marks into separators.
// Only the first `=` of a piece divides it, so "a=b=c" is a / b=c. One bad escape refuses the
// whole query, including the sound "a=1" in front of it.
INSTANTIATE_TEST_SUITE_P(
    Queries, Query,
    ::testing::Values(
        QueryCase{"cddb_command", "cmd=cddb+query+6809320a+2&hello=me+example.org+tracklore+1.0&proto=6",
                  QueryPairs{{"cmd", "cddb query 6809320a 2"}, {"hello", "me example.org tracklore 1.0"}, {"proto", "6"}}},
        QueryCase{"empty", "", QueryPairs{}}, QueryCase{"only_separators", "&&", QueryPairs{}},
        QueryCase{"name_without_value", "a", QueryPairs{{"a", ""}}},
        QueryCase{"empty_value", "a=&b", QueryPairs{{"a", ""}, {"b", ""}}},
        QueryCase{"empty_name", "=v", QueryPairs{{"", "v"}}},
        QueryCase{"empty_pieces_skipped", "&a=1&&b=2&", QueryPairs{{"a", "1"}, {"b", "2"}}},
        QueryCase{"second_equals_in_value", "a=b=c", QueryPairs{{"a", "b=c"}}},
        QueryCase{"escaped_separators", "a%26b=x%3Dy&c=%26", QueryPairs{{"a&b", "x=y"}, {"c", "&"}}},
        QueryCase{"repeated_names_in_order", "a=2&a=1", QueryPairs{{"a", "2"}, {"a", "1"}}},
        QueryCase{"bad_value", "a=1&b=%zz", std::nullopt}, QueryCase{"bad_name", "%4=1", std::nullopt}),
    CaseName());

// The request.

struct RequestCase {
    const char* name;
    std::string host;
    // Port 80 is expected to be left out of the Host line. Another port is written after a colon,
    // as in "cddb.example.org:8880".
    std::int32_t port;
    // May be empty, which stands for the default path, or carry a query of its own, in which case
    // `cmd` is joined with `&` instead of `?`.
    std::string path;
    std::string command;
    // Given as plain text with spaces; the expected request holds it form-encoded.
    std::string hello;
    int proto;
    // The complete request down to the blank line that ends its head.
    std::string request;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class Request : public ::testing::TestWithParam<RequestCase> {};

// `CddbRequest` returns the text and needs no connection, so the comparison can be byte for byte.
// The order of the parameters and of the header lines is thereby fixed too: a change to either has
// to be made in every row.
TEST_P(Request, IsExactly) {
    const RequestCase& c = GetParam();
    EXPECT_EQ(CddbRequest(c.host, c.port, c.path, c.command, c.hello, c.proto), c.request);
}

// The first CR LF at the end closes the Connection line and the second is the blank line that ends
// the head. Being a pointer and not a literal, it has to be wrapped in `std::string` before the
// rows can append it with `+`.
constexpr const char* kTail = "Accept: text/plain\r\nConnection: keep-alive\r\n\r\n";

// An IPv6 host gets brackets, without which its own colons could not be told from the one before
// the port; a host that has them already must not get a second pair. In the last row the path's
// space becomes "%20", not "+", since it lies outside the form-encoded part, and its CR LF becomes
// "%0D%0A". The host loses CR, LF and space altogether: "h\r\nX- y" is sent as "hX-y", so neither
// value can start a header line of its own.
INSTANTIATE_TEST_SUITE_P(
    Requests, Request,
    ::testing::Values(
        RequestCase{"query_on_port_80", "cddb.example.org", 80, std::string(kDefaultPath),
                    "cddb query 6809320a 2 150 3000 60", "me example.org tracklore 1.0", 6,
                    "GET /~cddb/cddb.cgi?cmd=cddb+query+6809320a+2+150+3000+60&hello=me+example.org+tracklore+1.0"
                    "&proto=6 HTTP/1.1\r\nHost: cddb.example.org\r\n" +
                        std::string(kTail)},
        RequestCase{"other_port_and_path", "cddb.example.org", 8880, "/cgi-bin/cddb.cgi", "cddb read rock 6809320a",
                    "me example.org tracklore 1.0", 5,
                    "GET /cgi-bin/cddb.cgi?cmd=cddb+read+rock+6809320a&hello=me+example.org+tracklore+1.0&proto=5 "
                    "HTTP/1.1\r\nHost: cddb.example.org:8880\r\n" +
                        std::string(kTail)},
        RequestCase{"ipv6_with_port", "::1", 8080, "/c", "stat", "a b c d", 6,
                    "GET /c?cmd=stat&hello=a+b+c+d&proto=6 HTTP/1.1\r\nHost: [::1]:8080\r\n" + std::string(kTail)},
        RequestCase{"ipv6_on_port_80", "2001:db8::1", 80, "/c", "stat", "a b c d", 6,
                    "GET /c?cmd=stat&hello=a+b+c+d&proto=6 HTTP/1.1\r\nHost: [2001:db8::1]\r\n" + std::string(kTail)},
        RequestCase{"ipv6_already_bracketed", "[::1]", 81, "/c", "stat", "a b c d", 6,
                    "GET /c?cmd=stat&hello=a+b+c+d&proto=6 HTTP/1.1\r\nHost: [::1]:81\r\n" + std::string(kTail)},
        RequestCase{"values_that_would_break_the_query", "h", 80, "/c", "cddb query a&b=c", "jo+e h\r\nX: y t 1%", 6,
                    "GET /c?cmd=cddb+query+a%26b%3Dc&hello=jo%2Be+h%0D%0AX%3A+y+t+1%25&proto=6 HTTP/1.1\r\n"
                    "Host: h\r\n" +
                        std::string(kTail)},
        RequestCase{"empty_path_is_the_usual_one", "h", 80, "", "stat", "a b c d", 6,
                    "GET /~cddb/cddb.cgi?cmd=stat&hello=a+b+c+d&proto=6 HTTP/1.1\r\nHost: h\r\n" + std::string(kTail)},
        RequestCase{"path_with_a_query_of_its_own", "h", 80, "/c?site=2", "stat", "a b c d", 6,
                    "GET /c?site=2&cmd=stat&hello=a+b+c+d&proto=6 HTTP/1.1\r\nHost: h\r\n" + std::string(kTail)},
        RequestCase{"path_and_host_cannot_end_lines", "h\r\nX- y", 80, "/a b\r\n", "stat", "a b c d", 6,
                    "GET /a%20b%0D%0A?cmd=stat&hello=a+b+c+d&proto=6 HTTP/1.1\r\nHost: hX-y\r\n" + std::string(kTail)}),
    CaseName());

// The response reader.

const char* StateName(State state) {
    // There is no default branch, which lets the compiler warn when a state is added to the enum
    // and not named here.
    switch (state) {
    case State::Head: return "Head";
    case State::Body: return "Body";
    case State::Done: return "Done";
    case State::Failed: return "Failed";
    }
    // Reached only by a value that is none of the four states, so that even such a value prints as
    // something.
    return "?";
}

// What one response came to once the bytes were fed (and the close, if any, reported).
struct Outcome {
    State state;
    // Stays 0 until a final status line has been accepted. An interim 100 does not count: the row
    // where the connection closes right after "100 Continue" expects 0.
    int status;
    // Whatever was handed over, including the bytes that came before a failure. A body cut after 5
    // of 10 bytes still expects its "hello" here.
    std::string body;
    // Empty unless the state is `Failed`.
    std::string error;
    bool keepAlive;
    // Compares member by member, so one `EXPECT_EQ` on two outcomes covers all five results, and a
    // field added to the struct joins the comparison by itself.
    bool operator==(const Outcome&) const = default;
};

// `PrintToString` quotes and escapes the two strings, which makes a stray CR, LF or control byte
// visible in a failure message. The flag prints as 1 or 0.
void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{" << StateName(o.state) << ", " << o.status << ", body " << ::testing::PrintToString(o.body)
        << ", error " << ::testing::PrintToString(o.error) << ", keep-alive " << o.keepAlive << "}";
}

// A finished response with status 200 and no error. Rows pass false for `keepAlive` where the
// connection cannot carry another request, as when its close ended the body.
Outcome Done(std::string body, bool keepAlive = true) { return {State::Done, 200, std::move(body), "", keepAlive}; }
// `keepAlive` is fixed at false: after a failure the reader cannot tell where the next response
// would begin. The body comes last and defaults to empty, so a row names it only when bytes were
// delivered before the failure.
Outcome Failed(int status, std::string error, std::string body = "") {
    return {State::Failed, status, std::move(body), std::move(error), false};
}
// A response that is sound so far but not complete, with no error set. `state` says which part the
// reader is still in.
Outcome Reading(State state, std::string body, bool keepAlive = true) {
    return {state, 200, std::move(body), "", keepAlive};
}

struct ResponseCase {
    std::string name;
    std::string input;
    // Whether `Read` reports the close after the last byte. It is apart from the input because a
    // close is an event and not a byte, and a body without a length or chunks ends only by it.
    bool closeAtEnd;
    Outcome expected;
    // Last and with a default so that rows can leave it out; the rows that test the limit set 16.
    // The value 1024 also stands in the expected error texts of rows that use the default, so the
    // two have to change together.
    std::size_t bodyLimit = 1024;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// Piece sizes covering `total` bytes: all at once for 0, else `size` at a time.
std::vector<std::size_t> Pieces(std::size_t total, std::size_t size) {
    // For an empty input this still yields one piece of 0 bytes, so `Feed` is called once with
    // nothing. The loop below yields no pieces at all for it. The row that closes before a byte is
    // thus run both ways.
    if (size == 0) return {total};
    std::vector<std::size_t> pieces;
    // The last piece is cut to what is left: 10 bytes in sevens give 7 and 3.
    for (std::size_t at = 0; at < total; at += size) pieces.push_back(std::min(size, total - at));
    return pieces;
}

// The generator comes by reference, so each call carries on its sequence and successive calls give
// different splits.
std::vector<std::size_t> RandomPieces(std::size_t total, std::mt19937& random) {
    // The lower bound of 1 matters: a drawn 0 would not move `at` forward.
    std::uniform_int_distribution<std::size_t> size(1, 40);
    std::vector<std::size_t> pieces;
    // Empty pieces are added beside the real ones and not counted in `at`, so the sizes still sum
    // to `total`. One goes in front of any piece of 9, 18, 27 or 36 bytes.
    for (std::size_t at = 0; at < total;) {
        const std::size_t piece = std::min(size(random), total - at);
        // Now and then an empty piece, which must change nothing.
        if (piece % 9 == 0) pieces.push_back(0);
        pieces.push_back(piece);
        at += piece;
    }
    return pieces;
}

// Runs one response through a fresh reader and gathers everything it reports. The pieces have to
// add up to the input's size, or part of the input would go unread.
Outcome Read(const ResponseCase& c, const std::vector<std::size_t>& pieces) {
    ResponseReader reader(c.bodyLimit);
    std::string body;
    // A view, so that cutting pieces copies nothing; `c` outlives the loop that uses it.
    const std::string_view input = c.input;
    std::size_t at = 0;
    // The loop goes on after the reader has reached `Done` or `Failed`. That is deliberate
    // coverage: the remaining pieces must then leave state, body and error as they are, as in the
    // row with garbage behind a complete response.
    for (const std::size_t size : pieces) {
        // The same `body` is passed each time and the reader appends to it. An empty piece gives
        // an empty view.
        const State returned = reader.Feed(input.substr(at, size), body);
        // The returned state and the stored one must agree after every piece, not only at the end.
        // `EXPECT_EQ` lets the reading go on, so the final outcome is still compared.
        EXPECT_EQ(returned, reader.state());
        at += size;
    }
    // Comes after all the bytes, as a close on a real connection would. Calling it sooner would
    // turn complete responses into cut ones.
    if (c.closeAtEnd) {
        const State returned = reader.Closed();
        EXPECT_EQ(returned, reader.state());
    }
    return {reader.state(), reader.Status(), body, reader.Error(), reader.KeepAlive()};
}

class Response : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(Response, SameOutcomeHoweverSplit) {
    const ResponseCase& c = GetParam();
    // 0 feeds everything in one call. Pieces of 1 put a break between any two bytes, so inside
    // each CR LF, chunk size and header name. The others break at shifting places and leave more
    // than one byte per call.
    for (const std::size_t size : {0U, 1U, 2U, 7U, 13U}) {
        // Adds the piece size to a failure message, without which a failing split could not be
        // told from the others.
        SCOPED_TRACE("pieces of " + std::to_string(size));
        EXPECT_EQ(Read(c, Pieces(c.input.size(), size)), c.expected);
    }
    // A fixed seed, so a failing split comes back on the next run. How the distribution maps the
    // generator's numbers to sizes is up to the standard library, so another one may split
    // differently.
    std::mt19937 random(20240601);
    // The generator lives outside the loop; made anew in each round it would repeat one split ten
    // times.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("random pieces, round " + std::to_string(round));
        EXPECT_EQ(Read(c, RandomPieces(c.input.size(), random)), c.expected);
    }
}

// Ends its own line but not the head, so rows can append header lines. A further CR LF ends the
// head, which makes `kOk` plus "\r\n" a response without any header.
constexpr const char* kOk = "HTTP/1.1 200 OK\r\n";
// A complete head, blank line included: what a row appends to it is already chunked body.
constexpr const char* kChunkedOk = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
constexpr const char* kNotHttp = "the response does not start with an HTTP status line";
// Takes the number from the reader, so the expected text follows a change of the limit. The rows
// with unended lines use 70000 filler bytes, which must stay above that limit to reach this error.
const std::string kHeadOver = "a response head over " + std::to_string(ResponseReader::kHeadLimit) + " bytes";

// The length is computed from the body and so cannot disagree with it: "first" gets
// "Content-Length: 5". Rows that need a wrong, repeated or malformed length write the header by
// hand.
std::string WithLength(std::string_view body) {
    return std::string(kOk) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A response whose head, up to and including its blank line, is `headBytes` long.
std::string HeadOfSize(std::size_t headBytes) {
    // The length 2 belongs to the "ok" added after the head, which is not part of `headBytes`.
    const std::string start = std::string(kOk) + "Content-Length: 2\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // The filler makes up the difference. `start` has 43 bytes and `end` 4, so a head of 100 bytes
    // gets 53 times 'p'. `headBytes` must be at least 47; below that the unsigned subtraction
    // would wrap to a huge count.
    return start + std::string(headBytes - start.size() - end.size(), 'p') + end + "ok";
}

// A body ends in one of three ways, and the rows follow them: by Content-Length, by the last chunk
// and its trailers, or by the close. The limit acts differently in each. A declared size is
// refused before its bytes are delivered: under a limit of 16, a chunk of 10 followed by one of 7
// fails with only the first 10 in the body. Without a declared size the body is delivered up to
// the limit, so 17 bytes fail with 16 delivered.
std::vector<ResponseCase> Cases() {
    // Serves as a body with line ends of its own and, fed without any HTTP around it, as something
    // to refuse. Its closing "." line means nothing to the response reader: without a length, only
    // the close ends the body.
    const std::string cddbReply = "210 Found exact matches, list follows (until terminating `.')\r\n"
                                  "rock 6809320a Artist / Title\r\n.\r\n";
    // Each row gives name, input, whether the close is reported, outcome and sometimes a body
    // limit. Number rows sit on both sides of 64 bits: 18446744073709551615 is read and then found
    // over the body limit, while one more is out of range. Framing rows show where a wrong size is
    // noticed: size 3 before "hello" delivers "hel" and fails at the next "l", where CR was due;
    // size 6 delivers "hello\r" and fails at the LF.
    std::vector<ResponseCase> cases = {
        // Content-Length
        {"content_length", WithLength(cddbReply), false, {Done(cddbReply)}},
        {"content_length_zero", WithLength(""), false, {Done("")}},
        {"content_length_name_in_any_case", std::string(kOk) + "cONTENT-lENGTH:   5  \r\n\r\nhello", false,
         {Done("hello")}},
        {"content_length_repeated_alike", std::string(kOk) + "Content-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello",
         false, {Done("hello")}},
        {"content_length_body_in_progress", std::string(kOk) + "Content-Length: 10\r\n\r\nhello", false,
         {Reading(State::Body, "hello")}},
        {"content_length_two_values", std::string(kOk) + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         false, {Failed(200, "two different Content-Length values")}},
        {"content_length_two_values_in_a_list", std::string(kOk) + "Content-Length: 5, 6\r\n\r\nhello!", false,
         {Failed(200, "two different Content-Length values")}},
        {"content_length_not_digits", std::string(kOk) + "Content-Length: 12a\r\n\r\n", false,
         {Failed(200, "a malformed Content-Length: \"12a\"")}},
        {"content_length_signed", std::string(kOk) + "Content-Length: +5\r\n\r\nhello", false,
         {Failed(200, "a malformed Content-Length: \"+5\"")}},
        {"content_length_empty", std::string(kOk) + "Content-Length:\r\n\r\n", false,
         {Failed(200, "a malformed Content-Length: \"\"")}},
        {"content_length_overflow", std::string(kOk) + "Content-Length: 18446744073709551616\r\n\r\n", false,
         {Failed(200, "a Content-Length out of range: \"18446744073709551616\"")}},
        {"content_length_largest_is_over_the_limit", std::string(kOk) + "Content-Length: 18446744073709551615\r\n\r\n",
         false, {Failed(200, "a response body over 1024 bytes")}},
        {"content_length_at_the_limit", WithLength("0123456789abcdef"), false, {Done("0123456789abcdef")}, 16},
        {"content_length_over_the_limit", WithLength("0123456789abcdefg"), false,
         {Failed(200, "a response body over 16 bytes")}, 16},
        {"content_length_cut_by_the_close", std::string(kOk) + "Content-Length: 10\r\n\r\nhello", true,
         {Failed(200, "the connection closed after 5 of 10 body bytes", "hello")}},

        // chunked
        {"chunked", std::string(kChunkedOk) + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, {Done("hello world")}},
        {"chunked_hex_sizes", std::string(kChunkedOk) + "A\r\n0123456789\r\nb\r\nabcdefghijk\r\n0010\r\n" +
                                  std::string(16, 'x') + "\r\n0\r\n\r\n",
         false, {Done("0123456789abcdefghijk" + std::string(16, 'x'))}},
        {"chunked_extensions", std::string(kChunkedOk) + "5;name=value\r\nhello\r\n1 ; a ; b=\"c;d\"\r\n!\r\n0;last\r\n\r\n",
         false, {Done("hello!")}},
        {"chunked_trailers", std::string(kChunkedOk) + "2\r\nok\r\n0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n", false,
         {Done("ok")}},
        {"chunked_coding_in_any_case", std::string(kOk) + "transfer-encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         false, {Done("ok")}},
        {"chunked_in_progress", std::string(kChunkedOk) + "5\r\nhello\r\n5\r\nwor", false,
         {Reading(State::Body, "hellowor")}},
        {"chunk_size_not_hex", std::string(kChunkedOk) + "zz\r\n", false,
         {Failed(200, "a malformed chunk size: \"zz\"")}},
        {"chunk_size_empty", std::string(kChunkedOk) + "\r\n", false, {Failed(200, "a malformed chunk size: \"\"")}},
        {"chunk_size_only_an_extension", std::string(kChunkedOk) + ";a=b\r\n", false,
         {Failed(200, "a malformed chunk size: \";a=b\"")}},
        {"chunk_size_negative", std::string(kChunkedOk) + "-5\r\nhello\r\n", false,
         {Failed(200, "a malformed chunk size: \"-5\"")}},
        {"chunk_size_with_0x", std::string(kChunkedOk) + "0x5\r\nhello\r\n", false,
         {Failed(200, "a malformed chunk size: \"0x5\"")}},
        {"chunk_size_trailing_garbage", std::string(kChunkedOk) + "2\r\nok\r\n5x\r\nhello\r\n", false,
         {Failed(200, "a malformed chunk size: \"5x\"", "ok")}},
        {"chunk_size_overflow", std::string(kChunkedOk) + "10000000000000000\r\n", false,
         {Failed(200, "a malformed chunk size: \"10000000000000000\"")}},
        {"chunk_size_largest_is_over_the_limit", std::string(kChunkedOk) + "ffffffffffffffff\r\n", false,
         {Failed(200, "a response body over 1024 bytes")}},
        {"chunk_longer_than_its_size", std::string(kChunkedOk) + "3\r\nhello\r\n0\r\n\r\n", false,
         {Failed(200, "chunk data not followed by CR LF", "hel")}},
        {"chunk_shorter_than_its_size", std::string(kChunkedOk) + "6\r\nhello\r\n0\r\n\r\n", false,
         {Failed(200, "chunk data not followed by CR LF", "hello\r")}},
        {"chunk_followed_by_cr_alone", std::string(kChunkedOk) + "5\r\nhello\rX", false,
         {Failed(200, "chunk data not followed by CR LF", "hello")}},
        {"chunked_at_the_limit", std::string(kChunkedOk) + "a\r\n0123456789\r\n6\r\nabcdef\r\n0\r\n\r\n", false,
         {Done("0123456789abcdef")}, 16},
        {"chunked_over_the_limit", std::string(kChunkedOk) + "a\r\n0123456789\r\n7\r\nabcdefg\r\n0\r\n\r\n", false,
         {Failed(200, "a response body over 16 bytes", "0123456789")}, 16},
        {"chunk_size_line_without_end", std::string(kChunkedOk) + "5;" + std::string(5000, 'e'), false,
         {Failed(200, "a chunk size line over 4096 bytes")}},
        {"chunk_extension_long_but_ended", std::string(kChunkedOk) + "2;" + std::string(4000, 'e') + "\r\nok\r\n0\r\n\r\n",
         false, {Done("ok")}},
        {"chunked_trailers_without_end", std::string(kChunkedOk) + "0\r\nX-T: " + std::string(70000, 't'), false,
         {Failed(200, "chunked trailers over 65536 bytes")}},
        {"chunked_cut_inside_a_chunk", std::string(kChunkedOk) + "5\r\nhel", true,
         {Failed(200, "the connection closed inside the chunked body", "hel")}},
        {"chunked_cut_before_the_last_chunk", std::string(kChunkedOk) + "2\r\nok\r\n", true,
         {Failed(200, "the connection closed inside the chunked body", "ok")}},
        {"chunked_cut_inside_the_trailers", std::string(kChunkedOk) + "2\r\nok\r\n0\r\nX-T: 1\r\n", true,
         {Failed(200, "the connection closed inside the chunked body", "ok")}},
        {"chunked_and_content_length", std::string(kOk) + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "2\r\nok\r\n0\r\n\r\n",
         false, {Failed(200, "both Content-Length and Transfer-Encoding")}},
        {"compressed_transfer", std::string(kOk) + "Transfer-Encoding: gzip, chunked\r\n\r\n", false,
         {Failed(200, "an unsupported Transfer-Encoding: \"gzip, chunked\"")}},
        {"chunked_twice", std::string(kOk) + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         {Failed(200, "a Transfer-Encoding with chunked twice")}},

        // delimited by the close
        {"until_close", std::string(kOk) + "Content-Type: text/plain\r\n\r\n" + cddbReply, true,
         {Done(cddbReply, false)}},
        {"until_close_still_open", std::string(kOk) + "\r\npart of it", false,
         {Reading(State::Body, "part of it", false)}},
        {"until_close_despite_keep_alive", std::string(kOk) + "Connection: keep-alive\r\n\r\nall", true,
         {Done("all", false)}},
        {"until_close_empty", std::string(kOk) + "\r\n", true, {Done("", false)}},
        {"until_close_at_the_limit", std::string(kOk) + "\r\n0123456789abcdef", true, {Done("0123456789abcdef", false)},
         16},
        {"until_close_over_the_limit", std::string(kOk) + "\r\n0123456789abcdefg", false,
         {Failed(200, "a response body over 16 bytes", "0123456789abcdef")}, 16},

        // keep-alive
        {"http10_closes", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, {Done("ok", false)}},
        {"http10_keep_alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok", false,
         {Done("ok", true)}},
        {"http10_until_close", "HTTP/1.0 200 OK\r\n\r\nall", true, {Done("all", false)}},
        {"connection_close", std::string(kOk) + "Connection: keep-alive, CLOSE\r\nContent-Length: 2\r\n\r\nok", false,
         {Done("ok", false)}},
        {"later_http1_minor_keeps_alive", "HTTP/1.2 200 OK\r\nContent-Length: 2\r\n\r\nok", false, {Done("ok")}},

        // status
        {"not_found", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", false,
         {Failed(404, "HTTP/1.1 404 Not Found")}},
        {"server_error_with_a_body", "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "5\r\noops!\r\n0\r\n\r\n",
         false, {Failed(500, "HTTP/1.1 500 Internal Server Error")}},
        // Another status is read to the end of its head: where a redirect leads, when to try a
        // busy server again, each quoted as any peer text is.
        {"redirect", "HTTP/1.1 301 Moved Permanently\r\nLocation: http://elsewhere.example/\r\nContent-Length: 0\r\n\r\n",
         false, {Failed(301, "HTTP/1.1 301 Moved Permanently, to \"http://elsewhere.example/\"")}},
        {"redirect_without_location", "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", false,
         {Failed(302, "HTTP/1.1 302 Found")}},
        {"redirect_to_a_control", "HTTP/1.1 307 Temporary Redirect\r\nlocation:  http://x/\x1b[2J \r\n\r\n", false,
         {Failed(307, "HTTP/1.1 307 Temporary Redirect, to \"http://x/\\x1B[2J\"")}},
        {"too_many_requests_in_seconds", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n\r\n", false,
         {Failed(429, "HTTP/1.1 429 Too Many Requests: try again in 120 s")}},
        {"unavailable_until_a_date",
         "HTTP/1.1 503 Service Unavailable\r\nRETRY-AFTER: Wed, 21 Oct 2026 07:28:00 GMT\r\nContent-Length: 4\r\n\r\nbusy",
         false, {Failed(503, "HTTP/1.1 503 Service Unavailable: try again after \"Wed, 21 Oct 2026 07:28:00 GMT\"")}},
        {"unavailable_without_retry_after", "HTTP/1.1 503 Service Unavailable\r\n\r\n", false,
         {Failed(503, "HTTP/1.1 503 Service Unavailable: try again later")}},
        {"unavailable_head_cut_by_the_close", "HTTP/1.1 503 Busy\r\nRetry-After: 9\r\n", true,
         {Failed(503, "HTTP/1.1 503 Busy: try again in 9 s")}},
        {"unavailable_with_a_malformed_field", "HTTP/1.1 503 Busy\r\nRetry-After: 9\r\nno colon\r\n\r\n", false,
         {Failed(503, "HTTP/1.1 503 Busy: try again in 9 s")}},
        {"no_content", "HTTP/1.1 204 No Content\r\n\r\n", false, {Failed(204, "HTTP/1.1 204 No Content")}},
        {"status_without_reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, {Done("ok")}},
        {"status_with_empty_reason", "HTTP/1.1 200 \r\nContent-Length: 2\r\n\r\nok", false, {Done("ok")}},
        {"lf_line_ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, {Done("ok")}},
        {"lf_line_ends_in_chunked_framing", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n", false,
         {Failed(200, "a chunk size line not ended by CR LF")}},
        {"lf_line_ends_in_head_and_trailers", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\r\nok\r\n0\r\nX: 1\n\n",
         false, {Done("ok")}},
        {"chunk_followed_by_lf_alone", std::string(kChunkedOk) + "5\r\nhello\n0\r\n\r\n", false,
         {Failed(200, "chunk data not followed by CR LF", "hello")}},
        {"chunk_extension_with_control", std::string(kChunkedOk) + "5;a\rb\r\nhello\r\n0\r\n\r\n", false,
         {Failed(200, "a malformed chunk size: \"5;a\\x0Db\"")}},

        // interim responses
        {"continue", "HTTP/1.1 100 Continue\r\n\r\n" + WithLength("ok"), false, {Done("ok")}},
        {"several_interim", "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n"
                            "Content-Length: 5\r\n\r\n" +
                                WithLength("ok"),
         false, {Done("ok")}},
        {"continue_then_not_found", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n", false,
         {Failed(404, "HTTP/1.1 404 Not Found")}},
        {"continue_then_close", "HTTP/1.1 100 Continue\r\n\r\n", true,
         {Failed(0, "the connection closed before a response")}},
        {"switching_protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false,
         {Failed(101, "HTTP/1.1 101 Switching Protocols")}},
        {"continue_then_garbage", "HTTP/1.1 100 Continue\r\n\r\n<html>", false, {Failed(0, kNotHttp)}},

        // not a response
        {"garbage", "garbage\r\n\r\n", false, {Failed(0, kNotHttp)}},
        {"html_without_line_end", "<html><body>hello</body></html>", false, {Failed(0, kNotHttp)}},
        {"cddb_reply_without_http", cddbReply, false, {Failed(0, kNotHttp)}},
        {"blank_line_first", "\r\n" + WithLength("ok"), false, {Failed(0, kNotHttp)}},
        {"lower_case_protocol_name", "http/1.1 200 OK\r\n\r\n", false, {Failed(0, kNotHttp)}},
        {"short_first_line", "HTT\r\n", false, {Failed(0, kNotHttp)}},
        {"status_not_digits", "HTTP/1.1 2x0 OK\r\n\r\n", false,
         {Failed(0, "a malformed status line: \"HTTP/1.1 2x0 OK\"")}},
        {"status_run_into_reason", "HTTP/1.1 200OK\r\n\r\n", false,
         {Failed(0, "a malformed status line: \"HTTP/1.1 200OK\"")}},
        {"status_below_100", "HTTP/1.1 099 Low\r\n\r\n", false,
         {Failed(0, "a malformed status line: \"HTTP/1.1 099 Low\"")}},
        {"version_without_minor", "HTTP/2 200\r\n\r\n", false, {Failed(0, "a malformed status line: \"HTTP/2 200\"")}},
        {"status_line_with_control", "HTTP/1.1 200 O\x01K\r\n\r\n", false,
         {Failed(0, "a malformed status line: \"HTTP/1.1 200 O\\x01K\"")}},
        {"other_major_version", "HTTP/2.0 200 OK\r\n\r\n", false,
         {Failed(0, "an unsupported HTTP version: \"HTTP/2.0\"")}},
        {"header_without_colon", std::string(kOk) + "Content-Length: 2\r\nBad Header\r\n\r\nok", false,
         {Failed(200, "a malformed header line: \"Bad Header\"")}},
        {"space_before_colon", std::string(kOk) + "Content-Length : 2\r\n\r\nok", false,
         {Failed(200, "a malformed header line: \"Content-Length : 2\"")}},
        {"header_without_name", std::string(kOk) + ": 2\r\n\r\nok", false,
         {Failed(200, "a malformed header line: \": 2\"")}},
        {"bare_cr_in_a_header", std::string(kOk) + "X-A: 1\rContent-Length: 2\r\n\r\nok", false,
         {Failed(200, "a malformed header line: \"X-A: 1\\x0DContent-Length: 2\"")}},
        {"folded_header", std::string(kOk) + "X-Long: a\r\n b\r\nContent-Length: 2\r\n\r\nok", false,
         {Failed(200, "a folded header line: \" b\"")}},

        // the head's size
        {"head_at_the_limit", HeadOfSize(ResponseReader::kHeadLimit), false, {Done("ok")}},
        {"head_over_the_limit", HeadOfSize(ResponseReader::kHeadLimit + 1), false, {Failed(200, kHeadOver)}},
        {"head_line_without_end", std::string(kOk) + "X-Pad: " + std::string(70000, 'p'), false,
         {Failed(200, kHeadOver)}},
        {"status_line_without_end", "HTTP/1.1 200 " + std::string(70000, 'p'), false, {Failed(0, kHeadOver)}},
        {"head_cut_by_the_close", std::string(kOk) + "Content-Le", true,
         {Failed(200, "the connection closed inside the response head")}},
        {"status_line_cut_by_the_close", "HTTP/1.1 20", true,
         {Failed(0, "the connection closed inside the response head")}},
        {"closed_before_a_byte", "", true, {Failed(0, "the connection closed before a response")}},

        // what follows a response: one request is answered by one response, and the client
        // sends the next request only then
        {"bytes_after_the_response_are_not_read", WithLength("first") + "garbage" + WithLength("second"), false,
         {Done("first")}},
        {"keep_alive_closed_by_the_server", WithLength("one"), true, {Done("one", false)}},
    };
    return cases;
}

// `ValuesIn` copies the rows out of the temporary vector, so nothing refers to it afterwards. A
// row added to `Cases` is run under every split without further changes.
INSTANTIATE_TEST_SUITE_P(Responses, Response, ::testing::ValuesIn(Cases()),
                         CaseName());

// The reader's calls around a response.

// The field lines both sides read, the client a response's and the server a request's.
TEST(Field, SplitsNameAndValueOrRefusesTheLine) {
    struct Row {
        const char* line;
        // Empty when the line must be refused. A field with an empty value is something else:
        // "X-Empty:" is accepted.
        std::optional<std::pair<std::string, std::string>> field;
    };
    using Pair = std::pair<std::string, std::string>;
    // Only the blanks around a value are dropped, so "close , keep-alive" keeps its inner ones.
    // Blanks in front of or inside the name refuse the line and are not trimmed away.
    for (const Row& row : {
             Row{"Content-Length: 5", Pair{"Content-Length", "5"}},
             Row{"Connection:\t close , keep-alive \t", Pair{"Connection", "close , keep-alive"}},
             Row{"X-Empty:", Pair{"X-Empty", ""}},
             Row{"Host: a:80", Pair{"Host", "a:80"}},  // the first colon ends the name
             Row{"Content-Length : 5", std::nullopt},  // a space in the name
             Row{": 5", std::nullopt},
             Row{"no colon", std::nullopt},
             Row{" folded: x", std::nullopt},
             Row{"\tfolded: x", std::nullopt},
         }) {
        const auto field = ParseField(row.line);
        // An `ASSERT`, because the lines below dereference `row.field`: once both sides agree on
        // having a value, testing `field` alone is enough.
        ASSERT_EQ(field.has_value(), row.field.has_value()) << row.line;
        if (field) {
            // Building a `Pair` copies name and value into strings, so the comparison works on
            // content whether the parsed members are strings or views.
            EXPECT_EQ(Pair(field->name, field->value), *row.field) << row.line;
        }
    }
    // Parentheses and the empty string are refused as names. In a value a tab is allowed but a CR
    // is not, since it could pass for part of a line end.
    EXPECT_TRUE(IsFieldName("Retry-After"));
    EXPECT_FALSE(IsFieldName("X(1)"));
    EXPECT_FALSE(IsFieldName(""));
    EXPECT_TRUE(IsFieldText("a\tb"));
    EXPECT_FALSE(IsFieldText("a\rb"));
    // Elements are compared whole and without regard to case. "keep-alived" merely begins with the
    // wanted word and must not match, which a plain substring search would get wrong.
    EXPECT_TRUE(HasFieldElement("Upgrade, KEEP-ALIVE", "keep-alive"));
    EXPECT_FALSE(HasFieldElement("keep-alived", "keep-alive"));
    // Blanks around elements are dropped and so are empty elements: " a ,, b," has two. The views
    // may be compared here because the literal they are cut from lasts for the whole program.
    EXPECT_EQ(FieldElements(" a ,, b,"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(ResponseReaderCalls, BodyIsAppendedToWhatTheCallerHas) {
    ResponseReader reader;
    // Text from before the call. The reader must add behind it and neither clear nor overwrite it,
    // which is also what lets `Read` collect a body over many calls.
    std::string body = "kept:";
    EXPECT_EQ(reader.Feed(WithLength("new"), body), State::Done);
    EXPECT_EQ(body, "kept:new");
}

TEST(ResponseReaderCalls, NothingIsReadAfterAFailure) {
    ResponseReader reader;
    std::string body;
    // A 404 fails as soon as its head has ended, with the status line as the error.
    EXPECT_EQ(reader.Feed("HTTP/1.1 404 Not Found\r\n\r\n", body), State::Failed);
    // A complete and valid 200 response, which would be `Done` in a new reader. The failure is
    // final, so another response needs another reader.
    EXPECT_EQ(reader.Feed(WithLength("late"), body), State::Failed);
    EXPECT_EQ(reader.Closed(), State::Failed);
    EXPECT_EQ(body, "");
    // Neither the later bytes nor the close may replace the first error, or the caller would lose
    // the real cause.
    EXPECT_EQ(reader.Error(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(reader.StatusLine(), "HTTP/1.1 404 Not Found");
}

TEST(ResponseReaderCalls, CloseAfterTheEndKeepsItDone) {
    ResponseReader reader;
    std::string body;
    EXPECT_EQ(reader.Feed(WithLength("ok"), body), State::Done);
    // True at this point because the version is HTTP/1.1, no header asks for a close and the
    // length marked the body's end without one.
    EXPECT_TRUE(reader.KeepAlive());
    // The body was complete before the close, so this is not a cut response and the state must not
    // turn into `Failed`.
    EXPECT_EQ(reader.Closed(), State::Done);
    // The answer has changed since the check above, as a closed connection cannot carry another
    // request. A caller has to ask after the last event, not keep an earlier result.
    EXPECT_FALSE(reader.KeepAlive());
    EXPECT_EQ(body, "ok");
}

TEST(ResponseReaderCalls, StatusOfTheFinalResponseAfterAnInterimOne) {
    ResponseReader reader;
    std::string body;
    // The interim head is consumed and the reader waits for another one, so the result is `Head`
    // and neither `Done` nor `Failed`.
    EXPECT_EQ(reader.Feed("HTTP/1.1 100 Continue\r\n\r\n", body), State::Head);
    // A length of 0 completes the response with the blank line itself; no body byte and no further
    // call is needed.
    EXPECT_EQ(reader.Feed("HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\n", body), State::Done);
    // Status and status line must both belong to the second head, with nothing left over from the
    // 100 before it.
    EXPECT_EQ(reader.Status(), 200);
    EXPECT_EQ(reader.StatusLine(), "HTTP/1.1 200 Fine");
}

} // namespace

// Beside the reader's class, where the printer looks for it.
void PrintTo(ResponseReader::State state, std::ostream* os) { *os << StateName(state); }

} // namespace tracklore::http
