#pragma once
// The control's socket and timer on Winsock 2 and message-only windows: every event
// arrives as a window message on the thread that made the object, through that thread's
// own message loop, and no thread is started.
//
// Names resolve through WSAAsyncGetHostByName (IPv4); numeric addresses, IPv6 ones
// included, need no resolution. The local port is bound as asked; where the system
// refuses it, the system chooses one.
//
// No call raises an event: what fails inside a call (a send, a connect that cannot even
// start) is posted to the window and reported from there, once, and only while the
// connection it belongs to is still the current one.
#include "control/services.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace tracklore::windows {

class WinsockSocket : public Socket {
public:
    WinsockSocket();
    ~WinsockSocket() override;
    WinsockSocket(const WinsockSocket&) = delete;
    WinsockSocket& operator=(const WinsockSocket&) = delete;

    void SetEvents(SocketEvents* events) override { events_ = events; }
    void SetLocalPort(std::int32_t port) override;
    void SetRemotePort(std::int32_t port) override;
    std::string LocalIP() override;
    std::string RemoteIP() override;
    std::int32_t BoundLocalPort() override { return boundPort_; }
    void Connect(const std::string& host, std::int32_t port) override;
    void SendData(std::string_view bytes) override;
    std::string GetData() override;
    void Close() override;

    // For tests: the socket of the connection under way, INVALID_SOCKET when none.
    SOCKET NativeHandle() const { return socket_; }

private:
    enum class State { Closed, Resolving, Connecting, Connected, Ended };
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void OnResolved(int error);
    void OnSocketEvent(SOCKET s, WORD event, WORD error);
    bool Ready();
    void TryNext();
    void FailLater(int error);
    void Fail(int error);
    void ReadAll();
    void Flush();

    HWND window_ = nullptr;
    SocketEvents* events_ = nullptr;
    State state_ = State::Closed;
    SOCKET socket_ = INVALID_SOCKET;
    HANDLE lookup_ = nullptr;
    std::vector<char> hostBuffer_;
    std::vector<sockaddr_storage> addresses_;
    std::size_t next_ = 0;
    std::int32_t localPort_ = 0;
    std::int32_t remotePort_ = 0;
    std::int32_t boundPort_ = 0;
    std::string remoteIp_;            // read when the connection comes up
    std::uint32_t generation_ = 0;    // bumped by Close: what an earlier one posted is dropped
    UINT socketMessage_ = 0;          // a new one per socket, see TryNext
    unsigned sockets_ = 0;
    int lastError_ = 0;               // of the last address tried
    std::string received_;
    std::string unsent_;
    bool awaitingWrite_ = false;      // send would block: FD_WRITE goes on
    bool sendFailed_ = false;         // the failure is posted; nothing more is sent
    bool wsaStarted_ = false;
};

class WindowsTimer : public Timer {
public:
    WindowsTimer();
    ~WindowsTimer() override;
    WindowsTimer(const WindowsTimer&) = delete;
    WindowsTimer& operator=(const WindowsTimer&) = delete;

    void Start(std::chrono::milliseconds after, std::function<void()> then) override;
    void Stop() override;
    std::chrono::milliseconds Now() override;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void Arm(unsigned long long ms);
    HWND window_ = nullptr;
    std::function<void()> then_;       // empty once fired or stopped: nothing runs
    unsigned long long deadline_ = 0;  // in GetTickCount64's milliseconds
};

// The window classes above are registered under the module that holds this code, at their
// first window. A DLL that holds it calls this when it is unloaded with the process going
// on: a class must not outlive the code of its window procedure (a reload elsewhere would
// find the class and call into the old address). Fails harmlessly while a window is left.
void UnregisterWindowClasses();

// Winsock error numbers in words, for OnError.
std::string WinsockErrorText(int error);

} // namespace tracklore::windows
