#include "winsock_socket.h"

#include "disc/failure.h"
#include "protocol/text.h"

#include <cstring>

extern "C" IMAGE_DOS_HEADER __ImageBase;  // the linker's name for this module's own base

namespace tracklore::windows {
namespace {

constexpr UINT kResolvedMessage = WM_APP + 2;
constexpr UINT kFailMessage = WM_APP + 3;  // wParam the error, lParam the generation
// Each socket gets its own message number from this range. Notices of a closed socket
// may still wait in the queue, and the system hands the next socket the same handle
// value soon: by number they cannot pass for the new socket's.
constexpr UINT kSocketMessageFirst = WM_APP + 0x100;
constexpr UINT kSocketMessageCount = 0x100;
constexpr UINT_PTR kTimerId = 1;

// The numbers and words hosts know from the socket control.
constexpr Failure kInvalidOperation{40020, "Invalid operation at current state"};
constexpr Failure kWrongState{40006, "Wrong protocol or connection state for the requested transaction or request"};

constexpr const wchar_t* kSocketClass = L"TrackloreSocketWindow";
constexpr const wchar_t* kTimerClass = L"TrackloreTimerWindow";

// The module this code is linked into (the control's DLL, or a test program), not the
// process's program: a class is registered under the module whose code its procedure is.
HINSTANCE ThisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

HWND MakeWindow(const wchar_t* className, WNDPROC proc, void* owner) {
    HINSTANCE instance = ThisModule();
    WNDCLASSW wc{};
    if (!GetClassInfoW(instance, className, &wc)) {
        wc.lpfnWndProc = proc;
        wc.hInstance = instance;
        wc.lpszClassName = className;
        RegisterClassW(&wc);
    }
    HWND window = CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(owner));
    return window;
}

template <typename T>
T* Owner(HWND window) {
    return reinterpret_cast<T*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Dotted text for IPv4 and for IPv6's v4-mapped addresses, so that the two ends of one
// IPv4 connection read alike whichever family the socket has.
std::string AddressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    } else if (a.ss_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        else inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
    return text;
}

std::int32_t PortOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

} // namespace

void UnregisterWindowClasses() {
    UnregisterClassW(kSocketClass, ThisModule());
    UnregisterClassW(kTimerClass, ThisModule());
}

static_assert(WSAHOST_NOT_FOUND == kHostNotFound && WSATRY_AGAIN == kNameTryAgain && WSANO_RECOVERY == kNameNoRecovery &&
                  WSANO_DATA == kNoAddress,
              "the name lookup's numbers are Winsock's");

std::string WinsockErrorText(int error) {
    switch (error) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETUNREACH: return "Network unreachable";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Connection aborted";
    case WSAESHUTDOWN: return "Connection shut down for sending";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
    case WSATRY_AGAIN:
    case WSANO_RECOVERY: return std::string(NameLookupText(error));
    case WSAEADDRINUSE: return "Address in use";
    default: return Message("Winsock error {}", error);
    }
}

// Winsock and the window are set up at the first Connect: a control that is only asked
// for its disc pays for neither.
WinsockSocket::WinsockSocket() = default;

bool WinsockSocket::Ready() {
    if (!wsaStarted_) {
        WSADATA data;
        wsaStarted_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    if (!window_) window_ = MakeWindow(kSocketClass, &WindowProc, this);
    return wsaStarted_ && window_;
}

WinsockSocket::~WinsockSocket() {
    events_ = nullptr;
    Close();
    if (window_) DestroyWindow(window_);
    if (wsaStarted_) WSACleanup();
}

LRESULT CALLBACK WinsockSocket::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WinsockSocket* self = Owner<WinsockSocket>(window);
    if (self) {
        if (message >= kSocketMessageFirst && message < kSocketMessageFirst + kSocketMessageCount) {
            if (message == self->socketMessage_)
                self->OnSocketEvent(static_cast<SOCKET>(wParam), WSAGETSELECTEVENT(lParam), WSAGETSELECTERROR(lParam));
            return 0;
        }
        if (message == kResolvedMessage) {
            if (self->lookup_ && reinterpret_cast<HANDLE>(wParam) == self->lookup_) self->OnResolved(WSAGETASYNCERROR(lParam));
            return 0;
        }
        if (message == kFailMessage) {
            if (static_cast<std::uint32_t>(lParam) == self->generation_ &&
                (self->state_ == State::Resolving || self->state_ == State::Connecting || self->state_ == State::Connected))
                self->Fail(static_cast<int>(wParam));
            return 0;
        }
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void WinsockSocket::SetLocalPort(std::int32_t port) {
    if (state_ != State::Closed) throw kInvalidOperation;
    if (port < 0 || port > 65535) throw kInvalidArgument;
    localPort_ = port;
}

void WinsockSocket::SetRemotePort(std::int32_t port) {
    if (state_ != State::Closed) throw kInvalidOperation;
    if (port < 0 || port > 65535) throw kInvalidArgument;
    remotePort_ = port;
}

std::string WinsockSocket::LocalIP() {
    sockaddr_storage local{};
    int size = sizeof local;
    if (socket_ != INVALID_SOCKET && getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &size) == 0) {
        std::string text = AddressText(local);
        if (!text.empty()) return text;
    }
    return "127.0.0.1";
}

std::string WinsockSocket::RemoteIP() { return remoteIp_; }

void WinsockSocket::Connect(const std::string& host, std::int32_t port) {
    if (state_ != State::Closed || !Ready()) throw kInvalidOperation;
    if (port < 1 || port > 65535) throw kInvalidArgument;
    remotePort_ = port;
    addresses_.clear();
    next_ = 0;
    lastError_ = 0;
    state_ = State::Resolving;
    if (host.empty()) {
        FailLater(WSAHOST_NOT_FOUND);
        return;
    }
    // A numeric address needs no lookup.
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), Message("{}", port).c_str(), &hints, &found) == 0) {
        for (addrinfo* a = found; a; a = a->ai_next) {
            sockaddr_storage s{};
            std::memcpy(&s, a->ai_addr, a->ai_addrlen);
            addresses_.push_back(s);
        }
        freeaddrinfo(found);
        state_ = State::Connecting;
        TryNext();
        return;
    }
    hostBuffer_.assign(MAXGETHOSTSTRUCT, 0);
    lookup_ = WSAAsyncGetHostByName(window_, kResolvedMessage, host.c_str(), hostBuffer_.data(),
                                    static_cast<int>(hostBuffer_.size()));
    if (!lookup_) FailLater(WSAGetLastError());
}

