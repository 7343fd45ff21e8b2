/*
 * TCP client socket and one-shot timer on asio, reporting to a SocketEvents listener from the
 * io_context's loop. Connect resolves the host, tries its endpoints one by one, and on success
 * starts a read loop that fills a buffer GetData empties; SendData queues bytes that go out one
 * write at a time. Both classes keep their state in a shared Impl with a generation number, by
 * which a completion handler learns that it has been overtaken. Nothing here locks, so calls and
 * handlers must not run at the same time.
 */
#include "asio_socket.h"

#include "disc/failure.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <cerrno>
#include <deque>

namespace tracklore::posix {
namespace {

// The numbers and words hosts know from the socket control.
constexpr Failure kInvalidOperation{40020, "Invalid operation at current state"};
constexpr Failure kWrongState{40006, "Wrong protocol or connection state for the requested transaction or request"};

// A failure as the socket reports it. The name lookup's in the numbers and words of the
// Windows layer (Winsock's): asio's own name its internals ("Host not found
// (authoritative)"), and its numbers (1 to 4) are errno's for other things.
struct Reported {
    std::int32_t number;
    std::string description;
};

// The category is looked at first because the number alone is ambiguous: a lookup error of 1 and
// an errno of 1 are different failures. Lookup errors outside the four known ones fall through
// with asio's own number and text.
Reported Report(const std::error_code& error) {
    if (error.category() == asio::error::get_netdb_category()) {
        const std::int32_t number = error.value() == asio::error::host_not_found             ? kHostNotFound
                                    : error.value() == asio::error::host_not_found_try_again ? kNameTryAgain
                                    : error.value() == asio::error::no_recovery              ? kNameNoRecovery
                                    : error.value() == asio::error::no_data                  ? kNoAddress
                                                                                             : 0;
        if (number != 0) return {number, std::string(NameLookupText(number))};
    }
    return {error.value(), error.message()};
}

} // namespace

// Held by shared_ptr because each pending socket operation captures one: the Impl then outlives
// the AsioSocket until the last handler has run.
struct AsioSocket::Impl : std::enable_shared_from_this<AsioSocket::Impl> {
    // A failure or the peer's close leads to Ended, not Closed. Only Close goes back to Closed,
    // which Connect and the port setters demand, so a socket must be closed before it is used
    // again.
    enum class State { Closed, Resolving, Connecting, Connected, Ended };

    explicit Impl(asio::io_context& context) : io(context), resolver(context), socket(context) {}

    asio::io_context& io;
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket socket;
    // Not owned, and may be null: each use tests it first.
    SocketEvents* events = nullptr;
    std::int32_t localPort = 0;
    std::int32_t remotePort = 0;
    // The port in use at this end: the requested one once bound, else the one the system picked,
    // known only after connecting. Close leaves it as it is; the next attempt resets it.
    std::int32_t boundPort = 0;
    State state = State::Closed;
    std::uint64_t generation = 0;  // bumped by Close: handlers of an earlier one do nothing
    // Bytes that have arrived and that GetData has not yet taken.
    std::string received;
    std::array<char, 16 * 1024> buffer{};
    // The front entry is the one being sent, and asio reads straight from its memory. A deque
    // keeps that string in place while more are added behind it.
    std::deque<std::string> writes;
    asio::ip::tcp::resolver::results_type endpoints;
    // Points into endpoints, so the two must be replaced together.
    asio::ip::tcp::resolver::results_type::const_iterator next;

    // Ended still counts as current here; a handler that needs a live connection must test the
    // state as well.
    bool Current(std::uint64_t g) const { return g == generation && state != State::Closed; }

    void Fail(const std::error_code& ec) {
        state = State::Ended;
        const Reported reported = Report(ec);
        if (events) events->OnError(reported.number, reported.description);
    }

    // The local port is taken, or so is the whole four-tuple: the caller's policy decides.
    void AddressInUse() {
        state = State::Ended;
        if (events) events->OnError(kAddressInUse, "Address in use");
    }

    // asio's own error category does not map to std::errc, hence the errno values.
    static bool InUse(const std::error_code& error) {
        return error.value() == EADDRINUSE || error.value() == EADDRNOTAVAIL;
    }

