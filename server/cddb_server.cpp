#include "cddb_server.h"

#include "http_session.h"
#include "session.h"

#include "protocol/text.h"

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace tracklore::server {
namespace {

constexpr std::size_t kMaxCommandLine = 64 * 1024;
// Replies a client has left unread: past this the server reads none of its commands until
// they have gone out, so that what one client sends cannot grow the server.
constexpr std::size_t kMaxUnsent = 256 * 1024;
// Writes take at most this much at a time, so that a slow reader taking a large reply
// shows progress to the idle clock before the whole of it has gone.
constexpr std::size_t kMaxWrite = 64 * 1024;
// How long a connection that is closing waits for its client to stop sending: closing
// with bytes unread would reset the connection and could cost the client the last reply.
constexpr std::chrono::seconds kLinger{2};
// The pause before accepting again after a failure (out of descriptors or memory, most
// likely): the connections that wait stay in the listen backlog meanwhile.
constexpr std::chrono::milliseconds kAcceptRetry{100};

// What the connections of one listener share; they keep it alive past the server object.
struct Shared {
    Shared(const Database& db, ServerOptions opts) : database(db), options(std::move(opts)) {}
    const Database& database;
    const ServerOptions options;
    std::atomic<std::size_t> active{0};  // connections served now, the refused not counted
};

// A line of the -v log as the terminal may show it: control characters as \xNN, and for
// what a client sent, anything but ASCII too.
std::string Escaped(std::string_view text, bool asciiOnly) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || (asciiOnly && u > 0x7F)) {
            out += "\\x";
            AppendHex(out, u, 2);
        } else {
            out += c;
        }
    }
    return out;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // `served`: counted among the active connections, as one not refused.
    Connection(asio::ip::tcp::socket socket, std::shared_ptr<Shared> shared, bool served)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), idle_(socket_.get_executor()),
          shared_(std::move(shared)), options_(shared_->options),
          session_(shared_->database, options_.name, options_.clients),
          http_(shared_->database, options_.name, options_.clients), misbehaviour_(options_, socket_.get_executor()),
          input_(kMaxCommandLine), served_(served) {
        if (served_) ++shared_->active;
    }
    ~Connection() { Release(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Where its handlers run: Start and Refuse are posted there too, so that nothing of
    // the connection runs on the accepting thread once its first operation is under way.
    asio::any_io_executor executor() { return socket_.get_executor(); }

    void Start() {
        Arm();
        if (options_.http) {
            ReadRequests();  // HTTP has no greeting: the client speaks first
            return;
        }
        Send(session_.Greeting(), false);
        ReadLine();
    }

    // A connection past maxClients: why, then the end. The client's words are not read.
    void Refuse(std::size_t active) {
        const std::string why = "433 No connections allowed: " + std::to_string(options_.maxClients) +
                                " users allowed, " + std::to_string(active) + " currently active.";
        if (options_.http)
            SendResponse(HttpSession::Unavailable(why));
        else
            Send(why + "\r\n", true);
    }

private:
    void Log(const std::string& prefix, std::string_view text) {
        if (!options_.log) return;
        while (text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n")
            text.remove_suffix(2);  // the blank line that ends an HTTP head
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find("\r\n", start), text.size());
            options_.log(prefix + Escaped(text.substr(start, std::min<std::size_t>(end - start, 200)), prefix == "< "));
            start = end + 2;
        }
    }

    // CDDBP: one command line at a time.
    void ReadLine() {
        asio::async_read_until(socket_, input_, '\n', [self = shared_from_this()](const std::error_code& error, std::size_t n) {
            if (error == asio::error::not_found) {  // a line longer than any command
                self->Send("500 Command line too long.\r\n", true);
                return;
            }
            if (error) {
                self->ReadEnded();
                return;
            }
            std::string line(asio::buffers_begin(self->input_.data()), asio::buffers_begin(self->input_.data()) + static_cast<std::ptrdiff_t>(n));
            self->input_.consume(n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            self->HandleLine(line);
        });
    }

    void HandleLine(const std::string& line) {
        Log("< ", line);
        Arm();
        Session::Answer answer = session_.Handle(line);
        if (const std::string failure = session_.TakeFailure(); !failure.empty())
            Log("* ", "(the store failed: " + failure + ")");
        switch (misbehaviour_.Take(line, answer.text)) {
        case Misbehaviour::Reaction::Close:
            CloseNow();
            return;
        case Misbehaviour::Reaction::Silence:
            ReadLine();
            return;
        case Misbehaviour::Reaction::Answer:
            break;
        }
        Send(std::move(answer.text), answer.close);
        if (!answer.close) ReadNext();
    }

    // The next command, unless the client has left too many replies unread: then reading
    // waits until the writes bring them under the bound (see Resume).
    void ReadNext() {
        if (closed_ || lingering_) return;
        if (unsent_ >= kMaxUnsent) {
            paused_ = true;
            return;
        }
        if (options_.http)
            ReadRequests();
        else
            ReadLine();
    }

    void Resume() {
        if (!paused_ || unsent_ >= kMaxUnsent) return;
        paused_ = false;
        ReadNext();
    }

    // The client has sent all it will, or the connection failed: what is queued still goes
    // out (a client may shut its side down and wait for the replies), then the end.
    void ReadEnded() {
        if (writing_)
            ending_ = true;
        else
            CloseNow();
    }

    // Starts the idle clock again: a whole command came, or the client took some output.
    // One wait runs at a time, moved on to the new end when it ends early, rather than the
    // timer reset (a cancelled wait, a new one) twice in every exchange.
    void Arm() {
        if (closed_ || lingering_ || options_.idle.count() <= 0) return;
        lastActive_ = std::chrono::steady_clock::now();
        if (!idleWaiting_) WaitIdle(lastActive_ + options_.idle);
    }

    void WaitIdle(std::chrono::steady_clock::time_point until) {
        idleWaiting_ = true;
        idle_.expires_at(until);
        idle_.async_wait([self = shared_from_this()](const std::error_code& error) {
            self->idleWaiting_ = false;
            if (error || self->closed_ || self->lingering_) return;
            const auto due = self->lastActive_ + self->options_.idle;
            if (std::chrono::steady_clock::now() < due) {
                self->WaitIdle(due);
                return;
            }
            self->Log("* ", "(closing: idle for " + std::to_string(self->options_.idle.count()) + " ms)");
            self->CloseNow();
        });
    }

    // HTTP: one request head at a time, in the order they came (a client may send the
    // next before the answer to the last).
    void ReadRequests() {
        for (;;) {
            if (closed_) return;
            if (unsent_ >= kMaxUnsent) {
                paused_ = true;  // the heads already here wait too
                return;
            }
            const std::size_t length = RequestHeadLength(requests_);
            if (length == std::string::npos && requests_.size() <= kMaxRequestHead) break;
            if (length == std::string::npos || length > kMaxRequestHead) {
                Log("< ", "(a request head over " + std::to_string(kMaxRequestHead) + " bytes)");
                SendResponse(HttpSession::HeadTooLarge());
                return;
            }
            const std::string head = requests_.substr(0, length);
            requests_.erase(0, length);
            if (!HandleRequest(head)) return;
        }
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& error, std::size_t n) {
            if (error) {  // the client is done, maybe halfway through a head
                self->ReadEnded();
                return;
            }
            self->requests_.append(self->chunk_.data(), n);
            self->ReadRequests();
        });
    }

    // False when the connection is to read no more requests.
    bool HandleRequest(const std::string& head) {
        Log("< ", head);
        Arm();
        HttpResponse response = http_.Answer(head);
        if (!response.failure.empty()) Log("* ", "(the store failed: " + response.failure + ")");
        switch (misbehaviour_.Take(response)) {
        case Misbehaviour::Reaction::Close:
            CloseNow();
            return false;
        case Misbehaviour::Reaction::Silence:
            return true;
        case Misbehaviour::Reaction::Answer:
            break;
        }
        SendResponse(response);
        return !response.close;
    }

    // Replies go out in order, each in one write (of kMaxWrite at most).
    void Send(std::string text, bool closeAfter) {
        Log("> ", text);
        misbehaviour_.Cut(std::move(text), [this](std::string piece) { Queue(std::move(piece)); });
        Queued(closeAfter);
    }

    void SendResponse(const HttpResponse& response) {
        if (options_.log) Log("> ", response.Bytes());
        misbehaviour_.Cut(response, [this](std::string piece) { Queue(std::move(piece)); });
        Queued(response.close);
    }

    // A reply is queued: the connection ends after it when `closeAfter`.
    void Queued(bool closeAfter) {
        if (closeAfter) pieces_.push_back({{}, true});
        Arm();  // the client's time starts once its answer is ready, not while it is made
        if (!writing_) WriteNext();
    }

    void Queue(std::string bytes) {
        if (bytes.empty()) return;
        unsent_ += bytes.size();
        if (options_.unsent) options_.unsent(unsent_);
        pieces_.push_back({std::move(bytes), false});
    }

    void WriteNext() {
        if (closed_) return;
        if (pieces_.empty()) {
            writing_ = false;
            if (ending_) CloseNow();
            return;
        }
        writing_ = true;
        if (pieces_.front().close) {
            pieces_.clear();
            unsent_ = 0;
            writing_ = false;
            Linger();
            return;
        }
        const std::string& bytes = pieces_.front().bytes;
        const std::size_t n = std::min(bytes.size() - written_, kMaxWrite);
        asio::async_write(socket_, asio::buffer(bytes.data() + written_, n), [self = shared_from_this(), n](const std::error_code& error, std::size_t) {
            if (error) {
                self->CloseNow();
                return;
            }
            self->Arm();
            self->unsent_ -= n;
            self->written_ += n;
            if (self->written_ < self->pieces_.front().bytes.size()) {
                self->WriteNext();  // the rest of the same piece, at once
            } else {
                self->written_ = 0;
                self->pieces_.pop_front();
                self->misbehaviour_.AfterWrite(!self->pieces_.empty(), [self] { self->WriteNext(); });
            }
            self->Resume();
        });
    }

    // Ends the connection after the last reply: the client sees the end of the stream,
    // and what it still sends is read and dropped until it closes too, or for kLinger.
    void Linger() {
        lingering_ = true;
        idle_.cancel();  // kLinger bounds it from here
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        timer_.expires_after(kLinger);
        timer_.async_wait([self = shared_from_this()](const std::error_code&) { self->CloseNow(); });
        Drain();
    }

    void Drain() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const std::error_code& error, std::size_t) {
            if (error) {
                self->CloseNow();
                return;
            }
            self->Drain();
        });
    }

    // Not counted among the served from the moment its socket closes: on a pool of threads
    // the next connection may be accepted before this object's last handlers have run.
    void Release() {
        if (served_ && !released_) --shared_->active;
        released_ = true;
    }

    void CloseNow() {
        if (closed_) return;
        closed_ = true;
        Release();
        std::error_code ignored;
        timer_.cancel();
        idle_.cancel();
        misbehaviour_.Stop();
        if (!lingering_) socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);  // else shut already
        socket_.close(ignored);
    }

    struct Piece {
        std::string bytes;
        bool close;
    };

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;  // the linger
    asio::steady_timer idle_;
    std::chrono::steady_clock::time_point lastActive_;  // of the client: a command, or output taken
    bool idleWaiting_ = false;
    std::shared_ptr<Shared> shared_;
    const ServerOptions& options_;
    Session session_;
    HttpSession http_;
    Misbehaviour misbehaviour_;  // the test modes: with none, every reply as it is
    asio::streambuf input_;
    std::string requests_;            // HTTP bytes received and not answered yet
    std::array<char, 16 * 1024> chunk_{};
    std::deque<Piece> pieces_;
    std::size_t written_ = 0;  // of the first piece
    std::size_t unsent_ = 0;   // bytes in pieces_ not written yet
    const bool served_;
    bool released_ = false;
    bool writing_ = false;
    bool paused_ = false;     // reading waits for the writes
    bool ending_ = false;     // the client sent its last: close when the writes are done
    bool lingering_ = false;
    bool closed_ = false;
};

} // namespace

