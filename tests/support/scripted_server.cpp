/*
 * Runs a small CDDB server on a loopback port, in a thread of its own. The constructor binds,
 * listens and starts the thread, and sets the port once all of that has worked. The thread polls
 * the listener and its connections, cuts what arrives into CDDBP lines or HTTP request heads, and
 * hands each command to Take, which counts it and sends what the script returns. The stop flag and
 * the counters are atomic because the test's thread and the server's both use them. The destructor
 * raises the flag, waits for the thread and then closes the listener, which the loop polls until
 * it ends.
 */
#include "scripted_server.h"

#include "support/disc_image.h"

#include "protocol/http.h"
#include "protocol/text.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <utility>

namespace tracklore::testing {
namespace {

#ifdef _WIN32
using Handle = SOCKET;
constexpr Handle kNone = INVALID_SOCKET;
void CloseSocket(Handle s) { closesocket(s); }
int Poll(pollfd* fds, std::size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
using Length = int;
// Winsock raises no signal for a broken connection, so there is nothing to switch off.
constexpr int kSendFlags = 0;
#else
using Handle = int;
constexpr Handle kNone = -1;
void CloseSocket(Handle s) { close(s); }
int Poll(pollfd* fds, std::size_t n, int ms) { return poll(fds, static_cast<nfds_t>(n), ms); }
using Length = std::size_t;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client gone is a failed write, not a signal
#endif

// Bounded: a write that cannot go out within this gives up, and so does the whole server
// after this long, whatever its client does.
constexpr int kStepMs = 20;
constexpr auto kLifetime = std::chrono::seconds(120);

// send may take just part of the bytes, so what it took is dropped from the front and the rest
// goes round again. The five seconds bound each round, not the whole write; a time-out or an error
// gives false and leaves the socket open for the caller to close.
bool WriteAll(Handle s, std::string_view bytes) {
    while (!bytes.empty()) {
        pollfd p{s, POLLOUT, 0};
        if (Poll(&p, 1, 5000) <= 0) return false;
        const auto n = send(s, bytes.data(), static_cast<Length>(bytes.size()), kSendFlags);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// With lingering on and a time of zero, closing drops unsent data and sends a reset in place of
// the orderly end, so the client's next read fails instead of finding the end.
void Reset(Handle s) {
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
    CloseSocket(s);
}

// A command is known by how it begins, in either case: "CDDB QUERY 6809320a ..." is Query. An HTTP
// request without a cmd comes here as an empty string and counts as Other.
Asked Classify(std::string_view command) {
    const auto starts = [command](std::string_view word) { return FindNoCase(command, word) == 0; };
    if (starts("cddb hello")) return Asked::Hello;
    if (starts("proto")) return Asked::Proto;
    if (starts("cddb query")) return Asked::Query;
    if (starts("cddb read")) return Asked::Read;
    if (starts("quit")) return Asked::Quit;
    return Asked::Other;
}

// `in` keeps bytes that do not yet make a whole line or request head. Nothing closes the socket
// when a Connection is destroyed, so the vector may move entries about, and whoever drops one must
// have closed it.
struct Connection {
    Handle socket = kNone;
    std::string in;
};

} // namespace

const char* ToString(Asked asked) {
    switch (asked) {
    case Asked::Hello: return "hello";
    case Asked::Proto: return "proto";
    case Asked::Query: return "query";
    case Asked::Read: return "read";
    case Asked::Quit: return "quit";
    case Asked::Other: break;
    }
    return "other";
}

std::string HttpOk(std::string_view body, std::string_view headers) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::string WelcomeReply() { return "200 Hello and welcome user@example.org running TRACKLORE_FREEWARE 1.0.0.\r\n"; }
std::string MatchReply() { return "200 rock 6809320a The Tracklore Ensemble / Harbour Lights\r\n"; }
std::string ListReply() {
    return "211 Found inexact matches, list follows (until terminating `.')\r\n"
           "rock 6809320a The Tracklore Ensemble / Harbour Lights\r\n.\r\n";
}

// Line ends are made CR LF whether the file has LF or CR LF: each CR is dropped and each LF
// written as both. The file has to end with a line end for the closing dot to stand on its own
// line.
std::string EntryReply() {
    std::string reply = "210 rock 6809320a CD database entry follows (until terminating `.')\r\n";
    for (const char c : ReadWholeFile(FixturePath("examples/cddb/rock/6809320a"))) {
        if (c == '\n') reply += "\r\n";
        else if (c != '\r') reply += c;
    }
    return reply + ".\r\n";
}

Answer Behaving(Asked asked) {
    switch (asked) {
    case Asked::Hello: return {WelcomeReply()};
    case Asked::Proto: return {"201 OK, CDDB protocol level now: 6\r\n"};
    case Asked::Query: return {MatchReply()};
    case Asked::Read: return {EntryReply()};
    case Asked::Quit: return {"230 scripted server closing connection.  Goodbye.\r\n", false, Answer::Then::Close};
    case Asked::Other: break;
    }
    return {"500 Unrecognized command.\r\n"};
}

// The script keeps its own copy of `answer` and returns it each time the command comes, not just
// the first.
ScriptedServer::Script Answering(Asked asked, Answer answer) {
    return [asked, answer = std::move(answer)](Asked a, const std::string&) { return a == asked ? answer : Behaving(a); };
}

// The server's thread: one poll loop over the listener and its connections.
struct ScriptedServer::Loop {
    ScriptedServer& server;
    Handle listener = kNone;
    std::vector<Connection> connections;
    // Counted over all connections together; just the server's thread touches it, so it is not
    // atomic.
    std::size_t answered = 0;
#ifdef _WIN32
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* self) {
        static_cast<Loop*>(self)->Serve();
        return 0;
    }
#else
    pthread_t thread{};
    // pthread_t has no value that means "none", so this flag tells the destructor whether there is
    // a thread to join.
    bool started = false;
    static void* Run(void* self) {
        static_cast<Loop*>(self)->Serve();
        return nullptr;
    }
#endif

    explicit Loop(ScriptedServer& s) : server(s) {}

    void Serve() {
        const auto end = std::chrono::steady_clock::now() + kLifetime;
        while (!server.stop_ && std::chrono::steady_clock::now() < end) {
            // Built anew each round: slot 0 is the listener, and connection i - 1 is in slot i.
            std::vector<pollfd> fds{{listener, POLLIN, 0}};
            for (const Connection& c : connections) fds.push_back({c.socket, POLLIN, 0});
            // A time-out comes back here every 20 ms, which is how an idle server notices the stop
            // flag.
            if (Poll(fds.data(), fds.size(), kStepMs) <= 0) continue;
            if (fds[0].revents & POLLIN) Accept();
            // Backwards, so that erasing an entry shifts just those already visited: with two
            // connections, slot 2 is handled before slot 1. One that Accept has just added lies
            // past the last slot and waits for the next round.
            for (std::size_t i = fds.size() - 1; i >= 1; --i)
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !Read(connections[i - 1]))
                    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
        }
        for (const Connection& c : connections) CloseSocket(c.socket);
    }

    void Accept() {
        const Handle s = accept(listener, nullptr, nullptr);
        if (s == kNone) return;
        if (!server.options_.http && !server.options_.greeting.empty()) WriteAll(s, server.options_.greeting);
        connections.push_back({s, {}});
    }

    // False once the connection is over.
    bool Read(Connection& c) {
        // One recv for each round in which poll reports the socket, so a silent client does not
        // hold up the others. False means the socket is closed already, here or in Take, and the
        // caller has just to erase the entry.
        char buffer[4096];
        const auto n = recv(c.socket, buffer, static_cast<Length>(sizeof buffer), 0);
        if (n <= 0) {
            CloseSocket(c.socket);
            return false;
        }
        c.in.append(buffer, static_cast<std::size_t>(n));
        return server.options_.http ? Requests(c) : Lines(c);
    }

    bool Lines(Connection& c) {
        // Takes every whole line that has come and keeps the rest: after "proto 6\r\nqu", the "qu"
        // waits for more.
        for (std::size_t nl; (nl = c.in.find('\n')) != std::string::npos;) {
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!Take(c, line)) return false;
        }
        return true;
    }

