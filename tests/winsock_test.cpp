// The Windows platform layer under Wine: whole lookups through the control core on the
// Winsock socket against the project's own server (started natively beside the test,
// named by TRACKLORE_SERVER), and the host services.
#include "control/cddb.h"
#include "control/fake/fake_services.h"
#include "disc/fake/scripted_device.h"
#include "platform/windows/windows_services.h"
#include "platform/windows/winsock_socket.h"
#include "support/disc_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

namespace tracklore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::vector<std::uint32_t> kHarbourLights{150, 16093, 30146, 49016, 63951, 86874, 99957, 117111, 136897, 151174};

// Pumps this thread's messages until `done` or the bound.
void PumpUntil(const bool& done, DWORD boundMs = 20000) {
    const ULONGLONG end = GetTickCount64() + boundMs;
    while (!done && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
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
    SetEnvironmentVariableW(L"TRACKLORE_SERVER_1", L"127.0.0.1:9");  // discard: nobody listens
    EXPECT_EQ(refused.Run(1), LookupOutcome::NetworkError) << refused.control.OutcomeDetail();
    SetEnvironmentVariableW(L"TRACKLORE_SERVER_1", nullptr);
    EXPECT_EQ(refused.host.infos.size(), 1u);

    WindowsLookup empty;
    EXPECT_EQ(empty.Run(3), LookupOutcome::NetworkError);
    EXPECT_EQ(empty.host.infos.size(), 1u);
}

// Only lower bounds are checked: a loaded machine may be late, never early.
TEST(WindowsTimer, RestartCountsAgainFromNowForTheSameCallback) {
    windows::WindowsTimer timer;
    bool fired = false;
    int calls = 0;
    timer.Start(std::chrono::milliseconds(200), [&] {
        fired = true;
        ++calls;
    });
    // WM_TIMER comes only while messages are pumped: sleeping instead keeps the timer from
    // firing, however late this thread wakes, and its first one comes before the restart's.
    Sleep(120);
    const bool never = false;
    const ULONGLONG restarted = GetTickCount64();  // before, so that the bound holds exactly
    timer.Restart();
    PumpUntil(fired, 10000);
    EXPECT_TRUE(fired);
    EXPECT_GE(GetTickCount64() - restarted, 200u) << "fired before its restarted time";

    timer.Restart();  // it has fired: nothing runs any more
    PumpUntil(never, 300);
    EXPECT_EQ(calls, 1);
    timer.Start(std::chrono::milliseconds(50), [&] { ++calls; });
    timer.Stop();
    timer.Restart();  // stopped: nothing to restart
    PumpUntil(never, 200);
    EXPECT_EQ(calls, 1);
}

TEST(WindowsServices, TextConversions) {
    EXPECT_EQ(windows::Utf8ToWide("Caf\xC3\xA9 \xCE\x95"), L"Caf\u00e9 \u0395");
    EXPECT_EQ(windows::WideToUtf8(L"Caf\u00e9"), "Caf\xC3\xA9");
    EXPECT_EQ(windows::AnsiToUtf8("plain"), "plain");
}

TEST(WindowsServices, ComputerNameFitsTheHelloBuffer) {
    windows::WindowsComputerName name;
    const std::string n = name.Get();
    EXPECT_FALSE(n.empty());
    EXPECT_LE(n.size(), 15u);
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
    SetEnvironmentVariableW(L"TRACKLORE_SERVER_2", L"env.example");
    EXPECT_EQ(settings.Get("TRACKLORE_SERVER_2"), "env.example");
    SetEnvironmentVariableW(L"TRACKLORE_SERVER_2", nullptr);
    EXPECT_EQ(settings.Get("TRACKLORE_NOT_SET_ANYWHERE"), std::nullopt);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Tracklore\\CDDB", L"SERVER_2");
}

TEST(WindowsServices, UnattendedMessageBoxesGoToAFile) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    const std::wstring path = std::wstring(dir) + L"tracklore-boxes.txt";
    DeleteFileW(path.c_str());
    const std::wstring setting = L"file:" + path;
    SetEnvironmentVariableW(L"TRACKLORE_MESSAGEBOX", setting.c_str());
    windows::WindowsSettings settings;
    windows::WindowsMessageBox box(settings);
    box.Show("Drive not ready. Try again.", 0, {});
    box.Show("Version 1.0.0\r\nJune 24, 2000", 64, "Tracklore");
    SetEnvironmentVariableW(L"TRACKLORE_MESSAGEBOX", nullptr);
    EXPECT_EQ(testing::ReadWholeFile(path), "Drive not ready. Try again.\r\nVersion 1.0.0\\r\\nJune 24, 2000\r\n");
    DeleteFileW(path.c_str());
}

} // namespace
} // namespace tracklore
