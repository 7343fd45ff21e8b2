#include "importer.h"

#include "database.h"
#include "session.h"

#include "protocol/bounds.h"
#include "protocol/entry.h"
#include "protocol/freedb_layout.h"
#include "protocol/text.h"

#include "platform/posix/descriptor.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace tracklore::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSchema =
    "CREATE TABLE entries (id INTEGER PRIMARY KEY, category TEXT NOT NULL, discid TEXT NOT NULL,"
    " tracks INTEGER NOT NULL, seconds INTEGER NOT NULL, offsets TEXT NOT NULL, title TEXT NOT NULL,"
    " text BLOB NOT NULL);"
    "CREATE UNIQUE INDEX entries_by_disc ON entries (discid, category);"
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value);";

void Problem(ImportReport& report, std::string what) {
    ++report.skipped;
    if (report.problems.size() < ImportReport::kMaxProblems) report.problems.push_back(std::move(what));
}

// Entries are counted as they are read; the progress is told every few thousand.
void Counted(const ProgressCallback& progress, ImportProgress& state) {
    ++state.entries;
    if (progress && state.entries % 4096 == 0) progress(state);
}

using posix::Descriptor;
using posix::RegularFile;

// An entry file's bytes: nullopt, with "PATH: reason" in `error`, for a file that is
// missing, unreadable, not a regular file or over kMaxEntryBytes. Opened without waiting
// and judged by what was opened: a FIFO put where the listing saw a file would otherwise
// hold the import until a writer came.
std::optional<std::string> ReadEntryFile(const fs::path& file, std::string& error) {
    const auto failed = [&](const std::string& why) {
        error = file.string() + ": " + why;
        return std::nullopt;
    };
    const auto tooLarge = [&](const std::string& size) {
        return failed(size + "over the " + std::to_string(kMaxEntryBytes) + " an entry may have");
    };
    const Descriptor opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!opened.ok()) return failed(std::strerror(errno));
    RegularFile read = posix::ReadRegularFile(opened.get(), kMaxEntryBytes);
    switch (read.failure) {
    case RegularFile::Failure::None: break;
    case RegularFile::Failure::Stat:
    case RegularFile::Failure::Read: return failed(std::strerror(read.error));
    case RegularFile::Failure::NotRegular: return failed("not a regular file");
    case RegularFile::Failure::Large: return tooLarge(std::to_string(read.size) + " bytes, ");
    case RegularFile::Failure::Grew: return tooLarge("");
    }
    return std::move(read.bytes);
}

void ImportFolder(DatabaseWriter& writer, const fs::path& dir, ImportReport& report, const ProgressCallback& progress,
                  ImportProgress& state) {
    std::vector<std::string> problems;
    const std::vector<layout::EntryFile> files = layout::ListEntries(dir, problems);
    for (std::string& p : problems) Problem(report, std::move(p));
    std::string why;
    for (const layout::EntryFile& file : files) {
        std::optional<std::string> text = ReadEntryFile(file.path, why);
        if (!text) {
            Problem(report, why);
            continue;
        }
        if (!writer.Add(file.category, file.discId, std::move(*text), why)) {
            Problem(report, file.path.string() + ": " + why);
            continue;
        }
        ++report.entries;
        Counted(progress, state);
    }
}

struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};

// CATEGORY/DISCID from a member's name: its last two parts, whatever comes before them
// ("freedb/rock/6809320a", "./rock/6809320a").
std::pair<std::string_view, std::string_view> MemberName(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {{}, name};
    const std::string_view id = name.substr(slash + 1);
    std::string_view folder = name.substr(0, slash);
    const std::size_t before = folder.rfind('/');
    if (before != std::string_view::npos) folder = folder.substr(before + 1);
    return {folder, id};
}

// What the thread that reads an archive hands the one that writes the database: an entry
// ready to insert, or a member that is not one. At most kHandoffDepth wait at a time.
struct Item {
    DatabaseWriter::Prepared entry;
    std::string problem;  // empty for an entry
    std::uint64_t bytes = 0;  // of the archive read when it was made
};

class Handoff {
public:
    static constexpr std::size_t kHandoffDepth = 1024;

