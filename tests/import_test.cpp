// The importer and the database it writes: every source kind, the override order, members
// that are not entries, broken archives and targets, and what the store answers. Every
// fixture is made here, in the test's own folder.
#include "protocol/bounds.h"
#include "protocol/entry.h"
#include "protocol/reply.h"
#include "server/database.h"
#include "server/importer.h"
#include "server/http_session.h"
#include "server/session.h"
#include "server/sqlite.h"
#include "server/synthetic.h"
#include "support/disc_image.h"
#include <tracklore/tracklore.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace tracklore::server {
namespace {

namespace fs = std::filesystem;
using synthetic::ArchiveFormat;
using synthetic::ArchiveWriter;
using synthetic::EntryGenerator;
using synthetic::SyntheticEntry;
using tracklore::testing::ReadWholeFile;
using tracklore::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

void WriteFile(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<SyntheticEntry> Entries(std::size_t count, std::uint64_t seed) {
    EntryGenerator generator(seed);
    std::vector<SyntheticEntry> entries;
    for (std::size_t i = 0; i < count; ++i) entries.push_back(generator.Next());
    return entries;
}

// The benchmarks' databases hold as many entries as they were given: no name twice, and
// the same entries for the same seed.
TEST(Synthetic, EntriesHaveDistinctNamesAndFollowTheSeed) {
    EntryGenerator generator(5), again(5), other(6);
    std::set<std::string> names;
    constexpr std::size_t kCount = 200000;
    for (std::size_t i = 0; i < kCount; ++i) {
        const SyntheticEntry e = generator.Next();
        names.insert(e.category + "/" + e.discId);
        if (i < 100) {
            EXPECT_EQ(again.Next().text, e.text);
            EXPECT_NE(other.Next().text, e.text);
        }
        if (i % 1000 == 0) {  // the fields said are the text's
            const EntrySummary summary = SummarizeEntry(e.text);
            EXPECT_EQ(summary.offsets, e.offsets);
            EXPECT_EQ(summary.seconds, e.seconds);
            EXPECT_EQ(tracklore::Disc::FromToc(1, e.offsets, e.seconds * 75).FreedbId(), e.discId)
                << "the id a program reading that disc would ask for";
        }
    }
    EXPECT_EQ(names.size(), kCount);
}

void WriteArchive(const fs::path& file, ArchiveFormat format, const std::vector<SyntheticEntry>& entries) {
    ArchiveWriter writer(file, format);
    writer.AddFolder("rock");
    for (const SyntheticEntry& e : entries) writer.AddFile(e.category + "/" + e.discId, e.text);
    writer.Close();
}

struct Source {
    const char* name;
    ArchiveFormat format;
    bool folder;
};

// Each kind of source gives every entry back, byte for byte, under its name.
TEST(Import, EachSourceKindGivesEveryEntryBackAsItWas) {
    const std::vector<SyntheticEntry> entries = Entries(300, 17);
    for (const Source& source : {Source{"folder", ArchiveFormat::Tar, true}, Source{"a.tar", ArchiveFormat::Tar, false},
                                 Source{"a.tar.gz", ArchiveFormat::TarGz, false},
                                 Source{"a.tar.bz2", ArchiveFormat::TarBz2, false},
                                 Source{"a.tar.xz", ArchiveFormat::TarXz, false}}) {
        const TempDir dir;
        const fs::path from = dir.path() / source.name;
        if (source.folder)
            for (const SyntheticEntry& e : entries) WriteFile(from / e.category / e.discId, e.text);
        else
            WriteArchive(from, source.format, entries);
        const fs::path target = dir.path() / "db";
        const ImportReport report = ImportDatabase(target, std::vector<fs::path>{from});
        EXPECT_EQ(report.entries, entries.size()) << source.name;
        EXPECT_EQ(report.rows, entries.size()) << source.name;
        EXPECT_EQ(report.skipped, 0u) << source.name << ": " << ::testing::PrintToString(report.problems);
        const Database db = Database::Open(target);
        EXPECT_EQ(db.size(), entries.size());
        for (const SyntheticEntry& e : entries) {
            const std::optional<std::string> text = db.Text(e.category, e.discId);
            ASSERT_TRUE(text) << source.name << " " << e.category << "/" << e.discId;
            EXPECT_EQ(*text, e.text) << source.name;
        }
        EXPECT_FALSE(fs::exists(target.string() + ".importing")) << source.name;
    }
}

// A complete dump, then its updates: the later source wins entry by entry.
TEST(Import, LaterSourcesOverrideEarlierOnes) {
    const TempDir dir;
    const std::string old = "# Track frame offsets:\n#\t150\n# Disc length: 100 seconds\nDTITLE=Old / One\n";
    const std::string updated = "# Track frame offsets:\n#\t150\n# Disc length: 100 seconds\nDTITLE=New / One\n";
    const std::string other = "# Track frame offsets:\n#\t150\n# Disc length: 300 seconds\nDTITLE=Other / Two\n";
    {
        ArchiveWriter dump(dir.path() / "complete.tar.bz2", ArchiveFormat::TarBz2);
        dump.AddFile("rock/01000101", old);
        dump.AddFile("jazz/02000201", other);
        dump.Close();
        ArchiveWriter update(dir.path() / "update.tar.gz", ArchiveFormat::TarGz);
        update.AddFile("rock/01000101", updated);
        update.Close();
    }
    struct Row {
        std::vector<fs::path> sources;
        std::string rock;
    };
    for (const Row& row : {Row{{dir.path() / "complete.tar.bz2", dir.path() / "update.tar.gz"}, updated},
                           Row{{dir.path() / "update.tar.gz", dir.path() / "complete.tar.bz2"}, old}}) {
        const fs::path target = dir.path() / "db";
        const ImportReport report = ImportDatabase(target, row.sources);
        EXPECT_EQ(report.entries, 3u);
        EXPECT_EQ(report.rows, 2u);
        const Database db = Database::Open(target);
        EXPECT_EQ(db.Text("rock", "01000101"), row.rock);
        EXPECT_EQ(db.Text("jazz", "02000201"), other);
        const std::vector<Match> exact = db.Exact("01000101", 1);
        ASSERT_EQ(exact.size(), 1u);
        EXPECT_EQ(exact[0].title, row.rock == updated ? "New / One" : "Old / One");
    }
}

// Members that are not entries are counted and named; the entries beside them stay.
TEST(Import, MembersThatAreNotEntriesAreCountedAndNamed) {
    const TempDir dir;
    const std::string entry = "# Track frame offsets:\n#\t150\n# Disc length: 100 seconds\nDTITLE=A / B\n";
    {
        ArchiveWriter a(dir.path() / "hostile.tar", ArchiveFormat::Tar);
        a.AddFile("rock/01000101", entry);
        a.AddFile("world/01000102", entry);                       // not a category
        a.AddFile("rock/README", "not an entry");                 // not an id
        a.AddFile("rock/0100010", entry);                         // seven digits
        a.AddSymlink("rock/01000103", "/etc/passwd");             // a link
        a.AddFile("rock/01000104", "");                           // empty
        a.AddFile("rock/01000105", std::string("DTITLE=\0x\n", 10));  // binary
        a.AddFile("rock/01000106", std::string(kMaxEntryBytes + 1, 'x'));  // over the bound
        a.AddFile("../../misc/0A000107", entry);                  // a name climbing out: no file is written, taken as misc/0a000107
        a.AddFile("01000108", entry);                             // no category
        a.Close();
    }
    const fs::path target = dir.path() / "db";
    const ImportReport report = ImportDatabase(target, std::vector<fs::path>{dir.path() / "hostile.tar"});
    EXPECT_EQ(report.entries, 2u);
    EXPECT_EQ(report.skipped, 8u);
    std::string problems;
    for (const std::string& p : report.problems) problems += p + "\n";
    for (const char* expected : {"world/01000102: not in one of freedb's eleven categories",
                                 "rock/README: not named as a disc id", "rock/0100010: not named as a disc id",
                                 "rock/01000103: not a regular file", "rock/01000104: empty",
                                 "rock/01000105: not text (a NUL byte)", "rock/01000106: 1048577 bytes, over the 1048576",
                                 "01000108: not in one of freedb's eleven categories"})
        EXPECT_THAT(problems, HasSubstr(expected));
    const Database db = Database::Open(target);
    EXPECT_EQ(db.size(), 2u);
    EXPECT_TRUE(db.Text("rock", "01000101"));
    EXPECT_TRUE(db.Text("misc", "0a000107"));
    EXPECT_FALSE(fs::exists(dir.path() / ".." / ".." / "misc"));
}

// What the target held before a failed import, byte for byte.
class OldDatabase {
public:
    explicit OldDatabase(const fs::path& target) : target_(target) {
        const fs::path folder = target.parent_path() / "old";
        WriteFile(folder / "rock" / "01000101", "DTITLE=Old / Database\n");
        ImportDatabase(target, std::vector<fs::path>{folder});
        bytes_ = ReadWholeFile(target);
    }
    bool Unchanged() const {
        return ReadWholeFile(target_) == bytes_ && Database::Open(target_).Text("rock", "01000101") &&
               !fs::exists(target_.string() + ".importing");
    }

private:
    fs::path target_;
    std::string bytes_;
};

// A broken archive stops the import, naming the member and the byte; the old database
// stays as it was.
TEST(Import, BrokenArchivesLeaveTheOldDatabase) {
    const std::vector<SyntheticEntry> entries = Entries(400, 5);
    struct Row {
        const char* name;
        ArchiveFormat format;
        double keep;  // of the archive's bytes
        const char* message;
    };
    for (const Row& row : {Row{"cut.tar", ArchiveFormat::Tar, 0.5, "member "},
                           Row{"cut.tar.gz", ArchiveFormat::TarGz, 0.5, "member "},
                           Row{"cut.tar.bz2", ArchiveFormat::TarBz2, 0.5, "of the archive"},
                           Row{"cut.tar.xz", ArchiveFormat::TarXz, 0.5, "of the archive"},
                           Row{"garbage.tar", ArchiveFormat::Tar, 0.0, "at the start"}}) {
        const TempDir dir;
        const fs::path target = dir.path() / "db";
        const OldDatabase old(target);
        const fs::path whole = dir.path() / "whole", cut = dir.path() / row.name;
        WriteArchive(whole, row.format, entries);
        const std::string bytes = ReadWholeFile(whole);
        if (row.keep > 0)
            WriteFile(cut, bytes.substr(0, static_cast<std::size_t>(static_cast<double>(bytes.size()) * row.keep)));
        else
            WriteFile(cut, std::string(4096, 'z'));
        try {
            ImportDatabase(target, std::vector<fs::path>{whole, cut});
            ADD_FAILURE() << row.name << ": imported";
        } catch (const ImportError& e) {
            EXPECT_THAT(e.what(), HasSubstr(cut.string() + ": ")) << row.name;
            EXPECT_THAT(e.what(), HasSubstr(row.message)) << row.name;
            if (row.keep > 0) {
                EXPECT_THAT(e.what(), HasSubstr("at byte ")) << row.name;
                // Where it broke, and why: the unpacker's words when it failed, not what
                // the tar reader made of its output ending early.
                EXPECT_THAT(e.what(), Not(HasSubstr("at byte 0 "))) << row.name;
                EXPECT_THAT(e.what(), Not(HasSubstr("Unrecognized archive format"))) << row.name;
            }
        }
        EXPECT_TRUE(old.Unchanged()) << row.name;
    }
}

// How a child process ended, waited for at most `limit`; nullopt (the child killed) past it.
std::optional<int> ExitWithin(pid_t child, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A sound .tar.bz2 whose tar stream breaks near its start (a head over the 1 MiB libarchive
// reads): the import ends with libarchive's reason while the unpacker still has megabytes
// to write, rather than waiting for it to finish writing into a pipe nobody reads.
TEST(Import, TarBrokenInsideASoundBz2EndsTheImport) {
    const TempDir dir;
    const fs::path source = dir.path() / "broken.tar.bz2", target = dir.path() / "db";
    {
        ArchiveWriter a(source, ArchiveFormat::TarBz2);
        a.AddFile("rock/01000101", "DTITLE=A / B\n");
        a.AddFile("rock/" + std::string(2 << 20, 'a'), "DTITLE=A / B\n");
        EntryGenerator generator(3);
        for (int i = 0; i < 3000; ++i) {
            const SyntheticEntry e = generator.Next();
            a.AddFile(e.category + "/" + e.discId, e.text);
        }
        a.Close();
    }
    const fs::path said = dir.path() / "said";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            ImportDatabase(target, std::vector<fs::path>{source});
            ::_exit(0);
        } catch (const ImportError& e) {
            std::ofstream(said) << e.what();
            ::_exit(1);
        }
    }
    const std::optional<int> status = ExitWithin(child, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the import did not end";
    EXPECT_EQ(*status, 1) << "refused";
    const std::string message = ReadWholeFile(said);
    EXPECT_THAT(message, HasSubstr(source.string() + ": after member rock/01000101, at byte ")) << message;
    EXPECT_FALSE(fs::exists(target));
}

// A folder's entry file is read to the bound an entry may have, and refused unread past it.
TEST(Import, FolderFilesAreReadUpToTheBound) {
    struct Row {
        std::size_t size;
        const char* problem;
    };
    for (const Row& row : {Row{kMaxEntryBytes, "rock/01000101: its reply would take"},  // read, then too long a reply
                           Row{kMaxEntryBytes + 1, "rock/01000101: 1048577 bytes, over the 1048576 an entry may have"}}) {
        const TempDir dir;
        WriteFile(dir.path() / "src" / "rock" / "01000101", std::string(row.size, 'x'));
        WriteFile(dir.path() / "src" / "rock" / "01000102", "DTITLE=A / B\n");
        const ImportReport report = ImportDatabase(dir.path() / "db", std::vector<fs::path>{dir.path() / "src"});
        EXPECT_EQ(report.entries, 1u) << row.size;
        ASSERT_EQ(report.problems.size(), 1u) << row.size;
        EXPECT_THAT(report.problems[0], HasSubstr((dir.path() / "src").string() + "/" + row.problem)) << row.size;
    }
}

// A FIFO swapped in for an entry file between the listing and the read, again and again:
// the import reads what it opened, and passes over the FIFO instead of waiting for a writer.
TEST(Import, AFifoInPlaceOfAnEntryFileIsNotWaitedFor) {
    const TempDir dir;
    const fs::path folder = dir.path() / "src", entry = folder / "rock" / "01000101", swap = dir.path() / "swap";
    WriteFile(entry, "DTITLE=A / B\n");
    ASSERT_EQ(::mkfifo(swap.c_str(), 0600), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::atomic<bool> done{false};
        std::thread swapper([&] {
            while (!done) ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
        });
        DatabaseWriter writer("file:/import-test-fifo?vfs=memdb");
        int fifos = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < end; ++round) {
            ImportReport report;
            ImportSource(writer, folder, report, {});
            for (const std::string& p : report.problems)
                if (p.find("not a regular file") != std::string::npos) ++fifos;
        }
        done = true;
        swapper.join();
        ::_exit(fifos > 0 ? 0 : 3);
    }
    const std::optional<int> status = ExitWithin(child, std::chrono::seconds(60));
    if (!status) {
        // The child is gone; nothing waits on the FIFO any more.
        ADD_FAILURE() << "the import waited for a writer on the FIFO";
        return;
    }
    EXPECT_NE(*status, 3) << "the FIFO was never met between the listing and the read: the race was not run";
    EXPECT_EQ(*status, 0);
}

void MakeForeign(const fs::path& file, std::int32_t application, std::int32_t version) {
    const sqlite::Connection c(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    c.Execute(("PRAGMA application_id = " + std::to_string(application) + "; PRAGMA user_version = " +
               std::to_string(version) + "; CREATE TABLE t (x)")
                  .c_str());
}

// A target that is not a database of ours, or is one of a newer version, is refused by
// the importer (and never overwritten) and by the server.
TEST(Import, ForeignAndNewerDatabasesAreRefusedAndKept) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* message;
    };
    for (const Row& row : {Row{"text", [](const fs::path& f) { WriteFile(f, std::string(8192, 't')); },
                               "not a database (not an SQLite file)"},
                           Row{"someone else's", [](const fs::path& f) { MakeForeign(f, 0x12345678, 1); },
                               "an SQLite database, but not one of tracklore's"},
                           Row{"plain SQLite", [](const fs::path& f) { MakeForeign(f, 0, 0); },
                               "not one of tracklore's"},
                           Row{"newer", [](const fs::path& f) { MakeForeign(f, kApplicationId, kSchemaVersion + 1); },
                               "a tracklore database of version 2, newer than this tracklore reads (1)"}}) {
        const TempDir dir;
        const fs::path target = dir.path() / "db";
        row.make(target);
        const std::string before = ReadWholeFile(target);
        WriteFile(dir.path() / "src" / "rock" / "01000101", "DTITLE=A / B\n");
        try {
            ImportDatabase(target, std::vector<fs::path>{dir.path() / "src"});
            ADD_FAILURE() << row.name << ": overwritten";
        } catch (const ImportError& e) {
            EXPECT_THAT(e.what(), HasSubstr(row.message)) << row.name;
            EXPECT_THAT(e.what(), HasSubstr("not overwritten")) << row.name;
        }
        EXPECT_EQ(ReadWholeFile(target), before) << row.name;
        try {
            Database::Open(target);
            ADD_FAILURE() << row.name << ": served";
        } catch (const DatabaseError& e) {
            EXPECT_THAT(e.what(), HasSubstr(row.message)) << row.name;
        }
    }
}

// While one import holds the target's lock, a second is refused and changes nothing.
TEST(Import, SecondImportIntoTheSameFileIsRefused) {
    const TempDir dir;
    const fs::path target = dir.path() / "db";
    const OldDatabase old(target);
    const int held = ::open((target.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    WriteFile(dir.path() / "src" / "rock" / "01000102", "DTITLE=A / B\n");
    try {
        ImportDatabase(target, std::vector<fs::path>{dir.path() / "src"});
        ADD_FAILURE() << "a second import ran";
    } catch (const ImportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("another import into it is running"));
    }
    EXPECT_TRUE(old.Unchanged());
    ::close(held);
    EXPECT_NO_THROW(ImportDatabase(target, std::vector<fs::path>{dir.path() / "src"}));  // once it is let go
}

// A target's name is a file's name, whatever it reads like: "file:...?mode=memory" is not
// an SQLite URI that imports into memory, and an existing file so named is checked as ours.
TEST(Import, TargetNamesAreFileNamesNotUris) {
    const TempDir dir;
    WriteFile(dir.path() / "src" / "rock" / "01000102", "DTITLE=A / B\n");
    const fs::path target = "file:db?mode=memory";
    {
        const testing::CurrentDirectory inside(dir.path());  // a relative name: SQLite reads only those as URIs
        EXPECT_NO_THROW(ImportDatabase(target, std::vector<fs::path>{dir.path() / "src"}));
        EXPECT_NO_THROW(ImportDatabase(target, std::vector<fs::path>{dir.path() / "src"}));  // over the first
    }
    ASSERT_TRUE(fs::is_regular_file(dir.path() / target));
    EXPECT_EQ(Database::Open(dir.path() / target).size(), 1u);
    EXPECT_FALSE(fs::exists(dir.path() / "db"));
}

// A disc that fills up during the import (here: a file size limit in a child process)
// leaves the old database, and no new file beside it.
TEST(Import, FullDiskLeavesTheOldDatabase) {
    const TempDir dir;
    const fs::path target = dir.path() / "db";
    const OldDatabase old(target);
    const fs::path source = dir.path() / "big.tar";
    EntryGenerator generator(9);
    synthetic::WriteArchive(source, ArchiveFormat::Tar, generator, 5000);  // a database of ~5 MB
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail with EFBIG instead
        const rlimit limit{2 * 1024 * 1024, 2 * 1024 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            ImportDatabase(target, std::vector<fs::path>{source});
            ::_exit(0);
        } catch (const ImportError& e) {
            const std::string message = e.what();
            ::_exit(message.find("cannot be written") != std::string::npos ? 3 : 4);
        }
    }
    const std::optional<int> status = ExitWithin(child, std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the import did not end";
    EXPECT_EQ(*status, 3) << "0: imported past the limit, 4: another error, over 128: a signal";
    EXPECT_TRUE(old.Unchanged());
}

// A target whose folder cannot be written to (here one that cannot exist: its parent is
// a file, which holds for root too) is refused before anything is read.
TEST(Import, TargetFolderThatCannotBeWrittenIsRefused) {
    const TempDir dir;
    WriteFile(dir.path() / "file", "x");
    WriteFile(dir.path() / "src" / "rock" / "01000101", "DTITLE=A / B\n");
    try {
        ImportDatabase(dir.path() / "file" / "db", std::vector<fs::path>{dir.path() / "src"});
        ADD_FAILURE() << "imported";
    } catch (const ImportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("db.lock: cannot be created"));
    }
    try {
        ImportDatabase(dir.path() / "db", std::vector<fs::path>{dir.path() / "empty"});
        ADD_FAILURE() << "imported nothing";
    } catch (const ImportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("empty"));
    }
    fs::create_directories(dir.path() / "empty");
    try {
        ImportDatabase(dir.path() / "db", std::vector<fs::path>{dir.path() / "empty"});
        ADD_FAILURE() << "imported nothing";
    } catch (const ImportError& e) {
        EXPECT_THAT(e.what(), HasSubstr("nothing could be read"));
    }
    EXPECT_FALSE(fs::exists(dir.path() / "db"));
}