    bool Requests(Connection& c) {
        for (std::size_t end; (end = c.in.find("\r\n\r\n")) != std::string::npos;) {
            const std::string head = c.in.substr(0, end);
            c.in.erase(0, end + 4);
            // GET PATH?cmd=...&hello=...&proto=6 HTTP/1.1
            const std::string line = head.substr(0, head.find("\r\n"));
            // The query lies between the first '?' and the last space, the one before HTTP/1.1.
            // The path itself is not checked, and of several cmd pairs the last counts.
            const std::size_t question = line.find('?');
            const std::size_t space = line.rfind(' ');
            std::string command;
            if (question != std::string::npos && space != std::string::npos && space > question)
                if (const auto pairs = http::ParseQuery(std::string_view(line).substr(question + 1, space - question - 1)))
                    for (const auto& [name, value] : *pairs)
                        if (name == "cmd") command = value;
            if (!Take(c, command)) return false;
        }
        return true;
    }

    // One command: counted, and answered as the script says (while answers are left).
    bool Take(Connection& c, const std::string& command) {
        const Asked asked = Classify(command);
        // Counted before the limit is looked at, so Count goes on rising for a client that keeps
        // asking after the answers have run out; such a client gets silence on an open connection.
        ++server.counts_[static_cast<int>(asked)];
        if (answered >= server.options_.answers) return true;
        ++answered;
        const Answer answer = server.options_.script(asked, command);
        const std::string bytes = server.options_.http && !answer.raw && !answer.bytes.empty() ? HttpOk(answer.bytes)
                                                                                               : answer.bytes;
        // An answer without bytes sends nothing, not even an HTTP head, but its `then` still
        // applies: empty with Close is a hang-up without a reply.
        if (!bytes.empty() && !WriteAll(c.socket, bytes)) {
            CloseSocket(c.socket);
            return false;
        }
        switch (answer.then) {
        case Answer::Then::Stay: return true;
        case Answer::Then::Close: CloseSocket(c.socket); return false;
        case Answer::Then::Reset: Reset(c.socket); return false;
        }
        return true;
    }
};

ScriptedServer::ScriptedServer(Options options) : options_(std::move(options)), loop_(std::make_unique<Loop>(*this)) {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
#endif
    const Handle s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNone) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The port in `a` is still zero, which lets the system pick a free one; getsockname reads back
    // which it was.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), size) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        CloseSocket(s);
        return;
    }
    // Set before the thread starts, because Serve reads it at once.
    loop_->listener = s;
