#pragma once
// Entries read before, kept in freedb's layout below one folder, so that a disc looked up
// once is answered without the network. Only what the layout accepts is stored (one of
// the eleven categories, an id of eight hexadecimal digits, at most an entry's bound),
// each file written whole or not at all.
#include "dialogue.h"
#include "services.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

// How a lookup uses the cache, when there is one.
enum class CacheUse {
    Read,     // answer from the cache when it holds the disc, else ask and store
    Refresh,  // ask the server all the same, and store what it gives
    Offline,  // answer from the cache only: never connect
};

// The files of the cache as the host's system keeps them; paths are UTF-8 with '/'
// between their parts.
class CacheFiles {
public:
    virtual ~CacheFiles() = default;
    // A regular file's bytes; nullopt for one that is missing, unreadable, not a regular
    // file or over `limit` bytes.
    virtual std::optional<std::string> Read(const std::string& path, std::size_t limit) = 0;
    // Writes `bytes` to a temporary file beside `path` (making the folders it needs) and
    // renames it over `path`, so that readers see the old file or the new one whole.
    // False, with the reason in `error`, when the system refuses.
    virtual bool Replace(const std::string& path, std::string_view bytes, std::string& error) = 0;
};

struct CachedEntry {
    Match match;
    std::vector<std::string> lines;
};

class EntryCache {
public:
    EntryCache(std::string root, CacheFiles& files) : root_(std::move(root)), files_(&files) {}
    const std::string& Root() const { return root_; }

    // The entries stored under this disc id for as many tracks, one per category, in the
    // layout's order; unreadable files are passed over.
    std::vector<CachedEntry> Find(std::string_view discId, std::size_t tracks) const;
    // Stores what a read gave; false, with the reason in `error`, when it cannot be kept.
    bool Store(const Match& match, const std::vector<std::string>& lines, std::string& error) const;

private:
    std::string root_;
    CacheFiles* files_;
};

// The cache's folder (UTF-8): TRACKLORE_CACHE names it ("off": none); unset, "on" or
// empty, the platform's folder `fallback`, but unset only where `byDefault` (the tool
// caches unless told not to, the control only when told to). nullopt: no cache.
std::optional<std::string> CacheFolder(const Settings& settings, std::string_view fallback, bool byDefault);

} // namespace tracklore
