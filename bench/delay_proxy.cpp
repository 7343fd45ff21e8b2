// The delaying proxy of delay_proxy.h: per connection, two directions, each a queue of
// what was read and when it is due at the other end, drained by one timer in order.
#include "delay_proxy.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tracklore::bench {
namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

// Shared by two threads: the proxy's thread adds lines while the caller switches tracing on or off
// and takes them, so each method holds the mutex for its whole body.
class Tracer {
public:
    void Enable(bool on) {
        const std::lock_guard lock(mutex_);
        on_ = on;
    }
    bool Enabled() {
        const std::lock_guard lock(mutex_);
        return on_;
    }
    void Add(std::string line) {
        const std::lock_guard lock(mutex_);
        // Tested again under the lock: tracing may have been switched off between a caller's
        // Enabled() and this call, and the line is then dropped.
        if (on_) lines_.push_back(std::move(line));
    }
    std::vector<std::string> Take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

private:
    std::mutex mutex_;
    bool on_ = false;
    std::vector<std::string> lines_;
};

// What came in, when, and when it is due out; an end of stream has no bytes.
struct Item {
    Clock::time_point read;
    Clock::time_point due;
    std::string bytes;
    bool end = false;
};

// One way through a link: reads `from` and writes to `to`, each item when it is due.
struct Direction {
    // Holds references to the two sockets and the bare label pointer, so all three must outlive
    // the Direction. Link passes its own sockets and string literals.
    Direction(asio::io_context& io, tcp::socket& source, tcp::socket& sink, const char* label)
        : from(source), to(sink), name(label), timer(io) {}
    tcp::socket& from;
    tcp::socket& to;
    const char* name;
    asio::steady_timer timer;
    // One read at a time fills this; its bytes are copied into an Item before the next read
    // starts.
    std::array<char, 16384> buffer{};
    std::deque<Item> queue;
    bool ready = false;  // `to` is connected
    bool busy = false;   // waiting for the head's time, or writing it
    bool done = false;   // the end passed on
};

// The first line of some bytes, printable, for the trace: line ends as \r and \n, other
// control characters as dots.
std::string FirstLine(const std::string& bytes) {
    std::string line;
    // The limit is tested before each append, so an escape of two characters can end one over it:
    // 71 characters and then a \r give 73.
    for (std::size_t i = 0; i < bytes.size() && line.size() < 72; ++i) {
        const char c = bytes[i];
        if (c == '\r' || c == '\n') {
            line += c == '\r' ? "\\r" : "\\n";
            if (c == '\n') break;
        } else {
            // Without the cast, bytes from 0x80 up would be negative where char is signed, and
            // would turn into dots.
            line += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '.' : c;
        }
    }
    return line;
}

// Runs on the proxy's thread alone, so its state has no lock. Its pending handlers each hold a
// shared_ptr to it, and State keeps only a weak_ptr: a Link lives as long as some operation is
// outstanding.
class Link : public std::enable_shared_from_this<Link> {
public:
    Link(asio::io_context& io, tcp::socket client, tcp::endpoint upstream, Clock::duration roundTrip, int number,
         Tracer& tracer)
        : client_(std::move(client)), server_(io), up_(io, client_, server_, "client > server"),
          down_(io, server_, client_, "server > client"), connectTimer_(io), upstream_(upstream),
          accepted_(Clock::now()), roundTrip_(roundTrip), oneWay_(roundTrip / 2), number_(number), tracer_(tracer) {}

    // Apart from the constructor because shared_from_this() needs a shared_ptr that already owns
    // the Link. Reading from the client begins at once; what it sends waits in up_'s queue until
    // the upstream connection stands.
    void Start() {
        std::error_code ec;
        client_.set_option(tcp::no_delay(true), ec);
        down_.ready = true;
        Read(up_);
        // The server sees the connection half a round trip after the client asked for it.
        connectTimer_.expires_at(accepted_ + oneWay_);
        connectTimer_.async_wait([self = shared_from_this()](const std::error_code& error) {
            // A wait that had already expired when Close cancelled it still arrives without an
            // error, hence the test of closed_ as well.
            if (!error && !self->closed_) self->ConnectUpstream();
        });
    }