    // False once the writer has stopped: the reader ends.
    bool Push(Item item) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return items_.size() < kHandoffDepth || stopped_; });
        if (stopped_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    // False when the reader is done and every item is taken.
    bool Pop(Item& item) {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !items_.empty() || done_; });
        if (items_.empty()) return false;
        item = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return true;
    }
    void Done(std::exception_ptr failure) {
        const std::lock_guard lock(mutex_);
        done_ = true;
        failure_ = std::move(failure);
        ready_.notify_one();
    }
    void Stop() {
        const std::lock_guard lock(mutex_);
        stopped_ = true;
        room_.notify_one();
    }
    std::exception_ptr failure() {
        const std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable room_, ready_;
    std::deque<Item> items_;
    bool done_ = false;
    bool stopped_ = false;
    std::exception_ptr failure_;
};

// Where lbzip2 is, which unpacks a bzip2 stream on every core; empty without it.
const char* ParallelBzip2() {
    static constexpr const char* kPlaces[] = {"/usr/bin/lbzip2", "/usr/local/bin/lbzip2"};
    for (const char* place : kPlaces)
        if (::access(place, X_OK) == 0) return place;
    return nullptr;
}

bool StartsAsBzip2(const fs::path& file) {
    char magic[3] = {};
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in) return false;
    const std::size_t n = std::fread(magic, 1, sizeof magic, in);
    std::fclose(in);
    return n == 3 && magic[0] == 'B' && magic[1] == 'Z' && magic[2] == 'h';
}

// lbzip2 reading the archive itself (its standard input is the file, opened here: the two
// share its offset, which says how far it has read) and writing the tar stream into a
// pipe for libarchive: unpacking on every core while the import runs. (libarchive's own
// program filter feeds the child from the reading thread, a block at a time, which keeps
// it to one core.)
class Unpacker {
public:
    Unpacker(const char* program, const fs::path& file) : input_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (input_.get() < 0) throw ImportError(file.string() + ": cannot be opened: " + std::strerror(errno));
        // Each end held by an object from here: a failure below closes them all.
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw ImportError("cannot make a pipe: " + std::string(std::strerror(errno)));
        output_ = Descriptor(ends[0]);
        Descriptor outputEnd(ends[1]);
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
            throw ImportError("cannot make a pipe: " + std::string(std::strerror(errno)));
        errors_ = Descriptor(ends[0]);
        Descriptor errorsEnd(ends[1]);
        ::fcntl(output_.get(), F_SETPIPE_SZ, 1 << 20);  // fewer, larger reads (a hint: the system may refuse)
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input_.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, outputEnd.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, errorsEnd.get(), 2);
        // The cores but the two the import's own threads keep busy.
        const unsigned cores = std::thread::hardware_concurrency();
        std::string threads = "-n" + std::to_string(cores > 3 ? cores - 2 : 1);
        char* argv[] = {const_cast<char*>(program), const_cast<char*>("-d"), const_cast<char*>("-c"), threads.data(),
                        nullptr};
        const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw ImportError(std::string(program) + ": cannot be started: " + std::strerror(rc));
        }
    }
    // Stopped if it still runs: nobody reads what it would write.
    ~Unpacker() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait();
        }
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    int output() const { return output_.get(); }
    // How far into the file it has read.
    std::uint64_t Position() const {
        const off_t at = ::lseek(input_.get(), 0, SEEK_CUR);
        return at > 0 ? static_cast<std::uint64_t>(at) : 0;
    }
    // Why it failed, once it has ended of itself (its output at its end); empty while it
    // runs, and when it ended well.
    std::string Failure() {
        if (pid_ <= 0) return {};
        char byte = 0;
        ::fcntl(output_.get(), F_SETFL, ::fcntl(output_.get(), F_GETFL) | O_NONBLOCK);
        if (::read(output_.get(), &byte, 1) != 0) return {};  // still going (or bytes nobody will read)
        return Finish();
    }
    // Empty when it ended well; else what it said. Waits for it to end.
    std::string Finish() {
        const int status = Wait();
        pid_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        char said[4096];
        const ssize_t n = ::read(errors_.get(), said, sizeof said - 1);
        std::string why = n > 0 ? std::string(said, static_cast<std::size_t>(n)) : "exit status " + std::to_string(status);
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        // "lbzip2: stdin: ...": its standard input is the archive the message names already.
        if (const std::size_t at = why.find(": stdin: "); at != std::string::npos) why.erase(at, 7);
        return why;
    }

private:
    int Wait() const {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }
    Descriptor input_;
    pid_t pid_ = -1;
    Descriptor output_;
    Descriptor errors_;
};

