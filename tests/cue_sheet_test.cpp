// The portable cue sheet reader: positions from INDEX, PREGAP and POSTGAP across one or
// many data files, and refusals that name the line at fault.
#include "disc/cue_sheet.h"
#include "support/disc_image.h"
#include "support/image_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace tracklore {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

constexpr std::uint64_t kSector = 2352;

using Layout = testing::LayoutCase;

DataLengthOf Files(std::map<std::string, std::uint64_t> bytes) { return testing::DataFiles{std::move(bytes)}.Lengths(); }

class CueLayout : public ::testing::TestWithParam<Layout> {};

TEST_P(CueLayout, GivesAbsolutePositions) { testing::ExpectLayout(GetParam(), &ParseCueSheet); }

INSTANTIATE_TEST_SUITE_P(
    Table, CueLayout,
    ::testing::Values(
        Layout{"OneFile",
               "FILE \"a.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
               " TRACK 02 AUDIO\n  INDEX 00 03:31:00\n  INDEX 01 03:33:17\n",
               {{"a.bin", 34783 * kSector}}, {150, 16142}, 34933},
        // Each file follows the one before; INDEX times count from their own file.
        Layout{"FilePerTrack",
               "FILE \"1.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
               "FILE \"2.wav\" WAVE\n TRACK 02 AUDIO\n  INDEX 00 00:00:00\n  INDEX 01 00:02:00\n",
               {{"1.wav", 1000 * kSector}, {"2.wav", 500 * kSector}}, {150, 1300}, 1650},
        // PREGAP and POSTGAP are frames no file holds: they move everything after them.
        Layout{"Gaps",
               "FILE a.bin BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n  POSTGAP 00:01:00\n"
               " TRACK 02 AUDIO\n  PREGAP 00:02:00\n  INDEX 01 00:10:00\n  POSTGAP 00:00:10\n",
               {{"a.bin", 1500 * kSector}}, {150, 150 + 75 + 150 + 750}, 150 + 75 + 150 + 1500 + 10},
        // A 2048-byte data track after audio in one file: its sectors are smaller.
        Layout{"MixedSectorSizes",
               "FILE \"d.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
               " TRACK 02 MODE1/2048\n  INDEX 01 00:10:00\n",
               {{"d.bin", 750 * kSector + 300 * 2048 + 100}}, {150, 900}, 1200},
        // Lower case, CR LF, a byte-order mark, and commands that carry no positions.
        Layout{"Lenient",
               "\xEF\xBB\xBFREM GENRE Rock\r\nPERFORMER \"Somebody\"\r\nTITLE \"An Album\"\r\n"
               "file \"Some Name.bin\" binary\r\n  track 01 audio\r\n    FLAGS DCP\r\n"
               "    ISRC XX0000000000\r\n    index 01 00:00:00\r\n",
               {{"Some Name.bin", 7500 * kSector}}, {150}, 7650}),
    [](const auto& tc) { return std::string(tc.param.name); });

using Refusal = testing::RefusalCase;

class CueRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CueRefusal, NamesTheProblem) { testing::ExpectRefusal(GetParam(), &ParseCueSheet); }

