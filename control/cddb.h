#pragma once
// The CDDB control core: looks up the disc in the drive that DriveLetter names on a CDDB
// server and hands artist, album and titles to the host through its events.
//
// A lookup: Connect reads the disc and asks the socket to connect; OnConnect raises
// Connected and sends the hello command; every arrival of data is raised as
// AllServerMessages and put together into replies, which drive the query, read and quit
// commands; when the connection closes (or the lookup has to end: a failed connection or
// send, an oversized reply, no reply within the time-out) the socket is closed and
// Disconnected, then CDInfo are raised.
#include "protocol/reply.h"
#include "services.h"
#include "protocol/text.h"

#include "disc/cd_device.h"
#include "disc/message_box.h"

#include <cstdint>
#include <deque>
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
inline constexpr std::string_view kClientName = "TRACKLORE_FREEWARE";
inline constexpr std::string_view kClientVersion = "1.0.0";

// How the last lookup ended, for hosts that want more than the four events.
enum class LookupOutcome {
    None,          // no lookup has ended yet
    Found,         // an entry arrived
    NotFound,      // the server has no such disc
    ServerError,   // the server refused, closed early or sent what cannot be read
    NetworkError,  // no connection, or it failed
    TimedOut,      // no reply within the time-out
};

std::string_view ToString(LookupOutcome outcome);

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

private:
    enum class Awaiting { Greeting, Hello, Proto, Query, Read, Quit };

    void OnConnect() override;
    void OnDataArrival(std::int32_t bytesTotal) override;
    void OnClose() override;
    void OnError(std::int32_t number, const std::string& description) override;

    void HandleReply(const Reply& reply);
    bool Send(std::string command, Awaiting reply);
    void ReadMatch(std::string_view category, std::string_view discId);
    void StoreEntry(const Reply& reply);
    void EndLookup();
    void Conclude(LookupOutcome outcome, std::string detail);
    void StartTimer();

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

    bool busy_ = false;
    bool connected_ = false;
    bool quitSent_ = false;
    std::chrono::seconds timeout_{0};  // read once per lookup
    LookupOutcome outcome_ = LookupOutcome::None;
    LookupOutcome pending_ = LookupOutcome::None;  // decided during the lookup
    std::string outcomeDetail_;
    std::string pendingDetail_;
    std::uint64_t lookup_ = 0;        // which lookup the socket's events belong to
    std::deque<Awaiting> awaiting_;   // what each coming reply answers, oldest first
    ReplyBuffer replies_;
    std::string undecoded_;           // the start of a UTF-8 sequence the next read completes
};

// Server bytes as text: UTF-8 when they are valid UTF-8, else through `legacy`.
std::string DecodeServerText(std::string bytes,
                             std::string (*legacy)(std::string_view) = &Latin1ToUtf8);

} // namespace tracklore
