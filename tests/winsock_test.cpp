// The Windows platform layer under Wine: whole lookups through the control core on the
// Winsock socket against the project's own server (started natively beside the test,
// named by TRACKLORE_SERVER), and the host services.
#include "control/cddb.h"
#include "control/extra_stuff.h"
#include "control/fake/fake_services.h"
#include "disc/fake/scripted_device.h"
#include "platform/windows/windows_services.h"
#include "platform/windows/winsock_socket.h"
#include "support/disc_image.h"
#include "support/scoped_setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>

namespace tracklore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::vector<std::uint32_t> kHarbourLights{150, 16093, 30146, 49016, 63951, 86874, 99957, 117111, 136897, 151174};

// Pumps this thread's messages until `done()` or the bound.
void PumpWhileNot(const std::function<bool()>& done, DWORD boundMs) {
    const ULONGLONG end = GetTickCount64() + boundMs;
    while (!done() && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

void PumpUntil(const bool& done, DWORD boundMs = 20000) {
    PumpWhileNot([&] { return done; }, boundMs);
}

// Lets what is queued and what comes meanwhile arrive: where nothing more may come.
void PumpFor(DWORD ms) {
    PumpWhileNot([] { return false; }, ms);
}

struct WindowsLookup {
    windows::WinsockSocket socket;
    windows::WindowsTimer timer;
    fake::ScriptedDevice device = fake::ScriptedDevice::FromFrames(kHarbourLights, 176772);
    fake::RecordingMessageBox box;
    windows::WindowsComputerName computer;
    windows::WindowsSettings settings;
    fake::Log log;
    fake::RecordingEvents host{log};
    CDDB control{{socket, timer, device, box, computer, settings, &windows::AnsiToUtf8}};
    bool done = false;

    WindowsLookup() {
        control.Advise(&host);
        control.DriveLetter("D");
        host.onInfo = [this] { done = true; };
    }
    LookupOutcome Run(std::int32_t choice = 0) {
        if (!control.Connect(choice)) return LookupOutcome::None;
        PumpUntil(done);
        return control.Outcome();
    }
};

bool HaveServer() { return std::getenv("TRACKLORE_SERVER") != nullptr; }

TEST(WinsockLookup, FindsTheSampleDiscThroughTheMessageLoop) {
    if (!HaveServer()) GTEST_SKIP() << "no TRACKLORE_SERVER";
    WindowsLookup l;
    ASSERT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
    EXPECT_EQ(l.control.ArtistText(), "The Tracklore Ensemble");
    EXPECT_EQ(l.control.GetTrackCount(), 9);
    EXPECT_EQ(l.control.GetTrackName(1), "Caf\xC3\xA9 M\xC3\xBCller");
    EXPECT_EQ(l.control.GetTrackName(3), "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC Nights");
    EXPECT_EQ(l.log.front(), "host Connected");
    EXPECT_THAT(std::vector<std::string>(l.log.end() - 2, l.log.end()),
                ElementsAre("host Disconnected", "host CDInfo Harbour Lights|The Tracklore Ensemble|9"));
}

TEST(WinsockLookup, TwoAtOnceBothFinish) {
    if (!HaveServer()) GTEST_SKIP() << "no TRACKLORE_SERVER";
    WindowsLookup a, b;
    ASSERT_TRUE(a.control.Connect(0));
    ASSERT_TRUE(b.control.Connect(0));
    PumpUntil(a.done);
    PumpUntil(b.done);
    EXPECT_EQ(a.control.Outcome(), LookupOutcome::Found) << a.control.OutcomeDetail();
    EXPECT_EQ(b.control.Outcome(), LookupOutcome::Found) << b.control.OutcomeDetail();
}

TEST(WinsockLookup, RefusedAndEmptyHostEndTheLookup) {
    WindowsLookup refused;
    {
        const testing::ScopedWideSetting server(L"TRACKLORE_SERVER_1", L"127.0.0.1:9");  // discard: nobody listens
        EXPECT_EQ(refused.Run(1), LookupOutcome::NetworkError) << refused.control.OutcomeDetail();
    }
    EXPECT_EQ(refused.host.infos.size(), 1u);

    WindowsLookup empty;
    EXPECT_EQ(empty.Run(3), LookupOutcome::NetworkError);
    EXPECT_EQ(empty.host.infos.size(), 1u);
    EXPECT_EQ(empty.control.OutcomeDetail(), "Host not found (11001)");

    // A name that resolves to nothing is said in plain words, as the POSIX layer says it.
    WindowsLookup unknown;
    {
        const testing::ScopedWideSetting server(L"TRACKLORE_SERVER_1", L"nosuch.invalid:8880");
        EXPECT_EQ(unknown.Run(1), LookupOutcome::NetworkError);
    }
    EXPECT_THAT((std::vector<std::string>{"Host not found (11001)", "Name lookup failed, try again (11002)",
                                          "Name lookup failed (11003)", "No address for the host name (11004)"}),
                ::testing::Contains(unknown.control.OutcomeDetail()));
}

// The Winsock socket alone, against loopback peers of the test's own.

// Records a socket's events; those that come while the test is inside a call into the
// socket are counted apart, since the contract allows none.
struct SocketRecorder : SocketEvents {
    std::vector<std::string> events;
    int insideCalls = 0;
    bool inCall = false;

    void OnConnect() override { Note("connect"); }
    void OnDataArrival(std::int32_t n) override { Note("data " + std::to_string(n)); }
    void OnClose() override { Note("close"); }
    void OnError(std::int32_t number, const std::string&) override { Note("error " + std::to_string(number)); }
    void Note(std::string e) {
        if (inCall) ++insideCalls;
        events.push_back(std::move(e));
    }
    template <typename F>
    void Call(F&& f) {
        struct Reset {
            bool& b;
            ~Reset() { b = false; }
        } reset{inCall};
        inCall = true;
        f();
    }
};

// Winsock for the test's own sockets; the socket under test starts its own.
struct Wsa {
    Wsa() {
        WSADATA data;
        ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~Wsa() {
        if (ok) WSACleanup();
    }
    bool ok = false;
};

// A TCP socket of the test's own on `port` of all addresses (or only loopback); nullopt
// when the port is taken here.
std::optional<SOCKET> Hold(u_short port, bool listening, ULONG address = INADDR_ANY) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && listen(s, 1) != 0)) {
        closesocket(s);
        return std::nullopt;
    }
    return s;
}