struct CddbServer::Impl : std::enable_shared_from_this<CddbServer::Impl> {
    Impl(asio::io_context& context, EventLoops* pool, const Database& db, ServerOptions opts)
        : io(context), loops(pool), acceptor(context), retry(context),
          shared(std::make_shared<Shared>(db, std::move(opts))) {}

    // The next connection's: a loop of its own thread, or a strand of the one io_context.
    asio::any_io_executor NextExecutor() {
        if (loops) return loops->Next().get_executor();
        return asio::make_strand(io);
    }

    bool Open() {
        const std::lock_guard lock(mutex);
        return acceptor.is_open();
    }

    void Accept() {
        const std::lock_guard lock(mutex);  // Stop may come from another thread
        if (!acceptor.is_open()) return;
        // Each connection on a loop or a strand of its own: its handlers never run at once.
        acceptor.async_accept(NextExecutor(), [self = shared_from_this()](const std::error_code& error,
                                                                          asio::ip::tcp::socket socket) {
            if (!self->Open()) return;  // stopped
            if (error) {
                // Descriptors or memory run out, or a connection went before it was taken:
                // none of it lasts, and only Stop ends the listener.
                const ServerOptions& o = self->shared->options;
                if (!self->failing && o.log) o.log("* (accept: " + error.message() + "; trying again every 100 ms)");
                self->failing = true;
                const std::lock_guard retrying(self->mutex);
                if (!self->acceptor.is_open()) return;
                self->retry.expires_after(kAcceptRetry);
                self->retry.async_wait([self](const std::error_code& cancelled) {
                    if (!cancelled) self->Accept();
                });
                return;
            }
            self->failing = false;
            ++self->connections;
            // Every reply leaves whole in one write: nothing is gained by holding it back.
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            if (self->shared->options.accepted) self->shared->options.accepted(socket.native_handle());
            const std::size_t active = self->shared->active;
            const bool served = active < self->shared->options.maxClients;
            auto connection = std::make_shared<Connection>(std::move(socket), self->shared, served);
            const asio::any_io_executor executor = connection->executor();
            asio::post(executor, [connection = std::move(connection), served, active] {
                if (served)
                    connection->Start();
                else
                    connection->Refuse(active);
            });
            self->Accept();
        });
    }