#ifdef _WIN32
    loop_->thread = CreateThread(nullptr, 0, &Loop::Run, loop_.get(), 0, nullptr);
    if (!loop_->thread) return;
#else
    if (pthread_create(&loop_->thread, nullptr, &Loop::Run, loop_.get()) != 0) return;
    loop_->started = true;
#endif
    // Last, so that after any earlier return the port is still 0 and listening() is false.
    port_ = ntohs(a.sin_port);
}

ScriptedServer::~ScriptedServer() {
    stop_ = true;
#ifdef _WIN32
    if (loop_->thread) {
        WaitForSingleObject(loop_->thread, INFINITE);
        ::CloseHandle(loop_->thread);
    }
#else
    if (loop_->started) pthread_join(loop_->thread, nullptr);
#endif
    if (loop_->listener != kNone) CloseSocket(loop_->listener);
#ifdef _WIN32
    WSACleanup();
#endif
}

std::string ScriptedServer::Address() const {
    const std::string hostPort = "127.0.0.1:" + std::to_string(port_);
    return options_.http ? "http://" + hostPort + "/~cddb/cddb.cgi" : hostPort;
}

// The enumerator is the index, so counts_ needs as many places as Asked has kinds.
std::size_t ScriptedServer::Count(Asked asked) const { return counts_[static_cast<int>(asked)]; }

} // namespace tracklore::testing