// Bound to 8880 and aimed at 8880 of this host with nobody listening, TCP connects a
// socket to itself: the lookup reads its own hello unless that is taken as refused.
TEST(WinsockLookup, ASocketConnectedToItselfIsRefused) {
    const Wsa wsa;
    const auto probe = Hold(8880, false, INADDR_LOOPBACK);
    if (!probe) GTEST_SKIP() << "port 8880 is taken here";
    closesocket(*probe);
    WindowsLookup l;
    const LookupOutcome outcome = [&] {
        const testing::ScopedWideSetting server(L"TRACKLORE_SERVER_2", L"127.0.0.1:8880");
        return l.Run(2);
    }();
    EXPECT_EQ(outcome, LookupOutcome::NetworkError) << l.control.OutcomeDetail();
    EXPECT_EQ(l.control.OutcomeDetail(), "Connection refused");
    EXPECT_EQ(l.host.infos.size(), 1u);
}

// Another socket holding 8880 does not stop a lookup: it goes out from a port the system
// chooses.
TEST(WinsockLookup, LocalPort8880TakenFallsBack) {
    if (!HaveServer()) GTEST_SKIP() << "no TRACKLORE_SERVER";
    const Wsa wsa;
    const auto holder = Hold(8880, true);
    if (!holder) GTEST_SKIP() << "port 8880 is taken here";
    WindowsLookup l;
    EXPECT_EQ(l.Run(), LookupOutcome::Found) << l.control.OutcomeDetail();
    EXPECT_NE(l.socket.BoundLocalPort(), 8880);
    EXPECT_NE(l.socket.BoundLocalPort(), 0);
    closesocket(*holder);
}

std::int32_t LocalPortOf(SOCKET s) {
    sockaddr_storage a{};
    int size = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) return -1;
    return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// A blocking IPv4 listener on 127.0.0.1 and a port of the system's choice.
