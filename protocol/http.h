#pragma once
// CDDB over HTTP (cddb.cgi): the request a client sends for one CDDB command, the
// response reader that yields the CDDB reply in its body, and the form encoding both
// sides use. Portable, no I/O: bytes in, bytes out.
#include "bounds.h"
#include "text.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracklore::http {

inline constexpr std::string_view kDefaultPath = "/~cddb/cddb.cgi";
inline constexpr std::int32_t kDefaultPort = 80;

// application/x-www-form-urlencoded: a space as '+', letters, digits and "-._~" as they
// are, every other byte as %XX (upper-case hex).
std::string FormEncode(std::string_view text);
// The reverse: '+' as a space, %XX as its byte; nullopt for a '%' without two hex digits.
std::optional<std::string> FormDecode(std::string_view text);

// "a=1&b=two+words" as decoded (name, value) pairs in order; a pair without '=' has an
// empty value; empty pieces ("a=1&&b=2") are skipped. nullopt when a piece does not decode.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;
std::optional<QueryPairs> ParseQuery(std::string_view query);

// The field lines of a head, read alike by the client (a response's) and the server (a
// request's).
struct Field {
    std::string_view name;
    std::string_view value;
};
// "NAME: VALUE": the name before the first colon, not empty and without spaces or tabs,
// the value without the spaces and tabs around it. nullopt otherwise, and for a line that
// starts with a space or tab (the obsolete folded form, which neither side takes).
std::optional<Field> ParseField(std::string_view line);
// A name of letters, digits and !#$%&'*+-.^_`|~ (a token); a value of anything but
// control characters, tabs allowed (a bare CR among the refused, so that no line can hide
// a second one).
bool IsFieldName(std::string_view name);
bool IsFieldText(std::string_view text);
// Spaces and tabs at both ends removed.
std::string_view TrimField(std::string_view text);
// The elements of a comma-separated value, trimmed; empty ones are dropped.
std::vector<std::string_view> FieldElements(std::string_view list);
// Whether one of them is `element`, in any case ("close, Keep-Alive" holds "keep-alive").
bool HasFieldElement(std::string_view list, std::string_view element);

// One CDDB command as an HTTP/1.1 request, keep-alive:
//   GET PATH?cmd=COMMAND&hello=HELLO&proto=PROTO HTTP/1.1
//   Host: HOST[:PORT]            (the port only when it is not 80)
// `hello` is "USER HOST CLIENT VERSION"; each value form-encoded.
std::string CddbRequest(std::string_view host, std::int32_t port, std::string_view path,
                        std::string_view command, std::string_view hello, int proto);

// Reads one HTTP/1.1 response from the bytes of a connection, in pieces of any size.
// The body (Content-Length, chunked, or up to the close) is handed out as it arrives.
// Anything but a well-formed "200" response ends in Failed, with the reason in Error():
// for another status its status line, with where a redirect leads (", to "URL"") and, for
// 429 and 503, when to try again (": try again in N s", "... after "DATE"", "... later"),
// read from its head; "a response body over N bytes"; or what is malformed.
class ResponseReader {
public:
    // A body is one CDDB reply.
    static constexpr std::size_t kDefaultBodyLimit = kMaxEntryBytes;
    static constexpr std::size_t kHeadLimit = 64 * 1024;
    explicit ResponseReader(std::size_t bodyLimit = kDefaultBodyLimit) : bodyLimit_(bodyLimit) {}

    enum class State { Head, Body, Done, Failed };

    // Feeds received bytes; body bytes among them are appended to `body` (the chunked
    // framing removed). Bytes after the end of the response are not read: the client asks
    // one request at a time, and a reader reads one response. Returns the state after them.
    State Feed(std::string_view bytes, std::string& body);
    // The peer has closed: a body delimited by the close ends here (Done); a response cut
    // short fails.
    State Closed();

    State state() const { return state_; }
    int Status() const { return status_; }                     // 0 until the status line is read
    const std::string& StatusLine() const { return statusLine_; }
    const std::string& Error() const { return error_; }
    // Whether the connection may carry the next request once this response is Done.
    bool KeepAlive() const { return keepAlive_; }
    // Body bytes read so far, and the length the head gave (nullopt: none).
    std::size_t BodyBytes() const { return bodyBytes_; }
    std::optional<std::uint64_t> ContentLength() const { return contentLength_; }

private:
    enum class ChunkStep { Size, Data, DataEnd, Trailers };

    State Fail(std::initializer_list<MessagePart> why);
    State FailOverBodyLimit();
    bool Refused() const;  // a final status other than 200 is being read
    State FailWithStatus();
    State Run(std::string_view bytes, std::string& body);
    void Parse(std::string_view& in, std::string& body);
    // Each step consumes from `in` what it can; false when it needs more bytes or failed.
    bool HeadStep(std::string_view& in);
    bool StatusLine(std::string_view line);
    bool HeaderLine(std::string_view line);
    bool ContentLength(std::string_view value);
    bool TransferEncoding(std::string_view value);
    bool EndOfHead();
    bool BodyStep(std::string_view& in, std::string& body);
    bool ChunkedStep(std::string_view& in, std::string& body);
    // Where the LF of the line at the front of `in` is (npos while it has none); the search
    // starts where the last one on the same front stopped, so that a line fed in small
    // pieces is searched once, not once a piece.
    std::size_t FindLineEnd(std::string_view in);
    // Bytes of that line with its LF, or all of `in` while it has none.
    std::size_t LineBytes(std::string_view in);

    std::size_t bodyLimit_;
    State state_ = State::Head;
    std::string pending_;   // bytes not consumed yet
    std::string statusLine_;
    std::string location_;    // of a status other than 200
    std::string retryAfter_;
    std::string error_;
    int status_ = 0;
    bool http10_ = false;
    bool interim_ = false;  // a 1xx head, read and dropped
    bool keepAlive_ = true;
    bool connectionClose_ = false;
    bool connectionKeepAlive_ = false;
    bool chunked_ = false;
    bool untilClose_ = false;
    std::optional<std::uint64_t> contentLength_;
    std::uint64_t remaining_ = 0;  // of the Content-Length body or of the current chunk
    std::size_t bodyBytes_ = 0;
    std::size_t headBytes_ = 0;    // of the head, or of the trailers, read so far
    std::size_t searched_ = 0;     // bytes at the front of what is not consumed yet that hold no LF
    ChunkStep chunkStep_ = ChunkStep::Size;
};

} // namespace tracklore::http