std::string EntryWith(std::uint32_t seconds, const std::vector<std::uint32_t>& offsets, const std::string& title) {
    std::string text = "# Track frame offsets:\n";
    for (const std::uint32_t o : offsets) text += "#\t" + std::to_string(o) + "\n";
    return text + "# Disc length: " + std::to_string(seconds) + " seconds\nDTITLE=" + title + "\n";
}

// Inexact matches: the same track count, a length within the window, the closest length
// first, then the closest offsets, at most the cap.
TEST(Store, InexactMatchesRankedAndCapped) {
    const TempDir dir;
    const fs::path folder = dir.path() / "src";
    const std::vector<std::uint32_t> disc{150, 20000, 40000};
    WriteFile(folder / "rock" / "03000001", EntryWith(1003, {150, 20000, 40000}, "length +3"));
    WriteFile(folder / "rock" / "03000002", EntryWith(1000, {150, 20100, 40000}, "length 0, offsets 100 off"));
    WriteFile(folder / "jazz" / "03000003", EntryWith(1000, {150, 20010, 40000}, "length 0, offsets 10 off"));
    WriteFile(folder / "misc" / "03000004", EntryWith(999, {150, 20000, 40000}, "length -1"));
    WriteFile(folder / "misc" / "03000005", EntryWith(1011, {150, 20000, 40000}, "outside the window"));
    WriteFile(folder / "misc" / "03000006", EntryWith(1000, {150, 20000}, "two tracks"));
    std::vector<std::string> problems;
    const Database db = Database::Load(folder, problems);
    std::vector<std::string> titles;
    for (const Match& m : db.Inexact(disc, 1000)) titles.push_back(m.title);
    EXPECT_THAT(titles, ::testing::ElementsAre("length 0, offsets 10 off", "length 0, offsets 100 off", "length -1",
                                               "length +3"));
    EXPECT_EQ(db.Inexact(disc, 1000, 2).size(), 2u);

    // A dense neighbourhood: the list stops at the cap, closest first.
    const fs::path dense = dir.path() / "dense";
    for (std::uint32_t i = 0; i < 300; ++i) {
        char id[9];
        std::snprintf(id, sizeof id, "05%06x", i);
        WriteFile(dense / "rock" / id, EntryWith(2000 + i % 21 - 10, {150, 1000 + i, 30000}, "t" + std::to_string(i)));
    }
    const Database many = Database::Load(dense, problems);
    const std::vector<Match> capped = many.Inexact(std::vector<std::uint32_t>{150, 1000, 30000}, 2000);
    ASSERT_EQ(capped.size(), Database::kMaxInexactMatches);
    EXPECT_EQ(capped.front().title, "t10");  // length 2000, offsets the closest
    std::uint32_t last = 0;
    for (const Match& m : capped) {  // never farther than one before it
        const std::optional<DatabaseEntry> e = many.Find(m.category, m.discId);
        ASSERT_TRUE(e);
        const std::uint32_t apart = e->seconds > 2000 ? e->seconds - 2000 : 2000 - e->seconds;
        EXPECT_GE(apart, last) << m.title;
        last = apart;
    }
    EXPECT_LE(last, 5u);  // the nearest lengths fill the list
    Session session(many, "test");
    session.Handle("cddb hello me here client 1.0");
    const std::string list = session.Handle("cddb query 0a000003 3 150 1000 30000 2000").text;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 102) << "status, 100 rows, the '.'";
}