struct Listener {
    Wsa wsa;
    SOCKET s = INVALID_SOCKET;
    std::int32_t port = 0;

    Listener() {
        s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(s, 4) == 0) port = LocalPortOf(s);
    }
    ~Listener() { closesocket(s); }
    // The handshake completes in the system without the client's messages, so this can
    // wait while nobody pumps them.
    SOCKET Accept(long seconds = 5) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait{seconds, 0};
        if (select(0, &readable, nullptr, nullptr, &wait) != 1) return INVALID_SOCKET;
        return accept(s, nullptr, nullptr);
    }
};

// A port nobody listens on just now: the system's choice, let go at once.
std::int32_t UnusedPort() {
    Listener l;
    return l.port;
}

std::pair<std::string, std::int32_t> ServerAddress() {
    const std::string server = std::getenv("TRACKLORE_SERVER");
    const std::size_t colon = server.rfind(':');
    return {server.substr(0, colon), std::stoi(server.substr(colon + 1))};
}

// The socket under test, its events recorded, and a loopback listener to connect it to.
class WinsockSocket : public ::testing::Test {
protected:
    WinsockSocket() { socket.SetEvents(&r); }

    // Starts a connection from inside a call, as the control does.
    void Connect(const std::string& host, std::int32_t port) {
        r.Call([&] { socket.Connect(host, port); });
    }
    void PumpUntilAnEvent() {
        PumpWhileNot([&] { return !r.events.empty(); }, 5000);
    }
    // Connects to the listener and returns the accepted end.
    SOCKET ConnectToListener() {
        Connect("127.0.0.1", l.port);
        const SOCKET peer = l.Accept();
        PumpUntilAnEvent();
        return peer;
    }
    // Two lines from inside one call, after the events so far are forgotten.
    void SendTwoLines() {
        r.events.clear();
        r.Call([&] {
            socket.SendData("cddb hello\r\n");
            socket.SendData("proto 6\r\n");
        });
    }

    Listener l;
    windows::WinsockSocket socket;
    SocketRecorder r;
};

// Connected to the listener before the test; `peer` is the accepted end, closed after the
// test unless the test closed it.
class ConnectedWinsockSocket : public WinsockSocket {
protected:
    void SetUp() override {
        peer = ConnectToListener();
        ASSERT_NE(peer, INVALID_SOCKET);
        ASSERT_THAT(r.events, ElementsAre("connect"));
    }
    void TearDown() override { ClosePeer(); }
    void ClosePeer() {
        if (peer != INVALID_SOCKET) closesocket(peer);
        peer = INVALID_SOCKET;
    }

    SOCKET peer = INVALID_SOCKET;
};

TEST_F(WinsockSocket, TellsThePeerAndTheBoundPortOfTheServerConnection) {
    if (!HaveServer()) GTEST_SKIP() << "no TRACKLORE_SERVER";
    const auto [host, port] = ServerAddress();
    EXPECT_EQ(socket.RemoteIP(), "");
    Connect(host, port);
    PumpUntilAnEvent();
    ASSERT_FALSE(r.events.empty());
    ASSERT_EQ(r.events[0], "connect");  // the server greets at once: data may follow
    EXPECT_EQ(socket.RemoteIP(), host);
    EXPECT_EQ(socket.LocalIP(), "127.0.0.1");
    EXPECT_GT(socket.BoundLocalPort(), 0);
    EXPECT_EQ(socket.BoundLocalPort(), LocalPortOf(socket.NativeHandle()));
    socket.Close();
    EXPECT_EQ(socket.RemoteIP(), "");

    // The asked local port, when free, is the one in use.
    const std::int32_t asked = UnusedPort();
    socket.SetLocalPort(asked);
    r.events.clear();
    Connect(host, port);
    PumpUntilAnEvent();
    ASSERT_FALSE(r.events.empty());
    ASSERT_EQ(r.events[0], "connect");
    EXPECT_EQ(socket.BoundLocalPort(), asked);
    EXPECT_EQ(socket.RemoteIP(), host);
    EXPECT_EQ(r.insideCalls, 0);
}

