#pragma once
// The control's socket and timer on standalone asio. Everything runs on the thread that
// runs the io_context; events are delivered from its handlers, never from inside a call.
#include "control/services.h"

#include <asio/io_context.hpp>

#include <memory>

namespace tracklore::posix {

class AsioSocket : public Socket {
public:
    explicit AsioSocket(asio::io_context& io);
    ~AsioSocket() override;
    AsioSocket(const AsioSocket&) = delete;
    AsioSocket& operator=(const AsioSocket&) = delete;

    void SetEvents(SocketEvents* events) override;
    void SetLocalPort(std::int32_t port) override;
    void SetRemotePort(std::int32_t port) override;
    std::string LocalIP() override;
    std::string RemoteIP() override;
    std::int32_t BoundLocalPort() override;
    void Connect(const std::string& host, std::int32_t port) override;
    void SendData(std::string_view bytes) override;
    std::string GetData() override;
    void Close() override;

    // The system's descriptor of the connection (-1 before one is opened), to look at
    // its options; the socket stays this object's.
    int NativeHandle() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;  // shared with pending handlers, which outlive a Close
};

class AsioTimer : public Timer {
public:
    explicit AsioTimer(asio::io_context& io);
    ~AsioTimer() override;
    AsioTimer(const AsioTimer&) = delete;
    AsioTimer& operator=(const AsioTimer&) = delete;

    void Start(std::chrono::milliseconds after, std::function<void()> then) override;
    void Stop() override;
    std::chrono::milliseconds Now() override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tracklore::posix
