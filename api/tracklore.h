#pragma once
// Tracklore for C++ programs: read a CD's table of contents (from a drive or an image),
// get its CDDB and MusicBrainz ids, and look it up on a CDDB server.
//
//   const tracklore::Disc disc = tracklore::ReadDisc("album.cue");
//   const tracklore::LookupResult result = tracklore::Lookup(disc);
//   if (result.found) std::cout << result.entry.artist << " / " << result.entry.album << '\n';
//
// Errors: every call that can fail throws tracklore::Error (a std::system_error whose code
// is a tracklore::Errc) and has an overload taking std::error_code& that throws nothing
// but std::bad_alloc; the asynchronous Lookup hands its error to its callback instead.
// The words of a failure, naming what and where on one line, are Error::what(), the
// `message` the non-throwing ReadDisc fills, and LookupResult::message. A disc the
// server has no entry for is not an error: LookupResult::found is false. What a program
// passes in (the trace, the callback) must not throw.
//
// Lookup, LookupOptions, LookupResult and EventLoop exist where TRACKLORE_HAS_LOOKUP is 1
// (the POSIX builds); on Windows the library reads discs, and lookups are the control's.
#include "config.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace tracklore {

// "1.0.0": the library's version, which a program may hold against the TRACKLORE_VERSION_*
// of the headers it was compiled with.
std::string_view Version() noexcept;

enum class Errc {
    BadSource = 1,     // the source names no drive or image, or the table is no CD's
    UnreadableImage,   // the image cannot be read: missing, malformed, its data files missing
    NoDrive,           // no such drive, none found, or no readable disc in it
    BadOption,         // a LookupOptions value or a TRACKLORE_* setting that cannot be used
    ConnectionFailed,  // no connection to the server, or it broke
    TimedOut,          // the server's reply did not come in time
    Refused,           // the server refused the client or the request (its words in the message)
    ProtocolError,     // the server sent what cannot be read, or stopped before its answer
    NotCached,         // offline, and the cache does not hold the disc
    NoSuchMatch,       // LookupOptions::match beyond the matches the server lists
};

// The category of Errc, named "tracklore".
const std::error_category& ErrorCategory() noexcept;
std::error_code make_error_code(Errc code) noexcept;

// What every throwing call throws. what() is the message alone ("cannot read 'a.cue':
// no such file"); code() the Errc.
class Error : public std::system_error {
public:
    Error(std::error_code code, const std::string& message);
    const char* what() const noexcept override;

private:
    std::runtime_error message_;  // copied without allocating, as exceptions must be
};

} // namespace tracklore

template <>
struct std::is_error_code_enum<tracklore::Errc> : std::true_type {};

namespace tracklore {

// A disc's table of contents and what is derived from it. A default-made Disc is no disc:
// no tracks, empty ids.
class Disc {
public:
    Disc() = default;

    // For a table a program already has: track `first`'s start and the next ones' in
    // absolute frames (the two-second lead-in counted: a first track at the start of the
    // program area is at 150), and the lead-out. A table no CD can have (no tracks, more
    // than 99, out of order, before the lead-in, past 255 minutes) is Errc::BadSource.
    static Disc FromToc(int first, std::vector<std::uint32_t> offsets, std::uint32_t leadOut);
    static Disc FromToc(int first, std::vector<std::uint32_t> offsets, std::uint32_t leadOut, std::error_code& ec,
                        std::string* message = nullptr);

    int FirstTrack() const { return first_; }
    int LastTrack() const { return first_ + static_cast<int>(offsets_.size()) - 1; }
    // Each track's start in frames, the 150 of the lead-in included; track FirstTrack() at 0.
    const std::vector<std::uint32_t>& Offsets() const { return offsets_; }
    std::uint32_t LeadOut() const { return leadOut_; }
    // The lead-out in whole seconds, as the query's last number (and cd-discid) give it.
    std::uint32_t Seconds() const { return leadOut_ / 75; }

    // The CDDB disc id: eight lower-case hexadecimal digits ("6809320a").
    const std::string& FreedbId() const { return freedbId_; }
    // The "cddb query ..." command, as it goes to the server.
    const std::string& QueryCommand() const { return query_; }
    // The MusicBrainz disc id (28 characters) and TOC line ("1 10 176772 150 ..."), as
    // libdiscid gives them for this table; both empty for a disc over the 90 minutes
    // MusicBrainz takes.
    const std::string& MusicBrainzId() const { return musicBrainzId_; }
    const std::string& MusicBrainzToc() const { return musicBrainzToc_; }

