// The MCI device layer: the exact commands, flags and parameter blocks, against a
// recording stand-in for mciSendCommandA; and once against the real winmm, which has no
// CD drive here, so the open is refused and CCd reports the drive as not ready.
#include "disc/ccd.h"
#include "disc/fake/scripted_device.h"
#include "disc/mci/mci_device.h"
#include "support/disc_image.h"
#include "support/scoped_setting.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

namespace tracklore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One call as a line: device, command, flags, then every field of the block.
std::vector<std::string> g_calls;
MCIERROR g_refuse = 0;       // the result for the command named by g_refuseCommand
UINT g_refuseCommand = 0;

std::string Hex(unsigned long long v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", v);
    return text;
}

std::string Text(LPCSTR s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

MCIERROR WINAPI RecordingSend(MCIDEVICEID id, UINT command, DWORD_PTR flags, DWORD_PTR block) {
    std::string call = Hex(id) + " " + Hex(command) + " " + Hex(flags) + " ";
    MCIERROR result = command == g_refuseCommand ? g_refuse : 0;
    switch (command) {
    case MCI_OPEN: {
        auto* p = reinterpret_cast<MCI_OPEN_PARMSA*>(block);
        call += "cb=" + Hex(p->dwCallback) + " id=" + Hex(p->wDeviceID) + " type=" +
                Text(p->lpstrDeviceType) + " element=" + Text(p->lpstrElementName) +
                " alias=" + Text(p->lpstrAlias);
        if (result == 0) p->wDeviceID = 0x2A;
        break;
    }
    case MCI_SET: {
        auto* p = reinterpret_cast<MCI_SET_PARMS*>(block);
        call += "cb=" + Hex(p->dwCallback) + " format=" + Hex(p->dwTimeFormat) + " audio=" + Hex(p->dwAudio);
        break;
    }
    case MCI_STATUS: {
        auto* p = reinterpret_cast<MCI_STATUS_PARMS*>(block);
        call += "cb=" + Hex(p->dwCallback) + " return=" + Hex(p->dwReturn) + " item=" + Hex(p->dwItem) +
                " track=" + Hex(p->dwTrack);
        // The two-track disc: 0:02:00, 3:35:17, last track 4:10:40 long.
        if (p->dwItem == MCI_STATUS_NUMBER_OF_TRACKS) p->dwReturn = 2;
        if (p->dwItem == MCI_STATUS_POSITION) p->dwReturn = p->dwTrack == 1 ? 0x000200 : 0x112303;
        if (p->dwItem == MCI_STATUS_LENGTH) p->dwReturn = 0x280A04;
        break;
    }
    case MCI_CLOSE: {
        auto* p = reinterpret_cast<MCI_GENERIC_PARMS*>(block);
        call += "cb=" + Hex(p->dwCallback);
        break;
    }
    default:
        call += "?";
    }
    g_calls.push_back(call);
    return result;
}

class MciRecorded : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_refuse = 0;
        g_refuseCommand = 0;
    }
};

TEST_F(MciRecorded, TwoTrackDiscSendsExactlyTheseCommands) {
    MciDevice device(&RecordingSend);
    fake::RecordingMessageBox box;
    CCd cd(device, box);
    cd.Init("D:");

    EXPECT_THAT(g_calls,
                ElementsAre("0 803 2200 cb=0 id=0 type=\"cdaudio\" element=\"D:\" alias=null",
                            "2a 80d 400 cb=0 format=2 audio=0",
                            "2a 814 100 cb=0 return=0 item=3 track=0",
                            "2a 814 110 cb=0 return=0 item=2 track=1",
                            "2a 814 110 cb=0 return=0 item=2 track=2",
                            "2a 814 110 cb=0 return=0 item=1 track=2",
                            "2a 804 0 cb=0"));
    EXPECT_EQ(cd.DiscID(), "0a01cf02");
    EXPECT_EQ(cd.QueryString(), "cddb query 0a01cf02 2 150 16142 465");
    EXPECT_THAT(box.shown, IsEmpty());
}