// The bound, counted as the read reply goes out: an entry whose reply is exactly
// kMaxEntryBytes is kept, served and read by the client; one byte more is refused.
TEST(Store, EntryAtTheBoundIsServedWholeAndOneMoreIsRefused) {
    const std::string base = "# Track frame offsets:\n#\t150\n# Disc length: 100 seconds\nDTITLE=A / B\n";
    const auto replyOf = [](const std::string& text) {
        return ReadStatus("rock", "01000101").size() + AppendReplyLines(text, nullptr) + 3;
    };
    // One padding line, "#" and m x's: its reply line takes m + 3 bytes.
    const auto padded = [&](std::size_t reply) {
        return base + "#" + std::string(reply - replyOf(base) - 3, 'x') + "\n";
    };
    for (const std::size_t size : {kMaxEntryBytes - 1, kMaxEntryBytes, kMaxEntryBytes + 1}) {
        const std::string text = padded(size);
        ASSERT_EQ(replyOf(text), size);
        const TempDir dir;
        WriteFile(dir.path() / "src" / "rock" / "01000101", text);
        WriteFile(dir.path() / "src" / "rock" / "01000102", base);
        const ImportReport report = ImportDatabase(dir.path() / "db", std::vector<fs::path>{dir.path() / "src"});
        const Database db = Database::Open(dir.path() / "db");
        if (size > kMaxEntryBytes) {
            EXPECT_FALSE(db.Text("rock", "01000101"));
            ASSERT_EQ(report.problems.size(), 1u);
            EXPECT_THAT(report.problems[0], HasSubstr("its reply would take 1048577 bytes, over the 1048576"));
            continue;
        }
        Session session(db, "test");
        session.Handle("cddb hello me here client 1.0");
        session.Handle("proto 6");
        const std::string reply = session.Handle("cddb read rock 01000101").text;
        EXPECT_EQ(reply.size(), size);
        ReplyBuffer client;
        std::vector<Reply> replies;
        EXPECT_TRUE(client.Append(reply, replies)) << size;
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(WriteEntry(replies[0].body), text);
    }
}

