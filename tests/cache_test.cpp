// The cache of entries read: what it answers and what it leaves to the server, what it
// refuses to store, how the platform's files keep it inside its folder, and where it lives.
#include "control/cache.h"
#include "control/fake/fake_services.h"
#include "protocol/entry.h"
#include "protocol/freedb_layout.h"
#include "protocol/text.h"
#include "support/cache_files.h"
#include "support/disc_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include "support/soft_limit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace tracklore {
namespace {

namespace fs = std::filesystem;
using testing::SymbolicLink;
using testing::PlatformCacheFiles;
using testing::ReadWholeFile;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> EntryWith(const std::string& title, int tracks = 2) {
    std::vector<std::string> lines{"# xmcd", "#", "# Track frame offsets:"};
    for (int i = 0; i < tracks; ++i) lines.push_back("#\t" + std::to_string(150 + 1000 * i));
    lines.insert(lines.end(), {"#", "# Disc length: 60 seconds", "#", "DISCID=7a0b4c09", "DTITLE=" + title});
    for (int i = 0; i < tracks; ++i) lines.push_back("TTITLE" + std::to_string(i) + "=Track " + std::to_string(i + 1));
    return lines;
}

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Every path below `dir`, relative to it, links not followed.
std::set<std::string> Tree(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.insert(it->path().lexically_relative(dir).generic_string());
    return names;
}

PlatformCacheFiles files;  // the tests' own, for reading back

// The query of a disc of id 7a0b4c09 and two tracks, as CCd writes it.
constexpr std::string_view kQuery = "cddb query 7a0b4c09 2 150 1150 60";

DialogueOptions Plain() { return {}; }
DialogueOptions ListAll() {
    DialogueOptions o;
    o.listOnly = true;
    return o;
}
DialogueOptions MatchNumber(std::size_t n) {
    DialogueOptions o;
    o.match = n;
    return o;
}

TEST(EntryCache, StoresAndFindsByIdAndTrackCount) {
    TempDir dir;
    const EntryCache cache(Utf8(dir.path()), files);
    std::string error;
    ASSERT_EQ(cache.Store({"rock", "7a0b4c09", "A / B"}, EntryWith("A / B"), error), Stored::Yes) << error;
    ASSERT_EQ(cache.Store({"jazz", "7A0B4C09", "A / B (Live)"}, EntryWith("A / B (Live)"), error), Stored::Yes) << error;
    EXPECT_EQ(ReadWholeFile(dir.path() / "jazz" / "7a0b4c09").substr(0, 7), "# xmcd\n") << "LF on disk, the id in lower case";

    const std::vector<CachedEntry> found = cache.Find("7A0B4C09", 2);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].match.category, "jazz");  // the layout's order of categories
    EXPECT_EQ(found[0].match.discId, "7a0b4c09");
    EXPECT_EQ(found[0].match.title, "A / B (Live)");
    EXPECT_EQ(found[1].match.category, "rock");
    EXPECT_EQ(found[1].lines, EntryWith("A / B"));
    EXPECT_TRUE(cache.Find("7a0b4c09", 3).empty()) << "the same id with another track count is another disc";
    EXPECT_TRUE(cache.Find("7a0b4c0a", 2).empty());
    EXPECT_TRUE(cache.Find("../../x", 2).empty());
}