    friend bool operator==(const Disc&, const Disc&) = default;

private:
    friend struct DiscMaker;
    int first_ = 1;
    std::vector<std::uint32_t> offsets_;
    std::uint32_t leadOut_ = 0;
    std::string freedbId_;
    std::string query_;
    std::string musicBrainzId_;
    std::string musicBrainzToc_;
};

// Reads the disc that `source` names, told apart by its name as the tool's operand is:
//   "D:"             a drive letter: the device or image that the setting (environment
//                    variable) TRACKLORE_DRIVE_D names, else the system's CD drive
//                    (Linux: its default drive; Windows: drive D:)
//   "album.cue"      an image, by its ending in any case: a cue sheet (.cue), a cdrdao toc
//                    file (.toc) or a Nero image (.nrg); data files are looked for beside it
//   "/dev/sr0"       anything else: a drive (Linux; on Windows, Errc::BadSource)
// Failures: Errc::UnreadableImage, Errc::NoDrive, Errc::BadSource (an empty source, a
// folder, a file that is no image).
Disc ReadDisc(std::string_view source);
Disc ReadDisc(std::string_view source, std::error_code& ec, std::string* message = nullptr);

#if TRACKLORE_HAS_LOOKUP

// An option left empty (or 0) takes the setting of the environment, as the tool does, and
// else the default. Every value must be usable, or the lookup fails with Errc::BadOption
// before it connects. An aggregate, for designated initializers: {.server = "...",
// .cache = "off"} (every member has an initializer, so none of them is "missing").
struct LookupOptions {
    // "http://HOST[:PORT][/PATH]" asks over HTTP (port 80, path /~cddb/cddb.cgi by
    // default); "HOST[:PORT]" over CDDBP (port 8880; IPv6 in brackets). Empty:
    // TRACKLORE_SERVER_<choice>, TRACKLORE_SERVER, else http://gnudb.gnudb.org/~cddb/cddb.cgi.
    std::string server{};
    // Which TRACKLORE_SERVER_<n> setting applies when `server` is empty: 0, 1 or 2 (the
    // tool's --choice).
    int choice = 0;
    // The user's e-mail address NAME@HOST, which the public server asks for (a bare NAME:
    // the user only). Empty: TRACKLORE_EMAIL, else the computer's name and address.
    std::string email{};
    // "NAME VERSION" of a client the server has registered. Empty: TRACKLORE_CLIENT, else
    // TRACKLORE_FREEWARE 1.0.0.
    std::string client{};
    // The time each reply may take, 1 s to 86400 s (the whole lookup four times that). Zero:
    // TRACKLORE_TIMEOUT, else 30 s.
    std::chrono::seconds timeout{0};
    // The cache of entries read before (freedb's layout): a folder, or "off" for none.
    // Empty: TRACKLORE_CACHE, else the user's ($XDG_CACHE_HOME/tracklore).
    std::string cache{};
    // Which match to read, from 1, in the order the server lists them.
    std::size_t match = 1;
    // List the matches and read none (LookupResult::matches; found stays false).
    bool listOnly = false;
    // Answer from the cache only, never connect (Errc::NotCached when it lacks the disc);
    // or ask the server even when the cache holds the disc, and store its answer.
    bool offline = false;
    bool refresh = false;
    // Each line of the exchange as `tracklore lookup -v` shows it ("* connecting to ...",
    // "> " sent, "< " received, "* disconnected: ...", then what became of the cache).
    // Called on the lookup's thread; it must not throw.
    std::function<void(std::string_view line)> trace{};
};

struct LookupResult {
    struct Match {
        std::string category;  // one of freedb's categories ("rock")
        std::string discId;    // the entry's id, another disc's for an inexact match
        std::string title;     // "Artist / Album"
        friend bool operator==(const Match&, const Match&) = default;
    };
    struct Entry {
        std::string category;
        std::string discId;
        std::string artist;
        std::string album;
        std::string year;
        std::string genre;
        // Track 1's title at 0, up to the highest track the entry names; a track it names
        // no title for is empty.
        std::vector<std::string> titles;
        // EXTD, and EXTTn by track from 0: what the entry says beyond the titles.
        std::string extendedData;
        std::vector<std::string> extendedTitles;
        // The entry as the server (or the cache) gave it, a line each, without line ends.
        std::vector<std::string> lines;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    bool found = false;           // `entry` holds the match read
    bool exact = false;           // the matches are the disc's own, not the closest others
    std::vector<Match> matches;   // every match, in the server's order
    Entry entry;
    bool fromCache = false;       // answered from the cache, without the network
    std::string server;           // the server asked, as LookupOptions::server is written
    std::string detail;           // the server's words behind the outcome ("202 No match ...")
    // Why nothing was found, or what failed, naming the disc, server or setting, on one
    // line (control characters as spaces); empty when found or listed.
    std::string message;
    // Where the cache had or took the entry, or why it did not ("stored in the cache in ...").
    std::string cacheNote;
};

// The loop that runs asynchronous lookups on the thread that calls Run. Lookups, Run and
// Stop belong to that one thread.
class EventLoop {
public:
    EventLoop();
    ~EventLoop();  // abandons lookups under way: their callbacks are not called
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Delivers events until Stop, or until no lookup is under way.
    void Run();
    // Makes Run return once the handler that calls it has returned.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    friend struct LoopAccess;
};

// Looks the disc up, blocking until the lookup is over: found or not, or an error
// (Errc::BadOption, ConnectionFailed, TimedOut, Refused, ProtocolError, NotCached,
// NoSuchMatch; BadSource for a default-made Disc). The non-throwing form returns what
// the lookup learnt (the matches, say, with NoSuchMatch) and the words in `message`.
LookupResult Lookup(const Disc& disc, const LookupOptions& options = {});
LookupResult Lookup(const Disc& disc, const LookupOptions& options, std::error_code& ec);

// Starts the lookup on `loop` and returns; `done` is called from the loop's Run once it
// is over, never from inside this call, with the error (clear when found or not) and the
// result as the non-throwing form gives them. The disc and options are copied.
void Lookup(EventLoop& loop, const Disc& disc, const LookupOptions& options,
            std::function<void(std::error_code, LookupResult)> done);

#endif

} // namespace tracklore
