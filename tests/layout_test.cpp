// freedb's layout on disk: which names become paths, reading entry files, listing a root,
// and writing entries the way a cache will, whole or not at all.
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

void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The names in a folder, for what a write left behind.
std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Layout, TheElevenCategories) {
    EXPECT_THAT(kCategories, ElementsAre("blues", "classical", "country", "data", "folk", "jazz", "misc", "newage",
                                         "reggae", "rock", "soundtrack"));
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

TEST(Layout, ReadsEntryFilesAsUtf8) {
    const TempDir dir;
    struct Row {
        const char* name;
        std::string bytes;
        std::string text;
    };
    for (const Row& row : {Row{"Utf8", "DTITLE=Caf\xC3\xA9\n", "DTITLE=Caf\xC3\xA9\n"},
                           Row{"Latin1", "DTITLE=Caf\xE9 M\xFCller\r\n", "DTITLE=Caf\xC3\xA9 M\xC3\xBCller\r\n"},
                           Row{"Empty", "", ""},
                           Row{"AtTheBound", std::string(kMaxEntryBytes, 'a'), std::string(kMaxEntryBytes, 'a')}}) {
        const fs::path file = dir.path() / row.name;
        WriteBytes(file, row.bytes);
        std::string error;
        const std::optional<std::string> text = ReadEntryFile(file, error);
        ASSERT_TRUE(text) << row.name << ": " << error;
        EXPECT_EQ(*text, row.text) << row.name;
    }
}

TEST(Layout, RefusesWhatIsNoEntryFile) {
    const TempDir dir;
    WriteBytes(dir.path() / "big", std::string(kMaxEntryBytes + 1, 'a'));
    fs::create_directories(dir.path() / "folder");
    struct Row {
        const char* name;
        const char* error;
    };
    for (const Row& row : {Row{"big", "big: 1048577 bytes, over the 1048576 an entry may have"},
                           Row{"missing", "missing: "},
                           Row{"folder", "folder: not a regular file"}}) {
        std::string error;
        EXPECT_EQ(ReadEntryFile(dir.path() / row.name, error), std::nullopt) << row.name;
        EXPECT_THAT(error, HasSubstr((dir.path() / row.error).string())) << row.name;
    }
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
    const std::vector<EntryFile> entries = ListEntries(root, problems);
    std::vector<std::string> seen;
    for (const EntryFile& e : entries) seen.push_back(e.category + "/" + e.discId + " " + e.path.filename().string());
    EXPECT_THAT(seen, ElementsAre("jazz/3f029206 3f029206", "rock/0000000b 0000000B", "rock/6809320a 6809320a"));
    EXPECT_THAT(problems, ElementsAre((root / "world").string() + ": not one of freedb's eleven categories"));

    std::vector<std::string> none;
    EXPECT_TRUE(ListEntries(root / "absent", none).empty());
    ASSERT_EQ(none.size(), 1u);
    EXPECT_THAT(none[0], HasSubstr("absent"));
}

TEST(Layout, TheSampleDatabaseListsWhole) {
    std::vector<std::string> problems;
    const std::vector<EntryFile> entries = ListEntries(tracklore::testing::FixturePath("examples/cddb"), problems);
    EXPECT_TRUE(problems.empty());
    std::vector<std::string> seen;
    for (const EntryFile& e : entries) seen.push_back(e.category + "/" + e.discId);
    EXPECT_THAT(seen, ElementsAre("jazz/3f029206", "misc/3f029206", "misc/6a09320a", "rock/6809320a"));
}

TEST(Entries, WrittenWithLineFeeds) {
    struct Row {
        const char* name;
        std::vector<std::string> lines;
        std::string text;
    };
    for (const Row& row : {Row{"None", {}, ""},
                           Row{"Lines", {"# xmcd", "DTITLE=A / B"}, "# xmcd\nDTITLE=A / B\n"},
                           Row{"EmptyLinesKept", {"", "TTITLE0=", ""}, "\nTTITLE0=\n\n"},
                           Row{"CarriageReturnDropped", {"DTITLE=A\r", "TTITLE0=x"}, "DTITLE=A\nTTITLE0=x\n"},
                           Row{"EscapesAsTheyAre", {"TTITLE0=Tab\\tand\\nNewline"}, "TTITLE0=Tab\\tand\\nNewline\n"}})
        EXPECT_EQ(WriteEntry(row.lines), row.text) << row.name;
}

TEST(Entries, WhatIsWrittenReadsBackTheSame) {
    const std::string sample = ReadWholeFile(tracklore::testing::FixturePath("examples/cddb/rock/6809320a"));
    ASSERT_FALSE(sample.empty());
    const std::vector<std::string> lines = EntryLines(sample);
    EXPECT_EQ(WriteEntry(lines), sample) << "the sample is written as it is on disk";

    const TempDir dir;
    std::string error;
    ASSERT_TRUE(WriteEntryFile(dir.path(), "rock", "6809320a", WriteEntry(lines), error)) << error;
    const std::optional<std::string> text = ReadEntryFile(*EntryPath(dir.path(), "rock", "6809320a"), error);
    ASSERT_TRUE(text) << error;
    EXPECT_EQ(EntryLines(*text), lines);
    const Entry before = ParseEntry(lines), after = ParseEntry(EntryLines(*text));
    EXPECT_EQ(after.discTitle, before.discTitle);
    EXPECT_EQ(after.trackTitles, before.trackTitles);
    EXPECT_EQ(after.year, "2026");
    EXPECT_EQ(after.trackTitles.at(5), "Tab\tand Newline\nEscapes");
}

// EXTD and EXTTn as DTITLE and TTITLEn are read: joined, unescaped, keys in any case,
// track numbers a CD can have.
TEST(Entries, ExtendedDataByDiscAndTrack) {
    const Entry entry = ParseEntry({"EXTD=Recorded\\nlive", "extd= in 1999", "EXTT0=first", "EXTT2=third,",
                                    "Extt2= continued", "EXTT100=beyond", "EXTTx=not a track",
                                    "EXTT=none", "TTITLE0=One"});
    EXPECT_EQ(entry.extendedData, "Recorded\nlive in 1999");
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
    for (const Row& row : {Row{"plain", "plain"}, Row{"a\tb\r\nc", "a b  c"}, Row{"\x1b[2Jclear", " [2Jclear"},
                           Row{"del\x7f", "del "}, Row{"csi\xc2\x9b" "31m", "csi 31m"}, Row{"\xc2\x80\xc2\x9f", "  "},
                           Row{"Caf\xc3\xa9 \xc2\xa0nbsp", "Caf\xc3\xa9 \xc2\xa0nbsp"}, Row{"cut\xc2", "cut\xc2"},
                           Row{"", ""}})
        EXPECT_EQ(OneLine(row.text), row.line) << row.text;
}

TEST(Entries, LinesOfATextWithEitherLineEnd) {
    EXPECT_THAT(EntryLines("a\r\nb\n\nc"), ElementsAre("a", "b", "", "c"));
    EXPECT_THAT(EntryLines("a\n"), ElementsAre("a"));
    EXPECT_THAT(EntryLines("\n"), ElementsAre(""));
    EXPECT_TRUE(EntryLines("").empty());
}

TEST(WriteEntryFile, RefusesWhatWouldLeaveTheLayout) {
    const TempDir dir;
    struct Row {
        const char* name;
        std::string category;
        std::string discId;
        std::string text;
        const char* error;
    };
    for (const Row& row : {Row{"HostileCategory", "../../x", "6809320a", "DTITLE=x\n",
                               "'../../x' is not one of freedb's eleven categories"},
                           Row{"NotAnId", "rock", "ABCDEFGZ", "DTITLE=x\n", "'ABCDEFGZ' is not a disc id"},
                           Row{"IdThatClimbs", "rock", "../../../x", "DTITLE=x\n", "is not a disc id"},
                           Row{"Oversize", "rock", "6809320a", std::string(kMaxEntryBytes + 1, 'x'),
                               "an entry of 1048577 bytes is over the 1048576"}}) {
        std::string error;
        EXPECT_FALSE(WriteEntryFile(dir.path() / "cache", row.category, row.discId, row.text, error)) << row.name;
        EXPECT_THAT(error, HasSubstr(row.error)) << row.name;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "cache")) << "nothing written for a refusal";
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x"));
}