// A file another program stored with the server's own bytes (libcddb keeps them so): an
// old Latin-1 line among UTF-8 ones reads as it would have from the server, line by line.
TEST(EntryCache, ReadsEachLineOfAMixedFileAsTheWireDoes) {
    TempDir dir;
    WriteFile(dir.path() / "rock" / "7a0b4c09",
              "# xmcd\n#\n# Track frame offsets:\n#\t150\n#\t1150\n#\n# Disc length: 60 seconds\n#\n"
              "DISCID=7a0b4c09\nDTITLE=A / B\nTTITLE0=Tid\xE9\nTTITLE1=Caf\xC3\xA9 M\xC3\xBCller\n");
    const std::vector<CachedEntry> found = EntryCache(Utf8(dir.path()), files).Find("7a0b4c09", 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_THAT(found[0].lines, ::testing::IsSupersetOf({"TTITLE0=Tid\xC3\xA9", "TTITLE1=Caf\xC3\xA9 M\xC3\xBCller"}));
}

// No text from a server becomes a path outside the cache, and nothing over an entry's
// bound is kept. The cache sits deep in the test's folder, so that where "../../x" would
// land is inside it too, and is looked at.
TEST(EntryCache, RefusesWhatTheLayoutCannotHold) {
    TempDir dir;
    const fs::path root = dir.path() / "one" / "two" / "cache";
    const EntryCache cache(Utf8(root), files);
    struct Row {
        Match match;
        std::vector<std::string> lines;
        const char* why;
    };
    std::vector<std::string> huge = EntryWith("A / B");
    for (int i = 0; i < 20000; ++i) huge.push_back("EXTD=" + std::string(60, 'x'));
    for (const Row& row : {Row{{"../../x", "7a0b4c09", ""}, EntryWith("A / B"), "one of freedb's eleven categories"},
                           Row{{"rock", "../7a0b4c", ""}, EntryWith("A / B"), "not a disc id"},
                           Row{{"Rock", "7a0b4c09", ""}, EntryWith("A / B"), "one of freedb's eleven categories"},
                           Row{{"rock", "7a0b4c0g", ""}, EntryWith("A / B"), "not a disc id"},
                           Row{{"rock", "7a0b4c09", ""}, huge, "over the bound"}}) {
        std::string error;
        EXPECT_EQ(cache.Store(row.match, row.lines, error), Stored::Refused) << row.match.category << "/" << row.match.discId;
        EXPECT_THAT(error, HasSubstr(row.why)) << row.match.category << "/" << row.match.discId;
    }
    std::string error;
    EXPECT_EQ(cache.StoreList("cddb query ../../x 2 150 1150 60", {{"rock", "7a0b4c09", "A"}}, true, error),
              Stored::Refused);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(dir.path() / "one" / "x", ec)) << "where ../../x leads";
    EXPECT_THAT(Tree(dir.path()), IsEmpty()) << "nothing written for a refusal";
}

// A crash while writing leaves a temporary file beside the entry, never a part of one;
// the cache reads past it, and past entries that are not whole.
TEST(EntryCache, LeftoversOfACrashAreNotEntries) {
    TempDir dir;
    WriteFile(dir.path() / "rock" / ".7a0b4c09.tmp-0123456789abcdef", "# xmcd\n# Track frame offsets:\n#\t150\n");
    EXPECT_TRUE(EntryCache(Utf8(dir.path()), files).Find("7a0b4c09", 2).empty());
    // An entry cut short by some other writer: its offsets do not add up to the disc.
    WriteFile(dir.path() / "rock" / "7a0b4c09", "# xmcd\n#\n# Track frame offsets:\n#\t150\n");
    EXPECT_TRUE(EntryCache(Utf8(dir.path()), files).Find("7a0b4c09", 2).empty());
    std::string error;
    ASSERT_EQ(EntryCache(Utf8(dir.path()), files).Store({"rock", "7a0b4c09", ""}, EntryWith("A / B"), error), Stored::Yes)
        << error;
    EXPECT_EQ(EntryCache(Utf8(dir.path()), files).Find("7a0b4c09", 2).size(), 1u) << "a good entry replaces the broken one whole";
}

