// SHA-1 against the published vectors, and the MusicBrainz TOC line and disc id against
// libdiscid's for every disc the tests have: the fixtures, the sample discs, the Nero
// images, and tables of the extremes.
#include "disc/ccd.h"
#include "disc/fake/scripted_device.h"
#include "disc/image_device.h"
#include "disc/msf.h"
#include "disc/musicbrainz.h"
#include "disc/sha1.h"
#include "support/disc_image.h"
#include "support/libdiscid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace tracklore {
namespace {

using testing::DiscImage;
using testing::NrgImage;
using testing::Toc;

// --- SHA-1 ------------------------------------------------------------------------------

struct Vector {
    std::string message;
    const char* digest;
};

// FIPS 180 examples (one block, two blocks, a million bytes) and lengths on each side of
// where the padding needs a block of its own (digests from sha1sum).
const std::vector<Vector>& Vectors() {
    static const std::vector<Vector> vectors{
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
        {std::string(1, '\0'), "5ba93c9db0cff93f52b521d7420e43f6eda2784f"},
        {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {std::string(119, 'a'), "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
        {std::string(120, 'a'), "f34c1488385346a55709ba056ddd08280dd4c6d6"},
    };
    return vectors;
}

TEST(Sha1, KnownVectors) {
    for (const Vector& v : Vectors())
        EXPECT_EQ(Sha1::Hex(Sha1::Of(v.message)), v.digest) << v.message.size() << " bytes";
}

// Fed in pieces, cut anywhere, the digest is that of the whole.
TEST(Sha1, PiecesGiveTheDigestOfTheWhole) {
    for (const Vector& v : Vectors()) {
        if (v.message.size() > 200) continue;
        for (std::size_t cut = 0; cut <= v.message.size(); ++cut) {
            Sha1 sha;
            sha.Update(std::string_view(v.message).substr(0, cut)).Update(std::string_view(v.message).substr(cut));
            EXPECT_EQ(Sha1::Hex(sha.Final()), v.digest) << v.message.size() << " bytes cut at " << cut;
        }
    }
    Sha1 byByte;
    for (const char c : Vectors()[2].message) byByte.Update(std::string_view(&c, 1));
    EXPECT_EQ(Sha1::Hex(byByte.Final()), Vectors()[2].digest);
}

// --- Base64 with MusicBrainz's alphabet ----------------------------------------------------

TEST(MusicBrainz, Base64UsesItsAlphabet) {
    struct Row {
        std::string bytes;
        const char* text;
    };
    // RFC 4648's vectors, '=' as '-'; then the two letters MusicBrainz changes.
    for (const Row& row : {Row{"", ""}, Row{"f", "Zg--"}, Row{"fo", "Zm8-"}, Row{"foo", "Zm9v"},
                           Row{"foob", "Zm9vYg--"}, Row{"fooba", "Zm9vYmE-"}, Row{"foobar", "Zm9vYmFy"},
                           Row{"\xFB\xFF", "._8-"}, Row{"\xFF\xFF\xFF", "____"}, Row{std::string("\xF8\x00\x00", 3), ".AAA"},
                           Row{std::string(3, '\0'), "AAAA"}}) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(row.bytes.data());
        EXPECT_EQ(MusicBrainzBase64(bytes, row.bytes.size()), row.text) << row.text;
    }
}

// --- The disc id against libdiscid ---------------------------------------------------------

using testing::Libdiscid;

Libdiscid LibdiscidOf(const MusicBrainzToc& toc) {
    return testing::LibdiscidOf(toc.firstTrack, toc.lastTrack, toc.offsets, toc.leadOut);
}

MusicBrainzToc FromToc(const Toc& toc) {
    return {1, static_cast<int>(toc.offsets.size()), toc.leadOut, toc.offsets};
}

// The image read as the tool reads it (CCd over the device layer), and its id and TOC
// line beside libdiscid's for the table the fixture states.
void ExpectLibdiscidsId(const std::string& path, const Toc& stated) {
    ASSERT_FALSE(stated.offsets.empty()) << path << " states no table of contents";
    ImageDevice device;
    fake::RecordingMessageBox box;
    CCd cd(device, box);
    cd.Init(path);
    const std::optional<MusicBrainzToc> ours = MusicBrainzTocOf(cd);
    ASSERT_TRUE(ours) << path << ": " << device.LastError();
    EXPECT_EQ(ours->firstTrack, 1);
    EXPECT_EQ(ours->lastTrack, static_cast<int>(stated.offsets.size()));
    EXPECT_EQ(ours->leadOut, stated.leadOut);
    EXPECT_EQ(ours->offsets, stated.offsets);

    const Libdiscid theirs = LibdiscidOf(FromToc(stated));
    EXPECT_EQ(MusicBrainzDiscId(*ours), theirs.id) << path << " " << theirs.refused;
    EXPECT_EQ(MusicBrainzTocString(*ours), theirs.toc) << path;
    EXPECT_EQ(MusicBrainzDiscId(*ours).size(), 28u);
}

TEST(MusicBrainz, EveryFixtureAgreesWithLibdiscid) {
    const std::vector<std::string> names = testing::ImageFixtureNames();
    EXPECT_GE(names.size(), 14u) << "the fixtures were not found";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const DiscImage image(name);
        ExpectLibdiscidsId(image.path().string(), image.toc());
    }
}

TEST(MusicBrainz, EveryNeroImageAgreesWithLibdiscid) {
    for (const testing::NrgDisc& disc : testing::SampleNrgDiscs()) {
        SCOPED_TRACE(disc.name);
        const NrgImage image("disc.nrg", disc.layout, disc.tracks);
        ExpectLibdiscidsId(image.path().string(), image.toc());
    }
}

// Tables no image here has: one track, 99, the longest disc, tracks one frame apart,
// the tables the other tests drive CCd with, and a disc whose first track is not 1.
TEST(MusicBrainz, TablesAgreeWithLibdiscid) {
    std::vector<MusicBrainzToc> tables{
        {1, 1, 151, {150}},
        {1, 1, kMusicBrainzMaxLeadOut, {150}},
        {1, 3, 153, {150, 151, 152}},
        {1, 2, kMusicBrainzMaxLeadOut, {150, kMusicBrainzMaxLeadOut - 1}},
        {3, 5, 90000, {150, 30000, 60000}},
        {1, 99, 150 + 99 * 2000, {}},
        {1, 10, 150 + 10 * 15000, {}},
        {1, 12, 12150 + 75 * 10, {}},
    };
    for (std::uint32_t n = 0; n < 99; ++n) tables[5].offsets.push_back(150 + n * 2000);
    for (std::uint32_t n = 0; n < 10; ++n) tables[6].offsets.push_back(150 + n * 15000);
    for (std::uint32_t n = 0; n < 12; ++n) tables[7].offsets.push_back(150 + n * 1000);
    for (const MusicBrainzToc& toc : tables) {
        const Libdiscid theirs = LibdiscidOf(toc);
        EXPECT_EQ(MusicBrainzDiscId(toc), theirs.id) << MusicBrainzTocString(toc) << " " << theirs.refused;
        EXPECT_EQ(MusicBrainzTocString(toc), theirs.toc);
    }
}

// A disc whose tracks begin later (the second of a set, numbered on from the first): read
// from its cue sheet, the TOC line and the id give the disc's own first and last track,
// as libdiscid's discid_put(first, last, ...) hashes them. The CDDB id counts tracks and
// seconds from the first, whatever their numbers, as libcddb does (libdiscid's freedb id
// would take the last number for the count, and count from a track 1 the disc lacks).
TEST(MusicBrainz, DiscWhoseFirstTrackIsNotOne) {
    constexpr std::uint32_t kTracks = 6, kTrackFrames = 2 * 60 * 75;
    for (const int first : {2, 3, 10}) {
        SCOPED_TRACE(first);
        testing::TempDir dir;
        std::string cue = "FILE \"disc.bin\" BINARY\n";
        MusicBrainzToc stated{first, first + static_cast<int>(kTracks) - 1, 150 + kTracks * kTrackFrames, {}};
        for (std::uint32_t t = 0; t < kTracks; ++t) {
            char lines[64];
            std::snprintf(lines, sizeof lines, "  TRACK %02u AUDIO\n    INDEX 01 %02u:00:00\n",
                          static_cast<unsigned>(first) + t, t * 2);
            cue += lines;
            stated.offsets.push_back(150 + t * kTrackFrames);
        }
        const auto path = dir.path() / "disc.cue";
        std::ofstream(path) << cue;
        testing::WriteSparse(dir.path() / "disc.bin", std::uint64_t{kTracks} * kTrackFrames * 2352);

        ImageDevice device;
        fake::RecordingMessageBox box;
        CCd cd(device, box);
        cd.Init(path.string());
        EXPECT_EQ(cd.FirstTrack(), first);
        const std::optional<MusicBrainzToc> ours = MusicBrainzTocOf(cd);
        ASSERT_TRUE(ours) << device.LastError();
        const Libdiscid theirs = LibdiscidOf(stated);
        ASSERT_THAT(theirs.toc, ::testing::StartsWith(std::to_string(first) + " " + std::to_string(first + 5) + " "));
        EXPECT_EQ(MusicBrainzTocString(*ours), theirs.toc);
        EXPECT_EQ(MusicBrainzDiscId(*ours), theirs.id) << theirs.refused;
        fake::ScriptedDevice numberedFromOne = fake::ScriptedDevice::FromFrames(stated.offsets, stated.leadOut);
        CCd same(numberedFromOne, box);
        same.Init("D:");
        EXPECT_EQ(cd.DiscID(), same.DiscID());
        EXPECT_EQ(cd.QueryString(), same.QueryString());
    }
}

// A published disc: its id as MusicBrainz lists it, whichever library is installed.
TEST(MusicBrainz, APublishedDisc) {
    const MusicBrainzToc toc{1, 22, 303602, {150, 9700, 25887, 39297, 53795, 63735, 77517, 94877, 107270, 123552,
                                             135522, 148422, 161197, 174790, 192022, 205545, 218010, 228700, 239590,
                                             255470, 266932, 288750}};
    EXPECT_EQ(MusicBrainzDiscId(toc), "xUp1F2NkfP8s8jaeFn_Av3jNEI4-");
    EXPECT_EQ(LibdiscidOf(toc).id, "xUp1F2NkfP8s8jaeFn_Av3jNEI4-");
}

// No id for what is not a CD's table: nothing read, or a table out of order.
TEST(MusicBrainz, NoTocWithoutATable) {
    fake::RecordingMessageBox box;
    ImageDevice device;
    CCd unread(device, box);
    unread.Init("/nonexistent/disc.cue");
    EXPECT_FALSE(MusicBrainzTocOf(unread));

    fake::ScriptedDevice backwards = fake::ScriptedDevice::FromFrames({150, 20000, 10000}, 30000);
    CCd odd(backwards, box);
    odd.Init("D:");
    EXPECT_FALSE(MusicBrainzTocOf(odd));

    fake::ScriptedDevice fine = fake::ScriptedDevice::FromFrames({150, 10000, 20000}, 30000);
    CCd good(fine, box);
    good.Init("D:");
    ASSERT_TRUE(MusicBrainzTocOf(good));
    EXPECT_EQ(MusicBrainzTocString(*MusicBrainzTocOf(good)), "1 3 30000 150 10000 20000");

    // Over 90 minutes: a CD's table, but none MusicBrainz (or libdiscid) takes.
    for (const std::uint32_t leadOut : {kMusicBrainzMaxLeadOut, kMusicBrainzMaxLeadOut + 1}) {
        fake::ScriptedDevice longDisc = fake::ScriptedDevice::FromFrames({150, 10000}, leadOut);
        CCd cd(longDisc, box);
        cd.Init("D:");
        std::string why;
        const bool taken = MusicBrainzTocOf(cd, &why).has_value();
        EXPECT_EQ(taken, leadOut == kMusicBrainzMaxLeadOut) << why;
        EXPECT_EQ(taken, LibdiscidOf({1, 2, leadOut, {150, 10000}}).toc != "") << leadOut;
        if (!taken) {
            EXPECT_THAT(why, ::testing::HasSubstr("longer than the 90 minutes"));
        }
    }
}

} // namespace
} // namespace tracklore