    // Starts an attempt on the endpoint at next. An endpoint that fails is stored in lastError and
    // skipped, so when all have failed the listener hears once, with the last one's error; an
    // empty list gives host_not_found.
    void TryNext() {
        if (next == endpoints.end()) {
            Fail(lastError ? lastError : asio::error::host_not_found);
            return;
        }
        const asio::ip::tcp::endpoint remote = next->endpoint();
        std::error_code ec;
        // The socket of the failed attempt goes first: the next endpoint may be of the other IP
        // family and needs a socket opened for it.
        socket.close(ec);
        socket.open(remote.protocol(), ec);
        if (ec) {
            lastError = ec;
            ++next;
            TryNext();
            return;
        }
        boundPort = 0;
        if (localPort != 0) {
            // Must come before bind, so that a fixed local port can be taken again while an
            // earlier connection from it is in TIME_WAIT.
            socket.set_option(asio::socket_base::reuse_address(true), ec);
            socket.bind({remote.protocol() == asio::ip::tcp::v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                                   : asio::ip::address(asio::ip::address_v4::any()),
                         static_cast<unsigned short>(localPort)},
                        ec);
            if (ec) {
                if (InUse(ec)) {
                    // Reported from the loop, never from inside Connect.
                    asio::post(io, [self = shared_from_this(), g = generation] {
                        if (self->Current(g)) self->AddressInUse();
                    });
                    return;
                }
                lastError = ec;
                ++next;
                TryNext();
                return;
            }
            boundPort = localPort;
        }
        const std::uint64_t g = generation;
        // Whether a port was bound is captured now, since it decides how an address error is read:
        // with a fixed local port it ends the attempt, without one it is a failure like others and
        // the next endpoint is tried.
        socket.async_connect(remote, [self = shared_from_this(), g, bound = boundPort != 0](const std::error_code& error) {
            if (!self->Current(g)) return;
            std::error_code ignored;
            if (!error) {
                self->state = State::Connected;
                // Commands are small and each waits for its reply: Nagle would hold them.
                self->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
                if (!self->boundPort) {
                    self->boundPort = self->socket.local_endpoint(ignored).port();
                }
                if (self->events) self->events->OnConnect();
                // OnConnect may have called Close, or Close and Connect again; reading then would
                // belong to the wrong connection.
                if (self->Current(g) && self->state == State::Connected) self->Read(g);
                return;
            }
            self->lastError = error;
            // Another socket holds the same four-tuple (a second lookup to the same server,
            // or one in TIME_WAIT).
            if (bound && InUse(error)) {
                self->AddressInUse();
                return;
            }
            ++self->next;
            self->TryNext();
        });
    }

    void Read(std::uint64_t g) {
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this(), g](const std::error_code& error, std::size_t n) {
            if (!self->Current(g)) return;
            // Data is delivered before the error is looked at, so bytes that came with it are not
            // lost.
            if (n > 0) {
                self->received.append(self->buffer.data(), n);
                // The count is all that waits, not just this read: with 100 bytes untaken and 50
                // new ones, the listener is told 150.
                if (self->events) self->events->OnDataArrival(static_cast<std::int32_t>(self->received.size()));
                // The listener may have closed the socket during the call.
                if (!self->Current(g)) return;
            }
            if (error == asio::error::eof) {
                self->state = State::Ended;
                if (self->events) self->events->OnClose();
                return;
            }
            if (error) {
                self->Fail(error);
                return;
            }
            self->Read(g);
        });
    }

    // Sends the front entry and, once it is wholly written, removes it and goes on to the next.
    // Needs a non-empty queue and no other write under way, or the bytes of two entries could mix.
    void Write(std::uint64_t g) {
        asio::async_write(socket, asio::buffer(writes.front()), [self = shared_from_this(), g](const std::error_code& error, std::size_t) {
            if (!self->Current(g)) return;
            self->writes.pop_front();
            if (error) {
                self->Fail(error);
                return;
            }
            if (!self->writes.empty()) self->Write(g);
        });
    }

    std::error_code lastError;
};