    // May be called repeatedly. Closing the sockets and cancelling the timers completes the
    // pending handlers, which then let go of the Link.
    void Close() {
        if (closed_) return;
        closed_ = true;
        std::error_code ec;
        client_.close(ec);
        server_.close(ec);
        connectTimer_.cancel();
        up_.timer.cancel();
        down_.timer.cancel();
    }

private:
    void ConnectUpstream() {
        std::error_code ec;
        // Opened by hand so that TCP_NODELAY is set before the connect.
        server_.open(upstream_.protocol(), ec);
        if (!ec) server_.set_option(tcp::no_delay(true), ec);
        if (ec) return Close();
        server_.async_connect(upstream_, [self = shared_from_this()](const std::error_code& error) {
            if (self->closed_) return;
            if (error) return self->Close();
            self->Note("connected upstream");
            self->up_.ready = true;
            self->Read(self->down_);
            // Sends what the client wrote in the meantime: if it writes nothing more, no later
            // read would start this queue.
            self->Pump(self->up_);
        });
    }

    // When bytes read at `t` are due at the other end (see delay_proxy.h).
    Clock::time_point Due(const Direction& d, Clock::time_point t) const {
        // With a round trip of 50 ms and times counted from the accept, client bytes read at 10
        // are due at max(10, 50) + 25 = 75, and at 60 they are due at 85. Server bytes read at 25
        // are due at max(50, 50) = 50, and at 30 at 55. The result never falls as `t` grows, so
        // the queue is in due order and one timer for its head is enough.
        const Clock::time_point up = accepted_ + roundTrip_;
        return &d == &up_ ? std::max(t, up) + oneWay_ : std::max(t + oneWay_, up);
    }

    void Read(Direction& d) {
        d.from.async_read_some(asio::buffer(d.buffer), [self = shared_from_this(), &d](const std::error_code& error,
                                                                                         std::size_t n) {
            if (self->closed_) return;
            const Clock::time_point now = Clock::now();
            // Any read error, not just an end of stream, becomes an end item. It is queued behind
            // the data with the same delay, and reading stops there.
            Item item{now, self->Due(d, now), {}, bool(error)};
            if (!error) item.bytes.assign(d.buffer.data(), n);
            d.queue.push_back(std::move(item));
            self->Pump(d);
            if (!error) self->Read(d);
        });
    }

    // Takes one step for the head: waits for its time, passes on the end, or writes it. Read calls
    // this after every item; while `busy` is set the call returns at once, and the pending handler
    // carries on with the queue.
    void Pump(Direction& d) {
        if (closed_ || d.busy || d.done || d.queue.empty() || !d.ready) return;
        Item& head = d.queue.front();
        if (Clock::now() < head.due) {
            d.busy = true;
            d.timer.expires_at(head.due);
            d.timer.async_wait([self = shared_from_this(), &d](const std::error_code& error) {
                d.busy = false;
                if (!error) self->Pump(d);
            });
            return;
        }
        Log(d, head);
        if (head.end) {
            std::error_code ec;
            // Only the sending side is shut, so the other direction can still deliver its data;
            // the Link closes once both have ended.
            d.to.shutdown(tcp::socket::shutdown_send, ec);
            d.done = true;
            d.queue.clear();
            if (up_.done && down_.done) Close();
            return;
        }
        d.busy = true;
        // The write uses the head's bytes in place. Reads may append meanwhile, since push_back on
        // a deque leaves references to its elements valid, but the head must not be popped before
        // the completion.
        asio::async_write(d.to, asio::buffer(head.bytes), [self = shared_from_this(), &d](const std::error_code& error,
                                                                                            std::size_t) {
            d.busy = false;
            if (self->closed_) return;
            if (error) return self->Close();
            d.queue.pop_front();
            self->Pump(d);
        });
    }

    double Ms(Clock::time_point t) const { return std::chrono::duration<double, std::milli>(t - accepted_).count(); }

    void Note(const char* what) {
        if (!tracer_.Enabled()) return;
        char line[128];
        std::snprintf(line, sizeof line, "  #%d %7.1f ms  %s", number_, Ms(Clock::now()), what);
        tracer_.Add(line);
    }

