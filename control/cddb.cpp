#include "cddb.h"

#include "protocol/entry.h"
#include "extra_stuff.h"
#include "settings.h"

#include "disc/ccd.h"
#include "disc/failure.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tracklore {
namespace {

constexpr std::string_view kHelloReply = "200 Hello and welcome ";
constexpr std::string_view kEntryFollows = " CD database entry follows (until terminating `.')";
constexpr std::string_view kExactList = "Found exact matches";
constexpr std::size_t kMaxTracks = 99;

} // namespace

std::string_view ToString(LookupOutcome outcome) {
    switch (outcome) {
    case LookupOutcome::None: return "none";
    case LookupOutcome::Found: return "found";
    case LookupOutcome::NotFound: return "not found";
    case LookupOutcome::ServerError: return "server error";
    case LookupOutcome::NetworkError: return "network error";
    case LookupOutcome::TimedOut: return "timed out";
    }
    return "unknown";
}

std::string DecodeServerText(std::string bytes, std::string (*legacy)(std::string_view)) {
    if (IsValidUtf8(bytes)) return bytes;
    return legacy(bytes);
}

CDDB::CDDB(ControlServices services) : services_(services) { services_.socket.SetEvents(this); }

CDDB::~CDDB() {
    services_.timer.Stop();
    services_.socket.SetEvents(nullptr);
}

std::uint32_t CDDB::Advise(ControlEvents* sink) {
    const std::uint32_t cookie = nextCookie_++;
    sinks_.push_back({cookie, sink});
    return cookie;
}

bool CDDB::Unadvise(std::uint32_t cookie) {
    const auto it = std::find_if(sinks_.begin(), sinks_.end(), [cookie](const Sink& s) { return s.cookie == cookie; });
    if (it == sinks_.end()) return false;
    sinks_.erase(it);
    return true;
}

// Every sink in order; one that a handler removes meanwhile is skipped.
template <typename Raise>
void CDDB::Fire(Raise raise) {
    // A snapshot, since handlers may add and remove sinks; on the stack for the usual few.
    constexpr std::size_t kOnStack = 8;
    std::array<Sink, kOnStack> few;  // only the first `count` are written and read
    std::vector<Sink> many;
    const Sink* first = few.data();
    const std::size_t count = sinks_.size();
    if (count <= kOnStack) {
        std::copy(sinks_.begin(), sinks_.end(), few.begin());
    } else {
        many = sinks_;
        first = many.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Sink& sink = first[i];
        const bool still = std::any_of(sinks_.begin(), sinks_.end(), [&sink](const Sink& s) {
            return s.cookie == sink.cookie;
        });
        if (still) raise(*sink.events);
    }
}

void CDDB::DriveLetter(const std::string& Letter) { driveLetter_ = FirstCharacter(Letter); }

std::string CDDB::QueryCD() {
    CCd cd(services_.device, services_.messageBox);
    cd.Init(driveLetter_ + ":");
    queryText_ = cd.QueryString();
    discIdText_ = cd.DiscID();
    return queryText_;
}

