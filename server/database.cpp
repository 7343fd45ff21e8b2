#include "database.h"

#include "importer.h"
#include "sqlite.h"

#include "protocol/entry.h"
#include "protocol/freedb_names.h"
#include "protocol/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

namespace tracklore::server {
namespace {

std::vector<std::uint32_t> ParseOffsets(std::string_view text) {
    std::vector<std::uint32_t> offsets;
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        std::uint32_t n = 0;
        const auto [next, ec] = std::from_chars(at, end, n);
        if (ec != std::errc()) break;
        offsets.push_back(n);
        at = next;
        while (at < end && *at == ' ') ++at;
    }
    return offsets;
}

// One reading connection and its statements, prepared once.
struct Reader {
    explicit Reader(const std::string& uri, int flags, std::size_t cacheKiB)
        : connection(uri, flags) {
        const std::string cache = "PRAGMA cache_size = -" + std::to_string(cacheKiB);
        connection.Execute(cache.c_str());
        connection.Execute("PRAGMA query_only = 1");
        connection.Execute("PRAGMA mmap_size = 0");  // mapped pages would count as resident
        exact = sqlite::Statement(connection, "SELECT category, tracks, title FROM entries WHERE discid = ?1 ORDER BY category");
        inexact = sqlite::Statement(
            connection, "SELECT seconds, offsets, id FROM entries WHERE tracks = ?1 AND seconds BETWEEN ?2 AND ?3");
        byId = sqlite::Statement(connection, "SELECT category, discid, title FROM entries WHERE id = ?1");
        text = sqlite::Statement(connection, "SELECT text FROM entries WHERE discid = ?1 AND category = ?2");
    }
    sqlite::Connection connection;
    sqlite::Statement exact, inexact, byId, text;
    std::uint64_t generation = 0;
};

// Resets a statement however the caller leaves.
struct Resetting {
    explicit Resetting(sqlite::Statement& s) : statement(s) {}
    ~Resetting() { statement.Reset(); }
    sqlite::Statement& statement;
};

} // namespace

// A reading connection for each thread that asks, its own: made the first time, used
// without a lock or a hand-over from then on, each with its own bounded page cache.
struct Database::Impl {
    std::string uri;
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    DatabaseOptions options;
    std::filesystem::path file;        // empty for a database in memory
    sqlite::Connection keeper;         // holds a database in memory alive
    std::atomic<std::size_t> entries{0};
    // Never the same for two databases, so that a thread's last reader is not taken for
    // one of a new database made where an old one was.
    const std::uint64_t id = ++lastId;
    static inline std::atomic<std::uint64_t> lastId{0};

    std::mutex mutex;  // over `readers` and the file's identity
    std::unordered_map<std::thread::id, std::unique_ptr<Reader>> readers;
    std::atomic<std::uint64_t> generation{0};  // one more each time the file is replaced
    dev_t device = 0;
    ino_t inode = 0;
    std::atomic<std::int64_t> nextCheck{0};  // steady clock, in ms

    // The calling thread's reader, on the file as it is now.
    Reader& Mine() {
        CheckReplaced();
        thread_local struct {
            std::uint64_t owner = 0;
            Reader* reader = nullptr;
        } last;
        if (last.owner == id && last.reader->generation == generation.load(std::memory_order_acquire))
            return *last.reader;
        const std::lock_guard lock(mutex);
        std::unique_ptr<Reader>& mine = readers[std::this_thread::get_id()];
        if (!mine || mine->generation != generation) {
            auto made = std::make_unique<Reader>(uri, flags, options.cacheKiB);
            made->generation = generation;
            mine = std::move(made);  // the old one, on the old file, was this thread's alone
        }
        last = {id, mine.get()};
        return *mine;
    }

    // At most once a second: has an import renamed a new file over ours? Then each
    // thread's reader, on the old file, is made again on the new one.
    void CheckReplaced() {
        if (file.empty()) return;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
        std::int64_t due = nextCheck.load();
        if (now < due || !nextCheck.compare_exchange_strong(due, now + 1000)) return;
        struct stat status {};
        if (::stat(file.c_str(), &status) != 0) return;
        if (status.st_dev == device && status.st_ino == inode) return;
        try {
            const std::size_t count = Verify(file);
            const std::lock_guard lock(mutex);
            device = status.st_dev;
            inode = status.st_ino;
            entries = count;
            ++generation;
        } catch (const DatabaseError&) {
            // Not one we can serve (yet): keep to the old file.
        }
    }

    // Opens `path` as a database of ours, or throws; the number of entries it holds.
    static std::size_t Verify(const std::filesystem::path& path);
};

std::size_t Database::Impl::Verify(const std::filesystem::path& path) {
    const std::string name = path.string();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw DatabaseError(name + ": no such file");
    if (std::filesystem::is_directory(path, ec)) throw DatabaseError(name + ": a folder, not a database file");
    try {
        const sqlite::Connection connection(sqlite::FileUri(path), SQLITE_OPEN_READONLY);
        CheckOurs(connection, name);
        return static_cast<std::size_t>(connection.Integer("SELECT value FROM meta WHERE key = 'entries'"));
    } catch (const sqlite::Error& e) {
        if (e.code() == SQLITE_NOTADB) throw DatabaseError(name + ": not a database (not an SQLite file)");
        throw DatabaseError(name + ": " + e.what());
    }
}