// Two lookups storing the same entry at once: the file is one of them whole, and no
// temporary file stays behind.
TEST(EntryCache, TwoWritersOfOneEntry) {
    TempDir dir;
    const std::vector<std::string> a = EntryWith("First / Writer"), b = EntryWith("Second / Writer", 2);
    std::vector<std::string> bLong = b;
    for (int i = 0; i < 500; ++i) bLong.push_back("EXTD=" + std::string(100, 'b'));
    // A store may fail where the system will not replace a file in use (Windows, for a
    // moment): then it says so, and the entry stays what it was.
    std::vector<std::string> errors;
    std::mutex guard;
    const auto writer = [&dir, &errors, &guard](const std::vector<std::string>& lines, int& failures) {
        PlatformCacheFiles own;
        const EntryCache cache(Utf8(dir.path()), own);
        for (int i = 0; i < 200; ++i) {
            std::string error;
            if (cache.Store({"rock", "7a0b4c09", ""}, lines, error) != Stored::Yes) {
                ++failures;
                const std::lock_guard<std::mutex> lock(guard);
                errors.push_back(error);
            }
        }
    };
    int failuresA = 0, failuresB = 0;
    std::thread first([&] { writer(a, failuresA); });
    std::thread second([&] { writer(bLong, failuresB); });
    // Meanwhile a reader only ever sees a whole entry.
    int torn = 0;
    for (int i = 0; i < 200; ++i) {
        for (const CachedEntry& e : EntryCache(Utf8(dir.path()), files).Find("7a0b4c09", 2))
            if (e.lines != a && e.lines != bLong) ++torn;
    }
    first.join();
    second.join();
    EXPECT_LT(failuresA + failuresB, 400) << "at least one store went through";
    for (const std::string& e : errors) EXPECT_THAT(e, HasSubstr("7a0b4c09"));
    EXPECT_EQ(torn, 0);
    const auto found = EntryCache(Utf8(dir.path()), files).Find("7a0b4c09", 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].lines == a || found[0].lines == bLong);
    EXPECT_THAT(Tree(dir.path() / "rock"), ElementsAre("7a0b4c09")) << "no temporary file left";
}

// --- What the cache answers -----------------------------------------------------------------

// A server that lists misc before jazz for the disc: the cache keeps that list and answers
// from it only what it holds whole, so that each command gives the server's answer.
class Answers : public ::testing::Test {
protected:
    TempDir dir;
    EntryCache cache{Utf8(dir.path()), files};
    const std::vector<Match> listed{{"misc", "7a0b4c09", "A / B (Remaster)"}, {"jazz", "7a0b4c09", "A / B"}};

    void StoreList() {
        std::string error;
        ASSERT_EQ(cache.StoreList(kQuery, listed, true, error), Stored::Yes) << error;
    }
    void StoreEntry(const std::string& category) {
        std::string error;
        const std::string title = category == "misc" ? "A / B (Remaster)" : "A / B";
        ASSERT_EQ(cache.Store({category, "7a0b4c09", title}, EntryWith(title), error), Stored::Yes) << error;
    }
    static std::string Title(const CacheAnswer& a) {
        return a.entry ? ParseEntry(*a.entry).discTitle.value_or("(none)") : "(no entry)";
    }
};

TEST_F(Answers, FromTheServersListOnlyWhatIsStored) {
    struct Row {
        const char* name;
        bool list;
        std::vector<std::string> entries;
        DialogueOptions options;
        bool whole;
        const char* title;  // of the entry read
    };
    const std::vector<Row> rows{
        {"empty", false, {}, Plain(), false, "(no entry)"},
        {"list alone, plain", true, {}, Plain(), false, "(no entry)"},
        {"list alone, --matches", true, {}, ListAll(), true, "(no entry)"},
        {"first stored, plain", true, {"misc"}, Plain(), true, "A / B (Remaster)"},
        {"first stored, --match 2", true, {"misc"}, MatchNumber(2), false, "(no entry)"},
        {"first stored, --matches", true, {"misc"}, ListAll(), true, "(no entry)"},
        {"second stored, plain", true, {"jazz"}, Plain(), false, "(no entry)"},
        {"second stored, --match 2", true, {"jazz"}, MatchNumber(2), true, "A / B"},
        {"both stored, plain", true, {"misc", "jazz"}, Plain(), true, "A / B (Remaster)"},
        {"both stored, --match 2", true, {"misc", "jazz"}, MatchNumber(2), true, "A / B"},
        {"both stored, --match 3", true, {"misc", "jazz"}, MatchNumber(3), false, "(no entry)"},
        // Without the server's list (libcddb's cache, an older release's): one entry is
        // the plain answer; of two, which the server lists first is not known.
        {"no list, one entry, plain", false, {"jazz"}, Plain(), true, "A / B"},
        {"no list, one entry, --matches", false, {"jazz"}, ListAll(), false, "(no entry)"},
        {"no list, one entry, --match 2", false, {"jazz"}, MatchNumber(2), false, "(no entry)"},
        {"no list, two entries, plain", false, {"misc", "jazz"}, Plain(), false, "(no entry)"},
    };
    for (const Row& row : rows) {
        std::error_code ec;
        fs::remove_all(dir.path() / "misc", ec);
        fs::remove_all(dir.path() / "jazz", ec);
        fs::remove_all(dir.path() / ".matches", ec);
        if (row.list) StoreList();
        for (const std::string& category : row.entries) StoreEntry(category);
        const CacheAnswer answer = cache.Answer(kQuery, row.options);
        EXPECT_EQ(answer.whole, row.whole) << row.name << ": " << answer.lacking;
        EXPECT_EQ(Title(answer), row.title) << row.name;
        EXPECT_THAT(answer.problems, IsEmpty()) << row.name;
        if (!row.whole) {
            EXPECT_FALSE(answer.lacking.empty()) << row.name;
        }
        if (row.list) {
            ASSERT_EQ(answer.matches.size(), 2u) << row.name;
            EXPECT_EQ(answer.matches[0].category, "misc") << row.name << ": the server's order";
            EXPECT_EQ(answer.matches[1].title, "A / B") << row.name;
            EXPECT_FALSE(answer.seen.empty()) << row.name;
        }
    }
}