bool CDDB::Connect(std::int32_t Server) {
    try {
        const ServerAddress server = ServerFor(Server, services_.settings);
        QueryCD();
        if (queryText_ == kDriveNotReady) {
            services_.messageBox.Show(kDriveNotReady, 0, {});
            return false;
        }
        services_.socket.SetLocalPort(kCddbPort);
        services_.socket.SetRemotePort(server.port);
        services_.socket.Connect(server.host, server.port);
    } catch (const Failure&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    // The request is out: this lookup's results start empty, so that CDInfo never
    // reports the previous disc as this one.
    categoryText_.clear();
    albumText_.clear();
    artistText_.clear();
    trackTitles_.reset();
    trackTitleCount_ = 0;
    yearText_.clear();
    genreText_.clear();
    ++lookup_;
    busy_ = true;
    connected_ = false;
    quitSent_ = false;
    timeout_ = LookupTimeout(services_.settings);
    pending_ = LookupOutcome::None;
    pendingDetail_.clear();
    awaiting_.clear();
    replies_.Clear();
    undecoded_.clear();
    StartTimer();
    return true;
}

std::optional<std::string> CDDB::GetTrackName(std::int32_t Index) const {
    if (!trackTitles_ || Index < 0 || static_cast<std::size_t>(Index) >= trackTitles_->size())
        return std::nullopt;
    return (*trackTitles_)[static_cast<std::size_t>(Index)];
}

std::int32_t CDDB::GetTrackCount() const {
    if (!trackTitles_ || trackTitles_->empty()) return 0;
    return static_cast<std::int32_t>(trackTitles_->size()) - 1;
}

void CDDB::About() { services_.messageBox.Show(kAboutText, kAboutStyle, kAboutTitle); }

void CDDB::Load(PropertyBag& bag) { driveLetter_ = bag.Read("DriveLetter").value_or("D"); }

void CDDB::Save(PropertyBag& bag) const {
    if (driveLetter_ != "D") bag.Write("DriveLetter", driveLetter_);
}

// Start replaces the running timer and Stop cancels it, so the callback only ever belongs
// to the lookup under way.
void CDDB::StartTimer() {
    services_.timer.Start(timeout_, [this] {
        if (!busy_) return;
        Conclude(LookupOutcome::TimedOut, "no reply within " + std::to_string(timeout_.count()) + " s");
        EndLookup();
    });
}

bool CDDB::Send(std::string command, Awaiting reply) {
    if (reply == Awaiting::Quit) {
        if (quitSent_) return true;  // once is enough; the server is closing
        quitSent_ = true;
    }
    command += "\r\n";
    try {
        services_.socket.SendData(command);
    } catch (const Failure& failure) {
        Conclude(LookupOutcome::NetworkError, std::string("cannot send: ") + failure.description);
        EndLookup();
        return false;
    }
    awaiting_.push_back(reply);
    return true;
}

void CDDB::OnConnect() {
    if (!busy_) return;
    connected_ = true;
    const std::uint64_t lookup = lookup_;
    Fire([](ControlEvents& e) { e.Connected(); });
    if (lookup != lookup_ || !busy_) return;  // a handler started another lookup or ended this one
    // The server greets first; the hello reply follows that greeting.
    awaiting_.push_back(Awaiting::Greeting);
    Send("cddb hello " + HelloUser(services_.settings, services_.computerName) + " " +
             services_.socket.LocalIP() + " " + std::string(kClientName) + " " + std::string(kClientVersion),
         Awaiting::Hello);
}

void CDDB::OnDataArrival(std::int32_t) {
    if (!busy_) {
        services_.socket.GetData();  // nobody waits for it
        return;
    }
    const std::uint64_t lookup = lookup_;
    services_.timer.Restart();  // the time-out counts the server's silence
    std::string bytes = services_.socket.GetData();
    if (!undecoded_.empty()) {
        bytes.insert(0, undecoded_);
        undecoded_.clear();
    }
    // Hold back a UTF-8 sequence cut in two by the network until the rest arrives.
    if (const std::size_t tail = IncompleteUtf8Tail(bytes); tail > 0) {
        undecoded_.assign(bytes, bytes.size() - tail, tail);
        bytes.resize(bytes.size() - tail);
    }
    if (bytes.empty()) return;  // all of it waits for the rest of its character
    std::string chunk = DecodeServerText(std::move(bytes), services_.legacyToUtf8);
    Fire([&chunk](ControlEvents& e) { e.AllServerMessages(chunk); });
    if (lookup != lookup_ || !busy_) return;

    std::vector<Reply> complete;
    const bool fits = replies_.Append(chunk, complete);
    for (const Reply& reply : complete) {
        HandleReply(reply);
        if (lookup != lookup_ || !busy_) return;
    }
    if (!fits) {
        Conclude(LookupOutcome::ServerError, "a reply longer than " +
                                                 std::to_string(ReplyBuffer::kDefaultLimit) + " bytes");
        EndLookup();
    }
}

void CDDB::OnClose() {
    if (!busy_) return;
    if (!undecoded_.empty()) {
        std::vector<Reply> complete;
        replies_.Append(services_.legacyToUtf8(undecoded_), complete);
        undecoded_.clear();
        for (const Reply& reply : complete) StoreEntry(reply);
    }
    // A last reply without its line end or its "." still counts, but nothing more is sent.
    if (const auto last = replies_.Finish()) StoreEntry(*last);
    Conclude(LookupOutcome::ServerError, "the server closed the connection before an answer");
    EndLookup();
}

void CDDB::OnError(std::int32_t number, const std::string& description) {
    if (!busy_) return;
    Conclude(LookupOutcome::NetworkError, description + " (" + std::to_string(number) + ")");
    EndLookup();
}

// The first conclusion of a lookup stands; later ones (the close after "quit") do not
// change it.
void CDDB::Conclude(LookupOutcome outcome, std::string detail) {
    if (pending_ != LookupOutcome::None) return;
    pending_ = outcome;
    pendingDetail_ = std::move(detail);
}

// Each reply is examined by its shape: the hello reply sends the query, an exact match or
// a list of matches the read command, the entry is stored. A reply that ends the lookup
// otherwise (no match, an error) is answered with "quit", so that the server closes.
void CDDB::HandleReply(const Reply& reply) {
    const Awaiting answers = awaiting_.empty() ? Awaiting::Quit : awaiting_.front();
    if (!awaiting_.empty()) awaiting_.pop_front();

    const std::vector<std::string_view> words = Words(reply.status);
    if (reply.code == 200 && ContainsNoCase(reply.status, kHelloReply)) {
        if (Send("proto 6", Awaiting::Proto)) Send(queryText_, Awaiting::Query);
        return;
    }
    if (reply.code == 200 && words.size() >= 3 && IsDiscId(words[2])) {
        ReadMatch(words[1], words[2]);
        return;
    }
    if (reply.code == 211 || (reply.code == 210 && ContainsNoCase(reply.status, kExactList))) {
        const std::vector<std::string_view> match =
            reply.body.empty() ? std::vector<std::string_view>{} : Words(reply.body.front());
        if (match.size() >= 2) {
            ReadMatch(match[0], match[1]);
        } else {
            Conclude(LookupOutcome::NotFound, reply.status);
            Send("quit", Awaiting::Quit);
        }
        return;
    }
    if (FindNoCase(reply.status, kEntryFollows) != std::string::npos) {
        StoreEntry(reply);
        Send("quit", Awaiting::Quit);
        return;
    }
    const bool noSuchDisc = reply.code == 202 || reply.code == 401;
    switch (answers) {
    case Awaiting::Greeting:
        if (reply.code / 100 != 2) {
            Conclude(LookupOutcome::ServerError, reply.status);
            Send("quit", Awaiting::Quit);
        }
        break;
    case Awaiting::Hello:
        // "Already shook hands" lets the lookup go on.
        if (reply.code == 402) {
            if (Send("proto 6", Awaiting::Proto)) Send(queryText_, Awaiting::Query);
        } else {
            Conclude(LookupOutcome::ServerError, reply.status);
            Send("quit", Awaiting::Quit);
        }
        break;
    case Awaiting::Query:
    case Awaiting::Read:
        if (reply.code == 230) break;  // the goodbye, not an answer
        Conclude(noSuchDisc ? LookupOutcome::NotFound : LookupOutcome::ServerError, reply.status);
        Send("quit", Awaiting::Quit);
        break;
    case Awaiting::Proto:  // refused or not, the query is on its way all the same
    case Awaiting::Quit:
        break;
    }
}

void CDDB::ReadMatch(std::string_view category, std::string_view discId) {
    categoryText_ = category;
    discIdText_ = discId;
    Send("cddb read " + categoryText_ + " " + discIdText_, Awaiting::Read);
}

void CDDB::StoreEntry(const Reply& reply) {
    if (FindNoCase(reply.status, kEntryFollows) == std::string::npos) return;
    Conclude(LookupOutcome::Found, reply.status);
    const Entry entry = ParseEntry(reply.body);
    if (entry.discTitle) {
        const std::vector<std::string> parts = Split(*entry.discTitle, " / ");
        if (parts.size() >= 2) {
            artistText_ = parts[0];
            albumText_ = parts[1];
        } else {
            // The entry format's rule: a title without " / " names both.
            artistText_ = albumText_ = *entry.discTitle;
        }
    }
    yearText_ = entry.year;
    genreText_ = entry.genre;
    // Titles go where their track number says; without any, two empty titles remain.
    std::size_t size = 2;
    if (!entry.trackTitles.empty()) size = static_cast<std::size_t>(entry.trackTitles.rbegin()->first) + 1;
    trackTitles_.emplace(std::min(size, kMaxTracks));
    for (const auto& [index, title] : entry.trackTitles) (*trackTitles_)[static_cast<std::size_t>(index)] = title;
    trackTitleCount_ = static_cast<std::int32_t>(entry.trackTitles.size());
}

void CDDB::EndLookup() {
    busy_ = false;
    if (pending_ == LookupOutcome::None)
        Conclude(connected_ ? LookupOutcome::ServerError : LookupOutcome::NetworkError, "the lookup ended");
    outcome_ = pending_;
    outcomeDetail_ = pendingDetail_;
    services_.timer.Stop();
    services_.socket.Close();
    awaiting_.clear();
    replies_.Clear();
    Fire([](ControlEvents& e) { e.Disconnected(); });
    std::string album = TrimSpaces(albumText_);
    std::string artist = TrimSpaces(artistText_);
    std::int32_t total = GetTrackCount();
    Fire([&](ControlEvents& e) {
        // Each handler gets its own copies: what one writes reaches nobody.
        std::string a = album, r = artist;
        std::int32_t t = total;
        e.CDInfo(a, r, t);
    });
}

} // namespace tracklore
