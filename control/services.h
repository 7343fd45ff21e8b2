#pragma once
// What the control core needs from its host and platform, each as a small interface.
// Every call and callback happens on the one thread that owns the control.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tracklore {

// The socket's notifications, delivered on the control's thread, never from inside a
// call of the control into the socket: a send that fails is reported later, as OnError.
class SocketEvents {
public:
    virtual ~SocketEvents() = default;
    virtual void OnConnect() = 0;                     // the connection is up
    virtual void OnDataArrival(std::int32_t bytesTotal) = 0;
    virtual void OnClose() = 0;                       // the peer has closed the connection
    // The connection failed after Connect returned (name not found, refused, reset...).
    virtual void OnError(std::int32_t number, const std::string& description) = 0;
};

// The error number a socket reports when the local port it was asked to bind is taken,
// or another connection already has the same addresses and ports: the caller decides
// whether to try again with a port the system chooses.
inline constexpr std::int32_t kAddressInUse = 10048;

// A name lookup's failures, in Winsock's numbers on every platform, and their words:
// hosts know these numbers, and each socket layer reports them alike.
inline constexpr std::int32_t kHostNotFound = 11001;
inline constexpr std::int32_t kNameTryAgain = 11002;
inline constexpr std::int32_t kNameNoRecovery = 11003;
inline constexpr std::int32_t kNoAddress = 11004;
constexpr std::string_view NameLookupText(std::int32_t number) {
    switch (number) {
    case kHostNotFound: return "Host not found";
    case kNameTryAgain: return "Name lookup failed, try again";
    case kNameNoRecovery: return "Name lookup failed";
    case kNoAddress: return "No address for the host name";
    default: return {};
    }
}

// A TCP client socket in the shape of the control's Winsock1. A call refused at once
// throws tracklore::Failure.
class Socket {
public:
    virtual ~Socket() = default;
    virtual void SetEvents(SocketEvents* events) = 0;
    virtual void SetLocalPort(std::int32_t port) = 0;   // the local end is bound to it (0: any)
    virtual void SetRemotePort(std::int32_t port) = 0;
    virtual std::string LocalIP() = 0;                  // dotted (or IPv6) text
    // Once connected: the peer's address as LocalIP writes it, and the local port in use
    // (the asked one, or the system's choice when that one was taken).
    virtual std::string RemoteIP() = 0;
    virtual std::int32_t BoundLocalPort() = 0;
    // Starts connecting and returns; refuses (throws) when the socket is not closed.
    virtual void Connect(const std::string& host, std::int32_t port) = 0;
    // Queues the bytes for sending, in one write where the system allows; the connection
    // sends small writes at once (no Nagle delay).
    virtual void SendData(std::string_view bytes) = 0;
    virtual std::string GetData() = 0;  // everything received and not read yet
    virtual void Close() = 0;
};

// One single-shot timer; Start replaces a running one. Now is the monotonic clock its
// waits are measured on (from a zero of the platform's).
class Timer {
public:
    virtual ~Timer() = default;
    virtual void Start(std::chrono::milliseconds after, std::function<void()> then) = 0;
    virtual void Stop() = 0;
    virtual std::chrono::milliseconds Now() = 0;
};

class ComputerName {
public:
    virtual ~ComputerName() = default;
    // The computer's name, at most 15 characters, or empty when it cannot be had.
    virtual std::string Get() = 0;
};

// Named settings (environment, registry...); nullopt when a setting is not given.
class Settings {
public:
    virtual ~Settings() = default;
    virtual std::optional<std::string> Get(std::string_view name) const = 0;
};

// The container's store of saved properties. A failing store throws tracklore::Failure.
class PropertyBag {
public:
    virtual ~PropertyBag() = default;
    virtual std::optional<std::string> Read(std::string_view name) = 0;
    virtual void Write(std::string_view name, std::string_view value) = 0;
};

// The host's handlers of the control's events. Parameters are by reference, as hosts
// declare them; what a handler writes into AllServerMessages' Text is what the control
// examines.
class ControlEvents {
public:
    virtual ~ControlEvents() = default;
    virtual void AllServerMessages(std::string& Text) = 0;
    virtual void CDInfo(std::string& AlbumName, std::string& ArtistName, std::int32_t& TotalTracks) = 0;
    virtual void Connected() = 0;
    virtual void Disconnected() = 0;
};

} // namespace tracklore