AsioSocket::AsioSocket(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

AsioSocket::~AsioSocket() {
    // Cleared before closing, because handlers still pending keep the Impl alive and must not
    // reach a listener that may be gone.
    impl_->events = nullptr;
    Close();
}

void AsioSocket::SetEvents(SocketEvents* events) { impl_->events = events; }

void AsioSocket::SetLocalPort(std::int32_t port) {
    if (impl_->state != Impl::State::Closed) throw kInvalidOperation;
    if (port < 0 || port > 65535) throw kInvalidArgument;
    impl_->localPort = port;
}

void AsioSocket::SetRemotePort(std::int32_t port) {
    if (impl_->state != Impl::State::Closed) throw kInvalidOperation;
    if (port < 0 || port > 65535) throw kInvalidArgument;
    impl_->remotePort = port;
}

namespace {

std::string AddressText(const asio::ip::address& a) {
    // An IPv4 peer on an IPv6 socket has a mapped address; it is given in plain dotted form.
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

} // namespace

std::string AsioSocket::LocalIP() {
    std::error_code ec;
    const auto local = impl_->socket.local_endpoint(ec);
    return ec ? "127.0.0.1" : AddressText(local.address());
}

std::string AsioSocket::RemoteIP() {
    std::error_code ec;
    const auto remote = impl_->socket.remote_endpoint(ec);
    return ec ? std::string() : AddressText(remote.address());
}

void AsioSocket::Connect(const std::string& host, std::int32_t port) {
    Impl& s = *impl_;
    if (s.state != Impl::State::Closed) throw kInvalidOperation;
    if (port < 1 || port > 65535) throw kInvalidArgument;
    s.remotePort = port;
    s.state = Impl::State::Resolving;
    s.lastError = {};
    const std::uint64_t g = s.generation;
    if (host.empty()) {  // the resolver would take it for this host
        // Posted, so that the failure arrives after Connect has returned, as a failed lookup's
        // would.
        asio::post(s.io, [self = impl_, g] {
            if (self->Current(g)) self->Fail(asio::error::host_not_found);
        });
        return;
    }
    s.resolver.async_resolve(host, std::to_string(port),
                             [self = impl_, g](const std::error_code& error, asio::ip::tcp::resolver::results_type results) {
                                 if (!self->Current(g)) return;
                                 if (error) {
                                     self->Fail(error);
                                     return;
                                 }
                                 self->state = Impl::State::Connecting;
                                 self->endpoints = std::move(results);
                                 self->next = self->endpoints.begin();
                                 self->TryNext();
                             });
}

void AsioSocket::SendData(std::string_view bytes) {
    Impl& s = *impl_;
    if (s.state != Impl::State::Connected) throw kWrongState;
    s.writes.emplace_back(bytes);
    // A size of 1 means the queue was empty and nothing is being sent. Otherwise the handler of
    // the running write will come to this entry.
    if (s.writes.size() == 1) s.Write(s.generation);
}

std::string AsioSocket::GetData() {
    std::string data = std::move(impl_->received);
    // A moved-from string has no promised content, so it is emptied explicitly.
    impl_->received.clear();
    return data;
}

// Drops unread and unsent data and tells the listener nothing. The ports set before stay for the
// next Connect.
void AsioSocket::Close() {
    Impl& s = *impl_;
    // Cancelling cannot recall a handler already queued with success; the new generation makes it
    // return at once.
    ++s.generation;
    std::error_code ignored;
    s.resolver.cancel();
    s.socket.close(ignored);
    s.state = Impl::State::Closed;
    s.received.clear();
    s.writes.clear();
}

std::int32_t AsioSocket::BoundLocalPort() { return impl_->boundPort; }

int AsioSocket::NativeHandle() const { return impl_->socket.is_open() ? impl_->socket.native_handle() : -1; }

// A wait that a Start or Stop has replaced ends with an old generation: its callback is
// not run.
struct AsioTimer::Impl {
    explicit Impl(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::uint64_t generation = 0;
    std::function<void()> then;  // empty once fired or stopped: nothing runs
};

AsioTimer::AsioTimer(asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

AsioTimer::~AsioTimer() { Stop(); }

void AsioTimer::Start(std::chrono::milliseconds after, std::function<void()> then) {
    ++impl_->generation;
    impl_->then = std::move(then);
    impl_->timer.expires_after(after);
    // Holds the Impl weakly, so a pending wait does not keep it alive once the timer is destroyed.
    impl_->timer.async_wait([weak = std::weak_ptr<Impl>(impl_), g = impl_->generation](const std::error_code& error) {
        const auto me = weak.lock();
        // The error covers a cancelled wait; the generation covers one that had already expired,
        // its handler queued, when Start or Stop was called.
        if (!me || error || g != me->generation) return;
        // Moved to a local first, so the callback may call Start or Stop on this timer without
        // destroying the function that is running.
        if (auto callback = std::move(me->then)) callback();
    });
}

std::chrono::milliseconds AsioTimer::Now() {
    // Steady time has no fixed relation to the calendar: only differences between two values mean
    // anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

void AsioTimer::Stop() {
    ++impl_->generation;
    impl_->then = nullptr;
    impl_->timer.cancel();
}

} // namespace tracklore::posix
