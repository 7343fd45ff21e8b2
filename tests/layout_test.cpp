// freedb's layout on disk: which names become paths, listing a root, writing entries.
// (The cache's writing of entries is tested with the cache, tests/cache_test.cpp.)
#include "protocol/entry.h"
#include "protocol/freedb_layout.h"
#include "protocol/text.h"
#include "support/disc_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

namespace tracklore::layout {
namespace {

namespace fs = std::filesystem;
using tracklore::testing::ReadWholeFile;
using tracklore::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Parent folders are made first because std::ofstream creates none. Binary mode keeps line ends
// exactly as given, and the temporary stream closes at the end of its statement, so a test can
// read or list the file straight afterwards.
void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Layout, TheElevenCategories) {
    EXPECT_THAT(kCategories, ElementsAre("blues", "classical", "country", "data", "folk", "jazz", "misc", "newage",
                                         "reggae", "rock", "soundtrack"));
    // The match is exact: a different case, a trailing space, slash or line feed, or the empty
    // string makes a name no category. EntryPath's refusals below need the same strictness, since
    // the category becomes a folder name.
    for (const std::string_view c : kCategories) EXPECT_TRUE(IsCategory(c)) << c;
    for (const char* name : {"", "Rock", "ROCK", "world", "rock ", "rock/", "../rock", ".", "..", "rock\n"})
        EXPECT_FALSE(IsCategory(name)) << name;
}

TEST(Layout, EntryPathsStayBelowTheRoot) {
    const fs::path root = "/srv/cddb";
    struct Row {
        const char* category;
        const char* discId;
        std::optional<fs::path> path;
    };
    // An empty optional means refusal. An id must be exactly eight hex digits: "ABCDEFGZ" has the
    // length but Z is no hex digit, "6809320" is one short, "6809320a0" one long, and "6809320/"
    // reaches eight only by its separator. An accepted id is put in lower case, so 6809320A and
    // 6809320a name one path.
    for (const Row& row : {Row{"rock", "6809320a", root / "rock" / "6809320a"},
                           Row{"soundtrack", "6809320A", root / "soundtrack" / "6809320a"},  // ids in lower case
                           Row{"../../x", "6809320a", std::nullopt},
                           Row{"rock/../..", "6809320a", std::nullopt},
                           Row{"/etc", "6809320a", std::nullopt},
                           Row{"", "6809320a", std::nullopt},
                           Row{"Rock", "6809320a", std::nullopt},
                           Row{"rock", "ABCDEFGZ", std::nullopt},
                           Row{"rock", "../../x", std::nullopt},
                           Row{"rock", "..", std::nullopt},
                           Row{"rock", "6809320", std::nullopt},
                           Row{"rock", "6809320a0", std::nullopt},
                           Row{"rock", "6809320/", std::nullopt},
                           Row{"rock", "", std::nullopt}})
        EXPECT_EQ(EntryPath(root, row.category, row.discId), row.path) << row.category << " " << row.discId;
}

TEST(Layout, ListsTheEntriesOfARoot) {
    const TempDir dir;
    const fs::path& root = dir.path();
    WriteBytes(root / "rock" / "6809320a", "x");
    WriteBytes(root / "rock" / "0000000B", "x");                          // the id in capitals
    WriteBytes(root / "rock" / "README", "x");                            // not an id
    WriteBytes(root / "rock" / ".6809320a.tmp-0123456789abcdef", "x");    // a writer's temporary file
    fs::create_directories(root / "rock" / "12345678");                   // a folder named as an id
    WriteBytes(root / "jazz" / "3f029206", "x");
    WriteBytes(root / "world" / "01020304", "x");                         // not a category
    WriteBytes(root / ".cache" / "01020304", "x");                        // hidden
    WriteBytes(root / "index.txt", "x");                                  // beside the categories
    std::vector<std::string> problems;
    // Of the nine things made above, three are listed and one is reported. The README, the
    // temporary file, the folder named as an id, the hidden folder and the loose index.txt are
    // passed over without a problem.
    const std::vector<EntryFile> entries = ListEntries(root, problems);
    std::vector<std::string> seen;
    // discId is in lower case while path keeps the name found on disk. Where file names are
    // case-sensitive, a path rebuilt from the id 0000000b would miss the file 0000000B, so path is
    // the one to open.
    for (const EntryFile& e : entries) seen.push_back(e.category + "/" + e.discId + " " + e.path.filename().string());
    // ElementsAre checks order too: by category, then by id. Directory iteration promises no
    // order, so the listing has to establish it.
    EXPECT_THAT(seen, ElementsAre("jazz/3f029206 3f029206", "rock/0000000b 0000000B", "rock/6809320a 6809320a"));
    EXPECT_THAT(problems, ElementsAre((root / "world").string() + ": not one of freedb's eleven categories"));

    std::vector<std::string> none;
    EXPECT_TRUE(ListEntries(root / "absent", none).empty());
    // A root that isn't there gives an empty list and one problem naming it. ASSERT stops the test
    // here, before none[0] could index an empty vector.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_THAT(none[0], HasSubstr("absent"));
}

TEST(Layout, TheSampleDatabaseListsWhole) {
    std::vector<std::string> problems;
    const std::vector<EntryFile> entries = ListEntries(tracklore::testing::FixturePath("examples/cddb"), problems);
    EXPECT_TRUE(problems.empty());
    std::vector<std::string> seen;
    for (const EntryFile& e : entries) seen.push_back(e.category + "/" + e.discId);
    // 3f029206 stands under both jazz and misc, so an id identifies an entry only together with
    // its category.
    EXPECT_THAT(seen, ElementsAre("jazz/3f029206", "misc/3f029206", "misc/6a09320a", "rock/6809320a"));
}

TEST(Entries, WrittenWithLineFeeds) {
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::string text;
    };
    // Each line gets its own line feed, the last included: "", "TTITLE0=", "" becomes "\n",
    // "TTITLE0=\n", "\n". No lines give an empty text. In the last row the doubled backslashes are
    // C++ spelling; the line holds a backslash and a letter, which pass through unchanged.
    for (const Row& row : {Row{"None", {}, ""},
                           Row{"Lines", {"# xmcd", "DTITLE=A / B"}, "# xmcd\nDTITLE=A / B\n"},
                           Row{"EmptyLinesKept", {"", "TTITLE0=", ""}, "\nTTITLE0=\n\n"},
                           Row{"CarriageReturnDropped", {"DTITLE=A\r", "TTITLE0=x"}, "DTITLE=A\nTTITLE0=x\n"},
                           Row{"EscapesAsTheyAre", {"TTITLE0=Tab\\tand\\nNewline"}, "TTITLE0=Tab\\tand\\nNewline\n"}})
        EXPECT_EQ(WriteEntry(row.lines), row.text) << row.name;
}