TEST_F(Answers, TheListIsKeptAsTheServerGaveIt) {
    // Today in UTC as the C library writes it, before and after (a store across midnight).
    const auto today = [] {
        const std::time_t now = std::time(nullptr);
        char text[16];
        std::strftime(text, sizeof text, "%Y-%m-%d", std::gmtime(&now));
        return std::string(text);
    };
    const std::string before = today();
    StoreList();
    const std::string after = today();
    const std::string text = ReadWholeFile(dir.path() / ".matches" / "7a0b4c09");
    const std::vector<std::string_view> lines = Lines(text);
    ASSERT_EQ(lines.size(), 6u) << text;
    EXPECT_EQ(lines[0], "# tracklore matches 1");
    EXPECT_EQ(lines[1], kQuery);
    EXPECT_TRUE(std::regex_match(std::string(lines[2]), std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")))
        << lines[2];
    EXPECT_TRUE(lines[2].substr(0, 10) == before || lines[2].substr(0, 10) == after) << lines[2] << " is not " << before;
    EXPECT_EQ(lines[3], "exact");
    EXPECT_EQ(lines[4], "misc 7a0b4c09 A / B (Remaster)");
    EXPECT_EQ(lines[5], "jazz 7a0b4c09 A / B");
    EXPECT_THAT(Tree(dir.path()), ElementsAre(".matches", ".matches/7a0b4c09")) << "no category folder for a list";

    // For another query of the same id (another disc), the list does not count.
    StoreEntry("misc");
    EXPECT_FALSE(cache.Answer("cddb query 7a0b4c09 2 150 1200 60", ListAll()).whole);
    // An inexact list says so.
    std::string error;
    ASSERT_EQ(cache.StoreList(kQuery, {{"rock", "6a0b4c09", "Other"}}, false, error), Stored::Yes) << error;
    const CacheAnswer inexact = cache.Answer(kQuery, ListAll());
    EXPECT_TRUE(inexact.whole);
    EXPECT_FALSE(inexact.exact);
    // A title that would break the file into more lines is not kept.
    EXPECT_EQ(cache.StoreList(kQuery, {{"rock", "7a0b4c09", "A\rB"}}, true, error), Stored::Refused);
    EXPECT_FALSE(cache.Answer(kQuery, ListAll()).exact) << "the list before stays";
}

// A file that is there but cannot be used is said, with what is wrong with it, and the
// lookup goes to the server.
TEST_F(Answers, CorruptFilesAreReported) {
    struct Row {
        const char* name;
        std::string list;   // the list file's text, empty for a good one
        std::string entry;  // misc/7a0b4c09
        const char* problem;
        bool whole = false;  // without a list, the one entry answers a plain lookup
    };
    const std::string good = WriteEntry(EntryWith("A / B (Remaster)"));
    const std::vector<Row> rows{
        {"entry without DTITLE", "", "# xmcd\n#\n# Track frame offsets:\n#\t150\n#\t1150\nTTITLE0=x\n",
         "misc/7a0b4c09: no DTITLE line, so not a whole entry"},
        {"empty entry", "", "", "misc/7a0b4c09: an empty file, not an entry"},
        {"entry of another track count", "", WriteEntry(EntryWith("A / B (Remaster)", 3)),
         "misc/7a0b4c09: 3 track offsets for a disc of 2 tracks"},
        {"list of another format", "# something else\n", good, ".matches/7a0b4c09: not a list of matches", true},
        {"list cut short", "# tracklore matches 1\ncddb query 7a0b4c09 2 150 1150 60\n", good,
         ".matches/7a0b4c09: its query, time, kind of match or matches are missing", true},
        {"list with a broken row", "# tracklore matches 1\ncddb query 7a0b4c09 2 150 1150 60\nT\nexact\nmisc\n", good,
         ".matches/7a0b4c09: line 5 is not a match", true},
    };
    for (const Row& row : rows) {
        StoreList();
        if (!row.list.empty()) WriteFile(dir.path() / ".matches" / "7a0b4c09", row.list);
        WriteFile(dir.path() / "misc" / "7a0b4c09", row.entry);
        const CacheAnswer answer = cache.Answer(kQuery, Plain());
        EXPECT_EQ(answer.whole, row.whole) << row.name;
        ASSERT_EQ(answer.problems.size(), 1u) << row.name;
        EXPECT_THAT(answer.problems[0], HasSubstr(row.problem)) << row.name;
        EXPECT_THAT(answer.problems[0], HasSubstr(Utf8(dir.path()))) << row.name << ": the path in full";
    }
}

// --- The platform's files -------------------------------------------------------------------

// A category folder that is a link (a reparse point on Windows) leads nowhere the cache
// reads or writes, even where the link leads to a folder that is there.
TEST(CacheFiles, AFolderThatIsALinkIsNeitherReadNorWritten) {
    TempDir dir;
    const fs::path root = dir.path() / "one" / "two" / "cache";
    const fs::path outside = dir.path() / "one" / "x";  // where rock -> ../../x leads
    fs::create_directories(root);
    WriteFile(outside / "6809320a", WriteEntry(EntryWith("Outside / Cache")));
    const SymbolicLink rock("../../x", root / "rock");
    if (!rock.made()) GTEST_SKIP() << rock.why();
    ASSERT_TRUE(fs::exists(root / "rock" / "6809320a")) << "the link leads out of the cache";

    const CachedFile read = files.Read(Utf8(root), "rock", "6809320a", 1 << 20);
    EXPECT_FALSE(read.bytes);
    EXPECT_THAT(read.problem, HasSubstr(Utf8(root) + "/rock: a"));
    EXPECT_THAT(read.problem, HasSubstr("link"));
    std::string error;
    EXPECT_FALSE(files.Replace(Utf8(root), "rock", "6809320a", "DTITLE=x\n", error));
    EXPECT_FALSE(files.Replace(Utf8(root), "rock", "7a0b4c09", "DTITLE=x\n", error));
    EXPECT_THAT(error, HasSubstr("link"));
    EXPECT_THAT(Tree(outside), ElementsAre("6809320a")) << "nothing written where the link leads";
    EXPECT_EQ(ReadWholeFile(outside / "6809320a"), WriteEntry(EntryWith("Outside / Cache")));
}

// A store replaces the file whole, up to an entry's bound, and leaves nothing beside it;
// what it writes is what the server's reader of the layout finds.
TEST(CacheFiles, ReplacesWholeWhatTheLayoutFinds) {
    TempDir dir;
    const fs::path root = dir.path() / "cache";
    const EntryCache cache(Utf8(root), files);
    std::string error;
    std::vector<std::string> longer = EntryWith("First / Version");
    longer.push_back("EXTD=" + std::string(5000, 'a'));
    ASSERT_EQ(cache.Store({"misc", "0A01CF02", ""}, longer, error), Stored::Yes) << error;
    EXPECT_EQ(ReadWholeFile(root / "misc" / "0a01cf02"), WriteEntry(longer));
    EXPECT_THAT(Tree(root / "misc"), ElementsAre("0a01cf02")) << "no temporary file left";
    ASSERT_EQ(cache.Store({"misc", "0a01cf02", ""}, EntryWith("Second"), error), Stored::Yes) << error;
    EXPECT_EQ(ReadWholeFile(root / "misc" / "0a01cf02"), WriteEntry(EntryWith("Second")))
        << "replaced whole, nothing of the first left";
    EXPECT_THAT(Tree(root / "misc"), ElementsAre("0a01cf02"));

    // The bound itself is kept.
    std::vector<std::string> largest = EntryWith("Largest");
    const std::size_t text = WriteEntry(largest).size();
    largest.push_back("EXTD=" + std::string(1024 * 1024 - text - 6, 'y'));
    ASSERT_EQ(WriteEntry(largest).size(), 1024u * 1024u);
    ASSERT_EQ(cache.Store({"misc", "0a01cf02", ""}, largest, error), Stored::Yes) << error;
    EXPECT_EQ(fs::file_size(root / "misc" / "0a01cf02"), 1024u * 1024u);

    // The list of matches beside the entries is no entry, nor a category, for the layout.
    ASSERT_EQ(cache.StoreList("cddb query 0a01cf02 2 150 1150 60", {{"misc", "0a01cf02", "x"}}, true, error), Stored::Yes);
    std::vector<std::string> problems;
    const std::vector<layout::EntryFile> entries = layout::ListEntries(root, problems);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].category, "misc");
    EXPECT_EQ(entries[0].discId, "0a01cf02");
    EXPECT_THAT(problems, IsEmpty());
}

