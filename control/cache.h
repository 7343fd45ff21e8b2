#pragma once
// Entries read before, kept in freedb's layout below one folder, so that a disc looked up
// once is answered without the network. Only what the layout accepts is stored (one of
// the eleven categories, an id of eight hexadecimal digits, at most an entry's bound),
// each file written whole or not at all.
#include "dialogue.h"
#include "services.h"

#include <filesystem>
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

struct CachedEntry {
    Match match;
    std::vector<std::string> lines;
};

class EntryCache {
public:
    explicit EntryCache(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& Root() const { return root_; }

    // The entries stored under this disc id for as many tracks, one per category, in the
    // layout's order; unreadable files are passed over.
    std::vector<CachedEntry> Find(std::string_view discId, std::size_t tracks) const;
    // Stores what a read gave; false, with the reason in `error`, when it cannot be kept.
    bool Store(const Match& match, const std::vector<std::string>& lines, std::string& error) const;

private:
    std::filesystem::path root_;
};

// The cache's folder: TRACKLORE_CACHE names it ("off": none); unset, "on" or empty, the
// platform's folder `fallback`, but unset only where `byDefault` (the tool caches unless
// told not to, the control only when told to). nullopt: no cache.
std::optional<std::filesystem::path> CacheFolder(const Settings& settings, std::string_view fallback, bool byDefault);

// A path from UTF-8 text, whatever the platform's narrow encoding.
std::filesystem::path PathFromUtf8(std::string_view text);

} // namespace tracklore
