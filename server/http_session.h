#pragma once
// CDDB over HTTP (cddb.cgi), server side, as code without I/O: the head of one request in,
// the response out. Each request is a conversation of its own: a fresh Session gets the
// hello from "hello=" (as "cddb hello ..."), then "proto=N", then the command in "cmd=",
// and the reply to the command is the body.
#include "database.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracklore::server {

// Request heads are a line and a few headers; past this the server answers 431.
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::string contentType = "text/plain; charset=UTF-8";
    std::vector<std::pair<std::string, std::string>> headers;  // besides the ones Head writes
    std::string body;
    bool headOnly = false;  // HEAD: the head says what GET would send; no body follows
    bool http10 = false;    // the client speaks HTTP/1.0: no chunked body, keep-alive said aloud
    bool close = false;     // the connection ends after this response
    // What the request carried, for the test modes: "hello" and "proto" when it had them,
    // then the command's word ("query", "read", ...); and the command as cmd= gave it.
    std::vector<std::string> commands;
    std::string commandLine;
    std::string failure;  // the store's, as Session::Answer has it

    // The status line and headers through the blank line, the body's length given by
    // Content-Length or, with `chunked`, by the framing that follows.
    std::string Head(bool chunked = false) const;
    // Head and body in one buffer, to leave in one write.
    std::string Bytes() const;
};

// How long the request head at the start of `bytes` is, through its blank line (CR LF or
// a bare LF); npos while it is not complete.
std::size_t RequestHeadLength(std::string_view bytes);

class HttpSession {
public:
    // `clients` as for Session; the list must outlive this object.
    HttpSession(const Database& database, std::string serverName, std::span<const std::string> clients = {});

    // The response to one whole request head (RequestHeadLength bytes).
    HttpResponse Answer(std::string_view head) const;

    // The response to a head longer than kMaxRequestHead; the connection closes after it.
    static HttpResponse HeadTooLarge();
    // 503 with `why` as the body, for a server that has no room for the connection; it
    // closes after this.
    static HttpResponse Unavailable(std::string_view why);

private:
    const Database& database_;
    std::string serverName_;
    std::span<const std::string> clients_;
};

} // namespace tracklore::server