// What cannot hold the cache is said: the store fails with the path and the reason; a
// read reports it, or finds nothing where nothing is.
TEST(CacheFiles, WhatCannotHoldTheCacheIsSaid) {
    TempDir dir;
    WriteFile(dir.path() / "file", "x");
    std::string error;
    EXPECT_FALSE(files.Replace(Utf8(dir.path() / "file"), "rock", "6809320a", "DTITLE=x\n", error));
    EXPECT_THAT(error, HasSubstr(Utf8(dir.path() / "file") + ": a file, not a folder"));
    EXPECT_THAT(files.Read(Utf8(dir.path() / "file"), "rock", "6809320a", 100).problem, HasSubstr("not a folder"));

    const CachedFile none = files.Read(Utf8(dir.path() / "absent"), "rock", "6809320a", 100);
    EXPECT_FALSE(none.bytes);
    EXPECT_EQ(none.problem, "") << "no cache yet is no problem";

    // The entry's name is a folder: not read; the rename fails and the temporary file goes.
    fs::create_directories(dir.path() / "root" / "rock" / "6809320a" / "inside");
    EXPECT_THAT(files.Read(Utf8(dir.path() / "root"), "rock", "6809320a", 100).problem,
                HasSubstr("rock/6809320a: a folder"));
    error.clear();
    EXPECT_FALSE(files.Replace(Utf8(dir.path() / "root"), "rock", "6809320a", "DTITLE=x\n", error));
    EXPECT_THAT(error, HasSubstr("6809320a"));
    EXPECT_THAT(Tree(dir.path() / "root" / "rock"), ElementsAre("6809320a", "6809320a/inside"));

    // Links that lead nowhere: as the cache's root, and as a category folder.
    const SymbolicLink dangling("nowhere", dir.path() / "dangling");
    if (!dangling.made()) GTEST_SKIP() << dangling.why();
    error.clear();
    EXPECT_FALSE(files.Replace(Utf8(dir.path() / "dangling"), "rock", "6809320a", "DTITLE=x\n", error));
    EXPECT_THAT(error, HasSubstr(Utf8(dir.path() / "dangling")));
    const SymbolicLink jazz("../nowhere", dir.path() / "root" / "jazz");
    ASSERT_TRUE(jazz.made()) << jazz.why();
    error.clear();
    EXPECT_FALSE(files.Replace(Utf8(dir.path() / "root"), "jazz", "6809320a", "DTITLE=x\n", error));
    EXPECT_THAT(error, HasSubstr("root/jazz"));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere", ec)) << "nothing made where the links lead";

    // An entry that is a link is not read either.
    WriteFile(dir.path() / "root" / "misc" / "target", "DTITLE=x\n");
    const SymbolicLink entry("target", dir.path() / "root" / "misc" / "6809320a");
    ASSERT_TRUE(entry.made()) << entry.why();
    EXPECT_THAT(files.Read(Utf8(dir.path() / "root"), "misc", "6809320a", 100).problem, HasSubstr("link"));
}