// Entry lines that start with "." go out with one more, and the client takes it off: an
// entry's own "." line cannot end the reply.
TEST(Store, DotLinesAreStuffedAndReadBack) {
    const TempDir dir;
    const std::string text = "DTITLE=A / B\n.\nTTITLE0=x\n..\n.hidden\nTTITLE1=y\n";
    WriteFile(dir.path() / "rock" / "01000101", text);
    std::vector<std::string> problems;
    const Database db = Database::Load(dir.path(), problems);
    Session session(db, "test");
    session.Handle("cddb hello me here client 1.0");
    const std::string reply = session.Handle("cddb read rock 01000101").text;
    EXPECT_THAT(reply, HasSubstr("\r\nDTITLE=A / B\r\n..\r\nTTITLE0=x\r\n...\r\n..hidden\r\nTTITLE1=y\r\n.\r\n"));
    ReplyBuffer client;
    std::vector<Reply> replies;
    ASSERT_TRUE(client.Append(reply, replies));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(WriteEntry(replies[0].body), text);
    EXPECT_EQ(ParseEntry(replies[0].body).trackTitles.size(), 2u);
}

// The file the importer writes answers the sqlite3 tool's questions too: its schema is
// the one documented.
TEST(Store, SchemaAsDocumented) {
    const TempDir dir;
    WriteFile(dir.path() / "src" / "rock" / "6809320a", EntryWith(2356, {150, 16093}, "A / B"));
    ImportDatabase(dir.path() / "db", std::vector<fs::path>{dir.path() / "src"});
    const sqlite::Connection c((dir.path() / "db").string(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(c.Integer("PRAGMA application_id"), kApplicationId);
    EXPECT_EQ(c.Integer("PRAGMA user_version"), kSchemaVersion);
    sqlite::Statement row(c, "SELECT category, discid, tracks, seconds, offsets, title FROM entries");
    ASSERT_TRUE(row.Step());
    EXPECT_EQ(row.Bytes(0), "rock");
    EXPECT_EQ(row.Bytes(1), "6809320a");
    EXPECT_EQ(row.Integer(2), 2);
    EXPECT_EQ(row.Integer(3), 2356);
    EXPECT_EQ(row.Bytes(4), "150 16093");
    EXPECT_EQ(row.Bytes(5), "A / B");
    EXPECT_EQ(c.Integer("SELECT count(*) FROM sqlite_master WHERE name IN ('entries_by_disc', 'entries_by_length')"), 2);
}

// A server keeps serving while an import renames a new file over the one it serves, and
// then answers from the new one.
TEST(Store, ReadsTheNewFileOnceAnImportReplacesIt) {
    const TempDir dir;
    const fs::path target = dir.path() / "db";
    const OldDatabase old(target);
    const Database db = Database::Open(target);
    EXPECT_TRUE(db.Text("rock", "01000101"));
    WriteFile(dir.path() / "new" / "jazz" / "02000202", "DTITLE=New / One\n");
    ImportDatabase(target, std::vector<fs::path>{dir.path() / "new"});
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {  // it looks once a second
        seen = db.Text("jazz", "02000202").has_value();
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(db.Text("rock", "01000101"));
    EXPECT_EQ(db.size(), 1u);
}

// A file damaged in place under the server (it must only ever be replaced by a rename):
// the queries it cannot answer are told so, over both protocols, and the server goes on.
TEST(Store, DamagedFileIsAnsweredAsAServerError) {
    const TempDir dir;
    const fs::path target = dir.path() / "db";
    const std::vector<SyntheticEntry> entries = Entries(2000, 3);
    for (const SyntheticEntry& e : entries) WriteFile(dir.path() / "src" / e.category / e.discId, e.text);
    ImportDatabase(target, std::vector<fs::path>{dir.path() / "src"});
    const Database db = Database::Open(target);
    fs::resize_file(target, 8192);  // the header and the schema stay; the entries are gone
    Session session(db, "tracklore");
    ASSERT_THAT(session.Handle("cddb hello me here client 1.0").text, ::testing::StartsWith("200 "));
    const SyntheticEntry& e = entries[1000];
    const Session::Answer read = session.Handle("cddb read " + e.category + " " + e.discId);
    EXPECT_EQ(read.text, "402 Server error.\r\n");
    EXPECT_FALSE(read.close);
    EXPECT_THAT(session.TakeFailure(), ::testing::Not(::testing::IsEmpty()));
    EXPECT_EQ(session.TakeFailure(), "") << "said once";
    std::string query = "cddb query " + e.discId + " " + std::to_string(e.offsets.size());
    for (const std::uint32_t o : e.offsets) query += " " + std::to_string(o);
    EXPECT_EQ(session.Handle(query + " " + std::to_string(e.seconds)).text, "403 Database entry is corrupt.\r\n");
    EXPECT_THAT(session.Handle("proto").text, ::testing::StartsWith("200 CDDB protocol level")) << "the session goes on";
    const HttpSession http(db, "tracklore");
    const HttpResponse response = http.Answer("GET /~cddb/cddb.cgi?cmd=cddb+read+" + e.category + "+" + e.discId +
                                              "&hello=me+here+client+1.0&proto=6 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "402 Server error.\r\n");
    EXPECT_FALSE(response.failure.empty());
}

} // namespace
} // namespace tracklore::server