TEST(Entries, WhatIsWrittenReadsBackTheSame) {
    const std::string sample = ReadWholeFile(tracklore::testing::FixturePath("examples/cddb/rock/6809320a"));
    // An empty sample would make the next comparison pass for nothing, as no lines are written as
    // an empty text.
    ASSERT_FALSE(sample.empty());
    const std::vector<std::string> lines = EntryLines(sample);
    // This holds only while the sample on disk has bare line feeds and ends with one; a checkout
    // that turns them into CR LF would fail here.
    EXPECT_EQ(WriteEntry(lines), sample) << "the sample is written as it is on disk";

    const TempDir dir;
    // Dereferencing the optional is allowed only because this category and id are valid ones.
    WriteBytes(*EntryPath(dir.path(), "rock", "6809320a"), WriteEntry(lines));
    const std::string text = ReadWholeFile(*EntryPath(dir.path(), "rock", "6809320a"));
    EXPECT_EQ(EntryLines(text), lines);
    const Entry before = ParseEntry(lines), after = ParseEntry(EntryLines(text));
    EXPECT_EQ(after.discTitle, before.discTitle);
    EXPECT_EQ(after.trackTitles, before.trackTitles);
    // Fixed values, because comparing before with after alone would also pass if both were parsed
    // wrongly in the same way.
    EXPECT_EQ(after.year, "2026");
    EXPECT_EQ(after.trackTitles.at(5), "Tab\tand Newline\nEscapes");
}

// EXTD and EXTTn as DTITLE and TTITLEn are read: joined, unescaped, keys in any case,
// track numbers a CD can have.
TEST(Entries, ExtendedDataByDiscAndTrack) {
    // Repeated keys are joined with nothing between, so the space in "live in 1999" comes from the
    // second value, which must not be trimmed. EXTT100, EXTTx and EXTT carry no usable track
    // number and are dropped.
    const Entry entry = ParseEntry({"EXTD=Recorded\\nlive", "extd= in 1999", "EXTT0=first", "EXTT2=third,",
                                    "Extt2= continued", "EXTT100=beyond", "EXTTx=not a track",
                                    "EXTT=none", "TTITLE0=One"});
    EXPECT_EQ(entry.extendedData, "Recorded\nlive in 1999");
    // Titles are keyed by track number: 0 and 2 are present, and the gap at 1 adds no entry.
    EXPECT_EQ(entry.extendedTitles.size(), 2u);
    EXPECT_EQ(entry.extendedTitles.at(0), "first");
    EXPECT_EQ(entry.extendedTitles.at(2), "third, continued");
    EXPECT_EQ(entry.trackTitles.at(0), "One");
    EXPECT_EQ(entry.trackTitles.size(), 1u);
}

TEST(Text, OneLineShowsControlCharactersAsSpaces) {
    struct Row {
        std::string text;
        std::string line;
    };
    // CR and LF each become a space, so "\r\n" gives two. The two-byte UTF-8 forms C2 80 to C2 9F
    // become one space each, while C2 A0 and é stay. A lone C2 at the end is kept. The "csi"
    // literal is split because \x9b would otherwise take the digits 31 into its escape.
    for (const Row& row : {Row{"plain", "plain"}, Row{"a\tb\r\nc", "a b  c"}, Row{"\x1b[2Jclear", " [2Jclear"},
                           Row{"del\x7f", "del "}, Row{"csi\xc2\x9b" "31m", "csi 31m"}, Row{"\xc2\x80\xc2\x9f", "  "},
                           Row{"Caf\xc3\xa9 \xc2\xa0nbsp", "Caf\xc3\xa9 \xc2\xa0nbsp"}, Row{"cut\xc2", "cut\xc2"},
                           Row{"", ""}})
        EXPECT_EQ(OneLine(row.text), row.line) << row.text;
}

TEST(Entries, LinesOfATextWithEitherLineEnd) {
    EXPECT_THAT(EntryLines("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));
    // A line feed ends a line and doesn't begin another, so "a\n" is one line, "\n" one empty line
    // and "" none. This is what lets WriteEntry's output read back as the same lines.
    EXPECT_THAT(EntryLines("a\n"), ElementsAre("a"));
    EXPECT_THAT(EntryLines("\n"), ElementsAre(""));
    EXPECT_TRUE(EntryLines("").empty());
}

} // namespace
} // namespace tracklore::layout