INSTANTIATE_TEST_SUITE_P(
    Table, CueRefusal,
    ::testing::Values(
        Refusal{"TrackBeforeFile", "TRACK 01 AUDIO\n", "line 1: TRACK before any FILE"},
        Refusal{"NoIndex1", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\n",
                "line 2: track 1 has no INDEX 01"},
        Refusal{"TrackSkipped", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 03 AUDIO\n",
                "line 4: track 3 after track 1"},
        Refusal{"BadTime", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n",
                "line 3: '00:60:00' is not a time"},
        Refusal{"BadFrames", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n", "not a time"},
        Refusal{"UnknownMode", "FILE a.bin BINARY\nTRACK 01 VIDEO\n", "unknown track mode 'VIDEO'"},
        Refusal{"UnknownCommand", "FILE a.bin BINARY\nHELLO\n", "line 2: unknown command 'HELLO'"},
        Refusal{"OpenQuote", "FILE \"a.bin BINARY\n", "line 1: a quote is not closed"},
        Refusal{"MissingData", "FILE b.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "b.bin: missing"},
        Refusal{"Mp3", "FILE a.mp3 MP3\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "cannot tell the length of MP3"},
        Refusal{"IndexBack", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:10:00\nINDEX 01 00:05:00\n",
                "index goes back"},
        Refusal{"TrackBeforePrevious",
                "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:10:00\nTRACK 02 AUDIO\nINDEX 01 00:05:00\n",
                "track 2 starts before track 1"},
        Refusal{"DataTooShort", "FILE a.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 05:00:00\n",
                "a.bin ends before track 1 starts"},
        Refusal{"NoTracks", "REM nothing here\n", "no tracks"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The answers the image devices give for a table: starts as they stand, lengths one frame
// short of the next start (the lead-out for the last), and no track outside 1..N.
TEST(TableOfContents, PackedTrackAnswersAndRefusals) {
    const TableOfContents toc{{150, 4650}, 9151};  // 0:02.00, 1:02.00; lead-out 2:02.01
    std::uint32_t msf = 0;
    EXPECT_EQ(PackedTrack(toc, 1, TrackAnswer::Start, msf), "");
    EXPECT_EQ(msf, 0x000200u);
    EXPECT_EQ(PackedTrack(toc, 1, TrackAnswer::Length, msf), "");
    EXPECT_EQ(msf, 0x4A3B00u) << "4499 frames: 0:59.74";
    EXPECT_EQ(PackedTrack(toc, 2, TrackAnswer::Length, msf), "");
    EXPECT_EQ(msf, 0x000001u) << "4500 frames: 1:00.00";
    msf = 7;
    EXPECT_EQ(PackedTrack(toc, 0, TrackAnswer::Start, msf), "no track 0");
    EXPECT_EQ(PackedTrack(toc, 3, TrackAnswer::Length, msf), "no track 3");
    EXPECT_EQ(msf, 7u) << "a refusal leaves the answer alone";
}

TEST(CueSheet, NulInTheMiddleIsRefused) {
    using namespace std::string_literals;
    const std::string text = "FILE a.bin BINARY\n\0TRACK 01 AUDIO\n"s;
    EXPECT_EQ(ParseCueSheet(text, Files({{"a.bin", 9000 * kSector}})).error, "not a text file");
}

TEST(CueSheet, LongLinesAreRefused) {
    const std::string text = "REM " + std::string(5000, 'x') + "\n";
    EXPECT_THAT(ParseCueSheet(text, Files({})).error, HasSubstr("line 1: line too long"));
}

// From files: data beside the sheet, a WAVE header read for its audio length, and a
// name written with backslashes found by its last part.
using testing::WriteWave;

TEST(CueSheetFile, WaveLengthComesFromItsDataChunk) {
    testing::TempDir dir;
    WriteWave(dir.path() / "01.wav", 2352 * 300, 44100);
    WriteWave(dir.path() / "02.wav", 2352 * 200 + 100, 44100);
    std::ofstream(dir.path() / "x.cue") << "FILE \"01.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                                           "FILE \"C:\\rips\\02.wav\" WAVE\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n";
    const CueResult r = ReadCueSheet((dir.path() / "x.cue").string());
    ASSERT_EQ(r.error, "");
    EXPECT_THAT(r.toc.starts, ElementsAreArray({150u, 450u}));
    EXPECT_EQ(r.toc.leadOut, 650u);
}

TEST(CueSheetFile, WaveThatIsNotCdAudioIsRefused) {
    testing::TempDir dir;
    WriteWave(dir.path() / "01.wav", 2352 * 300, 48000);
    std::ofstream(dir.path() / "x.cue") << "FILE \"01.wav\" WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n";
    EXPECT_THAT(ReadCueSheet((dir.path() / "x.cue").string()).error,
                HasSubstr("line 1: 01.wav: not CD audio"));
}

TEST(CueSheetFile, MissingSheetAndDataAreNamed) {
    testing::TempDir dir;
    EXPECT_NE(ReadCueSheet((dir.path() / "none.cue").string()).error, "");
    std::ofstream(dir.path() / "x.cue") << "FILE \"gone.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n";
    EXPECT_THAT(ReadCueSheet((dir.path() / "x.cue").string()).error,
                HasSubstr("line 1: gone.bin: no such data file"));
}

// Only regular files are opened: a directory (or, where there are such, a FIFO or a
// device) is refused by what it is, before any open could wait on it.
TEST(CueSheetFile, WhatIsNotARegularFileIsRefused) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder.bin");
    std::ofstream(dir.path() / "x.cue") << "REM\nFILE \"folder.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n";
    EXPECT_EQ(ReadCueSheet((dir.path() / "x.cue").string()).error, "line 2: folder.bin: a directory, not a regular file");
    EXPECT_EQ(ReadCueSheet(dir.path().string()).error, "a directory, not a regular file");
    EXPECT_EQ(ReadCueSheet((dir.path() / "none.cue").string()).error, "no such file");
}

// A folder that is not there falls back to the name's last part beside the sheet; a
// folder that is there is looked in.
TEST(CueSheetFile, DataInAFolderBesideTheSheet) {
    testing::TempDir dir;
    std::filesystem::create_directory(dir.path() / "data");
    testing::WriteSparse(dir.path() / "data" / "a.bin", 100 * kSector);
    testing::WriteSparse(dir.path() / "b.bin", 50 * kSector);
    std::ofstream(dir.path() / "x.cue") << "FILE \"data/a.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                                           "FILE \"gone/b.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n";
    const CueResult r = ReadCueSheet((dir.path() / "x.cue").string());
    ASSERT_EQ(r.error, "");
    EXPECT_THAT(r.toc.starts, ElementsAreArray({150u, 250u}));
    EXPECT_EQ(r.toc.leadOut, 300u);
}

TEST(CueSheetFile, FixturesAgreeWithWhatTheyState) {
    for (const char* name : {"one.cue", "two.cue", "twelve.cue", "ninety-nine.cue", "enhanced.cue",
                             "files.cue"}) {
        const testing::DiscImage image(name);
        const CueResult r = ReadCueSheet(image.path().string());
        ASSERT_EQ(r.error, "") << name;
        EXPECT_EQ(r.toc.starts, image.toc().offsets) << name;
        EXPECT_EQ(r.toc.leadOut, image.toc().leadOut) << name;
    }
}

} // namespace
} // namespace tracklore
