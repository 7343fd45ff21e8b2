#include "cddb.h"

#include "disc/ccd.h"
#include "disc/failure.h"
#include "protocol/text.h"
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

// What the lookup's notes say of a problem the cache met: one text for both of its places.
std::string PassedOver(std::string_view problem) { return Message("the cache passed over {}", problem); }
std::string NotStored(std::string_view problem) { return Message("not stored in the cache: {}", problem); }

} // namespace

CDDB::CDDB(ControlServices services)
    : services_(std::move(services)), cddbp_(services_.socket), http_(services_.socket) {}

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
        // A setting that cannot be used is said, naming it, and nothing starts.
        if (const auto problem = CheckSettings(Server, services_.settings)) {
            services_.messageBox.Show(Message("The setting {}", ToString(*problem)), 0, {});
            return false;
        }
        server = ServerFor(Server, services_.settings, services_.defaultServer);
        QueryCD();
        if (queryText_ == kDriveNotReady) {
            services_.messageBox.Show(kDriveNotReady, 0, {});
            return false;
        }
        // One lookup at a time, as the socket would say: also where the socket is closed
        // already and the lookup has yet to end (a handler of its last text), which would
        // otherwise never end. Before the cache is read: a refused Connect reads nothing.
        if (busy_) return false;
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
        if (!answer) {
            transport = server.protocol == ServerProtocol::Http ? static_cast<Transport*>(&http_) : &cddbp_;
            transport->Open(server);
            // The socket's events come here only once its request is out: a refused request
            // (the socket busy with another lookup) leaves them with the lookup under way.
            services_.socket.SetEvents(this);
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
    for (const std::string& problem : cached.problems) cacheProblems_.push_back(PassedOver(problem));
    cacheNote_.clear();
    if (cache_ && cached.whole)
        cacheNote_ = cached.seen.empty()
                         ? Message("answered from the cache in {}", cache_->Root())
                         : Message("answered from the cache in {} (the server's list as of {})", cache_->Root(), cached.seen);
    else if (cache_ && services_.cacheUse != CacheUse::Refresh)
        cacheNote_ = Message("not answered from the cache in {}: {}", cache_->Root(), cached.lacking);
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
    response_ = {};
    deadline_ = services_.timer.Now() + timeout_ * kLookupTimeouts;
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
// And the whole lookup ends by its deadline, however many replies come in time.
void CDDB::StartTimer() {
    const std::chrono::milliseconds left = deadline_ - services_.timer.Now();
    const bool overdue = left < timeout_;
    services_.timer.Start(overdue ? std::max(left, std::chrono::milliseconds(0)) : timeout_,
                          [this, overdue] { Post(overdue ? Arrival::Overdue : Arrival::TimedOut); });
}

// What was awaited, and what had come of it and what had not.
std::string CDDB::TimeOutDetail(bool overdue) const {
    const auto seconds = timeout_.count();
    const DialogueState awaited = dialogue_->State();
    const std::string_view command = CommandOf(awaited);
    std::string detail;
    if (overdue) {
        AppendMessage(detail, "the lookup took longer than {} s ({} times the time-out of {} s)",
                      seconds * kLookupTimeouts, kLookupTimeouts, seconds);
        if (awaited != DialogueState::Done) AppendMessage(detail, ", awaiting the reply to {}", command);
    } else if (!connected_) {
        AppendMessage(detail, "no connection within {} s", seconds);
    } else if (awaited == DialogueState::Greeting) {
        AppendMessage(detail, "no greeting within {} s", seconds);
    } else {
        AppendMessage(detail, "no reply within {} s", seconds);
        if (awaited != DialogueState::Done) AppendMessage(detail, " to {}", command);
    }
    const std::string pending = transport_ ? transport_->Pending() : std::string();
    std::string_view joint = ": ";
    if (!pending.empty()) {
        (detail += joint) += pending;
        joint = "; ";
    }
    if (const Reply* open = replies_.Collecting()) {
        if (open->voided) AppendMessage(detail, "{}a reply the host's handler emptied came in part", joint);
        else
            AppendMessage(detail, "{}{} and {} {} came, not the \".\" line that ends them", joint,
                          InQuotes{open->status}, open->body.size(), open->body.size() == 1 ? "line" : "lines");
    } else if (!partialLine_.empty()) {
        AppendMessage(detail, "{}{} bytes of a line came, not its line end", joint, partialLine_.size());
    }
    return detail;
}

void CDDB::Post(Arrival what, std::string text, std::int32_t number, LookupOutcome outcome) {
    inbox_.push_back({lookup_, what, std::move(text), number, outcome});
    Drain();
}

// A connection is taken at once, even inside another event, as hosts have always seen
// Connected: it cannot be late for any arrival, none coming before it.
void CDDB::OnConnect() {
    if (!busy_ || !transport_) return;
    Delivery delivery = transport_->OnConnect();
    if (delivery.failure) Post(Arrival::Failed, std::move(delivery.failure->detail), 0, delivery.failure->outcome);
    else if (delivery.connected) Connected();
}

void CDDB::OnDataArrival(std::int32_t) {
    std::string bytes = services_.socket.GetData();
    if (!busy_ || !transport_ || bytes.empty()) return;
    // The common case, nothing waiting and no event under way, skips the queue: a reply
    // that comes a byte at a time costs little more than one that comes whole.
    if (!draining_ && inbox_.empty()) {
        draining_ = true;
        Deliver(transport_->OnData(std::move(bytes)));
        draining_ = false;
        if (!inbox_.empty()) Drain();
        return;
    }
    Post(Arrival::Data, std::move(bytes));
}

void CDDB::OnClose() { Post(Arrival::Closed); }
void CDDB::OnError(std::int32_t number, const std::string& description) { Post(Arrival::Error, description, number); }

void CDDB::Connected() {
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
        case Arrival::Data: Deliver(transport_->OnData(std::move(item.text))); break;
        case Arrival::Closed: Deliver(transport_->OnClose()); break;
        case Arrival::Error: Deliver(transport_->OnError(item.number, item.text)); break;
        case Arrival::Failed:
            dialogue_->Fail(item.outcome, std::move(item.text));
            EndLookup();
            break;
        case Arrival::TimedOut:
        case Arrival::Overdue:
            dialogue_->Fail(LookupOutcome::TimedOut, TimeOutDetail(item.what == Arrival::Overdue));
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

// What a socket event came to, in its order: text, the end of a response, the close, a
// failure; each only while the lookup it came for goes on.
void CDDB::Deliver(Delivery delivery) {
    const std::uint64_t lookup = lookup_;
    const auto goesOn = [&] { return lookup == lookup_ && busy_; };
    if (!delivery.text.empty()) {
        HandleBytes(std::move(delivery.text));
        if (!goesOn()) return;
    }
    if (delivery.responseEnded) {
        HandleEnd(false);
        if (!goesOn()) return;
    }
    if (delivery.closed) {
        HandleEnd(true);
        if (!goesOn()) return;
    }
    if (delivery.failure) {
        dialogue_->Fail(delivery.failure->outcome, std::move(delivery.failure->detail));
        EndLookup();
    }
}

void CDDB::Fail(std::string detail) {
    dialogue_->Fail(LookupOutcome::ServerError, std::move(detail));
    EndLookup();
}

// Text is raised and examined in whole lines, so that each line is decoded by itself.
void CDDB::HandleBytes(std::string bytes) {
    // Only the new bytes are searched: a long line fed byte by byte stays linear.
    const std::size_t newline = bytes.rfind('\n');
    if (newline == std::string::npos) {  // no line ends here: nothing to raise yet
        partialLine_ += bytes;
        if (replies_.Held() + partialLine_.size() > kMaxEntryBytes) Fail(std::string(kTooLong));
        return;
    }
    const std::size_t end = partialLine_.size() + newline;
    partialLine_ += bytes;
    std::string chunk = DecodeServerText(std::string_view(partialLine_).substr(0, end + 1), services_.legacyToUtf8);
    partialLine_.erase(0, end + 1);
    if (replies_.Held() + partialLine_.size() > kMaxEntryBytes) {
        Fail(std::string(kTooLong));
        return;
    }
    Examine(std::move(chunk), false);
}

// One piece of server text, whole lines (with `last`, what was left at the end): tied to
// the replies the server's text completes, raised, then examined as the host's handler
// left it. A changed text stands for those replies in order (what it adds beyond them is
// part of them, a reply it lacks answers with nothing); a reply under way goes on with the
// host's text, or, where that text took its start away, is read to its end as nothing.
void CDDB::Examine(std::string text, bool last) {
    const std::uint64_t lookup = lookup_;
    bool openAfter = false;
    const std::size_t tied = replies_.Completes(text, last, openAfter);
    Fire([&text](ControlEvents& e) { e.AllServerMessages(text); });
    if (lookup != lookup_ || !busy_) return;

    if (!last && !text.empty() && text.back() != '\n') text += "\r\n";
    std::vector<Reply> complete;
    const bool fits = replies_.Append(text, complete);
    if (last && fits) {
        if (auto rest = replies_.Finish()) complete.push_back(std::move(*rest));
    } else if (fits && (replies_.Collecting() != nullptr) != openAfter) {
        replies_.Finish();
        if (openAfter) replies_.Void();
    }
    const std::size_t answers = fits ? tied : std::min(tied, complete.size());
    for (std::size_t i = 0; i < answers; ++i)
        if (!Answer(i < complete.size() ? &complete[i] : nullptr)) return;
    if (!fits) Fail(std::string(kTooLong));
}

// The server closed, or a response ended: what is left makes a last reply, even without
// its line end; a list that has not reached its "." is incomplete.
void CDDB::HandleEnd(bool closed) {
    const std::uint64_t lookup = lookup_;
    if (!partialLine_.empty()) {
        std::string rest = DecodeServerText(partialLine_, services_.legacyToUtf8);
        partialLine_.clear();
        Examine(std::move(rest), true);
    } else if (auto last = replies_.Finish()) {
        Answer(&*last);
    }
    if (lookup != lookup_ || !busy_) return;
    if (closed) {
        Apply(dialogue_->OnClosed());
        return;
    }
    ResponseEnded();
}

// A reply (null, or voided: one the host emptied) for the command awaited first. Where
// each response carries one (HTTP), it waits for the end of its response. False once the
// lookup is over (or another has started).
bool CDDB::Answer(Reply* reply) {
    if (!transport_ || !transport_->FramesReplies()) return HandleAnswer(reply);
    if (++response_.count.replies == 1 && reply) response_.answer = std::move(*reply);
    else if (response_.count.replies == 2 && reply) response_.count.extra = reply->status;
    return true;
}

bool CDDB::HandleAnswer(const Reply* reply) {
    const std::uint64_t lookup = lookup_;
    const DialogueStep step = reply && !reply->voided ? dialogue_->OnReply(*reply) : dialogue_->OnNothing();
    if ((!reply || reply->complete) && dialogue_->State() != DialogueState::Done) StartTimer();
    Apply(step);
    return lookup == lookup_ && busy_;
}

// A response has ended whole: the transport judges whether it answers its request (the
// replies it was cut into are known only here, after the host's handler saw the text).
void CDDB::ResponseEnded() {
    Response ended = std::move(response_);
    response_ = {};
    if (std::string fault = transport_ ? transport_->ResponseFault(ended.count, CommandOf(dialogue_->State())) : std::string();
        !fault.empty()) {
        Fail(std::move(fault));
        return;
    }
    HandleAnswer(ended.answer ? &*ended.answer : nullptr);
}

void CDDB::Apply(const DialogueStep& step) {
    if (!busy_) return;
    if (!chosen_ && dialogue_->Chosen()) {
        chosen_ = true;
        categoryText_ = dialogue_->Chosen()->category;
        discIdText_ = dialogue_->Chosen()->discId;
    }
    // The server's list is kept, so that the cache numbers matches as the server does, once
    // the lookup has gone well (the entry read whole, or the list listed): a lookup that
    // failed leaves the cache as it was.
    if (cache_ && !fromCache_ && !listStored_ && !dialogue_->Matches().empty() &&
        (dialogue_->Outcome() == LookupOutcome::Found || dialogue_->Outcome() == LookupOutcome::Listed)) {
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
    if (!step.commands.empty() && transport_)
        if (Delivery sent = transport_->Send(step.commands); sent.failure)
            Post(Arrival::Failed, std::move(sent.failure->detail), 0, sent.failure->outcome);
    if (step.end) EndLookup();
}

// A refusal of the layout (a category not among the eleven) is a note; a failure of the
// file system is a problem too, once a lookup: the answer stands all the same.
void CDDB::NoteStore(Stored stored, std::string_view what, const std::string& error) {
    if (!cacheNote_.empty()) cacheNote_ += '\n';
    cacheNote_ += what;
    cacheNote_ += stored == Stored::Yes ? Message("stored in the cache in {}", cache_->Root()) : NotStored(error);
    if (stored == Stored::Failed && !storeFailed_) {
        storeFailed_ = true;
        // A folder that could not be read is the store's reason too: said as that alone.
        std::erase(cacheProblems_, PassedOver(error));
        cacheProblems_.push_back(NotStored(error));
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
