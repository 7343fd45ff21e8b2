#pragma once
// The CDDB control core: looks up the disc in the drive that DriveLetter names on a CDDB
// server and hands artist, album and titles to the host through its events.
//
// A lookup: Connect reads the disc and asks the transport (CDDBP or HTTP) to connect;
// once connected the control raises Connected and the dialogue's first command goes out;
// every line of server text is raised as AllServerMessages and put together into
// replies, which the dialogue answers with the query, read and quit commands; when the
// connection closes (or the lookup has to end: a failed connection or send, a refusal,
// an oversized reply, a reply that takes longer than the time-out, a lookup that takes
// longer than kLookupTimeouts of them) the socket is closed
// and Disconnected, then CDInfo are raised.
//
// Each reply is tied to the command it answers before its text is raised (a host's
// handler may change the text, or empty it: then it is examined as that reply, or answers
// the command with nothing); over HTTP a reply is examined once its response has ended,
// and the transport judges whether the response was one reply and nothing after it.
//
// Hosts re-enter: a handler that pumps messages gets socket events inside the event it
// handles. So all state is brought up to date before an event is raised (the dialogue
// awaits the greeting before Connected, which may then see it arrive); the control is
// the socket's listener, and what arrives while an event is raised (bytes, the close, an
// error, the timer) waits its turn in one queue, in order, and goes through the transport
// only then; a lookup ends once; and CDInfo's values are taken before Disconnected.
#include "../disc/cxx20.h"
#include "cache.h"
#include "cddbp_transport.h"
#include "dialogue.h"
#include "fifo.h"
#include "http_transport.h"
#include "services.h"
#include "settings.h"

#include "../protocol/reply.h"
#include "../protocol/text.h"

#include "../disc/cd_device.h"
#include "../disc/message_box.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tracklore {

enum class CDDB_Server : std::int32_t {
    Random_US_site = 0,
    San_Jose_CA_US = 1,
    Santa_Clara_CA_US = 2,
};

inline constexpr std::string_view kAboutText = "Version 1.0.0\r\nJune 24, 2000";
inline constexpr std::string_view kAboutTitle = "Tracklore";
inline constexpr std::uint32_t kAboutStyle = 64;  // information icon, OK button

struct ControlServices {
    Socket& socket;
    Timer& timer;
    CdDevice& device;
    MessageBox& messageBox;
    ComputerName& computerName;
    const Settings& settings;
    // How server text that is not UTF-8 becomes UTF-8: Latin-1 here, the ANSI code page
    // on Windows.
    std::string (*legacyToUtf8)(std::string_view) = &Latin1ToUtf8;
    // The server of a choice that no setting names.
    ServerAddress defaultServer = ControlDefaultServer();
    // Over CDDBP, end the lookup once "quit" is out rather than when the server closes.
    bool endAtQuit = false;
    // The platform's cache folder (empty: none), used when TRACKLORE_CACHE says "on", or
    // is unset where cacheByDefault; and how lookups use the cache.
    std::string cacheFolder{};
    CacheFiles* cacheFiles = nullptr;  // how the cache's files are read and written; null: no cache
    bool cacheByDefault = false;
    CacheUse cacheUse = CacheUse::Read;
    // Which listed match to read (from 1), or list the matches and read none.
    std::size_t match = 1;
    bool listMatches = false;
};

class CDDB : private SocketEvents {
public:
    explicit CDDB(ControlServices services);
    ~CDDB() override;
    CDDB(const CDDB&) = delete;
    CDDB& operator=(const CDDB&) = delete;

    // Event sinks, called in the order they were added. Advise gives a cookie (never 0).
    std::uint32_t Advise(ControlEvents* sink);
    bool Unadvise(std::uint32_t cookie);

    const std::string& DriveLetter() const { return driveLetter_; }
    void DriveLetter(const std::string& Letter);  // keeps the first character only
    std::string QueryCD();
    bool Connect(std::int32_t Server);
    std::optional<std::string> GetTrackName(std::int32_t Index) const;  // nullopt: Empty
    std::int32_t GetTrackCount() const;
    void About();

    // Saved state: the one property "DriveLetter", default "D".
    void Load(PropertyBag& bag);
    void Save(PropertyBag& bag) const;

