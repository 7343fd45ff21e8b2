#include "cddb_server.h"

#include "session.h"

#include "protocol/text.h"

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include <deque>

namespace tracklore::server {
namespace {

constexpr std::size_t kMaxCommandLine = 64 * 1024;

// The command's own word: "query" for "cddb query ...", "proto" for "proto 6".
std::string CommandWord(std::string_view line) {
    const std::vector<std::string_view> words = Words(line);
    if (words.empty()) return {};
    std::string word(words.size() >= 2 && (words[0] == "cddb" || words[0] == "CDDB") ? words[1] : words[0]);
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::ip::tcp::socket socket, const Database& db, const ServerOptions& options)
        : socket_(std::move(socket)), timer_(socket_.get_executor()), session_(db, options.name),
          options_(options), input_(kMaxCommandLine) {}

    void Start() {
        Send(session_.Greeting(), false);
        Read();
    }

private:
    void Log(const std::string& prefix, std::string_view text) {
        if (!options_.log) return;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = std::min(text.find("\r\n", start), text.size());
            options_.log(prefix + std::string(text.substr(start, std::min<std::size_t>(end - start, 200))));
            start = end + 2;
        }
    }

    void Read() {
        asio::async_read_until(socket_, input_, '\n', [self = shared_from_this()](const std::error_code& error, std::size_t n) {
            if (error == asio::error::not_found) {  // a line longer than any command
                self->Send("500 Command line too long.\r\n", true);
                return;
            }
            if (error) return;  // the client went away
            std::string line(asio::buffers_begin(self->input_.data()), asio::buffers_begin(self->input_.data()) + static_cast<std::ptrdiff_t>(n));
            self->input_.consume(n);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            self->Handle(line);
        });
    }

    void Handle(const std::string& line) {
        Log("< ", line);
        const std::string word = CommandWord(line);
        if (!options_.closeAfter.empty() && word == options_.closeAfter) {
            std::error_code ignored;
            socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
            return;
        }
        Session::Answer answer = session_.Handle(line);
        if (silent_ || (!options_.silentAfter.empty() && word == options_.silentAfter)) {
            silent_ = true;
            Read();  // keep the connection, answer nothing
            return;
        }
        if (word == "read" && answer.text.rfind("210 ", 0) == 0) {
            if (options_.hugeLine) {
                const std::string status = answer.text.substr(0, answer.text.find("\r\n") + 2);
                answer.text = status + std::string(options_.hugeLine, 'x') + "\r\n.\r\n";
            } else if (options_.invalidUtf8) {
                answer.text = Utf8ToLatin1(answer.text);
            }
        }
        Send(std::move(answer.text), answer.close);
        if (!answer.close) Read();
    }

    // Replies go out in order, in pieces of splitBytes with gaps between when asked.
    void Send(std::string text, bool closeAfter) {
        Log("> ", text);
        const std::size_t piece = options_.splitBytes ? options_.splitBytes : text.size();
        for (std::size_t at = 0; at < text.size(); at += piece) pieces_.push_back({text.substr(at, piece), false});
        if (closeAfter) pieces_.push_back({{}, true});
        if (!writing_) WriteNext();
    }

    void WriteNext() {
        if (pieces_.empty()) {
            writing_ = false;
            return;
        }
        writing_ = true;
        if (pieces_.front().close) {
            std::error_code ignored;
            socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
            pieces_.clear();
            writing_ = false;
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

    struct Piece {
        std::string bytes;
        bool close;
    };

    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    Session session_;
    const ServerOptions& options_;
    asio::streambuf input_;
    std::deque<Piece> pieces_;
    bool writing_ = false;
    bool silent_ = false;
};

} // namespace

struct CddbServer::Impl : std::enable_shared_from_this<CddbServer::Impl> {
    Impl(asio::io_context& io, const Database& db, ServerOptions opts)
        : acceptor(io), database(db), options(std::move(opts)) {}

    void Accept() {
        acceptor.async_accept([self = shared_from_this()](const std::error_code& error, asio::ip::tcp::socket socket) {
            if (error) return;  // stopped
            ++self->connections;
            std::make_shared<Connection>(std::move(socket), self->database, self->options)->Start();
            self->Accept();
        });
    }

    asio::ip::tcp::acceptor acceptor;
    const Database& database;
    ServerOptions options;
    std::size_t connections = 0;
};

CddbServer::CddbServer(asio::io_context& io, const Database& database, ServerOptions options)
    : impl_(std::make_shared<Impl>(io, database, std::move(options))) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), impl_->options.port);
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