// A root that cannot be made is said with the reason it could not be made, not with the
// "not there" of the open that comes after.
TEST(CacheFiles, ARootThatCannotBeMadeSaysWhy) {
    TempDir dir;
    struct Row {
        fs::path root;
        std::string reason;
    };
    const fs::path tooLong = dir.path() / std::string(300, 'a');  // over any system's longest name
#ifdef _WIN32
    // What the system says when asked to make it (Wine: not found, where the open after
    // says that the path is not there).
    ASSERT_FALSE(CreateDirectoryW(tooLong.c_str(), nullptr));
    const std::vector<Row> rows{{tooLong / "cache", "(error " + std::to_string(GetLastError()) + ")"}};
#else
    WriteFile(dir.path() / "file", "x");
    const SymbolicLink dangling("nowhere", dir.path() / "dangling");
    ASSERT_TRUE(dangling.made()) << dangling.why();
    const std::vector<Row> rows{
        {dir.path() / "file" / "cache", "Not a directory"},
        {dir.path() / "dangling" / "cache", "File exists"},  // a link stands where the folder would be made
        {tooLong / "cache", "File name too long"},
    };
#endif
    for (const Row& row : rows) {
        std::string error;
        EXPECT_FALSE(files.Replace(Utf8(row.root), "rock", "6809320a", "DTITLE=x\n", error));
        EXPECT_THAT(error, HasSubstr(row.reason)) << row.root;
    }
}

