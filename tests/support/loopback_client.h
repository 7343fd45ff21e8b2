#pragma once
// A TCP client of a server on this machine's loopback, on plain POSIX sockets, for tests
// that speak to `tracklore serve` byte by byte. Every wait is bounded.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tracklore::testing {

class LoopbackClient {
public:
    static constexpr std::chrono::milliseconds kWait{5000};

    LoopbackClient();  // not connected yet
    // `receiveBuffer` makes the window small (set before the handshake, where it counts),
    // so that the server's replies back up soon.
    explicit LoopbackClient(std::uint16_t port, int receiveBuffer = 0);
    explicit LoopbackClient(const std::string& address);  // "127.0.0.1:PORT"
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connect(std::uint16_t port);
    bool connected() const { return connected_; }
    bool ended() const { return ended_; }  // a read saw the end of the stream (or a reset)

    // All of `bytes`, within kWait.
    bool Send(std::string_view bytes) { return SendSome(bytes, kWait) == bytes.size(); }
    // Sends what the connection takes until `wait` passes without room for more; how many
    // bytes went.
    std::size_t SendSome(std::string_view bytes, std::chrono::milliseconds wait);

    // What a single read gives once bytes are there (or what ReadLine left over), within
    // `wait`; empty when nothing came or the stream ended.
    std::string ReadOnce(std::chrono::milliseconds wait = kWait);
    // Reads until `enough` says so, the stream ends or `wait` has passed.
    std::string ReadUntil(const std::function<bool(const std::string&)>& enough, std::chrono::milliseconds wait = kWait);
    // Everything up to the end of the stream, within `wait`.
    std::string ReadToEnd(std::chrono::milliseconds wait = kWait);
    // One line with its CR LF, or what came before `wait` ran out or the stream ended; what
    // follows it is kept for the next read.
    std::string ReadLine(std::chrono::milliseconds wait = kWait);
    // Whether the server ends the stream within `wait`, reading and dropping what comes.
    bool Ends(std::chrono::milliseconds wait);

private:
    int fd_;
    bool connected_ = false;
    bool ended_ = false;
    std::string pending_;  // read, not handed out yet
};

} // namespace tracklore::testing
