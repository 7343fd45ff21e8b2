#include "cddb.h"

#include "disc/ccd.h"
#include "disc/failure.h"
#include "disc/message.h"
#include "protocol/entry.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tracklore {
namespace {

// The refusal of a reply over the buffer's bound, written out once (not joined at each of
// its three places).
constexpr std::string_view kTooLong = "a reply longer than 1048576 bytes";
static_assert(kMaxEntryBytes == 1048576, "kTooLong names the bound");

constexpr std::string_view kPassedOver = "the cache passed over ";

} // namespace

std::string DecodeServerText(std::string_view bytes, std::string (*legacy)(std::string_view)) {
    if (IsValidUtf8(bytes)) return std::string(bytes);  // the usual case, in one pass
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 4);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(start, end - start);
        if (IsValidUtf8(line)) text.append(line);
        else text += legacy(line);
        start = end;
    }
    return text;
}

CDDB::CDDB(ControlServices services)
    : services_(std::move(services)), cddbp_(services_.socket), http_(services_.socket) {
    cddbp_.SetEvents(this);
    http_.SetEvents(this);
}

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
    ServerAddress server;
    Transport* transport = nullptr;
    std::optional<EntryCache> cache;
    CacheAnswer cached;
    bool answer = false;  // from the cache, without the network
    try {
        if (const auto problem = CheckHelloSettings(services_.settings)) {
            services_.messageBox.Show("The setting " + ToString(*problem), 0, {});
            return false;
        }
        server = ServerFor(Server, services_.settings, services_.defaultServer);
        QueryCD();
        if (queryText_ == kDriveNotReady) {
            services_.messageBox.Show(kDriveNotReady, 0, {});
            return false;
        }
        if (const auto folder = CacheFolder(services_.settings, services_.cacheFolder, services_.cacheByDefault);
            folder && services_.cacheFiles)
            cache.emplace(*folder, *services_.cacheFiles);
        if (services_.cacheUse != CacheUse::Refresh && cache) {
            DialogueOptions wanted;
            wanted.match = services_.match;
            wanted.listOnly = services_.listMatches;
            cached = cache->Answer(queryText_, wanted);
        } else if (!cache) {
            cached.lacking = "no cache";
        }
        answer = cached.whole || services_.cacheUse == CacheUse::Offline;
        if (answer && busy_) return false;  // one lookup at a time, as the socket would say
        if (!answer) {
            transport = server.protocol == ServerProtocol::Http ? static_cast<Transport*>(&http_) : &cddbp_;
            transport->Open(server);
        }
    } catch (const Failure&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
    cache_ = std::move(cache);
    cacheQuery_ = queryText_;
    fromCache_ = answer;
    listStored_ = storeFailed_ = false;
    cacheProblems_.clear();
    for (const std::string& problem : cached.problems) cacheProblems_.push_back(Message({kPassedOver, problem}));
    cacheNote_.clear();
    if (cache_ && cached.whole)
        cacheNote_ = Message({"answered from the cache in ", cache_->Root(), cached.seen.empty() ? "" : " (the server's list as of ",
                              cached.seen, cached.seen.empty() ? "" : ")"});
    else if (cache_ && services_.cacheUse != CacheUse::Refresh)
        cacheNote_ = Message({"not answered from the cache in ", cache_->Root(), ": ", cached.lacking});
    else if (!cache_ && answer)
        cacheNote_ = "no cache";
    transport_ = transport;
    server_ = server;
    Begin();
    if (answer) {
        dialogue_->OnCached(std::move(cached.matches), cached.exact, std::move(cached.entry), std::move(cached.lacking));
        // Raised from the loop, as a network lookup's events are, never inside Connect.
        services_.timer.Start(std::chrono::milliseconds(0), [this] { Post(Arrival::Cached); });
    } else {
        StartTimer();
    }
    return true;
}

