// The facade's discs and errors, as a program sees them through <tracklore/tracklore.h>:
// ReadDisc on every image the tests have against the table each states (and, where
// libdiscid is, against its ids for that table), FromToc against libdiscid, and each way
// reading fails, through both error styles.
#include <tracklore/tracklore.h>

#include "support/disc_image.h"
#include "support/scoped_setting.h"

#ifdef TRACKLORE_TEST_LIBDISCID
#include "support/libdiscid.h"
#endif
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace tracklore {
namespace {

using ::testing::HasSubstr;
using testing::DiscImage;
using testing::QueryFor;
using testing::ScopedSetting;
using testing::Toc;

#ifdef TRACKLORE_TEST_LIBDISCID
using testing::Libdiscid;
using testing::LibdiscidOf;
#endif

// The disc as read, against the table the image states and, natively, libdiscid's ids for
// it; and the same disc made from that table by FromToc.
void ExpectTheStatedDisc(const std::string& path, const Toc& stated) {
    const Disc disc = ReadDisc(path);
    EXPECT_EQ(disc.FirstTrack(), 1);
    EXPECT_EQ(disc.LastTrack(), static_cast<int>(stated.offsets.size()));
    EXPECT_EQ(disc.Offsets(), stated.offsets);
    EXPECT_EQ(disc.LeadOut(), stated.leadOut);
    EXPECT_EQ(disc.Seconds(), stated.leadOut / 75);
    EXPECT_EQ(disc.QueryCommand(), QueryFor(disc.FreedbId(), stated));
    EXPECT_EQ(disc, Disc::FromToc(1, stated.offsets, stated.leadOut)) << "read and made, the same disc";
#ifdef TRACKLORE_TEST_LIBDISCID
    const Libdiscid theirs = LibdiscidOf(1, stated.offsets, stated.leadOut);
    EXPECT_EQ(disc.FreedbId(), theirs.freedb);
    EXPECT_EQ(disc.MusicBrainzId(), theirs.id);
    EXPECT_EQ(disc.MusicBrainzToc(), theirs.toc);
#else
    EXPECT_EQ(disc.FreedbId().size(), 8u);
#endif
}

// The sample discs, as the tool prints them and MusicBrainz names them.
TEST(FacadeDisc, SampleDiscsAsKnown) {
    struct Row {
        const char* name;
        const char* freedb;
        const char* query;
        const char* musicBrainz;
        const char* musicBrainzToc;
        std::uint32_t seconds;
    };
    for (const Row& row :
         {Row{"examples/discs/harbour-lights.cue", "6809320a",
              "cddb query 6809320a 10 150 16093 30146 49016 63951 86874 99957 117111 136897 151174 2356",
              "6.9WdwiXEnk2SybIkLHhPnML2Nw-", "1 10 176772 150 16093 30146 49016 63951 86874 99957 117111 136897 151174",
              2356},
          Row{"examples/discs/short-waves.cue", "3f029206", "cddb query 3f029206 6 150 7323 16422 23045 33823 39620 660",
              "LTiqWsXJHVDg8Gpzi7e2ArFzdPA-", "1 6 49546 150 7323 16422 23045 33823 39620", 660}}) {
        SCOPED_TRACE(row.name);
        const DiscImage image(row.name);
        const Disc disc = ReadDisc(image.path().string());
        EXPECT_EQ(disc.FreedbId(), row.freedb);
        EXPECT_EQ(disc.QueryCommand(), row.query);
        EXPECT_EQ(disc.MusicBrainzId(), row.musicBrainz);
        EXPECT_EQ(disc.MusicBrainzToc(), row.musicBrainzToc);
        EXPECT_EQ(disc.Seconds(), row.seconds);
        ExpectTheStatedDisc(image.path().string(), image.toc());
    }
}

// Every cue sheet and toc file among the fixtures and sample discs, and the Nero images.
TEST(FacadeDisc, EveryImageGivesTheTableItStates) {
    const std::vector<std::string> names = testing::ImageFixtureNames();
    EXPECT_GE(names.size(), 14u) << "the fixtures were not found";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const DiscImage image(name);
        ExpectTheStatedDisc(image.path().string(), image.toc());
    }
    for (const testing::NrgDisc& nrg : testing::SampleNrgDiscs()) {
        SCOPED_TRACE(nrg.name);
        const testing::NrgImage image("disc.nrg", nrg.layout, nrg.tracks);
        ExpectTheStatedDisc(image.path().string(), image.toc());
    }
}

// Tables no image here has: the first track other than 1, one track, 99, the longest disc
// MusicBrainz takes and one frame more (a CDDB id, but no MusicBrainz one).
TEST(FacadeDisc, FromTocAgreesWithLibdiscid) {
    struct Row {
        int first;
        std::vector<std::uint32_t> offsets;
        std::uint32_t leadOut;
    };
    std::vector<Row> rows{{1, {150}, 151},
                          {1, {150, 16093, 30146}, 49016},
                          {2, {150, 30000, 60000}, 90000},
                          {3, {150, 20000, 40000, 60000, 80000, 100000}, 120000},
                          {10, {150, 30000}, 60000},
                          {1, {150}, 90 * 60 * 75},
                          {1, {150, 10000}, 90 * 60 * 75 + 1},
                          {3, {150, 10000}, 90 * 60 * 75 + 1},
                          {1, {}, 150 + 99 * 2000}};
    for (std::uint32_t n = 0; n < 99; ++n) rows.back().offsets.push_back(150 + n * 2000);
    for (const Row& row : rows) {
        SCOPED_TRACE("first " + std::to_string(row.first) + ", lead-out " + std::to_string(row.leadOut));
        const Disc disc = Disc::FromToc(row.first, row.offsets, row.leadOut);
        EXPECT_EQ(disc.FirstTrack(), row.first);
        EXPECT_EQ(disc.LastTrack(), row.first + static_cast<int>(row.offsets.size()) - 1);
        EXPECT_EQ(disc.Offsets(), row.offsets);
        EXPECT_EQ(disc.LeadOut(), row.leadOut);
        EXPECT_EQ(disc.QueryCommand(), QueryFor(disc.FreedbId(), {row.leadOut, row.offsets}));
        EXPECT_EQ(disc.MusicBrainzId().empty(), row.leadOut > 90 * 60 * 75);
        EXPECT_EQ(disc.MusicBrainzToc().empty(), row.leadOut > 90 * 60 * 75);
#ifdef TRACKLORE_TEST_LIBDISCID
        const Libdiscid theirs = LibdiscidOf(row.first, row.offsets, row.leadOut);
        // libdiscid's CDDB id counts tracks 1 to the last, the absent ones at 0, where the
        // first is not 1; ours counts the tracks the disc has, as the control does.
        // (Over 90 minutes libdiscid takes no table at all.)
        if (row.first == 1 && !theirs.freedb.empty()) {
            EXPECT_EQ(disc.FreedbId(), theirs.freedb);
        }
        EXPECT_EQ(disc.MusicBrainzId(), theirs.id);
        EXPECT_EQ(disc.MusicBrainzToc(), theirs.toc);
#endif
    }
    // The numbering changes the MusicBrainz id, not the CDDB one.
    const Disc fromOne = Disc::FromToc(1, {150, 30000, 60000}, 90000);
    const Disc fromTwo = Disc::FromToc(2, {150, 30000, 60000}, 90000);
    EXPECT_EQ(fromOne.FreedbId(), fromTwo.FreedbId());
    EXPECT_NE(fromOne.MusicBrainzId(), fromTwo.MusicBrainzId());
    EXPECT_EQ(fromTwo.MusicBrainzToc(), "2 4 90000 150 30000 60000");
}

// A failure through both styles: the code, the words (what() and the message the
// non-throwing form fills, the same), and no disc.
void ExpectBothStylesFail(const std::function<Disc(std::error_code*, std::string*)>& read, Errc code,
                          const std::vector<std::string>& words) {
    try {
        read(nullptr, nullptr);
        ADD_FAILURE() << "no Error thrown";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        for (const std::string& w : words) EXPECT_THAT(e.what(), HasSubstr(w));
        std::error_code ec = Errc::TimedOut;  // set before: the call sets it
        std::string message;
        const Disc none = read(&ec, &message);
        EXPECT_EQ(ec, code);
        EXPECT_EQ(message, e.what());
        EXPECT_EQ(none, Disc());
        // The message is optional.
        std::error_code again;
        read(&again, nullptr);
        EXPECT_EQ(again, code);
    }
}

void ExpectReadDiscFails(const std::string& source, Errc code, const std::vector<std::string>& words) {
    SCOPED_TRACE("ReadDisc(\"" + source + "\")");
    ExpectBothStylesFail(
        [&source](std::error_code* ec, std::string* message) {
            return ec ? ReadDisc(source, *ec, message) : ReadDisc(source);
        },
        code, words);
}

TEST(FacadeDisc, FromTocRefusesTablesNoCdHas) {
    struct Row {
        const char* name;
        int first;
        std::vector<std::uint32_t> offsets;
        std::uint32_t leadOut;
        const char* why;
    };
    for (const Row& row : {Row{"FirstTrackZero", 0, {150}, 20000, "a first track 0"},
                           Row{"FirstTrack100", 100, {150}, 20000, "a first track 100"},
                           Row{"PastTrack99", 98, {150, 200, 300}, 20000, "tracks 98 to 100"},
                           Row{"NoTracks", 1, {}, 20000, "no tracks"},
                           Row{"OutOfOrder", 1, {150, 20000, 10000}, 30000, "track 3 does not start after track 2"},
                           Row{"BeforeTheLeadIn", 1, {149}, 20000, "before the program area"},
                           Row{"EndsBeforeTheLastTrack", 1, {150, 20000}, 20000, "ends before its last track"},
                           Row{"PastTheLongestCd", 1, {150}, 256 * 60 * 75, "longer than 255 minutes"}}) {
        SCOPED_TRACE(row.name);
        ExpectBothStylesFail(
            [&row](std::error_code* ec, std::string* message) {
                return ec ? Disc::FromToc(row.first, row.offsets, row.leadOut, *ec, message)
                          : Disc::FromToc(row.first, row.offsets, row.leadOut);
            },
            Errc::BadSource, {"a table of contents no CD can have", row.why});
    }
}

TEST(FacadeDisc, ReadDiscFailsByClassNamingTheSource) {
    const testing::TempDir dir;
    const std::string missing = (dir.path() / "no-such-disc.cue").string();
    const std::string malformed = (dir.path() / "malformed.cue").string();
    std::ofstream(malformed) << "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    const std::string notes = (dir.path() / "notes.txt").string();
    std::ofstream(notes) << "not a disc\n";

    ExpectReadDiscFails(missing, Errc::UnreadableImage, {"cannot read '" + missing + "'"});
    // A name is shown on one line, whatever it holds.
    const std::string escape = (dir.path() / "\x1b[2J\nsneaky.cue").string();
    std::error_code ec;
    std::string message;
    ReadDisc(escape, ec, &message);
    EXPECT_EQ(ec, Errc::UnreadableImage);
    EXPECT_EQ(message.find_first_of("\x1b\n"), std::string::npos) << message;
    EXPECT_THAT(message, HasSubstr(" [2J sneaky.cue"));
    ExpectReadDiscFails(malformed, Errc::UnreadableImage, {"cannot read '" + malformed + "'", "line 1", "a.bin"});
    ExpectReadDiscFails("", Errc::BadSource, {"no disc named"});
    ExpectReadDiscFails(dir.path().string(), Errc::BadSource, {"cannot read '" + dir.path().string() + "'"});
    ExpectReadDiscFails(notes, Errc::BadSource, {"cannot read '" + notes + "'"});
#ifndef _WIN32
    ExpectReadDiscFails("/dev/tracklore-no-such-drive", Errc::NoDrive, {"cannot read '/dev/tracklore-no-such-drive'"});
#endif
}

// A disc of a set numbered on from the one before (tracks 3 and 4) keeps its numbers
// whether or not it is short enough for a MusicBrainz id.
TEST(FacadeDisc, ImagesNumberedFromThreeKeepTheirNumbers) {
    for (const std::uint64_t minutes : {80u, 95u}) {
        SCOPED_TRACE(std::to_string(minutes) + " minutes");
        const testing::TempDir dir;
        testing::WriteSparse(dir.path() / "disc.bin", minutes * 60 * 75 * 2352);
        std::ofstream(dir.path() / "disc.cue") << "FILE \"disc.bin\" BINARY\n"
                                                  "  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n"
                                                  "  TRACK 04 AUDIO\n    INDEX 01 10:00:00\n";
        const Disc disc = ReadDisc((dir.path() / "disc.cue").string());
        EXPECT_EQ(disc.FirstTrack(), 3);
        EXPECT_EQ(disc.LastTrack(), 4);
        EXPECT_EQ(disc.MusicBrainzId().empty(), minutes > 90);
    }
}

// A drive letter reads what its setting names; without one, the system's drive, which
// these machines do not have.
TEST(FacadeDisc, DriveLettersFollowTheirSetting) {
    const DiscImage image("examples/discs/harbour-lights.cue");
    const testing::TempDir dir;
    const std::string missing = (dir.path() / "gone.cue").string();
    {
        const ScopedSetting q("TRACKLORE_DRIVE_Q", image.path().string());
        EXPECT_EQ(ReadDisc("Q:").FreedbId(), "6809320a");
        EXPECT_EQ(ReadDisc("q:").FreedbId(), "6809320a");
    }
    {
        const ScopedSetting q("TRACKLORE_DRIVE_Q", missing);
        ExpectReadDiscFails("Q:", Errc::UnreadableImage, {"cannot read 'Q:'", missing});
    }
    const ScopedSetting none("TRACKLORE_DRIVE_Q", std::nullopt);
#ifdef _WIN32
    ExpectReadDiscFails("Q:", Errc::NoDrive, {"cannot read 'Q:'", "drive not ready"});
#else
    // The default drive, where there is one, may hold a disc.
    std::error_code ec;
    std::string message;
    ReadDisc("Q:", ec, &message);
    if (ec) {
        EXPECT_EQ(ec, Errc::NoDrive) << message;
        EXPECT_THAT(message, HasSubstr("cannot read 'Q:'"));
    }
#endif
}

TEST(FacadeErrors, OneCategoryWithACodeForEachClass) {
    EXPECT_STREQ(ErrorCategory().name(), "tracklore");
    std::set<std::string> messages;
    for (const Errc code : {Errc::BadSource, Errc::UnreadableImage, Errc::NoDrive, Errc::BadOption, Errc::ConnectionFailed,
                            Errc::TimedOut, Errc::Refused, Errc::ProtocolError, Errc::NotCached, Errc::NoSuchMatch}) {
        const std::error_code ec = code;  // is_error_code_enum: made by make_error_code
        EXPECT_EQ(&ec.category(), &ErrorCategory());
        EXPECT_EQ(ec, make_error_code(code));
        EXPECT_TRUE(ec);
        EXPECT_FALSE(ec.message().empty());
        messages.insert(ec.message());
    }
    EXPECT_EQ(messages.size(), 10u) << "each code its own words";
    EXPECT_NE(std::error_code(Errc::TimedOut), std::errc::timed_out) << "our category, not the system's";

    // A std::system_error, whose what() is the message alone.
    try {
        throw Error(Errc::Refused, "127.0.0.1:8880: 500 Unknown developer email");
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), Errc::Refused);
        EXPECT_STREQ(e.what(), "127.0.0.1:8880: 500 Unknown developer email");
    }
    static_assert(std::is_nothrow_copy_constructible_v<Error>);
}

