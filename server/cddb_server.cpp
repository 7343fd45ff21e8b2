#include "cddb_server.h"

#include "http_session.h"
#include "session.h"

#include "protocol/text.h"

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <deque>

namespace tracklore::server {
namespace {

constexpr std::size_t kMaxCommandLine = 64 * 1024;
// How long a connection that is closing waits for its client to stop sending: closing
// with bytes unread would reset the connection and could cost the client the last reply.
constexpr std::chrono::seconds kLinger{2};

// What the connections of one listener share; they keep it alive past the server object.
struct Shared {
    const Database& database;
    ServerOptions options;
};

std::string Hex(std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), kDigits[n & 0xF]);
        n >>= 4;
    } while (n);
    return out;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::ip::tcp::socket socket, std::shared_ptr<const Shared> shared)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), shared_(std::move(shared)),
          options_(shared_->options), session_(shared_->database, options_.name, options_.clients),
          http_(shared_->database, options_.name, options_.clients), input_(kMaxCommandLine) {}

    void Start() {
        if (options_.http) {
            ReadRequests();  // HTTP has no greeting: the client speaks first
            return;
        }
        Send(session_.Greeting(), false);
        ReadLine();
    }

private:
    void Log(const std::string& prefix, std::string_view text) {
        if (!options_.log) return;
        while (text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n")
            text.remove_suffix(2);  // the blank line that ends an HTTP head
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find("\r\n", start), text.size());
            options_.log(prefix + std::string(text.substr(start, std::min<std::size_t>(end - start, 200))));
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
            if (error) return;  // the client went away
            std::string line(asio::buffers_begin(self->input_.data()), asio::buffers_begin(self->input_.data()) + static_cast<std::ptrdiff_t>(n));
            self->input_.consume(n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            self->HandleLine(line);
        });
    }

    void HandleLine(const std::string& line) {
        Log("< ", line);
        const std::string word = CommandWord(line);
        if (!options_.closeAfter.empty() && word == options_.closeAfter) {
            CloseNow();
            return;
        }
        Session::Answer answer = session_.Handle(line);
        if (silent_ || (!options_.silentAfter.empty() && word == options_.silentAfter)) {
            silent_ = true;
            ReadLine();  // keep the connection, answer nothing
            return;
        }
        if (word == "read" && answer.text.rfind("210 ", 0) == 0) Misbehave(answer.text);
        Send(std::move(answer.text), answer.close);
        if (!answer.close) ReadLine();
    }

    // The --huge-line and --invalid-utf8 modes, on a whole "cddb read" reply.
    void Misbehave(std::string& reply) const {
        if (options_.hugeLine) {
            const std::string status = reply.substr(0, reply.find("\r\n") + 2);
            reply = status + std::string(options_.hugeLine, 'x') + "\r\n.\r\n";
        } else if (options_.invalidUtf8) {
            reply = Utf8ToLatin1(reply);
        }
    }

    // HTTP: one request head at a time, in the order they came (a client may send the
    // next before the answer to the last).
    void ReadRequests() {
        for (;;) {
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
            if (error) return;  // the client went away, maybe halfway through a head
            self->requests_.append(self->chunk_.data(), n);
            self->ReadRequests();
        });
    }

    // False when the connection is to read no more requests.
    bool HandleRequest(const std::string& head) {
        Log("< ", head);
        HttpResponse response = http_.Answer(head);
        const auto carries = [&response](const std::string& command) {
            return !command.empty() &&
                   std::find(response.commands.begin(), response.commands.end(), command) != response.commands.end();
        };
        if (carries(options_.closeAfter)) {
            CloseNow();
            return false;
        }
        if (silent_ || carries(options_.silentAfter)) {
            silent_ = true;  // keep the connection, answer nothing
            return true;
        }
        if (response.status == 200 && !response.commands.empty() && response.commands.back() == "read" &&
            response.body.rfind("210 ", 0) == 0)
            Misbehave(response.body);
        if (options_.noKeepAlive) response.close = true;
        SendResponse(response);
        return !response.close;
    }

    void SendResponse(const HttpResponse& response) {
        Log("> ", response.Bytes());
        if (!options_.splitBytes || response.headOnly) {
            Queue(response.Bytes());
        } else if (response.http10) {  // no chunked framing for it: the body in plain pieces
            Queue(response.Head());
            for (std::size_t at = 0; at < response.body.size(); at += options_.splitBytes)
                Queue(response.body.substr(at, options_.splitBytes));
        } else {
            Queue(response.Head(true));
            for (std::size_t at = 0; at < response.body.size(); at += options_.splitBytes) {
                const std::string piece = response.body.substr(at, options_.splitBytes);
                Queue(Hex(piece.size()) + "\r\n" + piece + "\r\n");
            }
            Queue("0\r\n\r\n");
        }
        if (response.close) pieces_.push_back({{}, true});
        if (!writing_) WriteNext();
    }

    // Replies go out in order, each in one write, or in pieces of splitBytes with gaps
    // between when asked.
    void Send(std::string text, bool closeAfter) {
        Log("> ", text);
        const std::size_t piece = options_.splitBytes ? options_.splitBytes : text.size();
        for (std::size_t at = 0; at < text.size(); at += piece) Queue(text.substr(at, piece));
        if (closeAfter) pieces_.push_back({{}, true});
        if (!writing_) WriteNext();
    }

    void Queue(std::string bytes) { pieces_.push_back({std::move(bytes), false}); }

    void WriteNext() {
        if (pieces_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        if (pieces_.front().close) {
            pieces_.clear();
            writing_ = false;
            Linger();
            return;
        }
        asio::async_write(socket_, asio::buffer(pieces_.front().bytes), [self = shared_from_this()](const std::error_code& error, std::size_t) {
            if (error) return;
            self->pieces_.pop_front();
            if (self->options_.gap.count() > 0 && !self->pieces_.empty()) {
                self->timer_.expires_after(self->options_.gap);
                self->timer_.async_wait([self](const std::error_code&) { self->WriteNext(); });
            } else {
                self->WriteNext();
            }
        });
    }

    // Ends the connection after the last reply: the client sees the end of the stream,
    // and what it still sends is read and dropped until it closes too, or for kLinger.
    void Linger() {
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

    void CloseNow() {
        std::error_code ignored;
        timer_.cancel();
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    struct Piece {
        std::string bytes;
        bool close;
    };

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    std::shared_ptr<const Shared> shared_;
    const ServerOptions& options_;
    Session session_;
    HttpSession http_;
    asio::streambuf input_;
    std::string requests_;            // HTTP bytes received and not answered yet
    std::array<char, 16 * 1024> chunk_{};
    std::deque<Piece> pieces_;
    bool writing_ = false;
    bool silent_ = false;
};

} // namespace

struct CddbServer::Impl : std::enable_shared_from_this<CddbServer::Impl> {
    Impl(asio::io_context& io, const Database& db, ServerOptions opts)
        : acceptor(io), shared(std::make_shared<const Shared>(Shared{db, std::move(opts)})) {}

    void Accept() {
        acceptor.async_accept([self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (error) return;  // stopped
            ++self->connections;
            // Every reply leaves whole in one write: nothing is gained by holding it back.
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            if (self->shared->options.accepted) self->shared->options.accepted(socket.native_handle());
            std::make_shared<Connection>(std::move(socket), self->shared)->Start();
            self->Accept();
        });
    }

    asio::ip::tcp::acceptor acceptor;
    std::shared_ptr<const Shared> shared;
    std::size_t connections = 0;
};

CddbServer::CddbServer(asio::io_context& io, const Database& database, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, database, std::move(options))) {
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

void CddbServer::Stop() {
    std::error_code ignored;
    impl_->acceptor.close(ignored);
}

} // namespace tracklore::server