// A store removes what killed stores left in its folder, once it is older than any store
// takes, and nothing else.
TEST(CacheFiles, StaleTemporaryFilesGoOnTheNextStore) {
    TempDir dir;
    const fs::path rock = dir.path() / "rock";
    const auto old = fs::file_time_type::clock::now() - std::chrono::seconds(kStaleTemporarySeconds + 600);
    const auto recent = fs::file_time_type::clock::now() - std::chrono::seconds(kStaleTemporarySeconds - 600);
    for (const char* name : {".6809320a.tmp-0123456789abcdef", ".7a0b4c09.tmp-fedcba9876543210", "notes.txt",
                             ".6809320a.tmp-x", "6809320a.tmp-0123456789abcdef", ".6809320a.tmp-0123456789abcdef0"}) {
        WriteFile(rock / name, "# xmcd\n");
        fs::last_write_time(rock / name, old);
    }
    WriteFile(rock / ".0a01cf02.tmp-00000000000000aa", "# xmcd\n");  // a store under way
    fs::last_write_time(rock / ".0a01cf02.tmp-00000000000000aa", recent);
    std::string error;
    ASSERT_TRUE(files.Replace(Utf8(dir.path()), "rock", "6809320a", "DTITLE=x\n", error)) << error;
    EXPECT_EQ(Tree(rock), (std::set<std::string>{".0a01cf02.tmp-00000000000000aa", ".6809320a.tmp-0123456789abcdef0",
                                                 ".6809320a.tmp-x", "6809320a", "6809320a.tmp-0123456789abcdef",
                                                 "notes.txt"}));
}

