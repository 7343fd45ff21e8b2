#pragma once
// Writing the server's database (see database.h for the file): from freedb folders and
// freedb archives (.tar, .tar.gz, .tar.bz2, .tar.xz of CATEGORY/DISCID files), read as a
// stream with libarchive; nothing is extracted.
#include "sqlite.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::server {

// Throws DatabaseError unless `connection` holds a database of ours of a version this
// build reads; `name` names it in the message.
void CheckOurs(const sqlite::Connection& connection, const std::string& name);

// Fills a new, empty database: entries added in order, a later one replacing an earlier
// one of the same category and id; nothing is seen by readers before Finish.
class DatabaseWriter {
public:
    // An entry checked and read for its fields, ready to insert (any thread may make one).
    struct Prepared {
        std::string category;
        std::string discId;
        std::string text;
        std::string offsets;  // as the offsets column holds them
        std::int64_t tracks = 0;
        std::int64_t seconds = 0;
        std::string title;
    };
    // The checks and fields of Add; false, with `why`, where Add would refuse.
    static bool Prepare(std::string_view category, std::string_view discId, std::string text, Prepared& out,
                        std::string& why);
    void Insert(const Prepared& entry);

    // `uri` names a file that must not hold anything yet, or a database in memory.
    explicit DatabaseWriter(const std::string& uri);
    // Adds CATEGORY/DISCID (a category of the eleven, an id of eight hex digits, lower
    // case) with its text as the source holds it. False, with the reason in `why`, for a
    // text that is not an entry's (empty, a NUL byte) or whose reply would be over
    // kMaxEntryBytes. Throws sqlite::Error when the file cannot be written (a full disk).
    bool Add(std::string_view category, std::string_view discId, std::string text, std::string& why);
    // Builds the index for inexact matches and commits: the database is whole from here.
    // The number of entries it holds.
    std::size_t Finish();

private:
    sqlite::Connection connection_;
    sqlite::Statement insert_;
};

struct ImportProgress {
    std::filesystem::path source;   // being read
    std::size_t entries = 0;        // read so far, from every source
    std::uint64_t bytes = 0;        // of the current source read so far (compressed, for an archive)
    std::uint64_t totalBytes = 0;   // the current source's size; 0 for a folder
};

struct ImportReport {
    std::size_t entries = 0;  // stored, a replaced one counted each time
    std::size_t skipped = 0;  // members and files that are not entries, or unreadable ones
    // What was wrong with the first kMaxProblems of them ("SOURCE: MEMBER: why").
    std::vector<std::string> problems;
    static constexpr std::size_t kMaxProblems = 100;
    std::size_t rows = 0;     // entries in the database at the end
};

// A source that cannot be read on: a corrupt or truncated archive, a folder that cannot
// be listed, a disk that is full. The message names the source, the member and the byte.
class ImportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using ProgressCallback = std::function<void(const ImportProgress&)>;

// Adds the entries of one source (a folder in freedb's layout or an archive) to `writer`.
// Members outside the eleven categories, names that are not disc ids and unreadable
// entries are counted in `report`; a corrupt archive throws ImportError.
void ImportSource(DatabaseWriter& writer, const std::filesystem::path& source, ImportReport& report,
                  const ProgressCallback& progress);

// tracklore import: `sources` in order, later ones overriding earlier ones entry by
// entry, into a new file beside `target` (TARGET.importing) that is renamed over it at
// the end. While it runs it holds TARGET.lock (flock), and a second import into the same
// target is refused. Throws ImportError (nothing changed: the old file stays as it was)
// when the target is a database not ours or of a newer version, a source cannot be read
// to its end, nothing could be read at all, or the file cannot be written.
ImportReport ImportDatabase(const std::filesystem::path& target, std::span<const std::filesystem::path> sources,
                            const ProgressCallback& progress = {});

} // namespace tracklore::server
