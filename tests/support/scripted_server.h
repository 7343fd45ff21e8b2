#pragma once
// A CDDB server of a test's own on loopback, over CDDBP or HTTP, that answers each command
// as the test's script says: for what the project's server never sends (a reply to another
// command, a body that goes on past its entry, a reset, a busy status). It counts the
// commands it is sent, so that a test can bound them. POSIX sockets natively, Winsock under
// Wine; every wait is bounded, and it stops answering after a fixed number of answers, so
// that a client caught in a loop ends at its own time-out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::testing {

// What a CDDBP command line or the cmd= of an HTTP request asks for.
enum class Asked { Hello, Proto, Query, Read, Quit, Other };
const char* ToString(Asked asked);

struct Answer {
    std::string bytes;  // CDDBP: the reply text; HTTP: the body of a 200 response, unless raw
    bool raw = false;   // HTTP: `bytes` is the whole response, head and all
    enum class Then { Stay, Close, Reset } then = Then::Stay;  // what becomes of the connection after
};

// An HTTP/1.1 200 response carrying `body` with its Content-Length, and `headers` (whole
// lines, CR LF each) after it.
std::string HttpOk(std::string_view body, std::string_view headers = {});

// What the project's server answers for the sample disc harbour-lights (rock 6809320a),
// one reply per command; the entry is the sample database's. ListReply is the query's
// other fit answer: the same disc, as the one inexact match of a list.
std::string WelcomeReply();
std::string MatchReply();
std::string ListReply();
std::string EntryReply();
Answer Behaving(Asked asked);

class ScriptedServer {
public:
    using Script = std::function<Answer(Asked asked, const std::string& command)>;
    struct Options {
        bool http = false;
        std::string greeting = "201 scripted CDDBP server ready\r\n";  // CDDBP, on each connection
        Script script = [](Asked asked, const std::string&) { return Behaving(asked); };
        std::size_t answers = 64;
    };
    explicit ScriptedServer(Options options);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    bool listening() const { return port_ != 0; }
    // "127.0.0.1:PORT", or "http://127.0.0.1:PORT/~cddb/cddb.cgi"
    std::string Address() const;
    // How many commands of this kind have come so far.
    std::size_t Count(Asked asked) const;

private:
    struct Loop;
    Options options_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> counts_[6] = {};
    std::unique_ptr<Loop> loop_;
};

// A script that answers the one kind of command `asked` with `answer`, and every other as
// Behaving does.
ScriptedServer::Script Answering(Asked asked, Answer answer);

} // namespace tracklore::testing