TEST(WriteEntryFile, WritesAndReplacesWhole) {
    const TempDir dir;
    const fs::path root = dir.path() / "cache";
    std::string error;
    const std::string longer = "DTITLE=First / Version\nTTITLE0=" + std::string(5000, 'a') + "\n";
    ASSERT_TRUE(WriteEntryFile(root, "misc", "0A01CF02", longer, error)) << error;
    EXPECT_EQ(ReadWholeFile(root / "misc" / "0a01cf02"), longer);
    EXPECT_THAT(Names(root / "misc"), ElementsAre("0a01cf02")) << "no temporary file left";

    const std::string shorter = "DTITLE=Second\n";
    ASSERT_TRUE(WriteEntryFile(root, "misc", "0a01cf02", shorter, error)) << error;
    EXPECT_EQ(ReadWholeFile(root / "misc" / "0a01cf02"), shorter) << "replaced whole, nothing of the first left";
    EXPECT_THAT(Names(root / "misc"), ElementsAre("0a01cf02"));

    ASSERT_TRUE(WriteEntryFile(root, "misc", "0a01cf02", std::string(kMaxEntryBytes, 'y'), error)) << error;
    EXPECT_EQ(fs::file_size(root / "misc" / "0a01cf02"), kMaxEntryBytes);

    // What is written is what the listing and the reader find.
    std::vector<std::string> problems;
    const std::vector<EntryFile> entries = ListEntries(root, problems);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "misc");
    EXPECT_EQ(entries[0].discId, "0a01cf02");
    EXPECT_TRUE(problems.empty());
}

TEST(WriteEntryFile, ReportsTheFileSystemsRefusal) {
    const TempDir dir;
    WriteBytes(dir.path() / "file", "x");
    std::string error;
    // The root is a file: the category folder cannot be made.
    EXPECT_FALSE(WriteEntryFile(dir.path() / "file", "rock", "6809320a", "DTITLE=x\n", error));
    EXPECT_THAT(error, HasSubstr((dir.path() / "file" / "rock").string()));
    // The entry's name is a folder: the rename fails and the temporary file goes.
    fs::create_directories(dir.path() / "root" / "rock" / "6809320a" / "inside");
    error.clear();
    EXPECT_FALSE(WriteEntryFile(dir.path() / "root", "rock", "6809320a", "DTITLE=x\n", error));
    EXPECT_THAT(error, HasSubstr("6809320a"));
    EXPECT_THAT(Names(dir.path() / "root" / "rock"), ElementsAre("6809320a"));
}

} // namespace
} // namespace tracklore::layout