    // Read-only views of the fields, for hosts and tests.
    const std::string& QueryText() const { return queryText_; }
    const std::string& DiscIdText() const { return discIdText_; }
    const std::string& CategoryText() const { return categoryText_; }
    const std::string& AlbumText() const { return albumText_; }
    const std::string& ArtistText() const { return artistText_; }
    const std::optional<std::vector<std::string>>& TrackTitles() const { return trackTitles_; }
    // How many titles the last entry gave (0: none, and TrackTitles holds two empty ones).
    std::int32_t TrackTitleCount() const { return trackTitleCount_; }
    // What the last entry said beyond the fields: DYEAR and DGENRE.
    const std::string& YearText() const { return yearText_; }
    const std::string& GenreText() const { return genreText_; }
    // Whether a lookup is under way (between a Connect that issued a request and CDInfo).
    bool Busy() const { return busy_; }
    LookupOutcome Outcome() const { return outcome_; }
    // The words behind the outcome: the server's status line or the socket's error.
    const std::string& OutcomeDetail() const { return outcomeDetail_; }
    // The last lookup's dialogue: its state, the matches listed, the match read.
    const std::optional<Dialogue>& LastDialogue() const { return dialogue_; }
    // The server the last Connect asked.
    const ServerAddress& Server() const { return server_; }
    // Whether the last lookup was answered from the cache, and what became of the cache
    // there, a line each: where it was answered or what it lacked, what was stored or why
    // not.
    bool FromCache() const { return fromCache_; }
    const std::string& CacheNote() const { return cacheNote_; }
    // What went wrong with the cache in the last lookup, for the user: files that are
    // there but could not be used, a store the system refused. The lookup's answer stands.
    const std::vector<std::string>& CacheProblems() const { return cacheProblems_; }

private:
    void OnConnect() override;
    void OnDataArrival(std::int32_t bytesTotal) override;
    void OnClose() override;
    void OnError(std::int32_t number, const std::string& description) override;

    // What waits its turn: a socket event, a failed send, the timer, a cached answer.
    enum class Arrival { Data, Closed, Error, Failed, TimedOut, Overdue, Cached };
    struct Item {
        std::uint64_t lookup;
        Arrival what;
        std::string text;
        std::int32_t number = 0;  // an error's
        LookupOutcome outcome = LookupOutcome::None;
    };
    void Post(Arrival what, std::string text = {}, std::int32_t number = 0, LookupOutcome outcome = LookupOutcome::None);
    void Drain();
    void Deliver(Delivery delivery);
    void Connected();
    void HandleBytes(std::string bytes);
    void HandleEnd(bool closed);
    void Examine(std::string text, bool last);
    bool Answer(Reply* reply);
    bool HandleAnswer(const Reply* reply);
    void ResponseEnded();
    void Fail(std::string detail);
    std::string TimeOutDetail(bool overdue) const;
    void Apply(const DialogueStep& step);
    void StoreEntry(const Entry& entry);
    void EndLookup();
    void StartTimer();
    void Begin();
    void NoteStore(Stored stored, std::string_view what, const std::string& error);
    std::optional<EntryCache> cache_;  // the last lookup's
    std::string cacheQuery_;           // the query the lookup's list answers
    bool fromCache_ = false;
    bool listStored_ = false;
    bool storeFailed_ = false;
    std::string cacheNote_;
    std::vector<std::string> cacheProblems_;

    template <typename Raise>
    void Fire(Raise raise);

    ControlServices services_;

    std::int32_t trackTitleCount_ = 0;
    std::string queryText_;
    std::string discIdText_;
    std::string categoryText_;
    std::string albumText_;
    std::string artistText_;
    std::optional<std::vector<std::string>> trackTitles_;
    std::string driveLetter_;
    std::string yearText_;
    std::string genreText_;

    struct Sink {
        std::uint32_t cookie;
        ControlEvents* events;
    };
    std::vector<Sink> sinks_;
    std::uint32_t nextCookie_ = 1;

    CddbpTransport cddbp_;
    HttpTransport http_;
    Transport* transport_ = nullptr;  // the last lookup's
    ServerAddress server_;
    std::optional<Dialogue> dialogue_;

    bool busy_ = false;
    bool connected_ = false;
    bool stored_ = false;              // the entry is in the fields
    bool chosen_ = false;              // the match read is in the fields
    std::chrono::seconds timeout_{0};  // read once per lookup
    std::chrono::milliseconds deadline_{0};  // of the whole lookup, on the timer's clock
    LookupOutcome outcome_ = LookupOutcome::None;
    std::string outcomeDetail_;
    std::uint64_t lookup_ = 0;         // which lookup the transport's events belong to
    ReplyBuffer replies_;
    std::string partialLine_;          // server bytes after the last line end, not decoded yet
    // Where each response carries one reply (FramesReplies): what the response under way
    // has given so far, and its first reply as the host left it.
    struct Response {
        ResponseCount count;
        std::optional<Reply> answer;
    };
    Response response_;
    Fifo<Item> inbox_;           // arrivals not handled yet, oldest first
    bool draining_ = false;
};

} // namespace tracklore
