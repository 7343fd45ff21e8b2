#pragma once
// Tracklore for C++ programs: read a CD's table of contents (from a drive or an image),
// get its CDDB and MusicBrainz ids, and look it up on a CDDB server.
//
//   const tracklore::Disc disc = tracklore::ReadDisc("album.cue");
//   const tracklore::LookupResult result = tracklore::Lookup(disc);
//   if (result.found) std::cout << tracklore::Printable(result.entry.artist) << '\n';
//
// Errors: every call that can fail throws tracklore::Error (a std::system_error whose code
// is a tracklore::Errc) and has an overload taking std::error_code& that throws nothing
// but std::bad_alloc; the asynchronous Lookup hands its error to its callback instead.
// The words of a failure, naming what and where on one line, are Error::what(), the
// `message` the non-throwing ReadDisc fills, and LookupResult::message. A disc the
// server has no entry for is not an error: LookupResult::found is false. What a program
// passes in (the trace, the callback) must not throw.
//
// What the server wrote (titles, its words in LookupResult::detail) comes as it came;
// Printable makes it safe for a terminal, as the messages and the trace are already.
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
    Refused,           // the server said no, in its own words (in the message): a CDDB status
                       // 4xx or 5xx to the command it answers, an HTTP status of 300 or over
    ProtocolError,     // the server sent what cannot be read or answers no command sent, or
                       // stopped before its answer
    NotCached,         // offline, and the cache cannot answer (it lacks the disc, or the match asked for)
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

// `text` for one line of a terminal or a log: each control character (C0 such as ESC and
// the line ends, DEL, and C1 such as U+009B, which terminals obey as ESC [) as one space,
// every other byte as it is.
std::string Printable(std::string_view text);
// The length in bytes of the character at `at` when it is one that Printable replaces (1
// for C0 and DEL, 2 for C1 in UTF-8), else 0 (at the end too): for a program that escapes
// them instead, as JSON's "\u001b".
std::size_t ControlCharacterLength(std::string_view text, std::size_t at) noexcept;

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
    // The time each reply may take, 1 s to kMaxTimeout (the whole lookup four times that).
    // Zero: TRACKLORE_TIMEOUT, else 30 s.
    std::chrono::seconds timeout{0};
    static constexpr std::chrono::seconds kMaxTimeout{86400};
    // The cache of entries read before (freedb's layout, with the server's lists of
    // matches): a folder, or "off" for none ("off" and "on" in any case). Empty:
    // TRACKLORE_CACHE, else the user's ($XDG_CACHE_HOME/tracklore).
    std::string cache{};
    // Which match to read, from 1, in the order the server lists them.
    std::size_t match = 1;
    // List the matches and read none (LookupResult::matches, empty when the server has
    // none; found stays false).
    bool listOnly = false;
    // Answer from the cache only, never connect (Errc::NotCached when it cannot answer:
    // the cache answers only what it holds whole, as the server answered it); or ask the
    // server even when the cache holds the disc, and store its answer.
    bool offline = false;
    bool refresh = false;
    // Each line of the exchange as `tracklore lookup -v` shows it ("* connecting to ...",
    // "> " sent, "< " received, "* disconnected: ...", then what became of the cache),
    // control characters as spaces (Printable). Called on the lookup's thread; it must not
    // throw.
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
    std::string client;           // the client the hello names, "NAME VERSION"
    std::string detail;           // the server's words behind the outcome ("202 No match ...")
    // With Errc::Refused: the server refused this client, not one request (its hello
    // refused, "431 ...", or a "5xx" status such as "500 Unknown developer email"). The
    // e-mail address and the client name are what to change, or the server's operators
    // what to ask; the message says so.
    bool clientRefused = false;
    // Why nothing was found, or what failed, naming the disc, server or setting, on one
    // line (control characters as spaces); empty when found or listed.
    std::string message;
    // What became of the cache, a line each: where it answered, or what it lacked; what
    // was stored ("stored in the cache in ..."), or why not.
    std::string cacheNote;
    // What went wrong with the cache, for the user: files that are there but could not be
    // used (the server was asked instead), a store the system refused. The lookup's
    // outcome stands.
    std::vector<std::string> cacheProblems;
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

// Checks the options as Lookup does before it connects, the settings they leave to the
// environment among them (Errc::BadOption, with Lookup's message): for a program that
// takes its options before it has a disc.
void CheckOptions(const LookupOptions& options);
void CheckOptions(const LookupOptions& options, std::error_code& ec, std::string* message = nullptr);

// Checks a server as LookupOptions::server takes it, by itself (what a user typed):
// Errc::BadOption, the message "'a b' is not HOST[:PORT] or http://HOST[:PORT][/PATH]".
void CheckServer(std::string_view server);
void CheckServer(std::string_view server, std::error_code& ec, std::string* message = nullptr);

// The folder where lookups with these options keep their cache: LookupOptions::cache,
// else TRACKLORE_CACHE, else the user's ($XDG_CACHE_HOME/tracklore, ~/.cache/tracklore).
// Empty when they keep none (off, or no folder to be found), and why in `why`
// ("TRACKLORE_CACHE is off"), as offline and refresh need one.
std::string CacheFolder(const LookupOptions& options, std::string* why = nullptr);

// Starts the lookup on `loop` and returns; `done` is called from the loop's Run once it
// is over, never from inside this call, with the error (clear when found or not) and the
// result as the non-throwing form gives them. The disc and options are copied.
void Lookup(EventLoop& loop, const Disc& disc, const LookupOptions& options,
            std::function<void(std::error_code, LookupResult)> done);

#endif

} // namespace tracklore
