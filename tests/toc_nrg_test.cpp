// The portable readers of cdrdao toc files and Nero images: positions from every kind of
// piece and chunk, and refusals that name the line or byte at fault for each way a
// table can be wrong, including the inputs that crashed libcdio's parsers.
#include "disc/image_device.h"
#include "protocol/text.h"
#include "disc/msf.h"
#include "disc/nrg_file.h"
#include "disc/toc_file.h"
#include "support/disc_image.h"
#include "support/image_cases.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <limits>
#include <map>
#include <tuple>

namespace tracklore {
namespace {

using testing::BigEndian;
using testing::MakeNrg;
using testing::NrgChunk;
using testing::NrgFooter;
using testing::NrgLayout;
using testing::NrgParts;
using testing::NrgTrack;
using testing::TempDir;
using ::testing::ElementsAreArray;

// The bytes of one raw CD sector, which is one frame, 1/75 of a second. As audio it is 588 samples
// of four bytes.
constexpr std::uint64_t kSector = 2352;

using Files = testing::DataFiles;
using TocCase = testing::LayoutCase;

// An empty fixture: it gives the table below a suite name of its own and fixes the type that
// GetParam returns.
class TocLayout : public ::testing::TestWithParam<TocCase> {};

// The parser is passed as a function pointer, so the shared checker holds no knowledge of toc
// files; the table supplies the text, the data files with their sizes, and the positions expected.
TEST_P(TocLayout, GivesAbsolutePositions) { testing::ExpectLayout(GetParam(), &ParseTocFile); }

// Positions are in frames from the start of the lead-in, 75 to a second. In StartAndLength
// 03:33:17 is 213 * 75 + 17 = 15992 frames, so track 2 starts at 150 + 15992 = 16142; 04:10:41
// adds 18791, which puts the lead-out at 34933. In StartWithoutTimeRoundsUp a single silent sample
// moves the start to the next whole frame, 151, while the lead-out counts whole frames alone: 150
// + 75 = 225. In ZeroOfAnotherMode 4864 bytes are two sectors of 2336 + 96. The last argument
// names each test after its row, so the names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, TocLayout,
    ::testing::Values(
        // Each track as long as its pieces; the first after the two-second lead-in.
        TocCase{"StartAndLength",
                "CD_DA\nTRACK AUDIO\nFILE \"a.bin\" 0 03:33:17\nTRACK AUDIO\nFILE \"a.bin\" 03:33:17 04:10:41\n",
                {{"a.bin", 34783 * kSector}}, {150, 16142}, 34933},
        // No length: to the end of the data file, from where the piece starts in it.
        TocCase{"LastPieceToTheEnd",
                "CD_DA\nTRACK AUDIO\nFILE \"a.bin\" 0 03:33:17\nTRACK AUDIO\nFILE \"a.bin\" 03:33:17\n",
                {{"a.bin", 34783 * kSector}}, {150, 16142}, 34933},
        TocCase{"LengthZeroIsToTheEnd",
                "TRACK AUDIO\nFILE \"a.bin\" 0 03:33:17\nTRACK AUDIO\nFILE \"a.bin\" 03:33:17 0\n",
                {{"a.bin", 34783 * kSector}}, {150, 16142}, 34933},
        // Plain numbers are samples, 588 to a frame.
        TocCase{"Samples", "TRACK AUDIO\nFILE \"a.bin\" 0 9403296\nTRACK AUDIO\nFILE \"a.bin\" 9403296 11049108\n",
                {{"a.bin", 34783 * kSector}}, {150, 16142}, 34933},
        // A partial sector at the end of a file does not make a frame.
        TocCase{"PartialSectorDropped", "TRACK AUDIO\nFILE \"a.bin\" 0\n", {{"a.bin", 1000 * kSector + 2000}}, {150},
                1150},
        TocCase{"StartIsWhereIndexOneLies",
                "TRACK AUDIO\nFILE \"a.bin\" 0 01:00:00\nTRACK AUDIO\nFILE \"a.bin\" 01:00:00 01:00:00\nSTART 00:02:00\n",
                {{"a.bin", 9000 * kSector}}, {150, 4800}, 9150},
        // START without a time: where the track is at that point.
        TocCase{"StartWithoutTime",
                "TRACK AUDIO\nFILE \"a.bin\" 0 01:00:00\nTRACK AUDIO\nSILENCE 00:01:00\nSTART\nFILE \"a.bin\" 0 01:00:00\n",
                {{"a.bin", 9000 * kSector}}, {150, 4725}, 9225},
        TocCase{"StartWithoutTimeRoundsUp", "TRACK AUDIO\nSILENCE 1\nSTART\nFILE \"a.bin\" 0 00:01:00\n",
                {{"a.bin", 9000 * kSector}}, {151}, 225},
        // PREGAP adds silence that no file holds, and is where index 1 lies.
        TocCase{"Pregap",
                "TRACK AUDIO\nFILE \"a.bin\" 0 01:00:00\nTRACK AUDIO\nPREGAP 00:02:00\nFILE \"a.bin\" 01:00:00\n",
                {{"a.bin", 9000 * kSector}}, {150, 4800}, 9300},
        TocCase{"PregapOfTheFirstTrack", "TRACK AUDIO\nPREGAP 00:02:00\nFILE \"a.bin\" 0\n", {{"a.bin", 9000 * kSector}},
                {300}, 9300},
        TocCase{"SilenceCounts", "TRACK AUDIO\nSILENCE 00:01:00\nFILE \"a.bin\" 0\nSILENCE 588\n",
                {{"a.bin", 100 * kSector}}, {150}, 326},
        // Data tracks count the sectors of their mode: 2048 bytes for MODE1.
        TocCase{"DataTrackSectors", "CD_ROM\nTRACK MODE1\nDATAFILE \"d.iso\"\nZERO 00:02:00\nTRACK AUDIO\nFILE \"a.bin\" 0\n",
                {{"d.iso", 3000 * 2048}, {"a.bin", 750 * kSector}}, {150, 3300}, 4050},
        TocCase{"DataLengthInBytesAndTime", "TRACK MODE2_RAW\nDATAFILE \"d.bin\" 235200\nDATAFILE \"d.bin\" 00:01:00\n",
                {{"d.bin", 1000 * kSector}}, {150}, 325},
        TocCase{"SubChannelDataInTheFile", "TRACK MODE1 RW_RAW\nDATAFILE \"d.bin\"\n", {{"d.bin", 100 * (2048 + 96)}},
                {150}, 250},
        TocCase{"ZeroOfAnotherMode", "TRACK MODE1\nZERO MODE2 RW 4864\nDATAFILE \"d.iso\"\n", {{"d.iso", 10 * 2048}},
                {150}, 162},
        TocCase{"ByteOffset", "TRACK AUDIO\nFILE \"a.bin\" #4704 0\n", {{"a.bin", 1002 * kSector}}, {150}, 1150},
        TocCase{"ByteOffsetApart", "TRACK MODE1\nDATAFILE \"d.iso\" # 2048\n", {{"d.iso", 11 * 2048}}, {150}, 160},
        // Raw audio read as data: bytes, four to a sample.
        TocCase{"DatafileInAnAudioTrack", "TRACK AUDIO\nDATAFILE \"a.bin\"\n", {{"a.bin", 100 * kSector}}, {150}, 250},
        // Given its length, a FIFO is never opened and need not be there.
        TocCase{"FifoStatement", "TRACK AUDIO\nFIFO \"/tmp/pipe\" 00:10:00\n", {}, {150}, 900},
        TocCase{"StandardInputWithALength", "TRACK AUDIO\nFILE \"-\" 0 00:10:00\n", {}, {150}, 900},
        TocCase{"ZeroInAnAudioTrackIsSilence", "CD_DA\nTRACK AUDIO\nZERO 03:00:00\n", {}, {150}, 13650},
        // Comments, CD-TEXT blocks (braces in their strings too), flags, case and layout.
        TocCase{"Decorations",
                "// made by hand\nCD_DA CATALOG \"0000000000000\"\nCD_TEXT { LANGUAGE_MAP { 0 : EN }\n"
                "  LANGUAGE 0 { TITLE \"} not the end // nor a comment\" SIZE_INFO { 0, 1, 2 } } }\n"
                "track audio two_channel_audio no copy copy no pre_emphasis pre_emphasis\n"
                "  isrc \"XX0000000000\" cd_text { language 0 { title \"x\" } }\n"
                "  audiofile \"a b.bin\" swap 0 00:10:00 // ten seconds\n  index 00:05:00\n"
                "TRACK AUDIO FOUR_CHANNEL_AUDIO FILE \"a b.bin\" 00:10:00 START 00:00:10 INDEX 00:01:00\n",
                {{"a b.bin", 1500 * kSector}}, {150, 910}, 1650},
        TocCase{"EscapesInNames", "TRACK AUDIO\nFILE \"say \\\"hi\\\" \\101\\\\.bin\" 0\n",
                {{"say \"hi\" A\\.bin", 100 * kSector}}, {150}, 250}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Both files are read in an audio track, and d.bin once with each kind of statement, so it is the
// name's ending and not the keyword that decides how a file is measured.
TEST(TocFile, AudioFilesEndingInWavAreMeasuredAsWave) {
    Files files{{{"a.wav", 100 * kSector}, {"d.bin", 10 * kSector}}};
    // No file exists on disk here: the parser asks the callback from Lengths() for each size.
    // `files` has a name because its types are looked at after the parse; the tests that need just
    // the result use a temporary.
    const ImageResult r =
        ParseTocFile("TRACK AUDIO\nFILE \"a.wav\" 0\nDATAFILE \"d.bin\"\nAUDIOFILE \"d.bin\" 0\n", files.Lengths());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ((*files.types)["a.wav"], "WAVE");
    EXPECT_EQ((*files.types)["d.bin"], "BINARY");
}

TEST(TocFile, NinetyNineTracksAndNoMore) {
    // Each track is 4 seconds, 300 frames, with no pregap, so track 99 starts at 150 + 98 * 300 =
    // 29550 and the lead-out is 300 further on, at 29850.
    std::string toc;
    for (int t = 1; t <= 99; ++t) toc += "TRACK AUDIO\nSILENCE 00:04:00\n";
    const ImageResult r = ParseTocFile(toc, Files{}.Lengths());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.toc.starts.size(), 99u);
    EXPECT_EQ(r.toc.starts[98], 150u + 98 * 300);
    EXPECT_EQ(r.toc.leadOut, 150u + 99 * 300);
    EXPECT_EQ(ParseTocFile(toc + "TRACK AUDIO\nSILENCE 00:04:00\n", Files{}.Lengths()).error,
              "line 199: a track after track 99; a CD holds 1 to 99");
}

using TocRefusalCase = testing::RefusalCase;

// A fixture apart from TocLayout, because its rows carry an expected message in place of data
// files and positions.
class TocRefusal : public ::testing::TestWithParam<TocRefusalCase> {};

// A row may give just part of the message: UnknownMode leaves out the list of modes that
// FuzzedTrackTrackDatafile spells out.
TEST_P(TocRefusal, NamesTheLineAndTheReason) { testing::ExpectRefusal(GetParam(), &ParseTocFile); }

INSTANTIATE_TEST_SUITE_P(
    Table, TocRefusal,
    ::testing::Values(
        // Found by fuzzing: libcdio divided by zero on it.
        TocRefusalCase{"FuzzedTrackTrackDatafile", "TRACK\nTRACK\nDATAFILE",
                       "line 2: 'TRACK' is not a track mode (AUDIO, MODE1, MODE2, ...)"},
        TocRefusalCase{"TrackAtTheEnd", "TRACK AUDIO\nSILENCE 00:01:00\n\nTRACK", "line 4: TRACK needs a mode"},
        TocRefusalCase{"DatafileWithoutName", "TRACK MODE1\nDATAFILE", "line 2: DATAFILE needs a file name in quotes"},
        TocRefusalCase{"UnknownMode", "TRACK VIDEO\n", "line 1: 'VIDEO' is not a track mode"},
        TocRefusalCase{"UnknownStatement", "TRACK AUDIO\nFILE \"a.bin\" 0\nHELLO 1\n", "line 3: unknown statement 'HELLO'"},
        TocRefusalCase{"PieceBeforeAnyTrack", "CD_DA\nFILE \"a.bin\" 0\n", "line 2: 'FILE' before the first TRACK"},
        TocRefusalCase{"DiscTypeAfterATrack", "TRACK AUDIO\nCD_DA\n", "line 2: CD_DA belongs before the first TRACK"},
        TocRefusalCase{"StrayBrace", "TRACK AUDIO\n}\n", "line 2: '}' where a statement belongs"},
        TocRefusalCase{"OpenQuote", "TRACK AUDIO\nFILE \"a.bin 0\nTRACK AUDIO\n", "line 2: a quote is not closed"},
        TocRefusalCase{"OpenCdText", "CD_TEXT {\n LANGUAGE 0 {\n", "line 1: CD_TEXT block is not closed"},
        TocRefusalCase{"CdTextWithoutBlock", "CD_TEXT TRACK AUDIO", "line 1: CD_TEXT needs a block in braces, not 'TRACK'"},
        TocRefusalCase{"FileWithoutStart", "TRACK AUDIO\nFILE \"a.bin\"\nTRACK AUDIO\n",
                       "line 3: FILE needs a start (MM:SS:FF or samples), not 'TRACK'"},
        TocRefusalCase{"FileInADataTrack", "TRACK MODE1\nFILE \"a.bin\" 0\n", "line 2: FILE in a data track"},
        TocRefusalCase{"SilenceInADataTrack", "TRACK MODE1\nSILENCE 100\n", "line 2: SILENCE in a data track"},
        TocRefusalCase{"BadSeconds", "TRACK AUDIO\nFILE \"a.bin\" 00:60:00\n", "line 2: '00:60:00' is not a time MM:SS:FF"},
        TocRefusalCase{"BadFrames", "TRACK AUDIO\nFILE \"a.bin\" 0 00:00:75\n", "'00:00:75' is not a time"},
        TocRefusalCase{"NumberTooLarge", "TRACK AUDIO\nSILENCE 99999999999999999999\n", "line 2: '99999999999999999999' is not a number"},
        TocRefusalCase{"StartTakesATime", "TRACK AUDIO\nSILENCE 100\nSTART 100\n", "line 3: START takes a time MM:SS:FF"},
        TocRefusalCase{"BadOffset", "TRACK AUDIO\nFILE \"a.bin\" #x 0\n", "line 2: '#x' is not a byte offset"},
        TocRefusalCase{"NoAfterwards", "TRACK AUDIO\nNO SILENCE 100\n", "line 2: NO needs COPY or PRE_EMPHASIS, not 'SILENCE'"},
        TocRefusalCase{"MissingDataFile", "TRACK AUDIO\nFILE \"b.bin\" 0\n", "line 2: b.bin: missing"},
        TocRefusalCase{"StartPastTheData", "TRACK AUDIO\nFILE \"a.bin\" 02:00:01\n", "line 2: a.bin ends before the start"},
        TocRefusalCase{"LengthPastTheData", "TRACK AUDIO\nFILE \"a.bin\" 01:00:00 01:00:01\n",
                       "line 2: a.bin ends before the length this FILE reads"},
        TocRefusalCase{"DataLengthPastTheData", "TRACK MODE2_RAW\nDATAFILE \"a.bin\" 02:00:01\n",
                       "line 2: a.bin ends before the length this DATAFILE reads"},
        TocRefusalCase{"OffsetPastTheData", "TRACK MODE1\nDATAFILE \"a.bin\" #21168001\n",
                       "line 2: a.bin holds 21168000 bytes, fewer than its offset #21168001"},
        TocRefusalCase{"StandardInputWithoutLength", "TRACK AUDIO\nFILE \"-\" 0\n",
                       "line 2: audio from standard input needs a length"},
        TocRefusalCase{"PregapAfterData", "TRACK AUDIO\nSILENCE 100\nPREGAP 00:02:00\n",
                       "line 3: PREGAP belongs before the track's data"},
        TocRefusalCase{"SecondStart", "TRACK AUDIO\nSTART 00:00:01\nSILENCE 00:10:00\nSTART 00:00:02\n",
                       "line 4: a second START"},
        TocRefusalCase{"StartAtTheEnd", "TRACK AUDIO\nFILE \"a.bin\" 0 00:01:00\nSTART\n",
                       "line 1: track 1 is no longer than its pregap"},
        TocRefusalCase{"StartPastTheEnd", "TRACK AUDIO\nSTART 00:05:00\nFILE \"a.bin\" 0 00:01:00\n",
                       "line 1: track 1 is no longer than its pregap"},
        TocRefusalCase{"EmptyTrack", "TRACK AUDIO\nTRACK AUDIO\nSILENCE 100000\n", "line 1: track 1 holds no data"},
        TocRefusalCase{"NoTracks", "CD_DA\n// nothing else\n", "no tracks on the disc"},
        TocRefusalCase{"LongerThanAnyCd", "TRACK AUDIO\nSILENCE 256:00:00\n", "line 2: the disc is longer than 255 minutes"},
        TocRefusalCase{"ManyLongPieces",
                       "TRACK AUDIO\nSILENCE 999999999999\nSILENCE 999999999999\nSILENCE 999999999999\n",
                       "line 2: the disc is longer than 255 minutes"},
        TocRefusalCase{"Nul", std::string("TRACK AUDIO\n\0SILENCE 100\n", 25), "not a text file"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// From files: data found beside the toc file whatever the current directory, a name
// with a folder in it, and files that are not regular ones refused without opening.
using testing::CurrentDirectory;
using testing::WriteSparse;

// The two folders both hold a two.bin, of different lengths, so the lead-out shows which was read:
// 150 + 1000 + 500 = 1650 beside the toc file, but 1157 with the seven sectors of the other.
TEST(TocFileOnDisk, DataFilesAreFoundBesideTheTocFile) {
    TempDir dir, elsewhere;
    std::filesystem::create_directory(dir.path() / "audio");
    WriteSparse(dir.path() / "audio" / "one.bin", 1000 * kSector);
    WriteSparse(dir.path() / "two.bin", 500 * kSector);
    WriteSparse(elsewhere.path() / "two.bin", 7 * kSector);  // the current directory's is not the one
    // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
    // before the reader opens it. The other tests here write their files in the same way.
    std::ofstream(dir.path() / "x.toc") << "CD_DA\nTRACK AUDIO\nFILE \"audio/one.bin\" 0\nTRACK AUDIO\nFILE \"two.bin\" 0\n";
    // Declared after `elsewhere`, so it is destroyed first, while that folder still exists.
    const CurrentDirectory cd(elsewhere.path());
    const ImageResult r = ReadTocFile((dir.path() / "x.toc").string());
    ASSERT_EQ(r.error, "");
    EXPECT_THAT(r.toc.starts, ElementsAreArray({150u, 1150u}));
    EXPECT_EQ(r.toc.leadOut, 1650u);
}

TEST(TocFileOnDisk, WaveAudioIsMeasuredByItsDataChunk) {
    TempDir dir;
    testing::WriteWave(dir.path() / "a.wav", 300 * kSector);
    std::ofstream(dir.path() / "x.toc") << "TRACK AUDIO\nFILE \"a.wav\" 0\n";
    const ImageResult r = ReadTocFile((dir.path() / "x.toc").string());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.toc.leadOut, 450u) << "the header would not change the frames; 300 frames of data do";
}

TEST(TocFileOnDisk, MissingOrIrregularFilesAreNamed) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder.bin");
    std::ofstream(dir.path() / "x.toc") << "CD_DA\n\nTRACK AUDIO\nFILE \"folder.bin\" 0\n";
    std::ofstream(dir.path() / "y.toc") << "CD_DA\nTRACK AUDIO\nFILE \"gone.bin\" 0\n";
    EXPECT_EQ(ReadTocFile((dir.path() / "x.toc").string()).error, "line 4: folder.bin: a directory, not a regular file");
    EXPECT_EQ(ReadTocFile((dir.path() / "y.toc").string()).error, "line 3: gone.bin: no such data file beside the toc file");
    EXPECT_EQ(ReadTocFile((dir.path() / "none.toc").string()).error, "no such file");
    EXPECT_EQ(ReadTocFile(dir.path().string()).error, "a directory, not a regular file");
}

// The expected table comes with each fixture through DiscImage, not from the parser, so the two
// accounts are independent of each other.
TEST(TocFileOnDisk, FixturesAgreeWithWhatTheyState) {
    for (const char* name : {"two.toc", "two-to-end.toc", "twelve.toc", "enhanced.toc", "files.toc", "mixed.toc"}) {
        const testing::DiscImage image(name);
        const ImageResult r = ReadTocFile(image.path().string());
        // An ASSERT returns from the whole test, so the fixtures after a refused one are not
        // tried; the name printed with it tells where the loop stopped.
        ASSERT_EQ(r.error, "") << name;
        EXPECT_EQ(r.toc.starts, image.toc().offsets) << name;
        EXPECT_EQ(r.toc.leadOut, image.toc().leadOut) << name;
    }
}

// Where a toc file and a cue sheet describe one disc, they give one table.
TEST(TocFileOnDisk, FixturesAgreeWithTheirCueSheets) {
    // The names need not match: two-to-end.toc gives its last track no length of its own from the
    // data file's end, and is held against two.cue.
    for (const auto& [toc, cue] : std::vector<std::pair<const char*, const char*>>{
             {"two-to-end.toc", "two.cue"}, {"twelve.toc", "twelve.cue"}, {"enhanced.toc", "enhanced.cue"},
             {"files.toc", "files.cue"}}) {
        const testing::DiscImage tocImage(toc), cueImage(cue);
        // Both go through ReadImage, which gets nothing but the path, so its choice of reader is
        // tested along with the readers. The expected values are the other reader's result, so a
        // mistake that both share would not show here.
        const ImageResult fromToc = ReadImage(tocImage.path().string());
        const ImageResult fromCue = ReadImage(cueImage.path().string());
        ASSERT_EQ(fromToc.error, "") << toc;
        ASSERT_EQ(fromCue.error, "") << cue;
        EXPECT_EQ(fromToc.toc.starts, fromCue.toc.starts) << toc;
        EXPECT_EQ(fromToc.toc.leadOut, fromCue.toc.leadOut) << toc;
    }
}

// Nero images, parsed from memory: the sectors are never read, so a long image costs
// only its chunks.
ImageResult ParseInMemory(std::uint64_t dataBytes, const std::string& tail) {
    // `tail` is the real end of the image, chunks and footer; `dataBytes` is just a number that
    // stands before it.
    const std::uint64_t size = dataBytes + tail.size();
    // The callback hands over the last n bytes of the image, as a reader of a real file would by
    // seeking back from its end.
    return ParseNrgImage(size, [&](std::size_t n, std::string& to, std::string& error) {
        // Asking for more than the whole image fails with a message, as reading before the start
        // of a file would.
        if (n > size) {
            error = "past the end";
            return false;
        }
        // Within the tail this is a plain suffix; beyond it the sectors are made up as zeros. With
        // a tail of 100 bytes, n = 40 gives its last 40, and n = 130 gives 30 zeros and then all
        // of it. Memory goes by n and not by `dataBytes`, which is why a row can claim 4000000000
        // bytes of data.
        to = n <= tail.size() ? tail.substr(tail.size() - n) : std::string(n - tail.size(), '\0') + tail;
        return true;
    });
}

// For images built by MakeNrg, which knows how many bytes its sectors would take.
ImageResult ParseInMemory(const NrgParts& parts) { return ParseInMemory(parts.dataBytes, parts.Tail()); }

// Each track is given as its pregap and its length in frames, and for data tracks also the bytes
// of a sector and the mode number. `starts` and `leadOut` are absolute, with the lead-in's 150
// frames counted.
struct NrgCase {
    const char* name;
    NrgLayout layout;
    std::vector<NrgTrack> tracks;
    std::vector<std::uint32_t> starts;
    std::uint32_t leadOut;
};

// googletest finds this by the type's namespace and prints the name when a row fails; without it
// the message would show the struct's raw bytes.
void PrintTo(const NrgCase& c, std::ostream* os) { *os << c.name; }

class NrgLayoutTable : public ::testing::TestWithParam<NrgCase> {};

TEST_P(NrgLayoutTable, GivesAbsolutePositions) {
    const NrgCase& c = GetParam();
    const NrgParts parts = MakeNrg(c.layout, c.tracks);
    // The writer's positions are checked against the row first, and the test stops if they differ,
    // so a mistake in MakeNrg or in the row is not taken for one in the parser.
    ASSERT_EQ(parts.toc.offsets, c.starts) << "the writer's own account";
    testing::ExpectTable(ParseInMemory(parts), c.starts, c.leadOut);
}

// In disc-at-once the pregaps are part of the tracks' own data, and the first one is the lead-in's
// 150 frames: DaoV1 gives 150 + 15992 + 75 = 16217 for track 2, and 16217 + 18791 = 35008 for the
// lead-out. In track-at-once 150 frames are added before each track though the image holds none of
// them: TaoV2 gives 150, then 150 + 1000 + 150 = 1300, then 1300 + 2000 + 150 = 3450, and ends at
// 3450 + 500 = 3950.
INSTANTIATE_TEST_SUITE_P(
    Table, NrgLayoutTable,
    ::testing::Values(
        // Disc-at-once: index 1 of each track where the cue chunk says; 150 frames for the lead-in.
        NrgCase{"DaoV2", NrgLayout::DaoV2, {{150, 15992}, {0, 18791}}, {150, 16142}, 34933},
        NrgCase{"DaoV2Pregaps", NrgLayout::DaoV2, {{150, 15842}, {150, 18791}}, {150, 16142}, 34933},
        NrgCase{"DaoV1", NrgLayout::DaoV1, {{150, 15992}, {75, 18791}}, {150, 16217}, 35008},
        // The first track's index 1 need not follow the lead-in at once.
        NrgCase{"DaoLongFirstPregap", NrgLayout::DaoV2, {{300, 1000}}, {300}, 1300},
        NrgCase{"DaoDataTrack", NrgLayout::DaoV2, {{150, 1000, 2352, 7}, {150, 3000, 2048, 0}}, {150, 1300}, 4300},
        // Track-at-once: two seconds between tracks that the image does not hold.
        NrgCase{"TaoV1", NrgLayout::TaoV1, {{0, 15992}, {0, 18791}}, {150, 16292}, 35083},
        NrgCase{"TaoV2", NrgLayout::TaoV2, {{0, 1000}, {0, 2000, 2048, 0}, {0, 500, 2336, 3}}, {150, 1300, 3450},
                3950}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Long, in time and in chunks: more than the 4096 bytes of chunks libcdio allowed.
TEST(NrgImage, NinetyNineTracksWithTheirChunksPastFourKilobytes) {
    // Each track takes 150 + 11000 = 11150 frames, and the first pregap is the lead-in itself, so
    // the lead-out is 99 * 11150 = 1103850 with nothing added. That is still under 255 minutes,
    // which are 1147500 frames; longer tracks could be refused for their length.
    const NrgParts parts = MakeNrg(NrgLayout::DaoV2, std::vector<NrgTrack>(99, NrgTrack{150, 11000}));
    // Keeps the test to its purpose: the track table alone is 22 + 99 * 42 = 4180 bytes, and if
    // the writer's chunks ever shrank below the old bound, this would say so.
    ASSERT_GT(parts.chunks.size(), 4096u);
    const ImageResult r = ParseInMemory(parts);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.toc.starts.size(), 99u);
    EXPECT_EQ(r.toc.starts[98], 150u + 98 * 11150);
    EXPECT_EQ(r.toc.leadOut, 99u * 11150);
}

// Tables written by hand, each wrong in one way.
std::string Cuex(const std::vector<std::tuple<int, int, std::int32_t>>& entries) {
    std::string out;
    // An entry is eight bytes: 0x01, the track, the index, a zero and the sector as four
    // big-endian bytes. Sectors are signed and count from the end of the lead-in, so -150 goes out
    // as FFFFFF6A and stands for absolute frame 0. The braces build the string from single
    // characters, which keeps the zero that a literal would end at.
    for (const auto& [track, index, sector] : entries)
        out += std::string{'\x01', static_cast<char>(track), static_cast<char>(index), '\0'} +
               BigEndian(static_cast<std::uint32_t>(sector), 4);
    return NrgChunk("CUEX", out);
}
// One track with index 1 at sector 0 and the lead-out at sector 1000, which are frames 150 and
// 1150. Rows that test another chunk put this one first, so the refusal comes from the chunk that
// follows. It takes 8 + 4 * 8 = 40 bytes, a number ChunkErrorsNameTheirByte relies on.
const std::string kGoodCue = Cuex({{0, 0, -150}, {1, 0, -150}, {1, 1, 0}, {0xAA, 1, 1000}});
// A chunk with no content, just the eight bytes of name and length.
const std::string kEnd = NrgChunk("END!", "");

// The offsets are where the pregap begins, where index 1 lies and where the data ends, in bytes of
// the image. `width` is the bytes of each: 8 makes a DAOX chunk with entries of 18 + 3 * 8 = 42
// bytes, and 4 a DAOI chunk with entries of 30. Nothing is checked here, so that a row can write
// any wrong value it needs. The count goes into one byte.
std::string Dao(int width, const std::vector<std::array<std::uint64_t, 4>>& tracks) {  // sector size, 3 offsets
    std::string out = BigEndian(0, 4) + std::string(16, '\0') + '\x01' + static_cast<char>(tracks.size());
    for (const auto& t : tracks)
        out += std::string(12, '\0') + BigEndian(t[0], 2) + std::string("\x07\0\0\x01", 4) + BigEndian(t[1], width) +
               BigEndian(t[2], width) + BigEndian(t[3], width);
    return NrgChunk(width == 8 ? "DAOX" : "DAOI", out);
}

// Start and length are in bytes of the image, and `sector` is where the track starts on the disc.
// With the closing zero an entry is 20 bytes; the wider ETN2 chunk has entries of 32.
std::string Etnf(const std::vector<std::array<std::uint32_t, 4>>& tracks) {  // start, length, mode, sector
    std::string out;
    for (const auto& t : tracks)
        out += BigEndian(t[0], 4) + BigEndian(t[1], 4) + BigEndian(t[2], 4) + BigEndian(t[3], 4) + BigEndian(0, 4);
    return NrgChunk("ETNF", out);
}

// `dataBytes` is put in front of `tail` as sectors that are never stored, so byte numbers in
// `error` count from the start of the whole image.
struct NrgRefusalCase {
    const char* name;
    std::uint64_t dataBytes;
    std::string tail;  // chunks and footer; when it holds no footer, the whole file
    const char* error;
};

// The name alone, because `tail` holds binary bytes and in one row three megabytes of them.
void PrintTo(const NrgRefusalCase& r, std::ostream* os) { *os << r.name; }

// The first rows are about the footer, a name followed by the offset of the chunks, in 4 bytes for
// NERO and 8 for NER5. After 125 bytes of zeros the offset field is at 125 + 4 = 129, and after 10
// it is at 14, which are the bytes those messages name.
class NrgRefusal : public ::testing::TestWithParam<NrgRefusalCase> {};

// As with the toc rows, some messages are given in part, often without the byte they begin with;
// ChunkErrorsNameTheirByte checks that in full.
TEST_P(NrgRefusal, NamesTheByteAndTheReason) {
    const NrgRefusalCase& r = GetParam();
    testing::ExpectRefused(ParseInMemory(r.dataBytes, r.tail), r.error);
}

// A v2 image whose chunks begin right after `dataBytes` of sectors.
std::string V2(std::uint64_t dataBytes, const std::string& chunks) { return chunks + NrgFooter(true, dataBytes); }

// 1150 sectors are 2704800 bytes: the 150 of the pregap and the 1000 of the track that kGoodCue
// describes. A row that claims a byte more is past the data.
const std::uint64_t kData = 1150 * kSector;

// ZerosUpToTheFooter reads its 125 zeros as empty chunks of eight bytes; fifteen of them reach
// byte 120, where five bytes are too few for another header. In ChunkPastTheFooter the eight bytes
// left are those of kEnd, and the length is so near 2^32 that a 32-bit sum would wrap round.
// CueOutsideACd has -151, one frame before absolute 0. In DaoOutOfOrder 352800 is 150 * 2352, the
// end of a pregap given as its beginning. TaoPastAnyCd starts at sector 1200000, beyond the
// 1147500 frames of 255 minutes, and needs the large `dataBytes` for nothing: its track reads just
// 1000 sectors.
INSTANTIATE_TEST_SUITE_P(
    Table, NrgRefusal,
    ::testing::Values(
        // Found by fuzzing: libcdio read outside its buffer on it.
        NrgRefusalCase{"FuzzedFooterOffset", 0, std::string(125, '\0') + NrgFooter(false, 128),
                       "byte 129: the chunks are said to begin at byte 128, past the footer at byte 125"},
        NrgRefusalCase{"OffsetPastTheEnd", 0, std::string(125, '\0') + NrgFooter(false, 0xFFFFFFFF),
                       "past the footer at byte 125"},
        NrgRefusalCase{"OffsetPastTheEndV2", 0, std::string(10, '\0') + NrgFooter(true, ~std::uint64_t{0}),
                       "byte 14: the chunks are said to begin at byte 18446744073709551615"},
        NrgRefusalCase{"TooShort", 0, "NERO", "4 bytes: too short for an nrg image"},
        NrgRefusalCase{"NoFooter", 0, std::string(64, 'x'), "no NERO or NER5 footer"},
        NrgRefusalCase{"ZerosUpToTheFooter", 0, std::string(125, '\0') + NrgFooter(false, 0),
                       "byte 120: a chunk header runs into the footer"},
        NrgRefusalCase{"HugeChunkArea", 0, std::string(3 * 1024 * 1024, '\0') + NrgFooter(true, 0),
                       "the chunks are said to take 3145728 bytes"},
        NrgRefusalCase{"ChunkPastTheFooter", kData, V2(kData, kGoodCue + "DAOX" + BigEndian(0xFFFFFFF0, 4) + kEnd),
                       "chunk of 4294967280 bytes runs past the footer (8 bytes left)"},
        NrgRefusalCase{"NoEnd", kData, V2(kData, kGoodCue), "the chunks end without END!"},
        NrgRefusalCase{"NoTrackTable", kData, V2(kData, NrgChunk("SINF", BigEndian(1, 4)) + kEnd),
                       "no track table: no CUES, CUEX, ETNF or ETN2 chunk"},
        NrgRefusalCase{"CueNotWholeEntries", kData, V2(kData, NrgChunk("CUEX", std::string(20, '\0')) + kEnd),
                       "CUEX chunk of 20 bytes is not whole 8-byte entries"},
        NrgRefusalCase{"CueWithoutTracks", kData, V2(kData, Cuex({{0, 0, -150}, {0xAA, 1, 1000}}) + kEnd),
                       "CUEX chunk holds no track"},
        NrgRefusalCase{"CueWithoutLeadIn", kData, V2(kData, Cuex({{1, 0, -150}, {1, 1, 0}, {0xAA, 1, 1000}}) + kEnd),
                       "the cue entries do not begin with the lead-in"},
        NrgRefusalCase{"CueWithoutLeadOut", kData, V2(kData, Cuex({{0, 0, -150}, {1, 0, -150}, {1, 1, 0}}) + kEnd),
                       "CUEX chunk ends without the lead-out"},
        NrgRefusalCase{"CueWithoutIndex1", kData,
                       V2(kData, Cuex({{0, 0, -150}, {1, 0, -150}, {2, 1, 0}, {0xAA, 1, 1000}}) + kEnd),
                       "track 1 has no index 1"},
        NrgRefusalCase{"CueSkipsATrack", kData,
                       V2(kData, Cuex({{0, 0, -150}, {1, 1, 0}, {3, 1, 500}, {0xAA, 1, 1000}}) + kEnd),
                       "track number 0x03 where track 1 or track 2 belongs"},
        NrgRefusalCase{"CueGoesBack", kData,
                       V2(kData, Cuex({{0, 0, -150}, {1, 1, 0}, {2, 1, 500}, {2, 2, 400}, {0xAA, 1, 1000}}) + kEnd),
                       "address 400 comes before the entry above it"},
        NrgRefusalCase{"CueAfterTheLeadOut", kData,
                       V2(kData, Cuex({{0, 0, -150}, {1, 1, 0}, {0xAA, 1, 1000}, {2, 1, 2000}}) + kEnd),
                       "an entry after the lead-out"},
        NrgRefusalCase{"CueOutsideACd", kData, V2(kData, Cuex({{0, 0, -150}, {1, 1, -151}, {0xAA, 1, 1000}}) + kEnd),
                       "address -151 lies outside a CD"},
        NrgRefusalCase{"CueLeadOutAtTrackStart", kData,
                       V2(kData, Cuex({{0, 0, -150}, {1, 1, 0}, {0xAA, 1, 0}}) + kEnd),
                       "the disc ends before its last track starts"},
        NrgRefusalCase{"CuesBadTime", kData,
                       V2(kData, NrgChunk("CUES", std::string("\x01\0\0\0\0\0\0\0" "\x01\x01\x01\0\0\0\x3C\0"
                                                                    "\x01\xAA\x01\0\0\x01\0\0", 24)) + kEnd),
                       "0:60:0 is not a time MM:SS:FF"},
        NrgRefusalCase{"DaoNotWholeEntries", kData, V2(kData, kGoodCue + NrgChunk("DAOX", std::string(30, '\0')) + kEnd),
                       "DAOX chunk of 30 bytes is not a 22-byte header and whole 42-byte track entries"},
        NrgRefusalCase{"DaoZeroSectorSize", kData, V2(kData, kGoodCue + Dao(8, {{0, 0, 352800, kData}}) + kEnd),
                       "track 1's sector size, 0 bytes, is not a CD sector's"},
        NrgRefusalCase{"DaoOutOfOrder", kData, V2(kData, kGoodCue + Dao(8, {{2352, 352800, 0, kData}}) + kEnd),
                       "track 1's data offsets (352800, 0, 2704800) are out of order"},
        NrgRefusalCase{"DaoPastTheData", kData, V2(kData, kGoodCue + Dao(4, {{2352, 0, 352800, kData + 1}}) + kEnd),
                       "track 1's data ends at byte 2704801, past the image data, which ends at byte 2704800"},
        NrgRefusalCase{"DaoOverlap", kData,
                       V2(kData, kGoodCue + Dao(8, {{2352, 0, 352800, 400000}, {2352, 399999, 400000, kData}}) + kEnd),
                       "track 2's data begins at byte 399999, inside track 1's"},
        NrgRefusalCase{"DaoCountDisagrees", kData,
                       V2(kData, kGoodCue + Dao(8, {{2352, 0, 352800, 400000}, {2352, 400000, 400000, kData}}) + kEnd),
                       "DAOX chunk lists 2 tracks; the cue chunk 1"},
        NrgRefusalCase{"DaoWithoutCue", kData, V2(kData, Dao(8, {{2352, 0, 352800, kData}}) + kEnd),
                       "DAOX chunk without the CUES or CUEX chunk that places its tracks"},
        // libcdio asserted on these and went on to give a one-track table.
        NrgRefusalCase{"TaoPartialSector", kData, V2(kData, Etnf({{0, 1000, 7, 0}}) + kEnd),
                       "track 1's length, 1000 bytes, is not whole 2352-byte sectors"},
        NrgRefusalCase{"TaoUnknownMode", kData, V2(kData, Etnf({{0, 2352, 9, 0}}) + kEnd),
                       "track 1 has mode 9, which is not known"},
        NrgRefusalCase{"TaoPastTheData", kData, V2(kData, Etnf({{2352, 1150 * 2352, 7, 1}}) + kEnd),
                       "track 1's data (2704800 bytes from byte 2352) runs past the image data"},
        NrgRefusalCase{"TaoEmptyTrack", kData, V2(kData, Etnf({{0, 0, 7, 0}}) + kEnd), "track 1 holds no data"},
        NrgRefusalCase{"TaoOverlap", kData, V2(kData, Etnf({{0, 2352 * 100, 7, 0}, {2352 * 100, 2352, 7, 99}}) + kEnd),
                       "track 2 starts at sector 99, inside track 1"},
        NrgRefusalCase{"TaoNotWholeEntries", kData, V2(kData, NrgChunk("ETN2", std::string(20, '\0')) + kEnd),
                       "ETN2 chunk of 20 bytes is not whole 32-byte track entries"},
        NrgRefusalCase{"TaoPastAnyCd", 4000000000, V2(4000000000, Etnf({{0, 2352 * 1000, 7, 1200000}}) + kEnd),
                       "the disc is longer than 255 minutes"},
        NrgRefusalCase{"SecondSession", kData,
                       V2(kData, kGoodCue + NrgChunk("SINF", BigEndian(1, 4)) + kGoodCue + kEnd),
                       "a second CUEX chunk: images of more than one session are not read"},
        NrgRefusalCase{"SecondSessionInfo", kData,
                       V2(kData, NrgChunk("SINF", BigEndian(1, 4)) + NrgChunk("SINF", BigEndian(1, 4)) + kEnd),
                       "a second SINF chunk"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A track without a pregap may have no index 0 entry at all.
TEST(NrgImage, TracksWithoutIndexZeroEntries) {
    // Track 1 and track 2 have index 1 alone, track 2 goes on to an index 2, and track 3 has an
    // index 0. Just index 1 makes a start: sectors 0, 500 and 775 become 150, 650 and 925, and
    // neither 600 nor 700 appears.
    const std::string cue = Cuex({{0, 0, -150}, {1, 1, 0}, {2, 1, 500}, {2, 2, 600}, {3, 0, 700}, {3, 1, 775},
                                  {0xAA, 1, 1000}});
    const ImageResult r = ParseInMemory(kData, V2(kData, cue + kEnd));
    ASSERT_EQ(r.error, "");
    EXPECT_THAT(r.toc.starts, ElementsAreArray({150u, 650u, 925u}));
    EXPECT_EQ(r.toc.leadOut, 1150u);
}

// Track numbers in BCD, as Nero writes them, or in binary.
TEST(NrgImage, TrackNumbersPastNineInBcdOrBinary) {
    for (const bool bcd : {true, false}) {
        std::vector<std::tuple<int, int, std::int32_t>> entries{{0, 0, -150}};
        // The two ways differ from track 10 on: in BCD track 12 is 1 * 16 + 2 = 0x12, in binary
        // 0x0C. Up to 9 the bytes are the same, so the list has to go past nine to tell them
        // apart.
        for (int t = 1; t <= 12; ++t) entries.emplace_back(bcd ? t / 10 * 16 + t % 10 : t, 1, (t - 1) * 100);
        // The lead-out keeps its 0xAA in both. Its sector 1200 lies beyond the 1150 sectors of
        // kData, which passes because there is no DAO chunk to hold against the data.
        entries.emplace_back(0xAA, 1, 1200);
        const ImageResult r = ParseInMemory(kData, V2(kData, Cuex(entries) + kEnd));
        ASSERT_EQ(r.error, "") << bcd;
        ASSERT_EQ(r.toc.starts.size(), 12u);
        // Track 12 is at sector 11 * 100, and 150 more for the lead-in.
        EXPECT_EQ(r.toc.starts[11], 1250u);
    }
}

TEST(NrgImage, ChunkErrorsNameTheirByte) {
    // The first chunk at byte kData; the DAOX after the 40-byte cue chunk.
    const ImageResult r = ParseInMemory(kData, V2(kData, kGoodCue + Dao(8, {{0, 0, 0, 0}}) + kEnd));
    // After the cue chunk come the 8 bytes of the DAOX chunk's name and length, its 22-byte
    // header, and the 12 bytes that open a track entry; the sector size is next, and its zero is
    // refused before the offsets are looked at.
    EXPECT_EQ(r.error, "byte " + std::to_string(kData + 40 + 8 + 22 + 12) +
                           ": track 1's sector size, 0 bytes, is not a CD sector's");
    // A chunk name is the file's own bytes, so those that do not print are written as \xNN in the
    // message. Nothing follows the name and length, hence no bytes are left before the footer.
    const std::string unprintable = "\x01\x02zz" + BigEndian(1000, 4);
    EXPECT_EQ(ParseInMemory(kData, V2(kData, unprintable)).error,
              "byte " + std::to_string(kData) + ": \\x01\\x02zz chunk of 1000 bytes runs past the footer (0 bytes left)");
}

TEST(NrgImage, UnknownChunksAreSkipped) {
    NrgParts parts = MakeNrg(NrgLayout::DaoV2, {{150, 1000}});
    // Put in front, so that the reader has to step over each by its stated length, 36 bytes and
    // none, to reach the cue chunk. The footer points at where the chunks begin, which is the end
    // of the data, so the longer list needs no other offset.
    parts.chunks = NrgChunk("CDTX", std::string(36, 'x')) + NrgChunk("DINF", "") + parts.chunks;
    const ImageResult r = ParseInMemory(parts);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.toc.leadOut, 1150u);
}

TEST(NrgImage, ReadFromAFileWithItsSectorsSparse) {
    // The tracks come to over 80 million bytes of sectors, which a sparse file states in its
    // length without storing them. Unlike the tests above, this one takes the reader's own path
    // through opening the file and reading its end.
    const testing::NrgImage image("x.nrg", NrgLayout::DaoV2, {{150, 15992}, {150, 18791}});
    const ImageResult r = ReadNrgFile(image.path().string());
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.toc.starts, image.toc().offsets);
    EXPECT_EQ(r.toc.leadOut, image.toc().leadOut);
    EXPECT_EQ(ReadNrgFile((image.dir() / "none.nrg").string()).error, "no such file");
    EXPECT_EQ(ReadNrgFile(image.dir().string()).error, "a directory, not a regular file");
}

// The image device (Windows' drive letters mapped to images) reads all three kinds.
TEST(ImageDevice, ReadsTocAndNrgImagesByTheirNames) {
    const testing::DiscImage toc("two-to-end.toc");
    // The capital ending is deliberate input: the kind of image must be told from the name
    // whatever its case.
    const testing::NrgImage nrg("upper.NRG", NrgLayout::TaoV1, {{0, 1000}, {0, 2000}});
    ImageDevice device;
    for (const auto* image : {&toc.path(), &nrg.path()}) {
        std::int32_t id = 0;
        // Open fills `id`, which the later calls need, so a failure here ends the test and shows
        // the device's own message.
        ASSERT_EQ(device.Open(image->string(), id), 0u) << device.LastError();
        std::uint32_t count = 0, start = 0;
        ASSERT_EQ(device.NumberOfTracks(id, count), 0u);
        EXPECT_EQ(count, 2u);
        ASSERT_EQ(device.TrackStart(id, 2, start), 0u);
        // `image` is one of two addresses, and path() returns a reference, so comparing pointers
        // tells which image this is. The track-at-once one gives 150 + 1000 + 150 = 1300. The
        // device answers in packed minutes, seconds and frames, not in a plain frame count.
        EXPECT_EQ(start, image == &toc.path() ? PackMsf(16142) : PackMsf(1300));
        EXPECT_EQ(device.Close(id), 0u);
    }
    TempDir dir;
    const std::string fuzzed = (dir.path() / "f.toc").string();
    // Binary mode, with no line end after the last word, so the bytes on disk are the same on each
    // system.
    std::ofstream(fuzzed, std::ios::binary) << "TRACK\nTRACK\nDATAFILE";
    std::int32_t id = 0;
    EXPECT_NE(device.Open(fuzzed, id), 0u);
    // The device puts the path it was given before the parser's message, which the parser's own
    // tests show without it.
    EXPECT_EQ(device.LastError(), fuzzed + ": line 2: 'TRACK' is not a track mode (AUDIO, MODE1, MODE2, ...)");
}

} // namespace
} // namespace tracklore