    asio::io_context& io;  // the listener's
    EventLoops* loops;     // null: every connection on `io`
    std::mutex mutex;  // over the acceptor and the retry timer
    asio::ip::tcp::acceptor acceptor;
    asio::steady_timer retry;
    std::shared_ptr<Shared> shared;
    std::atomic<std::size_t> connections{0};
    bool failing = false;  // the last accept failed: said once, not every 100 ms
};

CddbServer::CddbServer(EventLoops& loops, const Database& database, ServerOptions options)
    : CddbServer(std::make_shared<Impl>(loops.front(), &loops, database, std::move(options))) {}

CddbServer::CddbServer(asio::io_context& io, const Database& database, ServerOptions options)
    : CddbServer(std::make_shared<Impl>(io, nullptr, database, std::move(options))) {}

CddbServer::CddbServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {
    const ServerOptions& o = impl_->shared->options;
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(o.address), o.port);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->Accept();
}

CddbServer::~CddbServer() { Stop(); }

std::uint16_t CddbServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t CddbServer::Connections() const { return impl_->connections; }

std::size_t CddbServer::Active() const { return impl_->shared->active; }

void CddbServer::Stop() {
    const std::lock_guard lock(impl_->mutex);
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->retry.cancel();
}

EventLoops::EventLoops(unsigned threads) {
    for (unsigned i = 0; i < std::max(1u, threads); ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));  // 1: run by one thread
        work_.push_back(asio::make_work_guard(*loops_.back()));
        // A timer makes the loop's reactor (its descriptors) now, not at its first
        // connection, when the process may have none to spare.
        const asio::steady_timer reactor(*loops_.back());
    }
}

EventLoops::~EventLoops() = default;

asio::io_context& EventLoops::Next() {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void EventLoops::Run() {
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([loop = loops_[i].get()] { loop->run(); });
    loops_.front()->run();
    for (std::thread& t : threads) t.join();
}

void EventLoops::Stop() {
    for (const auto& loop : loops_) loop->stop();
}

} // namespace tracklore::server
