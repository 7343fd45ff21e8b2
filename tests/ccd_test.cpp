// CCd on the scripted device: call sequences, the failure table, the identifier and the
// query command.
#include "disc/ccd.h"
#include "disc/fake/scripted_device.h"
#include "disc/msf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


namespace tracklore {
namespace {

using fake::RecordingMessageBox;
using fake::ScriptedDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::uint32_t Packed(std::uint32_t m, std::uint32_t s, std::uint32_t f) {
    return m | s << 8 | f << 16;
}

// The two-track disc: tracks at 0:02:00 and 3:35:17, last track 4:10:40 long.
ScriptedDevice TwoTrackDisc() {
    ScriptedDevice d;
    d.trackCount = 2;
    d.starts = {0x000200, 0x112303};
    d.lastLength = 0x280A04;
    return d;
}

ScriptedDevice OneTrack(std::uint32_t start, std::uint32_t length) {
    ScriptedDevice d;
    d.trackCount = 1;
    d.starts = {start};
    d.lastLength = length;
    return d;
}

struct Reading {
    ScriptedDevice device;
    RecordingMessageBox box;
    std::optional<CCd> cd;

    explicit Reading(ScriptedDevice d, const std::string& drive = "D:") : device(std::move(d)) {
        cd.emplace(device, box);
        cd->Init(drive);
    }
};

TEST(CCdReading, TwoTrackDiscFillsTheTableAndTheIdentifier) {
    Reading r(TwoTrackDisc());
    const CCd& cd = *r.cd;

    EXPECT_THAT(r.device.calls, ElementsAre("open D:", "msf 7", "tracks 7", "start 7 1",
                                            "start 7 2", "length 7 2", "close 7"));
    EXPECT_EQ(cd.DeviceId(), -1);
    EXPECT_EQ(cd.TrackCount(), 2);
    ASSERT_TRUE(cd.TrackTable().has_value());
    EXPECT_THAT(*cd.TrackTable(), ElementsAre(TrackEntry{0, 2, 0, 150}, TrackEntry{3, 35, 17, 16142},
                                              TrackEntry{7, 45, 58, 0}, TrackEntry{}));
    EXPECT_EQ(cd.DiscLengthSeconds(), 463);
    EXPECT_EQ(cd.DiscID(), "0a01cf02");
    EXPECT_EQ(cd.QueryString(), "cddb query 0a01cf02 2 150 16142 465");
    EXPECT_THAT(r.box.shown, IsEmpty());
}

// A disc whose tracks the disc numbers from another than 1 (3 to 8, say).
class NumberedDisc : public ScriptedDevice {
public:
    std::uint32_t first = 1;
    std::uint32_t refusal = 0;
    int asked = 0;
    std::uint32_t FirstTrackNumber(std::int32_t, std::uint32_t& number) override {
        ++asked;
        if (refusal == 0) number = first;
        return refusal;
    }
};

// The disc's number for its first track is asked once, beside the six operations, whose
// sequence stays as it is; kept when a CD can have it, else the tracks count from 1.
TEST(CCdReading, FirstTrackIsTheNumberTheDeviceGives) {
    struct Row {
        std::uint32_t first;
        std::uint32_t refusal;
        std::int32_t kept;
    };
    for (const Row& row : {Row{3, 0, 3}, Row{99, 0, 99}, Row{1, 0, 1}, Row{0, 0, 1}, Row{100, 0, 1}, Row{3, 1, 1}}) {
        NumberedDisc device;
        device.trackCount = 2;
        device.starts = {0x000200, 0x112303};
        device.lastLength = 0x280A04;
        device.first = row.first;
        device.refusal = row.refusal;
        RecordingMessageBox box;
        CCd cd(device, box);
        EXPECT_EQ(cd.FirstTrack(), 1);
        cd.Init("D:");
        EXPECT_EQ(cd.FirstTrack(), row.kept) << row.first << " " << row.refusal;
        EXPECT_EQ(device.asked, 1);
        EXPECT_THAT(device.calls, ElementsAre("open D:", "msf 7", "tracks 7", "start 7 1", "start 7 2", "length 7 2",
                                              "close 7"));
        EXPECT_EQ(cd.DiscID(), "0a01cf02") << "the CDDB id counts tracks, whatever their numbers";
    }
}

TEST(CCdReading, DrivePathReachesTheDeviceUnchanged) {
    Reading r(TwoTrackDisc(), "  e:  ");
    EXPECT_EQ(r.cd->DrivePath(), "  e:  ");
    EXPECT_EQ(r.device.calls.front(), "open   e:  ");
}

TEST(CCdReading, DestructionAfterInitSendsNothing) {
    ScriptedDevice device = TwoTrackDisc();
    RecordingMessageBox box;
    {
        CCd cd(device, box);
        cd.Init("D:");
        device.calls.clear();
    }
    EXPECT_THAT(device.calls, IsEmpty());
}

TEST(CCdReading, NewObjectIsUnread) {
    ScriptedDevice device;
    RecordingMessageBox box;
    CCd cd(device, box);
    EXPECT_EQ(cd.DeviceId(), -1);
    EXPECT_EQ(cd.TrackCount(), 0);
    EXPECT_FALSE(cd.TrackTable().has_value());
    EXPECT_EQ(cd.DiscID(), "(unavailable)");
    EXPECT_EQ(cd.QueryString(), "Drive not ready. Try again.");
    EXPECT_THAT(device.calls, IsEmpty());
    EXPECT_THAT(box.shown, IsEmpty());
}

// Each row refuses one query of a ten-track disc.
struct FailureRow {
    const char* name;
    void (*refuse)(ScriptedDevice&);
    std::vector<std::string> calls;
    std::int16_t trackCount;
    int filledEntries;  // -1: no table
    const char* query;
};

std::vector<std::string> TenTrackCalls(std::uint32_t upToStart, bool withLength) {
    std::vector<std::string> calls{"open D:", "msf 7", "tracks 7"};
    for (std::uint32_t n = 1; n <= upToStart; ++n) calls.push_back("start 7 " + std::to_string(n));
    if (withLength) calls.push_back("length 7 10");
    calls.push_back("close 7");
    return calls;
}

ScriptedDevice TenTrackDisc() {
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t n = 0; n < 10; ++n) offsets.push_back(150 + n * 15000);
    return ScriptedDevice::FromFrames(offsets, 150 + 10 * 15000);
}

void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class CCdFailure : public ::testing::TestWithParam<FailureRow> {};

TEST_P(CCdFailure, LeavesWhatTheTableSays) {
    const FailureRow& row = GetParam();
    ScriptedDevice device = TenTrackDisc();
    row.refuse(device);
    Reading r(std::move(device));
    const CCd& cd = *r.cd;

    EXPECT_THAT(r.device.calls, ElementsAreArray(row.calls));
    EXPECT_EQ(cd.DeviceId(), -1);
    EXPECT_EQ(cd.TrackCount(), row.trackCount);
    EXPECT_EQ(cd.DiscID(), "(unavailable)");
    EXPECT_EQ(cd.DiscLengthSeconds(), 0);
    if (row.filledEntries < 0) {
        EXPECT_FALSE(cd.TrackTable().has_value());
    } else {
        ASSERT_TRUE(cd.TrackTable().has_value());
        const auto& table = *cd.TrackTable();
        ASSERT_EQ(table.size(), 12u);
        for (std::size_t i = 0; i < table.size(); ++i) {
            const bool filled = static_cast<int>(i) < row.filledEntries;
            const auto expectedOffset = filled ? static_cast<std::int32_t>(150 + i * 15000) : 0;
            EXPECT_EQ(table[i].FrameOffset, expectedOffset) << "entry " << i;
            if (!filled) {
                EXPECT_EQ(table[i], TrackEntry{}) << "entry " << i;
            }
        }
    }
    EXPECT_EQ(cd.QueryString(), row.query);
    EXPECT_THAT(r.box.shown, IsEmpty());

    r.device.calls.clear();
    r.cd.reset();
    EXPECT_THAT(r.device.calls, IsEmpty()) << "destruction sent a command";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CCdFailure,
    ::testing::Values(
        FailureRow{"OpenRefused", [](ScriptedDevice& d) { d.refuseOpen = true; }, {"open D:"}, 0, -1,
                   "Drive not ready. Try again."},
        FailureRow{"TimeFormatRefused", [](ScriptedDevice& d) { d.refuseTimeFormat = true; },
                   {"open D:", "msf 7", "close 7"}, 0, -1, "Drive not ready. Try again."},
        FailureRow{"TrackCountRefused", [](ScriptedDevice& d) { d.refuseTrackCount = true; },
                   {"open D:", "msf 7", "tracks 7", "close 7"}, 0, -1,
                   "Drive not ready. Try again."},
        FailureRow{"FirstStartRefused", [](ScriptedDevice& d) { d.refuseStartOf = 1; },
                   TenTrackCalls(1, false), 10, 0, "cddb query (unavailable) 10 0 0 0 0 0 0 0 0 0 0 0"},
        FailureRow{"FifthStartRefused", [](ScriptedDevice& d) { d.refuseStartOf = 5; },
                   TenTrackCalls(5, false), 10, 4,
                   "cddb query (unavailable) 10 150 15150 30150 45150 0 0 0 0 0 0 0"},
        FailureRow{"LastStartRefused", [](ScriptedDevice& d) { d.refuseStartOf = 10; },
                   TenTrackCalls(10, false), 10, 9,
                   "cddb query (unavailable) 10 150 15150 30150 45150 60150 75150 90150 105150 "
                   "120150 0 0"},
        FailureRow{"LengthRefused", [](ScriptedDevice& d) { d.refuseLength = true; },
                   TenTrackCalls(10, true), 10, 10,
                   "cddb query (unavailable) 10 150 15150 30150 45150 60150 75150 90150 105150 "
                   "120150 135150 0"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(CCdReading, NinetyNineTracksAskEachStartInOrderThenTheLastLength) {
    std::vector<std::uint32_t> offsets(99);
    for (std::uint32_t n = 0; n < 99; ++n) offsets[n] = 150 + n * 2000;
    Reading r(ScriptedDevice::FromFrames(offsets, 150 + 99 * 2000));

    std::vector<std::string> expected{"open D:", "msf 7", "tracks 7"};
    for (int n = 1; n <= 99; ++n) expected.push_back("start 7 " + std::to_string(n));
    expected.push_back("length 7 99");
    expected.push_back("close 7");
    EXPECT_THAT(r.device.calls, ElementsAreArray(expected));

    ASSERT_EQ(r.cd->TrackTable()->size(), 101u);
    const TrackEntry& leadOut = (*r.cd->TrackTable())[99];
    EXPECT_EQ(leadOut.Minutes * kFramesPerMinute + leadOut.Seconds * kFramesPerSecond + leadOut.Frames,
              150 + 99 * 2000);
    EXPECT_EQ(r.cd->DiscID().size(), 8u);
    EXPECT_EQ(r.cd->DiscID().substr(6), "63");
}

TEST(CCdReading, ZeroTracksAskTheLengthOfTrackZero) {
    ScriptedDevice device;
    device.trackCount = 0;
    device.lastLength = Packed(0, 0, 0);
    Reading r(std::move(device));

    EXPECT_THAT(r.device.calls, ElementsAre("open D:", "msf 7", "tracks 7", "length 7 0", "close 7"));
    ASSERT_TRUE(r.cd->TrackTable().has_value());
    // The lead-out, length plus one frame, lands in entry 0.
    EXPECT_THAT(*r.cd->TrackTable(), ElementsAre(TrackEntry{0, 0, 1, 0}, TrackEntry{}));
    EXPECT_EQ(r.cd->DiscLengthSeconds(), 0);
    EXPECT_EQ(r.cd->DiscID(), "00000000");
    EXPECT_EQ(r.cd->QueryString(), "cddb query 00000000 0 0");
}

TEST(CCdReading, ZeroTracksWithTheLengthRefusedStillGiveACommand) {
    ScriptedDevice device;
    device.refuseLength = true;
    Reading r(std::move(device));
    EXPECT_EQ(r.cd->DiscID(), "(unavailable)");
    EXPECT_EQ(r.cd->QueryString(), "cddb query (unavailable) 0 0");
}

TEST(CCdReading, TrackCountBeyondSixteenBitsKeepsItsValue) {
    ScriptedDevice device;
    device.trackCount = 40000;
    device.lastLength = Packed(1, 0, 0);
    Reading r(std::move(device));

    EXPECT_EQ(r.cd->TrackCount(), 0);
    EXPECT_THAT(r.device.calls, ElementsAre("open D:", "msf 7", "tracks 7", "length 7 0", "close 7"));
    EXPECT_EQ(r.cd->TrackTable()->size(), 2u);
}

TEST(CCdReading, SecondInitReplacesTheTableAndKeepsAnEarlierIdentifier) {
    ScriptedDevice device = TwoTrackDisc();
    RecordingMessageBox box;
    CCd cd(device, box);
    cd.Init("D:");
    ASSERT_EQ(cd.DiscID(), "0a01cf02");

    device.trackCount = 1;
    device.refuseLength = true;
    cd.Init("E:");
    EXPECT_EQ(cd.DrivePath(), "E:");
    EXPECT_EQ(cd.TrackTable()->size(), 3u);
    EXPECT_EQ(cd.DiscID(), "0a01cf02");
    EXPECT_EQ(cd.DiscLengthSeconds(), 463);
}

TEST(CCdQuery, OverflowInTheLoopBoundShowsTheFailureOnEveryCall) {
    ScriptedDevice device;
    device.trackCount = 0xFFFF8000;  // -32768 as a signed 32-bit answer
    Reading r(std::move(device));
    ASSERT_EQ(r.cd->TrackCount(), -32768);

    EXPECT_EQ(r.cd->QueryString(), "");
    EXPECT_EQ(r.cd->QueryString(), "");
    const RecordingMessageBox::Shown overflow{"6 Overflow", 0, ""};
    EXPECT_THAT(r.box.shown, ElementsAre(overflow, overflow));
}

TEST(CCdQuery, LeadOutFramesAreNeverRoundedUp) {
    // Last track at 0:02:00, 7:43:73 long: the lead-out is 7:45:74.
    Reading r(OneTrack(Packed(0, 2, 0), Packed(7, 43, 73)));
    EXPECT_EQ((*r.cd->TrackTable())[1], (TrackEntry{7, 45, 74, 0}));
    EXPECT_EQ(r.cd->QueryString(), "cddb query " + r.cd->DiscID() + " 1 150 465");
}

TEST(CCdQuery, TrackCountIsDecimal) {
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t n = 0; n < 12; ++n) offsets.push_back(150 + n * 1000);
    Reading r(ScriptedDevice::FromFrames(offsets, 12150 + 75 * 10));
    const std::string q = r.cd->QueryString();
    EXPECT_EQ(q.substr(0, 23), "cddb query " + r.cd->DiscID() + " 12 ");
    EXPECT_EQ(q.substr(q.rfind(' ')), " 172");
}

// Identifier arithmetic: rows are discs given as track starts in whole seconds (frames 0)
// plus the last track's length.
struct IdRow {
    const char* name;
    std::vector<std::uint32_t> startSeconds;
    std::uint32_t lastLength;  // packed
    const char* discId;
};

void PrintTo(const IdRow& row, std::ostream* os) { *os << row.name; }

// A first start, then `times` more starts at `seconds`.
std::vector<std::uint32_t> Starts(std::uint32_t first, std::uint32_t seconds, int times) {
    std::vector<std::uint32_t> v{first};
    v.insert(v.end(), static_cast<std::size_t>(times), seconds);
    return v;
}

class CCdIdentifier : public ::testing::TestWithParam<IdRow> {};

TEST_P(CCdIdentifier, Computes) {
    const IdRow& row = GetParam();
    ScriptedDevice device;
    device.trackCount = static_cast<std::uint32_t>(row.startSeconds.size());
    for (std::uint32_t s : row.startSeconds) device.starts.push_back(PackMsf(s * 75));
    device.lastLength = row.lastLength;
    Reading r(std::move(device));
    EXPECT_EQ(r.cd->DiscID(), row.discId);
}

// 99 seconds has digit sum 18, so the first start sets the sum. With the last start at
// 1:39 and 2:00:00 long, the lead-out is 3:39:01 (219 s).
INSTANTIATE_TEST_SUITE_P(
    Table, CCdIdentifier,
    ::testing::Values(
        IdRow{"DigitSum254", Starts(2, 99, 14), Packed(2, 0, 0), "fe00d90f"},
        IdRow{"DigitSum255", Starts(3, 99, 14), Packed(2, 0, 0), "0000d80f"},
        IdRow{"DigitSum256", Starts(4, 99, 14), Packed(2, 0, 0), "0100d70f"},
        IdRow{"DigitSum510", Starts(6, 99, 28), Packed(2, 0, 0), "0000d51d"},
        // A start at 0:00:xx adds nothing: only 0:02 counts (sum 2); length 62 s.
        IdRow{"StartAtZeroSeconds", {0, 2}, Packed(1, 0, 0), "02003e02"},
        IdRow{"OneTrack", {2}, Packed(4, 0, 0), "0200f001"},
        // A lead-out before the first start: the length field is the 32-bit two's
        // complement of 2 - 600 and the text grows instead of a field being cut.
        IdRow{"NegativeLengthIsNotCut", {600, 2}, Packed(0, 0, 0), "08fffffdaa02"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(CCdIdentifier, LeadOutCarriesFramesIntoSecondsAndMinutes) {
    Reading r(OneTrack(Packed(12, 34, 70), Packed(3, 21, 4)));
    EXPECT_EQ((*r.cd->TrackTable())[1], (TrackEntry{15, 56, 0, 0}));
}

TEST(CCdPadLeftZeros, Table) {
    struct Row {
        const char* text;
        std::int16_t width;
        const char* padded;
    };
    for (const Row& row : {Row{"12345", 4, "12345"}, Row{"", 2, "00"}, Row{"7", 2, "07"},
                           Row{"AB", 2, "AB"}, Row{"1CF", 4, "01CF"}, Row{"X", 0, "X"},
                           Row{"X", -3, "X"}})
        EXPECT_EQ(CCd::PadLeftZeros(row.text, row.width), row.padded)
            << '"' << row.text << "\" width " << row.width;
}

} // namespace
} // namespace tracklore