TEST(CacheFiles, TemporaryNamesAreNoEntriesNames) {
    EXPECT_EQ(TemporaryName("6809320a", 0x0123456789abcdefULL), ".6809320a.tmp-0123456789abcdef");
    EXPECT_TRUE(IsTemporaryName(TemporaryName("6809320a", 42)));
    for (const char* name : {"6809320a", ".6809320a", ".tmp-0123456789abcdef", ".6809320a.tmp-0123456789ABCDEF",
                             ".6809320a.tmp-0123456789abcde", "x.6809320a.tmp-0123456789abcdef"})
        EXPECT_FALSE(IsTemporaryName(name)) << name;
}

#ifndef _WIN32
// A FIFO where an entry was (put there between any check and the open): the read reports
// it at once instead of waiting for a writer that never comes.
TEST(CacheFiles, AFifoInPlaceOfAnEntryIsNotWaitedFor) {
    TempDir dir;
    fs::create_directories(dir.path() / "rock");
    const fs::path fifo = dir.path() / "rock" / "6809320a";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return PlatformCacheFiles().Read(Utf8(dir.path()), "rock", "6809320a", 100); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Let the blocked open go (a writer comes and goes), so that the test ends.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
        ADD_FAILURE() << "the read waited for a writer on the FIFO";
    }
    const CachedFile file = read.get();
    EXPECT_FALSE(file.bytes);
    EXPECT_THAT(file.problem, HasSubstr("rock/6809320a: a FIFO, not a regular file"));
}

// A disk that fills while the entry is written (here the file size limit, which fails the
// write as a full disk does): the store fails, saying why, and the old entry stays whole.
TEST(CacheFiles, AWriteThatFailsLeavesTheOldEntry) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(files.Replace(Utf8(dir.path()), "rock", "6809320a", "DTITLE=Old\n", error)) << error;
    bool stored = true;
    {
        const testing::IgnoredSignal noSignal(SIGXFSZ);
        const testing::SoftLimit limit(RLIMIT_FSIZE, 1000);
        ASSERT_TRUE(limit.lowered());
        stored = files.Replace(Utf8(dir.path()), "rock", "6809320a", "DTITLE=New\n" + std::string(5000, 'x'), error);
    }
    EXPECT_FALSE(stored);
    EXPECT_THAT(error, HasSubstr("rock/6809320a: cannot be written: File too large"));
    EXPECT_EQ(ReadWholeFile(dir.path() / "rock" / "6809320a"), "DTITLE=Old\n");
    EXPECT_THAT(Tree(dir.path() / "rock"), ElementsAre("6809320a")) << "no temporary file left";
}
#endif

// --- Where the cache is ---------------------------------------------------------------------

TEST(CacheFolder, SettingsByTable) {
    struct Row {
        const char* setting;  // nullptr: unset
        bool byDefault;
        const char* folder;   // nullptr: no cache
    };
    constexpr const char* kHome = "/home/u/.cache/tracklore";
    for (const Row& row : {Row{nullptr, true, kHome}, Row{nullptr, false, nullptr},
                           Row{"off", true, nullptr}, Row{"off", false, nullptr}, Row{"OFF", true, nullptr},
                           Row{"Off", false, nullptr}, Row{"/srv/cddb", false, "/srv/cddb"},
                           Row{"/srv/cddb", true, "/srv/cddb"}, Row{"on", false, kHome}, Row{"On", false, kHome},
                           Row{"ON", true, kHome}, Row{"./off", true, "./off"},
                           // Empty is "on": the platform's folder, for the control too.
                           Row{"", true, kHome}, Row{"", false, kHome}}) {
        fake::TableSettings settings;
        if (row.setting) settings.values["TRACKLORE_CACHE"] = row.setting;
        const auto folder = CacheFolder(settings, kHome, row.byDefault);
        const std::string label = std::string(row.setting ? row.setting : "(unset)") + (row.byDefault ? " tool" : " control");
        if (!row.folder) {
            EXPECT_FALSE(folder) << label;
        } else {
            ASSERT_TRUE(folder) << label;
            EXPECT_EQ(*folder, row.folder) << label;
        }
    }
    fake::TableSettings none;
    EXPECT_FALSE(CacheFolder(none, "", true)) << "no platform folder, no setting: no cache";
}

} // namespace
} // namespace tracklore
