#include "http_session.h"

#include "session.h"

#include "protocol/http.h"
#include "protocol/text.h"

#include <cctype>
#include <optional>

namespace tracklore::server {
namespace {

// What the public server answers for a request without a usable hello or command.
constexpr std::string_view kMissingArgument = "500 Command syntax error: incorrect number of arguments.\r\n";
constexpr std::string_view kSyntaxError = "500 Command syntax error.\r\n";

// A CR or LF in a value would let it pass for more than one line of the conversation.
bool HasControl(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

HttpResponse Refusal(int status, std::string reason, std::string_view why) {
    HttpResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.body = std::string(why) + "\r\n";
    return r;
}

const std::string* First(const http::QueryPairs& pairs, std::string_view name) {
    for (const auto& [key, value] : pairs)
        if (key == name) return &value;
    return nullptr;
}

// The lines of a head without their line ends, up to the blank line that ends it; empty
// lines before the request line are passed over.
std::vector<std::string_view> HeadLines(std::string_view head) {
    std::vector<std::string_view> lines;
    for (const std::string_view line : Lines(head)) {
        if (line.empty()) {
            if (lines.empty()) continue;
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace

std::string HttpResponse::Head(bool chunked) const {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    head += "Server: tracklore/1.0.0\r\n";
    head += "Content-Type: " + contentType + "\r\n";
    head += chunked ? std::string("Transfer-Encoding: chunked\r\n")
                    : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    if (close)
        head += "Connection: close\r\n";
    else if (http10)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

std::string HttpResponse::Bytes() const { return headOnly ? Head() : Head() + body; }

std::size_t RequestHeadLength(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;  // left over from a request before
    for (; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

HttpSession::HttpSession(const Database& database, std::string serverName, std::span<const std::string> clients)
    : database_(database), serverName_(std::move(serverName)), clients_(clients) {}

HttpResponse HttpSession::HeadTooLarge() {
    HttpResponse r = Refusal(431, "Request Header Fields Too Large",
                             "The request head is over " + std::to_string(kMaxRequestHead) + " bytes.");
    r.close = true;
    return r;
}

HttpResponse HttpSession::Unavailable(std::string_view why) {
    HttpResponse r = Refusal(503, "Service Unavailable", why);
    r.close = true;
    return r;
}

HttpResponse HttpSession::Answer(std::string_view head) const {
    const std::vector<std::string_view> lines = HeadLines(head);
    const auto malformed = [](std::string_view why) {
        HttpResponse r = Refusal(400, "Bad Request", why);
        r.close = true;  // where this request ends is not known: nothing after it can be trusted
        return r;
    };
    if (lines.empty()) return malformed("No request line.");
    // A CR ends a line only before its LF: one alone inside a header would let a
    // server behind us read the head differently ("X: a\rTransfer-Encoding: chunked").
    for (std::size_t cr = head.find('\r'); cr != std::string_view::npos; cr = head.find('\r', cr + 1))
        if (cr + 1 >= head.size() || head[cr + 1] != '\n') return malformed("A CR without its LF in the request head.");
    const std::vector<std::string_view> request = Words(lines[0]);
    if (request.size() != 3) return malformed("The request line is not METHOD TARGET HTTP/1.1.");
    const std::string_view method = request[0], version = request[2];
    std::string_view target = request[1];
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(version[5])) || !std::isdigit(static_cast<unsigned char>(version[7])))
        return malformed("The request line is not METHOD TARGET HTTP/1.1.");
    if (version[5] != '1') {
        HttpResponse r = Refusal(505, "HTTP Version Not Supported", "HTTP/1.0 and HTTP/1.1 only.");
        r.close = true;
        return r;
    }
    const bool http10 = version == "HTTP/1.0";

    bool closeAsked = false, keepAliveAsked = false, hasBody = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto field = http::ParseField(lines[i]);
        if (!field) return malformed("A header line is not NAME: VALUE.");
        const std::string_view name = field->name, value = field->value;
        if (EqualsNoCase(name, "Connection")) {
            closeAsked = closeAsked || http::HasFieldElement(value, "close");
            keepAliveAsked = keepAliveAsked || http::HasFieldElement(value, "keep-alive");
        } else if (EqualsNoCase(name, "Content-Length")) {
            hasBody = hasBody || value != "0";
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            hasBody = true;
        }
    }

    HttpResponse r;
    const auto finish = [&](HttpResponse response) {
        response.http10 = http10;
        response.headOnly = method == "HEAD";
        // HTTP/1.0 closes unless asked not to; a request body is never read, so nothing
        // after it could be found.
        response.close = response.close || closeAsked || (http10 && !keepAliveAsked) || hasBody;
        return response;
    };

    // The absolute form a proxy would send: http://HOST[:PORT]/PATH?QUERY.
    if (FindNoCase(target, "http://") == 0 || FindNoCase(target, "https://") == 0) {
        const std::size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return finish(malformed("The target is not a path."));
    target = target.substr(0, target.find('#'));
    const std::size_t mark = target.find('?');
    const std::optional<std::string> path = http::FormDecode(target.substr(0, mark));
    if (!path) return finish(malformed("The path does not decode."));
    if (*path != http::kDefaultPath)
        return finish(Refusal(404, "Not Found", "Nothing here: CDDB is at " + std::string(http::kDefaultPath) + "."));
    if (method != "GET" && method != "HEAD") {
        HttpResponse refused = Refusal(405, "Method Not Allowed", "GET or HEAD only.");
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return finish(std::move(refused));
    }
    const std::optional<http::QueryPairs> query =
        http::ParseQuery(mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1));
    if (!query) {
        HttpResponse refused = Refusal(400, "Bad Request", "The query does not decode.");
        return finish(std::move(refused));
    }

    const std::string* hello = First(*query, "hello");
    const std::string* proto = First(*query, "proto");
    const std::string* cmd = First(*query, "cmd");
    if (hello) r.commands.emplace_back("hello");
    if (proto) r.commands.emplace_back("proto");
    if (cmd && !CommandWord(*cmd).empty()) r.commands.push_back(CommandWord(*cmd));
    if (cmd) r.commandLine = *cmd;

    Session session(database_, serverName_, clients_);
    std::string refusal;
    if (!hello || HasControl(*hello) || Words(*hello).size() != 4) {
        refusal = kMissingArgument;
    } else if (const Session::Answer welcome = session.Handle("cddb hello " + *hello);
               welcome.text.rfind("200 ", 0) != 0) {
        refusal = welcome.text;  // an unknown client among them
    }
    // The level counts even when the hello failed: it says how the body is encoded.
    if (proto) {
        const Session::Answer level = Words(*proto).empty() || HasControl(*proto)
                                          ? Session::Answer{std::string(kSyntaxError), false}
                                          : session.Handle("proto " + *proto);
        const bool taken = level.text.rfind("201 ", 0) == 0 || level.text.rfind("502 ", 0) == 0;
        if (!taken && refusal.empty()) refusal = level.text;
    }
    if (refusal.empty() && (!cmd || Words(*cmd).empty())) refusal = kMissingArgument;
    if (refusal.empty() && HasControl(*cmd)) refusal = kSyntaxError;
    // The answer's close (quit, a second hello gone wrong) is the conversation's, which
    // ends with the request anyway; the connection follows HTTP's rules.
    r.body = refusal.empty() ? session.Handle(*cmd).text : refusal;
    r.failure = session.TakeFailure();
    r.contentType = session.level() >= 6 ? "text/plain; charset=UTF-8" : "text/plain; charset=ISO-8859-1";
    return finish(std::move(r));
}

} // namespace tracklore::server