// What a terminal would obey becomes a space, one for each control character; UTF-8 text,
// a lone lead byte and a byte that is no C1 in UTF-8 pass. The lengths are those replaced.
TEST(FacadePrintable, ControlCharactersAsSpaces) {
    struct Row {
        const char* text;
        const char* printable;
        std::vector<std::size_t> lengths;  // ControlCharacterLength at each byte
    };
    for (const Row& row : {Row{"Caf\xC3\xA9", "Caf\xC3\xA9", {0, 0, 0, 0, 0}},
                           Row{"a\x1b[2Jb", "a [2Jb", {0, 1, 0, 0, 0, 0}},
                           Row{"\r\n\t\x7f", "    ", {1, 1, 1, 1}},
                           Row{"x\xC2\x9B" "2J", "x 2J", {0, 2, 0, 0, 0}},
                           Row{"\xC2\x80\xC2\x9F\xC2\xA0", "  \xC2\xA0", {2, 0, 2, 0, 0, 0}},
                           Row{"\x9B" "2J\xC2", "\x9B" "2J\xC2", {0, 0, 0, 0}}}) {
        const std::string_view text = row.text;
        EXPECT_EQ(Printable(text), row.printable) << ::testing::PrintToString(row.text);
        std::vector<std::size_t> lengths;
        for (std::size_t i = 0; i < text.size(); ++i) lengths.push_back(ControlCharacterLength(text, i));
        EXPECT_EQ(lengths, row.lengths) << ::testing::PrintToString(row.text);
        EXPECT_EQ(ControlCharacterLength(text, text.size()), 0u) << "at the end";
    }
}

TEST(FacadeVersion, TheProjectsVersionInTheLibraryAndTheHeader) {
    EXPECT_EQ(Version(), TRACKLORE_PROJECT_VERSION);
    EXPECT_EQ(Version(), std::to_string(TRACKLORE_VERSION_MAJOR) + "." + std::to_string(TRACKLORE_VERSION_MINOR) + "." +
                             std::to_string(TRACKLORE_VERSION_PATCH));
}

} // namespace
} // namespace tracklore
