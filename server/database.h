#pragma once
// The server's database: one SQLite file that `tracklore import` writes (see importer.h),
// read-only here, by any number of threads at once. A folder in freedb's layout is served
// through the same store, imported into memory when it is loaded.
//
// The file: PRAGMA application_id kApplicationId, user_version kSchemaVersion;
//   entries(id INTEGER PRIMARY KEY, category TEXT, discid TEXT, tracks INTEGER,
//           seconds INTEGER, offsets TEXT, title TEXT, text BLOB)
//     category one of the eleven, discid eight lower-case hex digits, offsets the track
//     offsets in decimal separated by spaces, title the DTITLE lines joined (UTF-8), text
//     the entry as its source held it, byte for byte
//   entries_by_disc UNIQUE (discid, category): exact queries and reads, O(log N)
//   entries_by_length (tracks, seconds, offsets): inexact queries, a range of the index
//   meta(key TEXT PRIMARY KEY, value): "entries", the number of rows
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::server {

inline constexpr std::int32_t kApplicationId = 0x54724c72;  // "TrLr"
inline constexpr std::int32_t kSchemaVersion = 1;

// A database that cannot be opened or used, with a message that names the file and why.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct DatabaseEntry {
    std::string category;
    std::string discId;                  // lower case
    std::vector<std::uint32_t> offsets;  // from the "# Track frame offsets:" comment
    std::uint32_t seconds = 0;           // from "# Disc length: N seconds"
    std::string title;                   // DTITLE lines joined, UTF-8
    std::string text;                    // the entry as its source held it
    std::vector<std::string> lines;      // the text in UTF-8 (Latin-1 read as such), without line ends
};

// A match line's fields.
struct Match {
    std::string category;
    std::string discId;
    std::string title;
};

struct DatabaseOptions {
    // Each reading connection's page cache: with one connection per thread, what the
    // database holds in memory is this times the threads, whatever the file's size.
    std::size_t cacheKiB = 2048;
};

class Database {
public:
    // Inexact matches: the same number of tracks and a length within this many seconds.
    static constexpr std::uint32_t kFuzzSeconds = 10;
    // At most this many inexact matches are listed, closest first: no list a client
    // cannot read (a dense neighbourhood holds thousands).
    static constexpr std::size_t kMaxInexactMatches = 100;

    // A database file, opened read-only; its connections open as threads ask. Throws
    // DatabaseError for a file that is missing, not SQLite, not tracklore's, or of a newer
    // version. When the file at `file` is replaced (an import renames a new one over
    // it), connections opened from then on read the new one; those open finish on the old.
    static Database Open(const std::filesystem::path& file, DatabaseOptions options = {});
    // Every entry below `dir` (freedb's layout) imported into memory. `problems` collects
    // the files that could not be used and folders that are not one of the eleven
    // categories.
    static Database Load(const std::filesystem::path& dir, std::vector<std::string>& problems);

    // Exact matches: the id (any case) with this many tracks, by category.
    std::vector<Match> Exact(std::string_view discId, std::size_t tracks) const;
    // Inexact matches for a disc of these track offsets and length: the same number of
    // tracks and a length within kFuzzSeconds, the closest length first, then the closest
    // offsets (the sum of their differences), at most `limit`.
    std::vector<Match> Inexact(std::span<const std::uint32_t> offsets, std::uint32_t seconds,
                               std::size_t limit = kMaxInexactMatches) const;
    // The entry CATEGORY/DISCID (the id in any case), read from the file.
    std::optional<DatabaseEntry> Find(std::string_view category, std::string_view discId) const;
    // Just the entry's text as stored: what "cddb read" sends.
    std::optional<std::string> Text(std::string_view category, std::string_view discId) const;
    std::size_t size() const;

    struct Impl;

private:
    explicit Database(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// One entry's fields from its text, as the database stores and finds them (for tests).
DatabaseEntry ParseDatabaseEntry(std::string category, std::string discId, const std::string& text);

} // namespace tracklore::server