Database Database::Open(const std::filesystem::path& file, DatabaseOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->file = file;
    // Never written in place (an import, or a copy, renames a whole new file over it):
    // read without locks, and without looking for a journal or a change before each
    // query, and the page cache kept from one query to the next.
    impl->uri = sqlite::FileUri(file, "immutable=1");
    impl->options = options;
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) {
        impl->device = status.st_dev;
        impl->inode = status.st_ino;
    }
    impl->entries = Impl::Verify(file);
    impl->Mine();  // opens, or throws here rather than at the first query
    return Database(std::move(impl));
}

Database Database::Load(const std::filesystem::path& dir, std::vector<std::string>& problems) {
    // A name of its own for each: connections that open it share the one database.
    static std::atomic<unsigned> counter{0};
    auto impl = std::make_shared<Impl>();
    impl->uri = "file:/tracklore-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + "?vfs=memdb";
    impl->flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // Held open first: the database lives while a connection to it does.
    impl->keeper = sqlite::Connection(impl->uri, impl->flags);
    ImportReport report;
    {
        DatabaseWriter writer(impl->uri);  // its lock is the writer's alone while it lives
        ImportSource(writer, dir, report, {});
        impl->entries = writer.Finish();
    }
    problems.insert(problems.end(), report.problems.begin(), report.problems.end());
    return Database(std::move(impl));
}

std::size_t Database::size() const { return impl_->entries; }

std::vector<Match> Database::Exact(std::string_view discId, std::size_t tracks) const {
    std::vector<Match> found;
    if (!IsDiscId(discId)) return found;
    const std::string id = LowerAscii(discId);
    Reader& reader = impl_->Mine();
    const Resetting reset(reader.exact);
    reader.exact.Bind(1, id);
    while (reader.exact.Step())
        if (static_cast<std::size_t>(reader.exact.Integer(1)) == tracks)
            found.push_back({std::string(reader.exact.Bytes(0)), id, std::string(reader.exact.Bytes(2))});
    return found;
}

std::vector<Match> Database::Inexact(std::span<const std::uint32_t> offsets, std::uint32_t seconds,
                                     std::size_t limit) const {
    struct Candidate {
        std::uint32_t lengthDistance;
        std::uint64_t offsetDistance;
        std::int64_t id;
    };
    std::vector<Candidate> candidates;
    std::vector<Match> found;
    if (offsets.empty() || limit == 0) return found;
    const auto distance = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; };
    Reader& reader = impl_->Mine();
    {
        const Resetting reset(reader.inexact);
        reader.inexact.Bind(1, static_cast<std::int64_t>(offsets.size()))
            .Bind(2, std::int64_t{seconds} - kFuzzSeconds)
            .Bind(3, std::int64_t{seconds} + kFuzzSeconds);
        while (reader.inexact.Step()) {
            const auto length = static_cast<std::uint32_t>(reader.inexact.Integer(0));
            const std::vector<std::uint32_t> theirs = ParseOffsets(reader.inexact.Bytes(1));
            std::uint64_t apart = 0;
            for (std::size_t i = 0; i < offsets.size(); ++i)
                apart += i < theirs.size() ? distance(offsets[i], theirs[i]) : offsets[i];
            candidates.push_back({distance(length, seconds), apart, reader.inexact.Integer(2)});
        }
    }
    // The closest first; among equals the order of the file, which is the import's.
    const auto closer = [](const Candidate& a, const Candidate& b) {
        return std::tie(a.lengthDistance, a.offsetDistance, a.id) < std::tie(b.lengthDistance, b.offsetDistance, b.id);
    };
    const std::size_t kept = std::min(limit, candidates.size());
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(), closer);
    for (std::size_t i = 0; i < kept; ++i) {
        const Resetting reset(reader.byId);
        reader.byId.Bind(1, candidates[i].id);
        if (reader.byId.Step())
            found.push_back({std::string(reader.byId.Bytes(0)), std::string(reader.byId.Bytes(1)),
                             std::string(reader.byId.Bytes(2))});
    }
    return found;
}

std::optional<std::string> Database::Text(std::string_view category, std::string_view discId) const {
    if (!layout::IsCategory(category) || !IsDiscId(discId)) return std::nullopt;
    const std::string id = LowerAscii(discId);
    Reader& reader = impl_->Mine();
    const Resetting reset(reader.text);
    reader.text.Bind(1, id).Bind(2, category);
    if (!reader.text.Step()) return std::nullopt;
    return std::string(reader.text.Bytes(0));
}

std::optional<DatabaseEntry> Database::Find(std::string_view category, std::string_view discId) const {
    std::optional<std::string> text = Text(category, discId);
    if (!text) return std::nullopt;
    return ParseDatabaseEntry(std::string(category), LowerAscii(discId), *text);
}

DatabaseEntry ParseDatabaseEntry(std::string category, std::string discId, const std::string& text) {
    DatabaseEntry entry;
    entry.category = std::move(category);
    entry.discId = std::move(discId);
    entry.text = text;
    const std::string utf8 = DecodeServerText(text);
    entry.lines = EntryLines(utf8);
    EntrySummary summary = SummarizeEntry(utf8);
    entry.offsets = std::move(summary.offsets);
    entry.seconds = summary.seconds;
    entry.title = std::move(summary.title);
    return entry;
}

} // namespace tracklore::server
