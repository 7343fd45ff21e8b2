#pragma once
// Entries read before, kept in freedb's layout below one folder (ROOT/CATEGORY/DISCID, byte
// for byte as a server sends them; libcddb reads such a cache and writes one we read), and
// beside them the list of matches the server gave for each disc (ROOT/.matches/DISCID), so
// that a disc looked up once is answered without the network, and answered as the server
// answered it: the cache answers only what it knows whole, and asks the server for the rest.
//
// The list's file, in a hidden folder no category can be named after (freedb's category
// folders hold only files named by eight hexadecimal digits; libcddb and `tracklore serve`
// look into the eleven categories alone), holds text lines:
//
//   # tracklore matches 1
//   cddb query 3f029206 6 150 7323 16422 23045 33823 39620 660
//   2026-06-24T12:00:00Z
//   exact
//   misc 3f029206 Dial Tone Orchestra / Short Waves (Remaster)
//   jazz 3f029206 Dial Tone Orchestra / Short Waves
//
// the format and its version, the query the list answers (a list for another query of the
// same id does not count), when the server gave it (UTC), "exact" or "inexact", then each
// readable match as the server listed it, in its order. Without a list for the query (a
// cache libcddb or an older release wrote) a plain lookup is answered from the one entry
// of the disc's id and track count, when there is exactly one; --matches, --match N and a
// disc with several entries ask the server.
#include "dialogue.h"
#include "services.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

// How a lookup uses the cache, when there is one.
enum class CacheUse {
    Read,     // answer from the cache what it knows whole, else ask and store
    Refresh,  // ask the server all the same, and store what it gives
    Offline,  // answer from the cache only: never connect
};

struct CachedFile {
    std::optional<std::string> bytes;
    // Without bytes: what is wrong with a file that is there ("PATH: reason": unreadable, a
    // link, not a regular file, too large), or with a folder on its way; empty when the
    // file (or the cache itself) is not there.
    std::string problem;
};

// The files of the cache as the host's system keeps them: ROOT/FOLDER/FILE, UTF-8 with
// '/' between the parts, FOLDER and FILE plain names the cache has chosen (a category or
// ".matches", a disc id). The root is taken as named (a link to it is followed); the folder
// and the file are never reached through a link (a symbolic link, a reparse point):
// whatever such a link leads to, nothing is read or written there.
class CacheFiles {
public:
    virtual ~CacheFiles() = default;
    // The bytes of a regular file of at most `limit` bytes. Opening it never waits (a FIFO
    // put in an entry's place is reported, not read).
    virtual CachedFile Read(const std::string& root, const std::string& folder, const std::string& file,
                            std::size_t limit) = 0;
    // Writes `bytes` to a temporary file in the folder (making the root and the folder when
    // they are not there) and renames it over the file, so that readers see the old file or
    // the new one whole. Temporary files that stores left there more than
    // kStaleTemporarySeconds ago (killed midway) are removed first. False, with "PATH:
    // reason" in `error`, when the system refuses.
    virtual bool Replace(const std::string& root, const std::string& folder, const std::string& file,
                         std::string_view bytes, std::string& error) = 0;
};

// The name of a store's temporary file for FILE: ".FILE.tmp-" and sixteen hexadecimal
// digits of `unique`. Never a disc id, so no reader takes it for an entry.
std::string TemporaryName(std::string_view file, std::uint64_t unique);
bool IsTemporaryName(std::string_view name);
// A store writes an entry in well under a second: a temporary file an hour old belongs to
// no living store.
inline constexpr std::int64_t kStaleTemporarySeconds = 3600;

struct CachedEntry {
    Match match;
    std::vector<std::string> lines;
};

// What the cache knows for one lookup.
struct CacheAnswer {
    bool whole = false;  // it answers the lookup as the server would: no need to ask
    // The server's list for this query; without one, the disc's one entry when that is
    // all there is. Empty: nothing to answer from.
    std::vector<Match> matches;
    bool exact = true;
    std::string seen;  // when the server gave the list (UTC); empty without one
    // The entry of the match the lookup reads, when it is stored and sound.
    std::optional<std::vector<std::string>> entry;
    std::string lacking;                // unless whole: what the cache lacks, as a sentence
    std::vector<std::string> problems;  // files that are there but cannot be used
};

// Whether a store went through: Refused when the layout cannot hold it (a category not
// among the eleven, an entry over its bound: nothing is written), Failed when the file
// system refused.
enum class Stored { Yes, Refused, Failed };

class EntryCache {
public:
    EntryCache(std::string root, CacheFiles& files) : root_(std::move(root)), files_(&files) {}
    const std::string& Root() const { return root_; }

    // What the cache can answer for the lookup of `query` (the "cddb query ..." command),
    // reading the match `options` choose as the dialogue would choose it from the server's
    // list.
    CacheAnswer Answer(std::string_view query, const DialogueOptions& options) const;
    // The entries stored under this disc id for as many tracks, one per category, in the
    // layout's order; files that are there but cannot be used go to `problems`.
    std::vector<CachedEntry> Find(std::string_view discId, std::size_t tracks,
                                  std::vector<std::string>* problems = nullptr) const;
    // Stores what a read gave; the reason in `error` unless Yes.
    Stored Store(const Match& match, const std::vector<std::string>& lines, std::string& error) const;
    // Stores the server's list of matches for `query`, seen now.
    Stored StoreList(std::string_view query, const std::vector<Match>& matches, bool exact, std::string& error) const;

private:
    // The entry CATEGORY/DISCID when it is stored and whole for a disc of `tracks` tracks
    // (0: of any); a file that is there but unsound goes to `problems`. With `otherDiscs`
    // an entry of another track count is another disc's, passed over without a word.
    std::optional<CachedEntry> ReadEntry(std::string_view category, std::string_view discId, std::size_t tracks,
                                         bool otherDiscs, std::vector<std::string>& problems) const;

    std::string root_;
    CacheFiles* files_;
};

// What TRACKLORE_CACHE says: "off" and "on" in any case; an empty value is "on", as the
// control's hosts have set it (the platform's folder).
enum class CacheSetting { Unset, Off, On, Folder };
CacheSetting ReadCacheSetting(const Settings& settings);

// The cache's folder (UTF-8): TRACKLORE_CACHE names it ("off": none); "on" (or empty), or
// unset where `byDefault` (the tool caches unless told not to, the control only when told to), the
// platform's folder `fallback`. nullopt: no cache.
std::optional<std::string> CacheFolder(const Settings& settings, std::string_view fallback, bool byDefault);

} // namespace tracklore