void WinsockSocket::OnResolved(int error) {
    lookup_ = nullptr;
    if (state_ != State::Resolving) return;
    if (error) {
        Fail(error);
        return;
    }
    const auto* entry = reinterpret_cast<const hostent*>(hostBuffer_.data());
    for (char** a = entry->h_addr_list; a && *a; ++a) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<u_short>(remotePort_));
        std::memcpy(&in.sin_addr, *a, sizeof in.sin_addr);
        sockaddr_storage s{};
        std::memcpy(&s, &in, sizeof in);
        addresses_.push_back(s);
    }
    state_ = State::Connecting;
    TryNext();
}

// Called from Connect as well as from messages, so it reports through FailLater only.
void WinsockSocket::TryNext() {
    for (;;) {
        if (socket_ != INVALID_SOCKET) {
            closesocket(socket_);
            socket_ = INVALID_SOCKET;
        }
        if (next_ >= addresses_.size()) {
            FailLater(lastError_ ? lastError_ : WSAECONNREFUSED);
            return;
        }
        const sockaddr_storage& remote = addresses_[next_];
        socket_ = socket(remote.ss_family, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) {  // no IPv6 here, say: the next address may do
            lastError_ = WSAGetLastError();
            ++next_;
            continue;
        }
        if (remote.ss_family == AF_INET6) {
            // Lets a v4-mapped address reach an IPv4 server; Windows is IPv6-only by default.
            DWORD off = 0;
            setsockopt(socket_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
        }
        boundPort_ = 0;
        if (localPort_ != 0) {
            sockaddr_storage local{};
            local.ss_family = remote.ss_family;
            int size = sizeof(sockaddr_in);
            if (remote.ss_family == AF_INET6) {
                reinterpret_cast<sockaddr_in6*>(&local)->sin6_port = htons(static_cast<u_short>(localPort_));
                size = sizeof(sockaddr_in6);
            } else {
                reinterpret_cast<sockaddr_in*>(&local)->sin_port = htons(static_cast<u_short>(localPort_));
            }
            if (bind(socket_, reinterpret_cast<sockaddr*>(&local), size) != 0) {
                const int error = WSAGetLastError();
                if (error == WSAEADDRINUSE || error == WSAEADDRNOTAVAIL) {
                    FailLater(kAddressInUse);  // the caller's policy decides what then
                    return;
                }
                lastError_ = error;
                ++next_;
                continue;
            }
            boundPort_ = localPort_;
        }
        socketMessage_ = kSocketMessageFirst + sockets_++ % kSocketMessageCount;
        if (WSAAsyncSelect(socket_, window_, socketMessage_, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
            lastError_ = WSAGetLastError();
            ++next_;
            continue;
        }
        const int size = remote.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (connect(socket_, reinterpret_cast<const sockaddr*>(&remote), size) != 0) {
            const int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK)
                PostMessageW(window_, socketMessage_, static_cast<WPARAM>(socket_), WSAMAKESELECTREPLY(FD_CONNECT, error));
        }
        return;
    }
}

void WinsockSocket::OnSocketEvent(SOCKET s, WORD event, WORD error) {
    if (s != socket_ || state_ == State::Closed || state_ == State::Ended) return;
    const std::uint32_t g = generation_;
    switch (event) {
    case FD_CONNECT:
        if (state_ != State::Connecting) return;
        if (error) {
            lastError_ = error;
            // Another socket holds this four-tuple: the caller's policy decides what then.
            if (boundPort_ && (error == WSAEADDRINUSE || error == WSAEADDRNOTAVAIL)) {
                Fail(kAddressInUse);
                return;
            }
            ++next_;
            TryNext();
            return;
        }
        {
            // Commands are small and each waits for its reply: Nagle would hold them.
            BOOL on = TRUE;
            setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
            sockaddr_storage a{};
            int size = sizeof a;
            if (!boundPort_ && getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &size) == 0) boundPort_ = PortOf(a);
            size = sizeof a;
            remoteIp_ = getpeername(socket_, reinterpret_cast<sockaddr*>(&a), &size) == 0 ? AddressText(a) : std::string();
        }
        state_ = State::Connected;
        if (events_) events_->OnConnect();
        return;
    case FD_READ:
        ReadAll();
        return;
    case FD_WRITE:
        awaitingWrite_ = false;
        if (state_ == State::Connected && !sendFailed_) Flush();
        return;
    case FD_CLOSE:
        ReadAll();
        if (g != generation_ || state_ != State::Connected) return;  // a handler closed it
        state_ = State::Ended;
        if (error && error != WSAECONNRESET && events_) events_->OnError(error, WinsockErrorText(error));
        else if (events_) events_->OnClose();
        return;
    default:
        return;
    }
}

