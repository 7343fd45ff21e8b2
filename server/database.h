#pragma once
// A CDDB database in freedb's layout, DIR/CATEGORY/DISCID, one entry per file (UTF-8, or
// Latin-1), read through protocol/freedb_layout.h.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tracklore::server {

struct DatabaseEntry {
    std::string category;
    std::string discId;                  // lower case, as the file is named
    std::vector<std::uint32_t> offsets;  // from the "# Track frame offsets:" comment
    std::uint32_t seconds = 0;           // from "# Disc length: N seconds"
    std::string title;                   // DTITLE lines joined
    std::vector<std::string> lines;      // the file, without line ends
};

class Database {
public:
    // Reads every entry below `dir`; `problems` collects files that could not be used and
    // folders that are not one of freedb's eleven categories.
    static Database Load(const std::filesystem::path& dir, std::vector<std::string>& problems);

    // Inexact matches: the same number of tracks and a length within this many seconds.
    static constexpr std::uint32_t kFuzzSeconds = 10;

    std::vector<const DatabaseEntry*> Exact(const std::string& discId, std::size_t tracks) const;
    std::vector<const DatabaseEntry*> Inexact(std::size_t tracks, std::uint32_t seconds) const;  // closest first
    const DatabaseEntry* Find(const std::string& category, const std::string& discId) const;
    std::size_t size() const { return entries_.size(); }
    // Matches listed last first: a server with an order of its own (a test mode).
    void Reverse();

private:
    std::vector<DatabaseEntry> entries_;
};

// Parses one entry file's text (exposed for tests).
DatabaseEntry ParseDatabaseEntry(std::string category, std::string discId, const std::string& text);

} // namespace tracklore::server