// A new lookup: its results start empty, so that CDInfo never reports the previous disc
// as this one.
void CDDB::Begin() {
    categoryText_.clear();
    albumText_.clear();
    artistText_.clear();
    trackTitles_.reset();
    trackTitleCount_ = 0;
    yearText_.clear();
    genreText_.clear();
    ++lookup_;
    busy_ = true;
    connected_ = stored_ = chosen_ = false;
    timeout_ = LookupTimeout(services_.settings);
    DialogueOptions options;
    options.mode = server_.protocol == ServerProtocol::Http ? DialogueMode::Http : DialogueMode::Cddbp;
    options.query = queryText_;
    options.endAtQuit = services_.endAtQuit;
    options.match = services_.match;
    options.listOnly = services_.listMatches;
    dialogue_.emplace(std::move(options));
    replies_.Clear();
    partialLine_.clear();
    bodyHadReply_ = false;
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

// The time-out is the time allowed for each reply, counted from the request (or the
// connection) to the reply's last line: a server that drips bytes cannot hold a lookup.
void CDDB::StartTimer() {
    services_.timer.Start(timeout_, [this] {
        Post(Arrival::TimedOut, "no reply within " + std::to_string(timeout_.count()) + " s");
    });
}

void CDDB::Post(Arrival what, std::string text, LookupOutcome outcome) {
    inbox_.push_back({lookup_, what, std::move(text), outcome});
    Drain();
}

void CDDB::OnTransportConnected() {
    if (!busy_) return;
    connected_ = true;
    const std::uint64_t lookup = lookup_;
    const HelloIdentity hello = HelloFor(services_.settings, services_.computerName, transport_->LocalIP());
    transport_->SetHello(HelloWords(hello));
    // The dialogue awaits the greeting before Connected is raised: a handler that pumps
    // messages may receive it.
    const DialogueStep step = dialogue_->Start(HelloCommand(hello));
    StartTimer();
    Fire([](ControlEvents& e) { e.Connected(); });
    if (lookup != lookup_ || !busy_) return;  // a handler started another lookup or ended this one
    Apply(step);
}

void CDDB::OnTransportBytes(std::string bytes) {
    // The common case, nothing waiting and no event under way, skips the queue: a reply
    // that comes a byte at a time costs little more than one that comes whole.
    if (!draining_ && inbox_.empty() && busy_) {
        draining_ = true;
        HandleBytes(std::move(bytes));
        draining_ = false;
        if (!inbox_.empty()) Drain();
        return;
    }
    Post(Arrival::Bytes, std::move(bytes));
}
void CDDB::OnTransportReplyEnd() { Post(Arrival::ReplyEnd); }
void CDDB::OnTransportClosed() { Post(Arrival::Closed); }
void CDDB::OnTransportFailed(LookupOutcome outcome, std::string detail) {
    Post(Arrival::Failed, std::move(detail), outcome);
}

// Arrivals are handled one at a time, in order; one that comes while a handler runs
// waits here until the one before it is done.
void CDDB::Drain() {
    if (draining_) return;
    draining_ = true;
    while (!inbox_.empty()) {
        Item item = std::move(inbox_.front());
        inbox_.pop_front();
        if (item.lookup != lookup_ || !busy_) continue;  // for a lookup that has ended
        switch (item.what) {
        case Arrival::Bytes: HandleBytes(std::move(item.text)); break;
        case Arrival::ReplyEnd: HandleEnd(false); break;
        case Arrival::Closed: HandleEnd(true); break;
        case Arrival::Failed:
            dialogue_->Fail(item.outcome, std::move(item.text));
            EndLookup();
            break;
        case Arrival::TimedOut:
            dialogue_->Fail(LookupOutcome::TimedOut, std::move(item.text));
            EndLookup();
            break;
        case Arrival::Cached:
            Apply({});
            EndLookup();
            break;
        }
    }
    draining_ = false;
}

// Text is raised and examined in whole lines, so that each line is decoded by itself.
void CDDB::HandleBytes(std::string bytes) {
    const std::uint64_t lookup = lookup_;
    // Only the new bytes are searched: a long line fed byte by byte stays linear.
    const std::size_t newline = bytes.rfind('\n');
    if (newline == std::string::npos) {  // no line ends here: nothing to raise yet
        partialLine_ += bytes;
        if (replies_.Held() + partialLine_.size() > kMaxEntryBytes) {
            dialogue_->Fail(LookupOutcome::ServerError, std::string(kTooLong));
            EndLookup();
        }
        return;
    }
    const std::size_t end = newline == std::string::npos ? std::string::npos : partialLine_.size() + newline;
    partialLine_ += bytes;
    std::string chunk;
    if (end != std::string::npos) {
        chunk = DecodeServerText(std::string_view(partialLine_).substr(0, end + 1), services_.legacyToUtf8);
        partialLine_.erase(0, end + 1);
    }
    if (replies_.Held() + partialLine_.size() > kMaxEntryBytes) {
        dialogue_->Fail(LookupOutcome::ServerError, std::string(kTooLong));
        EndLookup();
        return;
    }
    if (chunk.empty()) return;
    Fire([&chunk](ControlEvents& e) { e.AllServerMessages(chunk); });
    if (lookup != lookup_ || !busy_) return;

    std::vector<Reply> complete;
    const bool fits = replies_.Append(chunk, complete);
    for (const Reply& reply : complete)
        if (!HandleReply(reply)) return;
    if (!fits) {
        dialogue_->Fail(LookupOutcome::ServerError, std::string(kTooLong));
        EndLookup();
    }
}

// The server closed, or an HTTP body ended: what is left makes a last reply, even
// without its line end; a list that has not reached its "." is incomplete.
void CDDB::HandleEnd(bool closed) {
    const std::uint64_t lookup = lookup_;
    if (!partialLine_.empty()) {
        std::string rest = DecodeServerText(partialLine_, services_.legacyToUtf8);
        partialLine_.clear();
        Fire([&rest](ControlEvents& e) { e.AllServerMessages(rest); });
        if (lookup != lookup_ || !busy_) return;
        std::vector<Reply> complete;
        replies_.Append(rest, complete);
        for (const Reply& reply : complete)
            if (!HandleReply(reply)) return;
    }
    if (auto last = replies_.Finish())
        if (!HandleReply(*last)) return;
    if (closed) {
        Apply(dialogue_->OnClosed());
        return;
    }
    if (!bodyHadReply_) {
        dialogue_->Fail(LookupOutcome::ServerError, "HTTP: a response without a reply");
        EndLookup();
        return;
    }
    bodyHadReply_ = false;
}

// False once the lookup is over (or another has started).
bool CDDB::HandleReply(const Reply& reply) {
    const std::uint64_t lookup = lookup_;
    bodyHadReply_ = true;
    const DialogueStep step = dialogue_->OnReply(reply);
    if (reply.complete && dialogue_->State() != DialogueState::Done) StartTimer();
    Apply(step);
    return lookup == lookup_ && busy_;
}

void CDDB::Apply(const DialogueStep& step) {
    if (!busy_) return;
    if (!chosen_ && dialogue_->Chosen()) {
        chosen_ = true;
        categoryText_ = dialogue_->Chosen()->category;
        discIdText_ = dialogue_->Chosen()->discId;
    }
    // The server's list is kept once the dialogue has chosen from it (or listed it), so
    // that the cache numbers matches as the server does.
    if (cache_ && !fromCache_ && !listStored_ && !dialogue_->Matches().empty() &&
        (dialogue_->Chosen() || dialogue_->Outcome() == LookupOutcome::Listed)) {
        listStored_ = true;
        std::string error;
        NoteStore(cache_->StoreList(cacheQuery_, dialogue_->Matches(), dialogue_->Exact(), error),
                  "the server's list of matches ", error);
    }
    if (!stored_ && dialogue_->Found()) {
        stored_ = true;
        StoreEntry(*dialogue_->Found());
        if (cache_ && !fromCache_ && dialogue_->Chosen()) {
            std::string error;
            NoteStore(cache_->Store(*dialogue_->Chosen(), dialogue_->FoundLines(), error), "", error);
        }
    }
    if (!step.commands.empty() && transport_) transport_->Send(step.commands);
    if (step.end) EndLookup();
}

// A refusal of the layout (a category not among the eleven) is a note; a failure of the
// file system is a problem too, once a lookup: the answer stands all the same.
void CDDB::NoteStore(Stored stored, std::string_view what, const std::string& error) {
    constexpr std::string_view kNotStored = "not stored in the cache: ";
    AppendMessage(cacheNote_, {cacheNote_.empty() ? "" : "\n", what, stored == Stored::Yes ? "stored in the cache in " : kNotStored,
                               stored == Stored::Yes ? cache_->Root() : error});
    if (stored == Stored::Failed && !storeFailed_) {
        storeFailed_ = true;
        // A folder that could not be read is the store's reason too: said as that alone.
        std::erase(cacheProblems_, Message({kPassedOver, error}));
        cacheProblems_.push_back(Message({kNotStored, error}));
    }
}

void CDDB::StoreEntry(const Entry& entry) {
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
    trackTitles_.emplace(std::min(size, static_cast<std::size_t>(kMaxTracks)));
    for (const auto& [index, title] : entry.trackTitles) (*trackTitles_)[static_cast<std::size_t>(index)] = title;
    trackTitleCount_ = static_cast<std::int32_t>(entry.trackTitles.size());
}

// Ends the lookup once: the socket is closed, then Disconnected and CDInfo are raised,
// with CDInfo's values taken first (a Disconnected handler may start the next lookup).
void CDDB::EndLookup() {
    if (!busy_) return;
    busy_ = false;
    if (dialogue_->Outcome() == LookupOutcome::None)
        dialogue_->Fail(connected_ ? LookupOutcome::ServerError : LookupOutcome::NetworkError, "the lookup ended");
    outcome_ = dialogue_->Outcome();
    outcomeDetail_ = dialogue_->OutcomeDetail();
    services_.timer.Stop();
    if (transport_) transport_->Close();
    replies_.Clear();
    partialLine_.clear();
    std::string album = TrimSpaces(albumText_);
    std::string artist = TrimSpaces(artistText_);
    const std::int32_t total = GetTrackCount();
    Fire([](ControlEvents& e) { e.Disconnected(); });
    Fire([&](ControlEvents& e) {
        // Each handler gets its own copies: what one writes reaches nobody.
        std::string a = album, r = artist;
        std::int32_t t = total;
        e.CDInfo(a, r, t);
    });
}

} // namespace tracklore
