// Disc images read through the device layer on libcdio: the identifier and query agree
// with libdiscid and libcddb for the same table of contents, read by the portable readers
// and, where libcdio reads an image right, by the drive path on libcdio's own image
// drivers; drive letters map through settings;
// bad images, and images naming FIFOs, are refused with a reason instead of yielding an
// identifier (or a crash, or a hang).
#include "disc/ccd.h"
#include "disc/cdio/cdio_device.h"
#include "disc/cue_sheet.h"
#include "disc/fake/scripted_device.h"
#include "disc/image_device.h"
#include "disc/toc_file.h"
#include "support/disc_image.h"
#include "support/libdiscid.h"
#include "support/scoped_setting.h"
#include "support/soft_limit.h"

#include <cddb/cddb.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

namespace tracklore {
namespace {

using testing::CurrentDirectory;
using testing::DiscImage;
using testing::NrgImage;
using testing::NrgLayout;
using testing::NrgTrack;
using testing::TempDir;
using testing::Toc;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::string LibcddbId(const Toc& toc) {
    cddb_disc_t* disc = cddb_disc_new();
    for (std::uint32_t o : toc.offsets) {
        cddb_track_t* track = cddb_track_new();
        cddb_track_set_frame_offset(track, static_cast<int>(o));
        cddb_disc_add_track(disc, track);
    }
    cddb_disc_set_length(disc, toc.leadOut / 75);
    cddb_disc_calc_discid(disc);
    char text[16];
    std::snprintf(text, sizeof text, "%08x", cddb_disc_get_discid(disc));
    cddb_disc_destroy(disc);
    return text;
}

struct Read {
    CdioDevice device;
    fake::RecordingMessageBox box;
    CCd cd{device, box};
    explicit Read(const std::string& element, CdioDevice::Images images = CdioDevice::Images::OwnReaders)
        : device(images) {
        cd.Init(element);
    }
};

// The device's reading of an image against the table it states, through both libraries.
void ExpectTheLibrariesAgree(const std::string& path, const Toc& toc,
                             CdioDevice::Images images = CdioDevice::Images::OwnReaders) {
    ASSERT_FALSE(toc.offsets.empty()) << "fixture states no table of contents";
    Read r(path, images);
    ASSERT_EQ(r.device.LastError(), "");
    EXPECT_EQ(r.cd.TrackCount(), static_cast<std::int16_t>(toc.offsets.size()));
    for (std::size_t i = 0; i < toc.offsets.size(); ++i)
        EXPECT_EQ((*r.cd.TrackTable())[i].FrameOffset, static_cast<std::int32_t>(toc.offsets[i]))
            << "track " << i + 1;

    const std::string cddbId = LibcddbId(toc);
    EXPECT_EQ(r.cd.DiscID(), cddbId);
    // Given the full table, libdiscid counts a trailing data track as libcddb does.
    EXPECT_EQ(r.cd.DiscID(), testing::LibdiscidOf(1, toc.offsets, toc.leadOut).freedb);
    EXPECT_EQ(r.cd.QueryString(), testing::QueryFor(cddbId, toc));
    EXPECT_THAT(r.box.shown, IsEmpty());
}

// A fixture's path as a test's name: "examples/discs/short-waves.cue" is
// examples_discs_short_waves_cue.
std::string FixtureName(const ::testing::TestParamInfo<const char*>& fixture) {
    std::string name = fixture.param;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class ImageOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(ImageOracle, IdentifierAndQueryMatchTheLibraries) {
    const DiscImage image(GetParam());
    // Data files are found beside the image, wherever the current directory is.
    const TempDir elsewhere;
    const CurrentDirectory notTheImageDir(elsewhere.path());
    ExpectTheLibrariesAgree(image.path().string(), image.toc());
}

// Where libcdio's toc reader is wrong (a last piece to the end of its file, a piece from
// the start of another file, START, a data track's sectors, a byte offset), each toc fixture states the table of the cue
// sheet that describes the same disc; see toc_nrg_test for the two read side by side.
INSTANTIATE_TEST_SUITE_P(Fixtures, ImageOracle,
                         ::testing::Values("one.cue", "two.cue", "twelve.cue", "ninety-nine.cue",
                                           "enhanced.cue", "files.cue", "two.toc", "two-to-end.toc",
                                           "twelve.toc", "enhanced.toc", "files.toc", "mixed.toc",
                                           "examples/discs/harbour-lights.cue",
                                           "examples/discs/short-waves.cue"),
                         FixtureName);

using testing::NrgDisc;

const std::vector<NrgDisc>& kNrgDiscs = testing::SampleNrgDiscs();

class NrgOracle : public ::testing::TestWithParam<NrgDisc> {};

TEST_P(NrgOracle, IdentifierAndQueryMatchTheLibraries) {
    const NrgImage image("disc.nrg", GetParam().layout, GetParam().tracks);
    ExpectTheLibrariesAgree(image.path().string(), image.toc());
}

INSTANTIATE_TEST_SUITE_P(Images, NrgOracle, ::testing::ValuesIn(kNrgDiscs),
                         [](const auto& tc) { return std::string(tc.param.name); });

// The drive path, which reads a disc through libcdio (cdio_get_track_lba and the rest) and
// hands its table to CCd, on images that libcdio's own drivers open as they would a drive:
// the id and query are libdiscid's and libcddb's for the table the fixture states. Only
// images libcdio reads right: not a cue sheet of several files, nor the toc files whose
// pieces run to the end of a file, start inside another or hold a data track.
class DrivePathOracle : public ::testing::TestWithParam<const char*> {};

TEST_P(DrivePathOracle, IdentifierAndQueryMatchTheLibraries) {
    const DiscImage image(GetParam());
    const CurrentDirectory inImageDir(image.dir());  // where libcdio looks for data files
    ExpectTheLibrariesAgree(image.path().string(), image.toc(), CdioDevice::Images::LibcdioDrivers);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DrivePathOracle,
                         ::testing::Values("one.cue", "two.cue", "twelve.cue", "ninety-nine.cue", "enhanced.cue",
                                           "two.toc", "examples/discs/harbour-lights.cue",
                                           "examples/discs/short-waves.cue"),
                         FixtureName);

TEST(CdioDevice, DrivePathOnNeroImagesLibcdioOpens) {
    for (const NrgDisc& disc : kNrgDiscs) {
        if (disc.layout == NrgLayout::DaoV1) continue;  // libcdio does not read these right
        SCOPED_TRACE(disc.name);
        const NrgImage image("disc.nrg", disc.layout, disc.tracks);
        ExpectTheLibrariesAgree(image.path().string(), image.toc(), CdioDevice::Images::LibcdioDrivers);
    }
}

TEST(CdioDevice, TheWorkedExampleFromItsCueSheet) {
    const DiscImage image("two.cue");
    Read r(image.path().string());
    EXPECT_EQ(r.cd.QueryString(), "cddb query 0a01cf02 2 150 16142 465");
}

using Setting = testing::ScopedSetting;

TEST(CdioDevice, DriveLetterReadsWhatItsSettingNames) {
    const DiscImage image("two.cue");
    const Setting setting("TRACKLORE_DRIVE_Q", image.path().string());
    for (const char* letter : {"Q:", "q:"}) {
        Read r(letter);
        EXPECT_EQ(r.cd.DiscID(), "0a01cf02") << letter;
    }
    // Only a bare letter and colon is a drive letter; anything else is a path.
    Read spaced(" Q:");
    EXPECT_EQ(spaced.cd.QueryString(), kDriveNotReady);
}

TEST(CdioDevice, ResolveElement) {
    const Setting setting("TRACKLORE_DRIVE_R", "/images/r.cue");
    EXPECT_EQ(CdioDevice::ResolveElement("R:"), "/images/r.cue");
    EXPECT_EQ(CdioDevice::ResolveElement("r:"), "/images/r.cue");
    EXPECT_EQ(CdioDevice::ResolveElement("/dev/sr1"), "/dev/sr1");
    EXPECT_EQ(CdioDevice::ResolveElement("RR:"), "RR:");
}

// Bad images: each is refused before an identifier exists, with a reason that says why.
struct BadImage {
    const char* name;
    const char* file;      // written into a fresh directory
    std::string contents;
    const char* bin;       // a data file beside it, or null
    std::uintmax_t binBytes;
    const char* reason;    // part of LastError
};

void PrintTo(const BadImage& b, std::ostream* os) { *os << b.name; }

std::string ManyTracks(int n) {
    std::string cue = "FILE \"many.bin\" BINARY\n";
    for (int t = 1; t <= n; ++t) {
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02d AUDIO\n    INDEX 01 %02d:00:00\n", t, t);
        cue += line;
    }
    return cue;
}

const std::string kOneTrack = "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                              "  TRACK 02 AUDIO\n    INDEX 01 01:00:00\n";

class CdioBadImage : public ::testing::TestWithParam<BadImage> {};

TEST_P(CdioBadImage, IsRefusedWithAReason) {
    const BadImage& b = GetParam();
    TempDir dir;
    const auto path = dir.path() / b.file;
    std::ofstream(path, std::ios::binary) << b.contents;
    if (b.bin) testing::WriteSparse(dir.path() / b.bin, b.binBytes);
    Read r(path.string());
    EXPECT_EQ(r.cd.DiscID(), kDiscIdUnavailable);
    EXPECT_EQ(r.cd.QueryString(), kDriveNotReady);
    EXPECT_THAT(r.device.LastError(), HasSubstr(b.reason));
    EXPECT_THAT(r.box.shown, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CdioBadImage,
    ::testing::Values(
        BadImage{"MissingBin", "a.cue", kOneTrack, nullptr, 0, "a.bin"},
        BadImage{"BinEndsBeforeLastTrack", "a.cue", kOneTrack, "a.bin", 2352 * 100,
                 "a.bin ends before track 2 starts"},
        BadImage{"Garbage", "g.cue", std::string("\x7f" "ELF\x01\x02\x00\xff garbage \x80\x81", 20),
                 nullptr, 0, "not a text file"},
        BadImage{"Truncated", "t.cue", kOneTrack.substr(0, 40), "a.bin", 2352 * 100000,
                 "track 1 has no INDEX 01"},
        BadImage{"Empty", "e.cue", "", nullptr, 0, "no tracks"},
        BadImage{"NoTracks", "n.cue", "FILE \"a.bin\" BINARY\n", "a.bin", 2352 * 100, "no tracks"},
        BadImage{"HundredTracks", "many.cue", ManyTracks(100), "many.bin", 2352ull * 75 * 60 * 102,
                 "line 200: track number must be 01 to 99"},
        BadImage{"GarbageNrg", "g.nrg", std::string(4096, '\x5a') + std::string("NER5\0\0\0\0\0\0\0\x10", 12), nullptr, 0,
                 "byte 16: ZZZZ chunk of 1515870810 bytes runs past the footer"},
        BadImage{"BadToc", "b.toc", "CD_DA\nTRACK AUDIO\nZERO 03:00:00\nTRACK VIDEO\n", nullptr, 0,
                 "line 4: 'VIDEO' is not a track mode"},
        // Found by fuzzing: libcdio's toc reader divided by zero on this, its nrg reader
        // read outside its buffer on the next, and gave a one-track table for the third.
        BadImage{"FuzzedToc", "f.toc", "TRACK\nTRACK\nDATAFILE", nullptr, 0,
                 "line 2: 'TRACK' is not a track mode"},
        BadImage{"FuzzedNrg", "f.nrg", std::string(125, '\0') + testing::NrgFooter(false, 128), nullptr, 0,
                 "byte 129: the chunks are said to begin at byte 128, past the footer at byte 125"},
        BadImage{"NrgTrackNotWholeSectors", "t.nrg",
                 std::string(2352 * 101, '\0') +
                     testing::NrgChunk("ETNF", testing::BigEndian(0, 4) + testing::BigEndian(2352 * 100 + 1000, 4) +
                                                   testing::BigEndian(7, 4) + testing::BigEndian(0, 8)) +
                     testing::NrgChunk("END!", "") + testing::NrgFooter(false, 2352 * 101),
                 nullptr, 0, "track 1's length, 236200 bytes, is not whole 2352-byte sectors"},
        BadImage{"TocDataMissing", "m.toc", "CD_DA\nTRACK AUDIO\nFILE \"gone.bin\" 0\n", nullptr, 0,
                 "line 3: gone.bin: no such data file beside the toc file"},
        BadImage{"Huge", "huge.cue", std::string(5 * 1024 * 1024, ' '), nullptr, 0, "too large"},
        BadImage{"RawBin", "a.bin", "", nullptr, 0, "name the .cue or .toc file"},
        BadImage{"UnknownKind", "a.iso", "", nullptr, 0, "not a CD drive, cue sheet"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(CdioDevice, MissingFileAndDirectoryAreNamed) {
    TempDir dir;
    Read missing((dir.path() / "none.cue").string());
    EXPECT_THAT(missing.device.LastError(), HasSubstr("No such file"));
    Read directory(dir.path().string());
    EXPECT_THAT(directory.device.LastError(), HasSubstr("a directory"));
    EXPECT_EQ(directory.cd.QueryString(), kDriveNotReady);
}

// A file that cannot be opened is refused with the system's reason, not only "cannot
// open the file", by every reader. (Only the readers run while no descriptor is left:
// the sanitizers' own checks of virtual calls need one.)
TEST(CdioDevice, UnopenableImagesSayWhy) {
    TempDir dir;
    for (const char* name : {"a.cue", "a.toc", "a.nrg"}) {
        const std::string path = (dir.path() / name).string();
        std::ofstream(path) << "anything";
        std::string error;
        {
            // No descriptor past those open now (EMFILE): the file is there and regular, yet
            // cannot be opened, as an unreadable one cannot for a user.
            const int lowestFree = dup(0);
            ASSERT_GE(lowestFree, 0);
            close(lowestFree);
            const testing::SoftLimit none(RLIMIT_NOFILE, static_cast<rlim_t>(lowestFree));
            ASSERT_TRUE(none.lowered());
            error = ReadImage(path).error;
        }
        EXPECT_EQ(error, "cannot open the file: Too many open files") << name;
    }
}

// A FIFO named as an image or as a data file is refused at once: opening one to read
// would wait for a writer for ever. Each read runs apart, bounded; should one wait,
// the test opens the FIFO's other end to let it go, and fails.
class Fifo {
public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        ok_ = mkfifo(path_.c_str(), 0600) == 0;
    }
    bool ok() const { return ok_; }
    void Release() const {
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
    }

private:
    std::filesystem::path path_;
    bool ok_ = false;
};

template <typename Reading>
std::string WithinFiveSeconds(const Fifo& fifo, Reading reading) {
    auto result = std::async(std::launch::async, reading);
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "still reading after five seconds: the FIFO was opened";
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) fifo.Release();
    }
    return result.get();
}

TEST(CdioDevice, FifoAsDataIsRefusedWithoutWaiting) {
    TempDir dir;
    const Fifo fifo(dir.path() / "pipe.bin");
    ASSERT_TRUE(fifo.ok());
    const std::string cue = (dir.path() / "x.cue").string(), toc = (dir.path() / "x.toc").string();
    std::ofstream(cue) << "FILE \"pipe.bin\" BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n";
    std::ofstream(toc) << "CD_DA\nTRACK AUDIO\nFILE \"pipe.bin\" 0\n";

    EXPECT_EQ(WithinFiveSeconds(fifo, [&] { return ReadCueSheet(cue).error; }),
              "line 1: pipe.bin: a FIFO, not a regular file");
    EXPECT_EQ(WithinFiveSeconds(fifo, [&] { return ReadTocFile(toc).error; }),
              "line 3: pipe.bin: a FIFO, not a regular file");
    EXPECT_EQ(WithinFiveSeconds(fifo, [&] {
                  Read r(toc);
                  return r.cd.DiscID() == kDiscIdUnavailable ? r.device.LastError() : "read an id";
              }),
              "line 3: pipe.bin: a FIFO, not a regular file");
}

TEST(CdioDevice, FifoAsImageIsRefusedWithoutWaiting) {
    TempDir dir;
    for (const char* name : {"pipe.cue", "pipe.toc", "pipe.nrg"}) {
        const std::string path = (dir.path() / name).string();
        const Fifo fifo(path);
        ASSERT_TRUE(fifo.ok());
        EXPECT_EQ(WithinFiveSeconds(fifo, [&] {
                      Read r(path);
                      return r.cd.DiscID() == kDiscIdUnavailable ? r.device.LastError() : "read an id";
                  }),
                  "a FIFO, not a regular file")
            << name;
        EXPECT_EQ(WithinFiveSeconds(fifo, [&] {
                      ImageDevice device;
                      std::int32_t id = 0;
                      return device.Open(path, id) != 0 ? device.LastError() : "opened";
                  }),
                  path + ": a FIFO, not a regular file")
            << name;
    }
}

TEST(CdioDevice, CallsOnAnUnknownIdAreRefused) {
    CdioDevice device;
    std::uint32_t value = 0;
    EXPECT_NE(device.SetTimeFormatMsf(3), 0u);
    EXPECT_NE(device.NumberOfTracks(3, value), 0u);
    EXPECT_NE(device.TrackStart(3, 1, value), 0u);
    EXPECT_NE(device.TrackLength(3, 1, value), 0u);
    EXPECT_NE(device.Close(3), 0u);
    EXPECT_THAT(device.LastError(), HasSubstr("no device open"));
}

} // namespace
} // namespace tracklore
