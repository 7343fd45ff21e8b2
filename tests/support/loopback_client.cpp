#include "loopback_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tracklore::testing {
namespace {

std::chrono::milliseconds Left(std::chrono::steady_clock::time_point end) {
    // Zero or negative once the time is up, which ReadUntil must catch: poll takes a negative wait
    // as no limit.
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
}

} // namespace

LoopbackClient::LoopbackClient() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {}

LoopbackClient::LoopbackClient(std::uint16_t port, int receiveBuffer) : LoopbackClient() {
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    Connect(port);
}

LoopbackClient::LoopbackClient(const std::string& address) : LoopbackClient() {
    const std::size_t colon = address.rfind(':');
    if (colon != std::string::npos) Connect(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
}

LoopbackClient::~LoopbackClient() {
    if (fd_ >= 0) close(fd_);
}

bool LoopbackClient::Connect(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    return connected_;
}

std::size_t LoopbackClient::SendSome(std::string_view bytes, std::chrono::milliseconds wait) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
        // MSG_DONTWAIT makes a large send return with what fitted, where it could otherwise block
        // past `wait`; MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE
        // that ends the test.
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

std::string LoopbackClient::ReadOnce(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return std::exchange(pending_, {});
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
    char buffer[64 * 1024];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        ended_ = true;
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::string LoopbackClient::ReadUntil(const std::function<bool(const std::string&)>& enough,
                                      std::chrono::milliseconds wait) {
    std::string bytes;
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!enough(bytes) && !ended_) {
        const auto left = Left(end);
        if (left.count() <= 0) break;
        bytes += ReadOnce(left);
    }
    return bytes;
}

std::string LoopbackClient::ReadToEnd(std::chrono::milliseconds wait) {
    return ReadUntil([](const std::string&) { return false; }, wait);
}

std::string LoopbackClient::ReadLine(std::chrono::milliseconds wait) {
    std::string bytes =
        ReadUntil([](const std::string& b) { return b.find("\r\n") != std::string::npos; }, wait);
    const std::size_t eol = bytes.find("\r\n");
    if (eol != std::string::npos) {
        // For "200 OK\r\nab" the line is returned and "ab" kept. Nothing is overwritten, since
        // ReadOnce emptied pending_ before giving these bytes.
        pending_ = bytes.substr(eol + 2);
        bytes.resize(eol + 2);
    }
    return bytes;
}

bool LoopbackClient::Ends(std::chrono::milliseconds wait) {
    pending_.clear();
    ReadToEnd(wait);
    return ended_;
}

} // namespace tracklore::testing
