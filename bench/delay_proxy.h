#pragma once
// A TCP proxy on loopback that makes each connection look like a link with a round trip
// of R (50 ms by default), so that a bench on one machine counts a client's round trips
// as a remote server would make it pay for them.
//
// For a connection accepted at A, with d = R / 2 each way:
//   - it connects upstream at A + d (the server sees the client's SYN then);
//   - bytes the client sends at t reach the server at max(t, A + R) + d: what a client
//     writes before its handshake would have completed leaves once it has;
//   - bytes the server sends at t reach the client at max(t + d, A + R): the client hears
//     nothing before its own connect would have returned;
// so that a new connection costs one round trip, as TCP's handshake would. Each
// direction keeps its order; a close or half-close is passed on after the data, as late
// as the data. Both of its sockets have TCP_NODELAY: the proxy adds its delay and nothing
// else.
//
// It serves on a thread of its own until Stop (or its destruction).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tracklore::bench {

class DelayProxy {
public:
    DelayProxy(std::uint16_t upstreamPort, std::chrono::microseconds roundTrip = std::chrono::milliseconds(50));
    ~DelayProxy();
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    // The port it listens on, on 127.0.0.1.
    std::uint16_t Port() const;
    // Connections accepted so far.
    int Connections() const;
    // Every byte forwarded, when it arrived and when it left: lines for a reader, in the
    // order they happened, and each taken once. Off unless asked for.
    void Trace(bool on);
    std::vector<std::string> TakeTrace();

    // Closes the listener and every connection and ends the thread. Idempotent.
    void Stop();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tracklore::bench