// Reads drive `drive` with one command refused; the object is gone when this returns.
std::string ReadRefusing(UINT command, MCIERROR code, const std::string& drive) {
    g_refuseCommand = command;
    g_refuse = code;
    MciDevice device(&RecordingSend);
    fake::RecordingMessageBox box;
    CCd cd(device, box);
    cd.Init(drive);
    EXPECT_EQ(cd.DeviceId(), -1);
    EXPECT_THAT(box.shown, IsEmpty());
    return cd.QueryString();
}

TEST_F(MciRecorded, RefusedTimeFormatClosesOnce) {
    EXPECT_EQ(ReadRefusing(MCI_SET, MCIERR_UNSUPPORTED_FUNCTION, "e:"), kDriveNotReady);
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[0], "0 803 2200 cb=0 id=0 type=\"cdaudio\" element=\"e:\" alias=null");
    EXPECT_EQ(g_calls[2], "2a 804 0 cb=0");
}

TEST_F(MciRecorded, RefusedOpenSendsNothingElse) {
    EXPECT_EQ(ReadRefusing(MCI_OPEN, MCIERR_INVALID_DEVICE_NAME, "D:"), kDriveNotReady);
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(MciRecorded, RefusedTrackCountClosesOnce) {
    EXPECT_EQ(ReadRefusing(MCI_STATUS, MCIERR_HARDWARE, "D:"), kDriveNotReady);
    EXPECT_THAT(g_calls, ElementsAre(::testing::StartsWith("0 803"), ::testing::StartsWith("2a 80d"),
                                     ::testing::StartsWith("2a 814 100"), "2a 804 0 cb=0"));
}

TEST(MciWinmm, DriveThatIsNotThereIsNotReady) {
    MciDevice device;
    fake::RecordingMessageBox box;
    CCd cd(device, box);
    cd.Init("Q:");
    EXPECT_EQ(cd.DeviceId(), -1);
    EXPECT_EQ(cd.DiscID(), kDiscIdUnavailable);
    EXPECT_EQ(cd.QueryString(), kDriveNotReady);
    EXPECT_THAT(box.shown, IsEmpty());
}

TEST(MciImages, DriveLetterMappedToACueSheetReadsIt) {
    const testing::DiscImage image("two.cue");
    std::optional<testing::ScopedWideSetting> drive(std::in_place, L"TRACKLORE_DRIVE_Q", image.path().wstring().c_str());
    g_calls.clear();
    MciDevice device(&RecordingSend);
    fake::RecordingMessageBox box;
    {
        CCd cd(device, box);
        cd.Init("q:");
        EXPECT_EQ(cd.QueryString(), "cddb query 0a01cf02 2 150 16142 465");
        EXPECT_EQ(cd.DeviceId(), -1);
    }
    EXPECT_TRUE(g_calls.empty()) << "an image sends no MCI command";
    drive.emplace(L"TRACKLORE_DRIVE_Q", L"C:\\no\\such.cue");
    CCd missing(device, box);
    missing.Init("Q:");
    EXPECT_EQ(missing.QueryString(), kDriveNotReady);
}

TEST(MciText, Utf8BecomesTheAnsiCodePage) {
    EXPECT_EQ(ToAnsi("D:"), "D:");
    EXPECT_EQ(ToAnsi(""), "");
    // Text outside ASCII changes bytes. The prefix's code page is 1252 (Wine takes it from
    // the Unix locale, C and C.UTF-8 giving 1252), where é is one byte; elsewhere the bytes
    // are what the system makes of it, which are not UTF-8's either.
    std::string cafe = "C:\\Caf\xE9.cue";
    if (GetACP() != 1252) {
        char text[32] = {};
        const int n = WideCharToMultiByte(CP_ACP, 0, L"C:\\Caf\u00e9.cue", -1, text, sizeof text, nullptr, nullptr);
        cafe = n > 0 ? text : "";
    }
    ASSERT_NE(cafe, "C:\\Caf\xC3\xA9.cue") << "the ANSI code page is UTF-8 here: nothing to convert";
    EXPECT_EQ(ToAnsi("C:\\Caf\xC3\xA9.cue"), cafe);
    if (GetACP() == 1252) {
        EXPECT_EQ(ToAnsi("\xE2\x82\xAC"), "\x80");  // the euro sign
    }
    // Bytes that are not UTF-8 pass unchanged.
    EXPECT_EQ(ToAnsi("\xff:"), "\xff:");
}

} // namespace
} // namespace tracklore