void WinsockSocket::ReadAll() {
    if (state_ != State::Connected) return;
    char buffer[16 * 1024];
    bool got = false;
    for (;;) {
        const int n = recv(socket_, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received_.append(buffer, static_cast<std::size_t>(n));
        got = true;
    }
    if (got && events_) events_->OnDataArrival(static_cast<std::int32_t>(received_.size()));
}

// Posted, not called: the caller may be inside a call of the control (and the control
// inside a host's handler), where no event may come.
void WinsockSocket::FailLater(int error) {
    if (!PostMessageW(window_, kFailMessage, static_cast<WPARAM>(error), static_cast<LPARAM>(generation_)))
        state_ = State::Ended;  // a full queue: the connection ends unreported, not inside the call
}

void WinsockSocket::Fail(int error) {
    state_ = State::Ended;
    if (events_) events_->OnError(error, WinsockErrorText(error));
}

void WinsockSocket::SendData(std::string_view bytes) {
    if (state_ != State::Connected) throw kWrongState;
    if (sendFailed_) return;  // the connection is gone; its OnError is on the way
    unsent_.append(bytes);
    if (!awaitingWrite_) Flush();
}

// The queue goes out in one send; what the system does not take waits for FD_WRITE.
void WinsockSocket::Flush() {
    while (!unsent_.empty()) {
        const int size = unsent_.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(unsent_.size());
        const int n = send(socket_, unsent_.data(), size, 0);
        if (n > 0) {
            unsent_.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        const int error = n == 0 ? WSAEWOULDBLOCK : WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            awaitingWrite_ = true;
            return;
        }
        sendFailed_ = true;
        unsent_.clear();
        FailLater(error);
        return;
    }
}

std::string WinsockSocket::GetData() {
    std::string data = std::move(received_);
    received_.clear();
    return data;
}

void WinsockSocket::Close() {
    ++generation_;
    if (lookup_) {
        WSACancelAsyncRequest(lookup_);
        lookup_ = nullptr;
    }
    if (socket_ != INVALID_SOCKET) {
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    socketMessage_ = 0;
    state_ = State::Closed;
    received_.clear();
    unsent_.clear();
    awaitingWrite_ = false;
    sendFailed_ = false;
    remoteIp_.clear();
}

WindowsTimer::WindowsTimer() = default;

WindowsTimer::~WindowsTimer() {
    Stop();
    if (window_) DestroyWindow(window_);
}

// A WM_TIMER that comes before the deadline by the tick count (the two clocks round apart)
// sets the timer again for the rest: the callback never runs early by Now.
LRESULT CALLBACK WindowsTimer::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_TIMER && wParam == kTimerId) {
        WindowsTimer* self = Owner<WindowsTimer>(window);
        if (!self || !self->then_) return 0;  // posted before Stop: KillTimer leaves those
        if (const unsigned long long now = GetTickCount64(); now < self->deadline_) {
            self->Arm(self->deadline_ - now);
            return 0;
        }
        auto then = std::move(self->then_);
        self->Stop();
        if (then) then();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

void WindowsTimer::Arm(unsigned long long ms) {
    SetTimer(window_, kTimerId, static_cast<UINT>(ms < 1 ? 1 : ms > 0x7FFFFFFF ? 0x7FFFFFFF : ms), nullptr);
}

void WindowsTimer::Start(std::chrono::milliseconds after, std::function<void()> then) {
    if (!window_) window_ = MakeWindow(kTimerClass, &WindowProc, this);
    then_ = std::move(then);
    const unsigned long long ms = after.count() < 0 ? 0 : static_cast<unsigned long long>(after.count());
    deadline_ = GetTickCount64() + ms;
    Arm(ms);
}

void WindowsTimer::Stop() {
    then_ = nullptr;
    if (window_) KillTimer(window_, kTimerId);
}

std::chrono::milliseconds WindowsTimer::Now() { return std::chrono::milliseconds(GetTickCount64()); }

} // namespace tracklore::windows
