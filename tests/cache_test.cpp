// The cache of entries read: what it finds, what it refuses to store, and where it lives.
#include "control/cache.h"
#include "control/layout_files.h"
#include "control/fake/fake_services.h"
#include "protocol/freedb_layout.h"
#include "support/disc_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

namespace tracklore {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> EntryWith(const std::string& title, int tracks = 2) {
    std::vector<std::string> lines{"# xmcd", "#", "# Track frame offsets:"};
    for (int i = 0; i < tracks; ++i) lines.push_back("#\t" + std::to_string(150 + 1000 * i));
    lines.insert(lines.end(), {"#", "# Disc length: 60 seconds", "#", "DISCID=7a0b4c09", "DTITLE=" + title});
    for (int i = 0; i < tracks; ++i) lines.push_back("TTITLE" + std::to_string(i) + "=Track " + std::to_string(i + 1));
    return lines;
}

void WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

LayoutFiles files;  // the tests' own, for reading back

TEST(EntryCache, StoresAndFindsByIdAndTrackCount) {
    TempDir dir;
    const EntryCache cache(dir.path().string(), files);
    std::string error;
    ASSERT_TRUE(cache.Store({"rock", "7a0b4c09", "A / B"}, EntryWith("A / B"), error)) << error;
    ASSERT_TRUE(cache.Store({"jazz", "7A0B4C09", "A / B (Live)"}, EntryWith("A / B (Live)"), error)) << error;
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

// No text from a server becomes a path outside the cache, and nothing over an entry's
// bound is kept.
TEST(EntryCache, RefusesWhatTheLayoutCannotHold) {
    TempDir dir;
    const std::filesystem::path root = dir.path() / "cache";
    const EntryCache cache(root.string(), files);
    struct Row {
        Match match;
        std::vector<std::string> lines;
        const char* why;
    };
    std::vector<std::string> huge = EntryWith("A / B");
    for (int i = 0; i < 20000; ++i) huge.push_back("EXTD=" + std::string(60, 'x'));
    for (const Row& row : {Row{{"../../x", "7a0b4c09", ""}, EntryWith("A / B"), "category"},
                           Row{{"rock", "../7a0b4c", ""}, EntryWith("A / B"), "id"},
                           Row{{"Rock", "7a0b4c09", ""}, EntryWith("A / B"), "category"},
                           Row{{"rock", "7a0b4c0g", ""}, EntryWith("A / B"), "id"},
                           Row{{"rock", "7a0b4c09", ""}, huge, "bytes"}}) {
        std::string error;
        EXPECT_FALSE(cache.Store(row.match, row.lines, error)) << row.match.category << "/" << row.match.discId;
        EXPECT_FALSE(error.empty());
    }
    std::error_code ec;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "x", ec));
    EXPECT_FALSE(std::filesystem::exists(root / "rock" / "7a0b4c09", ec));
}

// A crash while writing leaves a temporary file beside the entry, never a part of one;
// the cache reads past it, and past entries that are not whole.
TEST(EntryCache, LeftoversOfACrashAreNotEntries) {
    TempDir dir;
    WriteFile(dir.path() / "rock" / ".7a0b4c09.tmp-12345", "# xmcd\n# Track frame offsets:\n#\t150\n");
    EXPECT_TRUE(EntryCache(dir.path().string(), files).Find("7a0b4c09", 2).empty());
    // An entry cut short by some other writer: its offsets do not add up to the disc.
    WriteFile(dir.path() / "rock" / "7a0b4c09", "# xmcd\n#\n# Track frame offsets:\n#\t150\n");
    EXPECT_TRUE(EntryCache(dir.path().string(), files).Find("7a0b4c09", 2).empty());
    std::string error;
    ASSERT_TRUE(EntryCache(dir.path().string(), files).Store({"rock", "7a0b4c09", ""}, EntryWith("A / B"), error)) << error;
    EXPECT_EQ(EntryCache(dir.path().string(), files).Find("7a0b4c09", 2).size(), 1u) << "a good entry replaces the broken one whole";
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
        LayoutFiles own;
        const EntryCache cache(dir.path().string(), own);
        for (int i = 0; i < 200; ++i) {
            std::string error;
            if (!cache.Store({"rock", "7a0b4c09", ""}, lines, error)) {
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
        for (const CachedEntry& e : EntryCache(dir.path().string(), files).Find("7a0b4c09", 2))
            if (e.lines != a && e.lines != bLong) ++torn;
    }
    first.join();
    second.join();
    EXPECT_LT(failuresA + failuresB, 400) << "at least one store went through";
    for (const std::string& e : errors) EXPECT_THAT(e, HasSubstr("7a0b4c09"));
    EXPECT_EQ(torn, 0);
    const auto found = EntryCache(dir.path().string(), files).Find("7a0b4c09", 2);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].lines == a || found[0].lines == bLong);
    std::size_t left = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir.path() / "rock")) {
        (void)f;
        ++left;
    }
    EXPECT_EQ(left, 1u) << "no temporary file left";
}

TEST(CacheFolder, SettingsByTable) {
    struct Row {
        const char* setting;  // nullptr: unset
        bool byDefault;
        const char* folder;   // nullptr: no cache
    };
    for (const Row& row : {Row{nullptr, true, "/home/u/.cache/tracklore"}, Row{nullptr, false, nullptr},
                           Row{"off", true, nullptr}, Row{"off", false, nullptr},
                           Row{"/srv/cddb", false, "/srv/cddb"}, Row{"/srv/cddb", true, "/srv/cddb"},
                           Row{"on", false, "/home/u/.cache/tracklore"}, Row{"", false, "/home/u/.cache/tracklore"}}) {
        fake::TableSettings settings;
        if (row.setting) settings.values["TRACKLORE_CACHE"] = row.setting;
        const auto folder = CacheFolder(settings, "/home/u/.cache/tracklore", row.byDefault);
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