TEST_F(ConnectedWinsockSocket, ThePeerSeesTheBoundPort) {
    sockaddr_in client{};
    int size = sizeof client;
    ASSERT_EQ(getpeername(peer, reinterpret_cast<sockaddr*>(&client), &size), 0);
    EXPECT_EQ(socket.BoundLocalPort(), ntohs(client.sin_port));
    EXPECT_EQ(socket.RemoteIP(), "127.0.0.1");
}

// Bound to a port and aimed at the same port of this host with nobody listening, TCP may
// connect the socket to itself; the core tells that from a real server by comparing the
// two ends, so they must read exactly alike.
TEST_F(WinsockSocket, ASelfConnectedSocketReadsTheSameAtBothEnds) {
    const std::int32_t port = UnusedPort();
    socket.SetLocalPort(port);
    Connect("127.0.0.1", port);
    PumpUntilAnEvent();
    ASSERT_EQ(r.events.size(), 1u);
    if (r.events[0] != "connect") GTEST_SKIP() << "this system refuses instead: " << r.events[0];
    EXPECT_EQ(socket.LocalIP(), socket.RemoteIP());
    EXPECT_EQ(socket.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(socket.BoundLocalPort(), port);
}

TEST_F(WinsockSocket, V4MappedAddressesReadDotted) {
    Connect("::ffff:127.0.0.1", l.port);
    const SOCKET peer = l.Accept(2);
    PumpUntilAnEvent();
    ASSERT_EQ(r.events.size(), 1u);
    if (r.events[0] != "connect") GTEST_SKIP() << "no dual-stack sockets here: " << r.events[0];
    EXPECT_EQ(socket.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(socket.LocalIP(), "127.0.0.1");
    closesocket(peer);
}

TEST_F(ConnectedWinsockSocket, ConnectedSocketsSendWithoutNagleDelay) {
    DWORD noDelay = 0;
    int size = sizeof noDelay;
    ASSERT_EQ(getsockopt(socket.NativeHandle(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &size), 0);
    EXPECT_NE(noDelay, 0u);
}

// The peer resets the connection while the control is busy (no messages pumped): the
// sends that follow must not report it from inside SendData, and the connection's end
// comes once, afterwards.
TEST_F(ConnectedWinsockSocket, SendAfterThePeerResetReportsOnceAfterwards) {
    linger abort{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    ClosePeer();
    Sleep(200);  // the reset reaches this end; its notice waits in the queue
    SendTwoLines();
    EXPECT_EQ(r.insideCalls, 0);
    EXPECT_TRUE(r.events.empty());
    PumpUntilAnEvent();
    PumpFor(500);  // nothing more may come
    ASSERT_EQ(r.events.size(), 1u) << ::testing::PrintToString(r.events);
    EXPECT_THAT(r.events[0], ::testing::AnyOf("close", ::testing::StartsWith("error ")));
    // The connection has ended: a send is refused, and still nothing is raised.
    r.Call([&] { EXPECT_THROW(socket.SendData("quit\r\n"), Failure); });
    PumpFor(200);
    EXPECT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.insideCalls, 0);
}

// Shut down for sending, the socket fails every send at once with nothing from the peer
// to report: the failure has to come from the socket's own posted notice.
TEST_F(ConnectedWinsockSocket, AFailedSendIsOneErrorPostedForLater) {
    ASSERT_EQ(shutdown(socket.NativeHandle(), SD_SEND), 0);
    SendTwoLines();
    EXPECT_EQ(r.insideCalls, 0);
    EXPECT_TRUE(r.events.empty());
    PumpUntilAnEvent();
    PumpFor(300);
    EXPECT_THAT(r.events, ElementsAre(::testing::StartsWith("error ")));
}

TEST_F(ConnectedWinsockSocket, CloseDropsAPostedFailure) {
    ASSERT_EQ(shutdown(socket.NativeHandle(), SD_SEND), 0);
    r.events.clear();
    r.Call([&] {
        socket.SendData("cddb hello\r\n");
        socket.Close();
    });
    PumpFor(300);
    EXPECT_TRUE(r.events.empty()) << ::testing::PrintToString(r.events);
    EXPECT_EQ(r.insideCalls, 0);
}

TEST_F(ConnectedWinsockSocket, SendDataAfterCloseRaisesNothing) {
    r.Call([&] {
        socket.Close();
        EXPECT_THROW(socket.SendData("quit\r\n"), Failure);
        EXPECT_EQ(socket.GetData(), "");
        socket.SetLocalPort(0);
        socket.SetRemotePort(0);
    });
    ClosePeer();  // the peer's close is no news to a closed socket either
    PumpFor(300);
    EXPECT_THAT(r.events, ElementsAre("connect"));
    EXPECT_EQ(r.insideCalls, 0);
}

TEST_F(WinsockSocket, RefusedAndUnnamedConnectsFailOnceAfterTheCall) {
    struct Row {
        std::string host;
        std::int32_t port;
        int error;
    };
    const Row rows[] = {
        {"127.0.0.1", UnusedPort(), WSAECONNREFUSED},
        {"", 8880, WSAHOST_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        r.events.clear();
        Connect(row.host, row.port);
        EXPECT_EQ(r.insideCalls, 0);
        PumpUntilAnEvent();
        PumpFor(200);
        EXPECT_THAT(r.events, ElementsAre("error " + std::to_string(row.error)));
        socket.Close();
    }
}

// What an earlier connection left in the queue, a posted failure or the system's notice
// for a socket whose handle the next one may reuse, must not reach the next connection.
TEST_F(WinsockSocket, NoticesOfAClosedConnectionDoNotReachTheNext) {
    Connect("", 8880);  // its failure is posted
    socket.Close();
    SOCKET peer = ConnectToListener();
    PumpFor(200);
    EXPECT_THAT(r.events, ElementsAre("connect"));
    closesocket(peer);
    socket.Close();

    r.events.clear();
    Connect("127.0.0.1", UnusedPort());
    Sleep(300);  // refused; the notice waits in the queue
    socket.Close();
    peer = ConnectToListener();
    PumpFor(200);
    EXPECT_THAT(r.events, ElementsAre("connect"));
    closesocket(peer);
}

// More than the system takes at once: the rest waits for FD_WRITE, later sends queue
// behind it, and the peer gets every byte in order.
TEST_F(ConnectedWinsockSocket, WhatTheSystemCannotTakeGoesOutOnFdWrite) {
    std::string big(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const std::string tail = "quit\r\n";
    r.Call([&] {
        socket.SendData(big);
        socket.SendData(tail);
    });
    u_long nonBlocking = 1;
    ioctlsocket(peer, static_cast<long>(FIONBIO), &nonBlocking);  // the macro is unsigned, the parameter not
    std::string got;
    const std::string expected = big + tail;
    std::vector<char> buffer(256 * 1024);
    PumpWhileNot(
        [&] {
            for (;;) {
                const int n = recv(peer, buffer.data(), static_cast<int>(buffer.size()), 0);
                if (n <= 0) break;
                got.append(buffer.data(), static_cast<std::size_t>(n));
            }
            return got.size() >= expected.size();
        },
        20000);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes came out of order";
    EXPECT_THAT(r.events, ElementsAre("connect"));
    EXPECT_EQ(r.insideCalls, 0);
}

// Only lower bounds are checked: a loaded machine may be late, never early.
TEST(WindowsTimer, FiresOnceNotBeforeItsTimeAndItsClockCountsTheWait) {
    windows::WindowsTimer timer;
    bool fired = false;
    int calls = 0;
    const bool never = false;
    const ULONGLONG started = GetTickCount64();  // before, so that the bound holds exactly
    const std::chrono::milliseconds clock = timer.Now();
    timer.Start(std::chrono::milliseconds(200), [&] {
        fired = true;
        ++calls;
    });
    PumpUntil(fired, 10000);
    EXPECT_TRUE(fired);
    EXPECT_GE(GetTickCount64() - started, 200u) << "fired before its time";
    EXPECT_GE(timer.Now() - clock, std::chrono::milliseconds(200)) << "its clock counts what it waited";

    PumpUntil(never, 300);
    EXPECT_EQ(calls, 1) << "a single-shot timer fired again";
    timer.Start(std::chrono::milliseconds(50), [&] { ++calls; });
    timer.Stop();
    PumpUntil(never, 200);
    EXPECT_EQ(calls, 1) << "a stopped timer fired";
    timer.Start(std::chrono::milliseconds(300), [&] { calls += 10; });
    timer.Start(std::chrono::milliseconds(50), [&] { ++calls; });  // replaces the first
    PumpUntil(never, 500);
    EXPECT_EQ(calls, 2) << "a replaced timer fired, or its replacement did not";
}

// "Café" in the ANSI code page: one byte for the é in code page 1252, the prefix's (Wine
// takes it from the Unix locale, C and C.UTF-8 giving 1252); elsewhere what the system
// makes of it, which is not UTF-8 either.
std::string AnsiCafe() {
    if (GetACP() == 1252) return "Caf\xE9";
    char text[16] = {};
    const int n = WideCharToMultiByte(CP_ACP, 0, L"Caf\u00e9", 4, text, sizeof text, nullptr, nullptr);
    return std::string(text, static_cast<std::size_t>(n > 0 ? n : 0));
}

TEST(WindowsServices, TextConversions) {
    EXPECT_EQ(windows::Utf8ToWide("Caf\xC3\xA9 \xCE\x95"), L"Caf\u00e9 \u0395");
    EXPECT_EQ(windows::WideToUtf8(L"Caf\u00e9"), "Caf\xC3\xA9");
    EXPECT_EQ(windows::AnsiToUtf8("plain"), "plain");
    // Text outside ASCII, where the code pages differ: the bytes change both ways.
    const std::string ansi = AnsiCafe();
    ASSERT_NE(ansi, "Caf\xC3\xA9") << "the ANSI code page is UTF-8 here: nothing to convert";
    EXPECT_EQ(windows::AnsiToUtf8(ansi), GetACP() == 1252 ? "Caf\xC3\xA9" : windows::WideToUtf8(windows::Utf8ToWide(ansi)));
    EXPECT_EQ(windows::Utf8ToAnsi("Caf\xC3\xA9"), ansi);
    if (GetACP() == 1252) {
        EXPECT_EQ(windows::AnsiToUtf8("\x80 \xFC"), "\xE2\x82\xAC \xC3\xBC");  // the euro sign and ü
        EXPECT_EQ(windows::Utf8ToAnsi("\xE2\x82\xAC \xC3\xBC"), "\x80 \xFC");
    }
}

// The computer name the system reports, for one test's span: Wine reads it from this value
// at each call.
class ScopedComputerName {
public:
    explicit ScopedComputerName(const std::wstring& name) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", 0,
                          KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) != ERROR_SUCCESS) {
            key_ = nullptr;
            return;
        }
        wchar_t old[64] = {};
        DWORD bytes = sizeof old - sizeof(wchar_t);
        if (RegQueryValueExW(key_, L"ComputerName", nullptr, nullptr, reinterpret_cast<BYTE*>(old), &bytes) == ERROR_SUCCESS)
            old_ = old;
        Set(name);
    }
    ~ScopedComputerName() {
        if (!key_) return;
        Set(old_);
        RegCloseKey(key_);
    }
    ScopedComputerName(const ScopedComputerName&) = delete;
    ScopedComputerName& operator=(const ScopedComputerName&) = delete;
    bool set() const { return key_ != nullptr && !old_.empty(); }

private:
    void Set(const std::wstring& name) {
        RegSetValueExW(key_, L"ComputerName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
    }
    HKEY key_ = nullptr;
    std::wstring old_;
};

// The name comes whole, in UTF-8, whatever the ANSI code page can spell; the hello cuts it
// to 15 characters, however many bytes each takes.
TEST(WindowsServices, ComputerNameComesWholeAndTheHelloCutsItAtFifteenCharacters) {
    windows::WindowsComputerName name;
    EXPECT_FALSE(name.Get().empty());
    struct Row {
        std::wstring name;
        std::string whole;
        std::string cut;
    };
    const std::wstring wideUmlauts(15, L'\u00c4');
    std::string umlauts;
    for (int i = 0; i < 15; ++i) umlauts += "\xC3\x84";
    const Row rows[] = {
        {wideUmlauts, umlauts, umlauts},  // fifteen "Ä": 30 bytes, whole
        {L"STUDIO-MUENCHE\u00c4", "STUDIO-MUENCHE\xC3\x84", "STUDIO-MUENCHE\xC3\x84"},  // 15 characters, 16 bytes
        {L"STUDIO-MUENCHEN\u00c4", "STUDIO-MUENCHEN\xC3\x84", "STUDIO-MUENCHEN"},
        {L"\u03a3\u03a4\u039f\u03a5\u039d\u03a4\u0399\u039f",  // Greek, not in code page 1252
         "\xCE\xA3\xCE\xA4\xCE\x9F\xCE\xA5\xCE\x9D\xCE\xA4\xCE\x99\xCE\x9F",
         "\xCE\xA3\xCE\xA4\xCE\x9F\xCE\xA5\xCE\x9D\xCE\xA4\xCE\x99\xCE\x9F"},
        {L"STUDIO-MIT-KA\u20ac", "STUDIO-MIT-KA\xE2\x82\xAC", "STUDIO-MIT-KA\xE2\x82\xAC"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.whole);
        ScopedComputerName scoped(row.name);
        ASSERT_TRUE(scoped.set()) << "the computer name's value cannot be set here";
        EXPECT_EQ(name.Get(), row.whole);
        EXPECT_EQ(ExtraStuff::LocalComputerName(name), row.cut);
    }
}

// The cut itself, on names of every UTF-8 length at the fifteenth character.
TEST(ExtraStuff, LocalComputerNameIsCutAtFifteenCharacters) {
    fake::FixedComputerName computer;
    struct Row {
        std::string name;
        std::string cut;
    };
    std::string umlauts;  // fifteen "Ä": 30 bytes
    for (int i = 0; i < 15; ++i) umlauts += "\xC3\x84";
    const Row rows[] = {
        {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
        {"ABCDEFGHIJKLMN\xC3\xA9", "ABCDEFGHIJKLMN\xC3\xA9"},    // é the fifteenth
        {"ABCDEFGHIJKLMNO\xC3\xA9", "ABCDEFGHIJKLMNO"},              // é the sixteenth
        {"ABCDEFGHIJKLMN\xE2\x82\xAC", "ABCDEFGHIJKLMN\xE2\x82\xAC"},  // € the fifteenth
        {"ABCDEFGHIJKLMN\xF0\x9F\x8E\xB5Z", "ABCDEFGHIJKLMN\xF0\x9F\x8E\xB5"},  // four bytes, then one too many
        {umlauts, umlauts},
        {umlauts + "\xC3\x84", umlauts},
        {"", ""},
    };
    for (const Row& row : rows) {
        computer.name = row.name;
        EXPECT_EQ(ExtraStuff::LocalComputerName(computer), row.cut) << row.name;
    }
}

TEST(WindowsServices, SettingsFromEnvironmentThenRegistry) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Tracklore\\CDDB", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring value = L"registry.example:8881";
    RegSetValueExW(key, L"SERVER_2", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);

    windows::WindowsSettings settings;
    EXPECT_EQ(settings.Get("TRACKLORE_SERVER_2"), "registry.example:8881");
    {
        const testing::ScopedWideSetting server(L"TRACKLORE_SERVER_2", L"env.example");
        EXPECT_EQ(settings.Get("TRACKLORE_SERVER_2"), "env.example");
    }
    EXPECT_EQ(settings.Get("TRACKLORE_NOT_SET_ANYWHERE"), std::nullopt);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Tracklore\\CDDB", L"SERVER_2");
}

TEST(WindowsServices, UnattendedMessageBoxesGoToAFile) {
    const testing::TempDir dir;
    const std::wstring path = (dir.path() / L"boxes.txt").wstring();
    {
        const testing::ScopedWideSetting boxes(L"TRACKLORE_MESSAGEBOX", (L"file:" + path).c_str());
        windows::WindowsSettings settings;
        windows::WindowsMessageBox box(settings);
        box.Show("Drive not ready. Try again.", 0, {});
        box.Show("Version 1.0.0\r\nJune 24, 2000", 64, "Tracklore");
    }
    EXPECT_EQ(testing::ReadWholeFile(path), "Drive not ready. Try again.\r\nVersion 1.0.0\\r\\nJune 24, 2000\r\n");
}

} // namespace
} // namespace tracklore
