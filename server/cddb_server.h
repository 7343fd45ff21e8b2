#pragma once
// A CDDB server on asio, over CDDBP or HTTP (cddb.cgi), serving a Database to any number
// of clients at once: on a set of event loops, one thread each (EventLoops), or on an
// io_context that any number of threads run. Test modes (misbehaviour.h) make it
// misbehave on purpose.
#include "database.h"
#include "misbehaviour.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tracklore::server {

// Its base holds the test modes (misbehaviour.h), each off unless set.
struct ServerOptions : TestModes {
    std::string address = "127.0.0.1";  // loopback unless asked otherwise
    std::uint16_t port = 8880;          // 0: the system chooses (see CddbServer::Port)
    std::string name = "tracklore";     // in the greeting and the goodbye
    bool http = false;                  // the listener speaks HTTP (cddb.cgi) instead of CDDBP
    // Client names (a hello's third word, case counts) that are welcome; any other gets
    // kUnknownClient, and over CDDBP the connection closes. Empty: every name is welcome.
    std::vector<std::string> clients;
    // Connections served at once; one more is told so and closed (over CDDBP a 433, over
    // HTTP a 503).
    std::size_t maxClients = 256;
    // A connection closes once this long has passed without a whole command (or request
    // head) from its client and without the client taking any of its output: a client that
    // is silent, sends a line a byte at a time, or does not read its replies. 0: never.
    std::chrono::milliseconds idle = std::chrono::seconds(60);

    // Each line received ("<") and sent (">"), for -v.
    std::function<void(const std::string&)> log;
    // Each accepted socket's descriptor once the server has set its options, for tests.
    std::function<void(int)> accepted;
    // A connection's bytes of replies not yet written, each time they grow, for tests.
    std::function<void(std::size_t)> unsent;
};

// Event loops, one per thread, for servers: a connection stays on the loop it is given at
// its accept (round robin), so its handlers run one after another on one thread, and
// nothing of an exchange waits for another thread to wake.
class EventLoops {
public:
    explicit EventLoops(unsigned threads);  // at least one
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // The first loop, which runs on Run's caller: the listeners, signals.
    asio::io_context& front() { return *loops_.front(); }
    // The loop for the next connection (any thread may ask).
    asio::io_context& Next();

    // Runs every loop until Stop, the first on the calling thread.
    void Run();
    // Makes Run return soon (from any thread, or a handler); connections still open are dropped.
    void Stop();

private:
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;  // loops idle until Stop
    std::atomic<std::size_t> next_{0};
};

class CddbServer {
public:
    // Listens at once; throws std::system_error when the address cannot be bound.
    // Connections go round the loops; the listener is on the first.
    CddbServer(EventLoops& loops, const Database& database, ServerOptions options);
    // Everything on `io`, each connection on a strand of its own, so that any number of
    // threads may run it.
    CddbServer(asio::io_context& io, const Database& database, ServerOptions options);
    ~CddbServer();
    CddbServer(const CddbServer&) = delete;
    CddbServer& operator=(const CddbServer&) = delete;

    std::uint16_t Port() const;
    std::size_t Connections() const;  // accepted so far
    std::size_t Active() const;       // being served now (any thread may ask)
    void Stop();                      // stops accepting; open connections finish

    struct Impl;

private:
    explicit CddbServer(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

} // namespace tracklore::server