// The reading side: libarchive's loop over the members, each checked and read for its
// fields here, so that the writer only inserts.
void ReadArchive(const fs::path& file, Handoff& handoff) {
    const std::string source = file.string();
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    const char* lbzip2 = StartsAsBzip2(file) ? ParallelBzip2() : nullptr;
    std::optional<Unpacker> unpacker;  // after `a`: ended first, when libarchive gives up
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    // Bytes of the file read: lbzip2's offset in it, else libarchive's count.
    const auto position = [&]() -> std::uint64_t {
        if (unpacker) return unpacker->Position();
        return static_cast<std::uint64_t>(archive_filter_bytes(a.get(), -1));
    };

    std::string member;  // the last one whose head was read, for messages
    const auto failed = [&](std::string_view during) {
        const char* said = archive_error_string(a.get());
        std::string why = said ? said : "cannot be read";
        // When lbzip2 fails, libarchive sees no more than the tar stream end early: lbzip2
        // says why. One still running is stopped with `unpacker`, its words not the cause.
        const std::string its = unpacker ? unpacker->Failure() : std::string();
        if (!its.empty()) why = its;
        const std::string where = !member.empty() ? (during.empty() ? "after member " : "in member ") + member
                                  : its.empty()   ? "at the start"
                                                  : "before the first member";
        return ImportError(source + ": " + where + ", at byte " + std::to_string(position()) + " of the archive (" +
                           std::to_string(archive_filter_bytes(a.get(), 0)) + " unpacked): " + why);
    };
    if (lbzip2) {
        unpacker.emplace(lbzip2, file);
        if (archive_read_open_fd(a.get(), unpacker->output(), 256 * 1024) != ARCHIVE_OK) throw failed("");
    } else if (archive_read_open_filename(a.get(), source.c_str(), 256 * 1024) != ARCHIVE_OK) {
        throw failed("");
    }
    const auto refuse = [&](std::string why) {
        Item item;
        item.problem = source + ": " + member + ": " + std::move(why);
        item.bytes = position();
        return handoff.Push(std::move(item));
    };
    std::size_t read = 0;
    std::uint64_t bytes = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) {
            // The end of the tar stream may come before lbzip2 has read the whole file.
            if (unpacker) {
                // What follows the end (the tar's padding) is read out, so that lbzip2
                // ends by itself and its status tells whether the whole file was sound.
                char rest[64 * 1024];
                while (::read(unpacker->output(), rest, sizeof rest) > 0) {
                }
                a.reset();
                if (const std::string said = unpacker->Finish(); !said.empty())
                    throw ImportError(source + ": after member " + member + ": " + said);
            }
            break;
        }
        if (r == ARCHIVE_FATAL) throw failed("");
        const char* path = archive_entry_pathname(entry);
        member = path ? path : "(no name)";
        bool going = true;
        if (r == ARCHIVE_RETRY) {
            going = refuse(archive_error_string(a.get()));
        } else if (archive_entry_filetype(entry) == AE_IFDIR) {
            continue;
        } else if (archive_entry_filetype(entry) != AE_IFREG) {
            going = refuse("not a regular file");
        } else if (const auto [category, id] = MemberName(member); !layout::IsCategory(category)) {
            going = refuse("not in one of freedb's eleven categories");
        } else if (!IsDiscId(id)) {
            going = refuse("not named as a disc id (eight hexadecimal digits)");
        } else if (archive_entry_size_is_set(entry) &&
                   archive_entry_size(entry) > static_cast<la_int64_t>(kMaxEntryBytes)) {
            // The next header skips its data.
            going = refuse(std::to_string(archive_entry_size(entry)) + " bytes, over the " +
                           std::to_string(kMaxEntryBytes) + " an entry may have");
        } else {
            // One byte past the bound tells a member whose size was not in its head.
            const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
            std::string text(size > 0 ? static_cast<std::size_t>(size) + 1 : kMaxEntryBytes + 1, '\0');
            std::size_t got = 0;
            for (;;) {
                const la_ssize_t n = archive_read_data(a.get(), text.data() + got, text.size() - got);
                if (n < 0) {
                    if (n == ARCHIVE_WARN) continue;
                    throw failed("data");
                }
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
                if (got == text.size()) {
                    if (text.size() > kMaxEntryBytes) break;
                    text.resize(std::min(text.size() * 2, kMaxEntryBytes + 1));
                }
            }
            text.resize(got);
            Item item;
            std::string why;
            if (got > kMaxEntryBytes)
                going = refuse("over the " + std::to_string(kMaxEntryBytes) + " bytes an entry may have");
            else if (!DatabaseWriter::Prepare(category, LowerAscii(id), std::move(text), item.entry, why))
                going = refuse(std::move(why));
            else {
                if (++read % 1024 == 0) bytes = position();
                item.bytes = bytes;
                going = handoff.Push(std::move(item));
            }
        }
        if (!going) return;
    }
}