    void Log(const Direction& d, const Item& item) {
        if (!tracer_.Enabled()) return;
        char line[256];
        if (item.end)
            std::snprintf(line, sizeof line, "  #%d %7.1f ms  %s  end (read at %.1f ms)", number_, Ms(Clock::now()),
                          d.name, Ms(item.read));
        else
            std::snprintf(line, sizeof line, "  #%d %7.1f ms  %s  %5zu bytes (read at %.1f ms)  %s", number_,
                          Ms(Clock::now()), d.name, item.bytes.size(), Ms(item.read), FirstLine(item.bytes).c_str());
        tracer_.Add(line);
    }

    // The order of these members matters: the sockets are constructed before the directions that
    // refer to them.
    tcp::socket client_;
    tcp::socket server_;
    Direction up_;    // client to server
    Direction down_;  // server to client
    asio::steady_timer connectTimer_;
    const tcp::endpoint upstream_;
    const Clock::time_point accepted_;
    const Clock::duration roundTrip_;
    const Clock::duration oneWay_;
    const int number_;
    Tracer& tracer_;
    bool closed_ = false;
};

} // namespace

struct DelayProxy::State {
    // Port 0 lets the system pick a free port, which is read back from the acceptor, so `port`
    // must stay declared after it.
    State(std::uint16_t upstreamPort, std::chrono::microseconds trip)
        : acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          upstream(asio::ip::make_address_v4("127.0.0.1"), upstreamPort), roundTrip(trip),
          port(acceptor.local_endpoint().port()) {}

    void Accept() {
        acceptor.async_accept([this](const std::error_code& error, tcp::socket socket) {
            // Closing the acceptor ends the loop; after any other error it goes on accepting.
            if (error == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (!error) {
                const int number = ++connections;
                auto link = std::make_shared<Link>(io, std::move(socket), upstream, roundTrip, number, tracer);
                links.push_back(link);
                link->Start();
                // Links that have ended are forgotten at each new connection, which keeps the list
                // from growing without end.
                std::erase_if(links, [](const std::weak_ptr<Link>& l) { return l.expired(); });
            }
            Accept();
        });
    }

    // Declared first and so destroyed last, after the acceptor that uses it. Handlers still
    // pending are destroyed with it, and with them the Links they hold.
    asio::io_context io;
    tcp::acceptor acceptor;
    const tcp::endpoint upstream;
    const Clock::duration roundTrip;
    const std::uint16_t port;
    // Counted on the proxy's thread and read from the caller's.
    std::atomic<int> connections{0};
    Tracer tracer;
    std::vector<std::weak_ptr<Link>> links;  // the proxy's thread only
    std::thread thread;
};

DelayProxy::DelayProxy(std::uint16_t upstreamPort, std::chrono::microseconds roundTrip)
    : state_(std::make_unique<State>(upstreamPort, roundTrip)) {
    // Must come before the thread starts: run() returns at once when there is no work pending.
    state_->Accept();
    state_->thread = std::thread([s = state_.get()] { s->io.run(); });
}

// The thread uses State through a bare pointer, so it must be joined before state_ is freed.
DelayProxy::~DelayProxy() { Stop(); }

std::uint16_t DelayProxy::Port() const { return state_->port; }

int DelayProxy::Connections() const { return state_->connections; }

void DelayProxy::Trace(bool on) { state_->tracer.Enable(on); }

std::vector<std::string> DelayProxy::TakeTrace() { return state_->tracer.Take(); }

void DelayProxy::Stop() {
    // After the first Stop the thread is no longer joinable, so later calls do nothing. State
    // remains, and the port, the count and the trace can still be read.
    if (!state_->thread.joinable()) return;
    // On the proxy's thread, which owns the sockets; what is left queued is dropped with
    // the io_context.
    asio::post(state_->io, [s = state_.get()] {
        std::error_code ec;
        s->acceptor.close(ec);
        for (const auto& l : s->links)
            if (const auto link = l.lock()) link->Close();
        s->io.stop();
    });
    state_->thread.join();
}

} // namespace tracklore::bench
