#pragma once
// The server's test modes: it misbehaves on purpose, so that clients can be tried against
// replies in small pieces and slow, silence, a connection closed in mid-exchange, a line
// longer than any client takes, Latin-1 where UTF-8 was promised, no keep-alive, exact
// matches in an order of the server's own. All a connection does differently in them is
// here; the connection (cddb_server.cpp) serves as a server does, and hands each reply
// through one of these on its way out.
#include "http_session.h"

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracklore::server {

// Over HTTP the command is the word of cmd=, and "hello" and "proto" name every request
// with a hello= or a proto=.
struct TestModes {
    std::size_t splitBytes = 0;        // send every reply in writes of this many bytes
                                       // (over HTTP/1.1 one chunk each, after the head)
    std::chrono::milliseconds gap{0};  // ... with this pause between them
    std::string silentAfter;           // command ("hello", "proto", "query", "read", "quit")
                                       // after which nothing more is sent
    std::string closeAfter;            // command on which the server closes at once, unanswered
    std::size_t hugeLine = 0;          // "read" answers with one line of this many bytes
    bool invalidUtf8 = false;          // entries go out as Latin-1 even at level 6
    bool noKeepAlive = false;          // HTTP: the connection closes after every response
    bool reverseMatches = false;       // lists of exact matches last first (misc before jazz)
};

// One connection's test modes, and its state in them (silent from a command on). With
// none set it passes every reply as it is, in one piece.
class Misbehaviour {
public:
    // `modes` must outlive this object; the pauses between writes run on `executor`.
    Misbehaviour(const TestModes& modes, const asio::any_io_executor& executor);

    enum class Reaction {
        Answer,   // the reply goes out, as altered
        Silence,  // nothing goes out, for this command or any after it; the connection stays
        Close,    // the connection closes at once, the command unanswered
    };
    // What becomes of `reply`, the answer to the CDDBP command `line`; it may be altered.
    Reaction Take(std::string_view line, std::string& reply);
    // What becomes of the response to an HTTP request; it may be altered.
    Reaction Take(HttpResponse& response);

    // The writes a reply goes out in, each handed to `queue`: the reply whole, unless split.
    template <class Queue>
    void Cut(std::string reply, Queue&& queue) const {
        if (!modes_.splitBytes) return queue(std::move(reply));
        for (std::string& piece : Pieces(reply)) queue(std::move(piece));
    }
    template <class Queue>
    void Cut(const HttpResponse& response, Queue&& queue) const {
        if (!modes_.splitBytes || response.headOnly) return queue(response.Bytes());
        for (std::string& piece : Pieces(response)) queue(std::move(piece));
    }

    // Once a write is done: `next` at once, or after the gap when `more` writes wait.
    template <class Next>
    void AfterWrite(bool more, Next&& next) {
        if (!gap_ || !more) return next();
        gap_->expires_after(modes_.gap);
        gap_->async_wait([next = std::forward<Next>(next)](const std::error_code&) { next(); });
    }
    // The connection closes: a pause under way ends now (its `next` still runs).
    void Stop();

private:
    Reaction React(std::span<const std::string> commands);
    void Alter(std::string_view command, std::string_view line, std::string& reply) const;
    std::vector<std::string> Pieces(std::string_view reply) const;
    std::vector<std::string> Pieces(const HttpResponse& response) const;

    const TestModes& modes_;
    const bool takes_;                       // a mode that acts on commands or replies is set
    std::optional<asio::steady_timer> gap_;  // only with a gap
    bool silent_ = false;
};

} // namespace tracklore::server