void ImportArchive(DatabaseWriter& writer, const fs::path& file, ImportReport& report, const ProgressCallback& progress,
                   ImportProgress& state) {
    std::error_code ec;
    state.totalBytes = fs::file_size(file, ec);
    state.bytes = 0;
    Handoff handoff;
    std::thread reader([&] {
        try {
            ReadArchive(file, handoff);
            handoff.Done(nullptr);
        } catch (...) {
            handoff.Done(std::current_exception());
        }
    });
    try {
        for (Item item; handoff.Pop(item);) {
            state.bytes = item.bytes;
            if (!item.problem.empty()) {
                Problem(report, std::move(item.problem));
                continue;
            }
            writer.Insert(item.entry);
            ++report.entries;
            Counted(progress, state);
        }
    } catch (...) {
        handoff.Stop();
        reader.join();
        throw;
    }
    reader.join();
    if (const std::exception_ptr failure = handoff.failure()) std::rethrow_exception(failure);
}

// TARGET.lock, held with flock for as long as the object lives: the system lets go of it
// when the process ends, however it ends, so no stale lock can stop the next import.
class ImportLock {
public:
    explicit ImportLock(const fs::path& target) {
        const std::string path = target.string() + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) throw ImportError(path + ": cannot be created: " + std::strerror(errno));
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd_);
            if (error == EWOULDBLOCK)
                throw ImportError(target.string() + ": another import into it is running (it holds " + path + ")");
            throw ImportError(path + ": cannot be locked: " + std::strerror(error));
        }
    }
    ~ImportLock() { ::close(fd_); }
    ImportLock(const ImportLock&) = delete;
    ImportLock& operator=(const ImportLock&) = delete;

private:
    int fd_ = -1;
};

// Whole on the disk before the rename makes it the database (the writer does not sync).
void Sync(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ImportError(path.string() + ": cannot be opened to sync: " + std::strerror(errno));
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw ImportError(path.string() + ": cannot be synced: " + std::strerror(error));
}

} // namespace

void CheckOurs(const sqlite::Connection& connection, const std::string& name) {
    const std::int64_t application = connection.Integer("PRAGMA application_id");
    const std::int64_t version = connection.Integer("PRAGMA user_version");
    if (application != kApplicationId)
        throw DatabaseError(name + ": an SQLite database, but not one of tracklore's (application_id " +
                            std::to_string(application) + ")");
    if (version > kSchemaVersion)
        throw DatabaseError(name + ": a tracklore database of version " + std::to_string(version) +
                            ", newer than this tracklore reads (" + std::to_string(kSchemaVersion) + ")");
    if (version < 1) throw DatabaseError(name + ": a tracklore database without a version: not a whole one");
}

DatabaseWriter::DatabaseWriter(const std::string& uri)
    : connection_(uri, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX) {
    // A new file that is renamed into place only when whole: no journal, no syncs; a
    // bounded page cache, spilled to the file as it fills.
    connection_.Execute("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
                        "PRAGMA cache_size = -65536; PRAGMA temp_store = FILE");
    const std::string version = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
    connection_.Execute("BEGIN");
    connection_.Execute(kSchema);
    connection_.Execute(version.c_str());
    insert_ = sqlite::Statement(
        connection_,
        "INSERT INTO entries (category, discid, tracks, seconds, offsets, title, text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
        " ON CONFLICT (discid, category) DO UPDATE SET tracks = excluded.tracks, seconds = excluded.seconds,"
        " offsets = excluded.offsets, title = excluded.title, text = excluded.text");
}

bool DatabaseWriter::Add(std::string_view category, std::string_view discId, std::string text, std::string& why) {
    Prepared entry;
    if (!Prepare(category, discId, std::move(text), entry, why)) return false;
    Insert(entry);
    return true;
}

bool DatabaseWriter::Prepare(std::string_view category, std::string_view discId, std::string text, Prepared& out,
                             std::string& why) {
    if (text.empty()) {
        why = "empty";
        return false;
    }
    if (text.find('\0') != std::string_view::npos) {
        why = "not text (a NUL byte)";
        return false;
    }
    const std::string utf8 = DecodeServerText(text);
    const std::size_t reply = ReadStatus(category, discId).size() + AppendReplyLines(utf8, nullptr) + 3;
    if (reply > kMaxEntryBytes) {
        why = "its reply would take " + std::to_string(reply) + " bytes, over the " + std::to_string(kMaxEntryBytes) +
              " a client reads";
        return false;
    }
    EntrySummary summary = SummarizeEntry(utf8);
    out.offsets.clear();
    for (const std::uint32_t offset : summary.offsets) {
        if (!out.offsets.empty()) out.offsets += ' ';
        out.offsets += std::to_string(offset);
    }
    out.category = category;
    out.discId = discId;
    out.text = std::move(text);
    out.tracks = static_cast<std::int64_t>(summary.offsets.size());
    out.seconds = summary.seconds;
    out.title = std::move(summary.title);
    return true;
}

void DatabaseWriter::Insert(const Prepared& entry) {
    insert_.Bind(1, entry.category)
        .Bind(2, entry.discId)
        .Bind(3, entry.tracks)
        .Bind(4, entry.seconds)
        .Bind(5, entry.offsets)
        .Bind(6, entry.title)
        .BindBlob(7, entry.text);
    try {
        insert_.Step();
    } catch (...) {
        insert_.Reset();
        throw;
    }
    insert_.Reset();
}

std::size_t DatabaseWriter::Finish() {
    // Built once over the whole table, which is quicker than keeping it up row by row.
    connection_.Execute("CREATE INDEX entries_by_length ON entries (tracks, seconds, offsets)");
    connection_.Execute("INSERT INTO meta (key, value) VALUES ('entries', (SELECT count(*) FROM entries))");
    connection_.Execute("COMMIT");
    return static_cast<std::size_t>(connection_.Integer("SELECT value FROM meta WHERE key = 'entries'"));
}

void ImportSource(DatabaseWriter& writer, const fs::path& source, ImportReport& report,
                  const ProgressCallback& progress) {
    ImportProgress state;
    state.source = source;
    state.entries = report.entries;
    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    if (ec) throw ImportError(source.string() + ": " + ec.message());
    if (fs::is_directory(status))
        ImportFolder(writer, source, report, progress, state);
    else
        ImportArchive(writer, source, report, progress, state);
    if (progress) progress(state);
}

ImportReport ImportDatabase(const fs::path& target, std::span<const fs::path> sources, const ProgressCallback& progress) {
    const std::string name = target.string();
    std::error_code ec;
    if (fs::is_directory(target, ec)) throw ImportError(name + ": a folder, not a database file");
    const ImportLock lock(target);
    if (fs::exists(target, ec)) {
        // Only ever one of ours is replaced: anything else the name holds stays.
        try {
            const sqlite::Connection existing(sqlite::FileUri(target), SQLITE_OPEN_READONLY);
            CheckOurs(existing, name);
        } catch (const DatabaseError& e) {
            throw ImportError(std::string(e.what()) + "; not overwritten");
        } catch (const sqlite::Error& e) {
            throw ImportError(name + ": " + (e.code() == SQLITE_NOTADB ? "not a database (not an SQLite file)" : e.what()) +
                              "; not overwritten");
        }
    }
    const fs::path next = name + ".importing";
    fs::remove(next, ec);  // a killed import's, under the same lock
    ImportReport report;
    try {
        {
            DatabaseWriter writer(sqlite::FileUri(next));
            for (const fs::path& source : sources) ImportSource(writer, source, report, progress);
            if (report.entries == 0) {
                std::string why = "nothing could be read: no entry in " + std::to_string(sources.size()) +
                                  (sources.size() == 1 ? " source" : " sources");
                for (std::size_t i = 0; i < report.problems.size() && i < 3; ++i) why += "; skipped " + report.problems[i];
                throw ImportError(why);
            }
            report.rows = writer.Finish();
        }
        Sync(next);
        fs::rename(next, target);
        Sync(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    } catch (const sqlite::Error& e) {
        fs::remove(next, ec);
        throw ImportError(next.string() + ": cannot be written: " + e.what());
    } catch (const fs::filesystem_error& e) {
        fs::remove(next, ec);
        throw ImportError(name + ": " + e.code().message());
    } catch (...) {
        fs::remove(next, ec);
        throw;
    }
    return report;
}

} // namespace tracklore::server
