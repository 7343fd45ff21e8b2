// Lookups: the control core (CDDB) run on the POSIX loop with the platform's services, the
// result taken from its fields and dialogue once CDInfo has been raised.
#include "facade.h"

#include "control/cddb.h"
#include "control/settings.h"
#include "disc/failure.h"
#include "platform/posix/cache_files.h"
#include "platform/posix/event_loop.h"
#include "platform/posix/posix_services.h"
#include "protocol/text.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <utility>

namespace tracklore {
namespace {

using Done = std::function<void(std::error_code, LookupResult)>;

// The environment, with what the options say over it.
class OptionSettings : public Settings {
public:
    void Give(std::string name, std::string value) { given_.emplace_back(std::move(name), std::move(value)); }
    bool Given(std::string_view name) const {
        return std::any_of(given_.begin(), given_.end(), [name](const auto& g) { return g.first == name; });
    }
    // The first value given under a name wins and hides the environment's; only a name never given
    // is looked up there.
    std::optional<std::string> Get(std::string_view name) const override {
        for (const auto& [setting, value] : given_)
            if (setting == name) return value;
        return environment_.Get(name);
    }

private:
    std::vector<std::pair<std::string, std::string>> given_;
    posix::EnvironmentSettings environment_;
};

// The settings the options stand for, over the environment's.
void GiveOptions(const LookupOptions& options, OptionSettings& settings) {
    // An empty option gives nothing, so the environment still applies. A server is also given
    // under the three numbered names, because TRACKLORE_SERVER_0 to _2 in the environment would
    // otherwise be preferred to the option.
    if (!options.server.empty()) {
        settings.Give("TRACKLORE_SERVER", options.server);
        for (int n = 0; n < 3; ++n) settings.Give("TRACKLORE_SERVER_" + std::to_string(n), options.server);
    }
    if (!options.email.empty()) settings.Give("TRACKLORE_EMAIL", options.email);
    if (!options.client.empty()) settings.Give("TRACKLORE_CLIENT", options.client);
    // Only zero means unset. A negative count is passed on as text, so that it reaches the check
    // of the settings instead of quietly becoming the default.
    if (options.timeout.count() != 0) settings.Give("TRACKLORE_TIMEOUT", std::to_string(options.timeout.count()));
    if (!options.cache.empty()) settings.Give("TRACKLORE_CACHE", options.cache);
}

// Why `value` is no server as LookupOptions::server takes it; empty when it is one.
std::string NotAServer(std::string_view value) {
    if (ParseServerAddress(value)) return {};
    std::string why = "'" + OneLine(value) + "' is not HOST[:PORT] or http://HOST[:PORT][/PATH]";
    if (value.find('@') != std::string_view::npos) why += " (no USER@ in it: TRACKLORE_EMAIL names the user)";
    return why;
}

// The cache folder the settings name; empty, with the reason, when they name none.
std::string FolderOf(const OptionSettings& settings, std::string* why) {
    if (std::optional<std::string> folder = CacheFolder(settings, posix::DefaultCacheFolder(), true)) return *folder;
    if (why) {
        // The message names what the user can change: the option when it was given, otherwise the
        // environment setting.
        const std::string setting = settings.Given("TRACKLORE_CACHE") ? "cache" : "TRACKLORE_CACHE";
        const CacheSetting said = ReadCacheSetting(settings);
        *why = said == CacheSetting::Off ? setting + " is off"
               : said == CacheSetting::On
                   ? setting + " asks for the default folder, but neither XDG_CACHE_HOME nor HOME names one"
                   : "neither " + setting + ", XDG_CACHE_HOME nor HOME names a folder";
    }
    return {};
}

// Check words a timeout error with the library's bound while CheckSettings works with the
// control's, so a difference between the two would make the message wrong.
static_assert(LookupOptions::kMaxTimeout == kLongestTimeout, "the library's bound is the control's");

// Every option and setting the lookup will use, checked before it starts; the message
// names the option, or the setting when it came from the environment.
std::error_code Check(const LookupOptions& options, const OptionSettings& settings, std::string& message) {
    // Fills the message and yields the code together, so that each check below is a single return
    // and the first problem found is the one reported.
    const auto bad = [&message](std::string why) {
        message = std::move(why);
        return make_error_code(Errc::BadOption);
    };
    // Tested first because the choice is handed to CheckSettings just below.
    if (options.choice < 0 || options.choice > 2)
        return bad("choice " + std::to_string(options.choice) + ": the server choices are 0, 1 and 2");
    // The control's one check of the settings; only the words are the library's: an
    // option's name where the options gave the setting, and the hint for a server.
    if (std::optional<SettingProblem> problem = CheckSettings(options.choice, settings)) {
        const bool given = settings.Given(problem->setting);
        // The prefix covers the plain name and the numbered ones. A bad value "a b" reads "server
        // 'a b' is not ..." when it came from the option, and "TRACKLORE_SERVER='a b' is not ..."
        // when it came from the environment.
        if (problem->setting.starts_with("TRACKLORE_SERVER"))
            return bad(given ? "server " + NotAServer(problem->value) : problem->setting + "=" + NotAServer(problem->value));
        if (problem->setting == "TRACKLORE_TIMEOUT" && given)
            return bad("timeout " + problem->value + " s is not from 1 to " +
                       std::to_string(LookupOptions::kMaxTimeout.count()) + " s");
        if (given) problem->setting = problem->setting == "TRACKLORE_EMAIL" ? "email" : "client";
        return bad(ToString(*problem));
    }
    // match is unsigned, so below 1 can only be 0 and the text may name it outright.
    if (options.match < 1) return bad("match 0: matches count from 1");
    // A match of 1 is also the default and cannot be told from one left unset, so it passes
    // together with listOnly.
    if (options.listOnly && options.match != 1) return bad("listOnly lists every match; match reads one");
    if (options.offline && options.refresh) return bad("offline and refresh go one at a time");
    // Both modes depend on a folder, so FolderOf's reason goes into the refusal, as in "offline
    // needs a cache (cache is off)".
    if (options.offline || options.refresh) {
        std::string why;
        if (FolderOf(settings, &why).empty())
            return bad(std::string(options.offline ? "offline" : "refresh") + " needs a cache (" + why + ")");
    }
    return {};
}

// A refusal of the hello (431), or a "5xx" status such as "500 Unknown developer email":
// the server refuses this client, not one request. An HTTP status ("HTTP: HTTP/1.1 503
// ...") refuses the request.
bool RefusedTheClient(std::string_view status) {
    // The cast matters: isdigit is undefined for negative values, which a plain char may hold for
    // bytes of 0x80 and above.
    const auto digit = [status](std::size_t i) { return std::isdigit(static_cast<unsigned char>(status[i])) != 0; };
    // The length is tested before the digits are read. "500 Unknown developer email" and "431 ..."
    // give true, "401 ..." gives false, and "HTTP: HTTP/1.1 503" gives false because it begins
    // with a letter.
    return status.size() >= 3 && digit(0) && digit(1) && digit(2) && (status.rfind("431", 0) == 0 || status[0] == '5');
}

// Each line sent, for the trace; of an HTTP request its request line (the rest is the
// same each time).
class TracingSocket : public Socket {
public:
    // Socket and trace are kept by reference and must outlive this object; LookupOperation
    // declares both members ahead of it.
    TracingSocket(Socket& inner, const std::function<void(std::string_view)>& trace) : inner_(inner), trace_(trace) {}
    void SetEvents(SocketEvents* events) override { inner_.SetEvents(events); }
    void SetLocalPort(std::int32_t port) override { inner_.SetLocalPort(port); }
    void SetRemotePort(std::int32_t port) override { inner_.SetRemotePort(port); }
    std::string LocalIP() override { return inner_.LocalIP(); }
    std::string RemoteIP() override { return inner_.RemoteIP(); }
    std::int32_t BoundLocalPort() override { return inner_.BoundLocalPort(); }
    void Connect(const std::string& host, std::int32_t port) override {
        if (trace_) trace_("* connecting to " + host + " port " + std::to_string(port));
        inner_.Connect(host, port);
    }
    void SendData(std::string_view bytes) override {
        if (trace_) {
            // An HTTP request is known by its leading "GET ", and the loop stops after its first
            // line; other data is traced line by line. The bytes passed on below are the untouched
            // originals.
            const bool http = bytes.rfind("GET ", 0) == 0;
            for (const std::string_view line : Lines(bytes)) {
                trace_("> " + std::string(line));
                if (http) break;
            }
        }
        inner_.SendData(bytes);
    }
    std::string GetData() override { return inner_.GetData(); }
    void Close() override { inner_.Close(); }

private:
    Socket& inner_;
    const std::function<void(std::string_view)>& trace_;
};

TableOfContents TableOf(const Disc& disc) { return {disc.Offsets(), disc.LeadOut()}; }

// The options with a trace that gets each line on one line, control characters as spaces,
// as the tool shows them: server text must not reach a terminal raw.
LookupOptions Printed(LookupOptions options) {
    // The old function is moved into the lambda before the lambda takes its place, so it does not
    // call itself. An empty trace is left empty, because the tests of options_.trace elsewhere
    // rely on that to skip the work.
    if (options.trace) options.trace = [trace = std::move(options.trace)](std::string_view line) { trace(OneLine(line)); };
    return options;
}

} // namespace

// EventLoop names this struct a friend, which lets the free function Lookup reach the private
// Impl.
struct LoopAccess {
    using Impl = EventLoop::Impl;
    static Impl& Of(EventLoop& loop) { return *loop.impl_; }
};

// One lookup under way on a loop, which owns it until it has called back.
class LookupOperation : private ControlEvents {
public:
    // Members are built in the order they are declared, not as listed here: options_ and socket_
    // must exist before traced_ binds to them. The disc's id and table are copied, so the caller's
    // Disc need not outlive the call.
    LookupOperation(LoopAccess::Impl& owner, posix::EventLoop& loop, const Disc& disc, LookupOptions options, Done done)
        : owner_(owner), options_(Printed(std::move(options))), disc_(disc.FreedbId()), done_(std::move(done)),
          socket_(loop.MakeSocket()), traced_(*socket_, options_.trace), timer_(loop.MakeTimer()),
          finish_(loop.MakeTimer()), device_(TableOf(disc)) {}

    void Start(bool hasTable);

private:
    void AllServerMessages(std::string& text) override {
        if (!options_.trace) return;
        for (const std::string_view line : Lines(text)) options_.trace("< " + std::string(line));
    }
    // The arguments are ignored: Finish has Collect read the fields from the control later, after
    // this event has returned.
    void CDInfo(std::string&, std::string&, std::int32_t&) override { End(); }
    void Connected() override {
        if (options_.trace) options_.trace("* connected");
    }
    void Disconnected() override {
        if (!options_.trace) return;
        // Without a dialogue there is no end to describe, so the control's outcome stands in for
        // it.
        const auto& dialogue = control_->LastDialogue();
        options_.trace("* disconnected: " + (dialogue ? DescribeEnd(*dialogue) : std::string(ToString(control_->Outcome()))));
    }

    // Ends with this failure, from the loop.
    void Fail(Errc code, std::string message) {
        ec_ = code;
        result_.message = std::move(message);
        End();
    }
    // The callback comes from the loop once the event that ends the lookup has returned,
    // so that the control is never destroyed inside its own event.
    void End() {
        // The zero delay also serves failures inside Start: they reach the callback from Run, not
        // from within the call to Lookup.
        finish_->Start(std::chrono::milliseconds(0), [this] { Finish(); });
    }
    void Collect();
    void Finish();

    LoopAccess::Impl& owner_;
    LookupOptions options_;
    std::string disc_;  // its id
    Done done_;
    // Clear until Fail or Collect sets it; a disc the server does not have leaves it clear.
    std::error_code ec_;
    LookupResult result_;

    std::unique_ptr<Socket> socket_;
    TracingSocket traced_;
    std::unique_ptr<Timer> timer_;
    std::unique_ptr<Timer> finish_;
    HeldTable device_;
    KeptMessage box_;
    posix::HostName hostName_;
    OptionSettings settings_;
    posix::PosixCacheFiles cacheFiles_;
    // Optional because Start makes it only after the table and options pass; Finish tests it for
    // that reason.
    std::optional<CDDB> control_;  // last: it holds every service above
};

struct EventLoop::Impl {
    posix::EventLoop loop;
    // Destroyed before the loop, whose sockets and timers they hold.
    std::vector<std::unique_ptr<LookupOperation>> running;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the whole type to delete it.
EventLoop::~EventLoop() = default;
void EventLoop::Run() { impl_->loop.Run(); }
void EventLoop::Stop() { impl_->loop.Stop(); }

// Runs the cheap refusals first, then fills the services, makes the control and connects. Each
// failure goes through Fail, so it is delivered later by the loop and the operation still exists
// when this returns.
void LookupOperation::Start(bool hasTable) {
    if (!hasTable)
        return Fail(Errc::BadSource, "no disc to look up: this Disc holds no table (ReadDisc or Disc::FromToc make one)");
    // Must come before Check and before the control is made, since both look up their values in
    // settings_.
    GiveOptions(options_, settings_);
    std::string message;
    if (const std::error_code ec = Check(options_, settings_, message)) return Fail(Errc::BadOption, message);

    ControlServices services{traced_, *timer_, device_, box_, hostName_, settings_};
    // The tool's: it wants the result, not the server's goodbye, and caches by default.
    services.defaultServer = ToolDefaultServer();
    services.endAtQuit = true;
    services.cacheFolder = posix::DefaultCacheFolder();
    services.cacheFiles = &cacheFiles_;
    services.cacheByDefault = true;
    // Check has already refused offline together with refresh, so the order of the two tests
    // decides nothing.
    services.cacheUse = options_.offline ? CacheUse::Offline : options_.refresh ? CacheUse::Refresh : CacheUse::Read;
    services.match = options_.match;
    services.listMatches = options_.listOnly;
    control_.emplace(services);
    control_->Advise(this);
    // The letter only has to be one the control takes; device_ opens the held table for any
    // element.
    control_->DriveLetter("D");
    // On false the lookup is ended here, with the text kept by the box as the reason if there was
    // one, as in "SERVER: cannot start the lookup (REASON)".
    if (!control_->Connect(options_.choice)) {
        const std::string server = ToString(ServerFor(options_.choice, settings_, ToolDefaultServer()));
        return Fail(Errc::ConnectionFailed,
                    server + ": cannot start the lookup" + (box_.kept.empty() ? "" : " (" + box_.kept + ")"));
    }
}

// Copies what the control learnt into the result, then lets the outcome choose code and message.
// The common fields are filled before the switch, so a failed lookup still returns its server,
// detail and matches. The code stays clear for an entry found, a server without one, and a list
// that was asked for.
void LookupOperation::Collect() {
    const CDDB& control = *control_;
    LookupResult& r = result_;
    r.fromCache = control.FromCache();
    r.cacheNote = control.CacheNote();
    for (const std::string& problem : control.CacheProblems()) r.cacheProblems.push_back(OneLine(problem));
    r.server = ToString(control.Server());
    r.detail = control.OutcomeDetail();
    // Built from the same settings and host name the control was given, to report the client name
    // and version.
    const HelloIdentity hello = HelloFor(settings_, hostName_, {});
    r.client = hello.client + " " + hello.version;
    const std::optional<Dialogue>& dialogue = control.LastDialogue();
    if (dialogue) {
        r.exact = dialogue->Exact();
        for (const Match& m : dialogue->Matches()) r.matches.push_back({m.category, m.discId, m.title});
    }
    // Traced here, so the cache's notes come after the lines of the exchange.
    if (options_.trace)
        for (const std::string_view note : Lines(r.cacheNote)) options_.trace("* " + std::string(note));
    const std::string where = r.server + ": " + r.detail;
    switch (control.Outcome()) {
    case LookupOutcome::Found: {
        r.found = true;
        LookupResult::Entry& e = r.entry;
        e.category = control.CategoryText();
        e.discId = control.DiscIdText();
        e.artist = TrimSpaces(control.ArtistText());
        e.album = TrimSpaces(control.AlbumText());
        e.year = control.YearText();
        e.genre = control.GenreText();
        // The bound is inclusive: a GetTrackCount of 9 yields ten titles, at 0 to 9. Since a bound
        // of 0 would still add one, an entry without titles must be kept out by the test. A track
        // with no title becomes an empty string, which keeps index and track in step.
        if (control.TrackTitleCount() > 0)
            for (std::int32_t i = 0; i <= control.GetTrackCount(); ++i) e.titles.push_back(control.GetTrackName(i).value_or(""));
        if (dialogue) {
            e.lines = dialogue->FoundLines();
            if (const std::optional<tracklore::Entry>& read = dialogue->Found()) {
                e.extendedData = read->extendedData;
                // The last key sets the size, and an empty map has none to read, hence the test.
                // Texts for tracks 0 and 4 make five slots, with 1 to 3 left empty.
                if (!read->extendedTitles.empty())
                    e.extendedTitles.resize(static_cast<std::size_t>(read->extendedTitles.rbegin()->first) + 1);
                for (const auto& [track, text] : read->extendedTitles) e.extendedTitles[static_cast<std::size_t>(track)] = text;
            }
        }
        return;
    }
    case LookupOutcome::NotFound:
        // The same outcome has two meanings. From the cache it is an error, explained by the first
        // line of the note, or by the detail if there is no note. From the server it is an
        // ordinary answer, with a message but no code.
        if (r.fromCache) {
            ec_ = Errc::NotCached;
            r.message = std::string(Lines(r.cacheNote).empty() ? r.detail : Lines(r.cacheNote).front()) + " (offline)";
        } else {
            r.message = r.server + " has no entry for disc " + disc_ + " (" + r.detail + ")";
        }
        return;
    case LookupOutcome::Listed:
        // A list is success only when it was asked for. Otherwise the wanted match is not there:
        // asking for match 3 of 2 gives "match 3: SERVER lists 2 matches".
        if (options_.listOnly) return;
        ec_ = Errc::NoSuchMatch;
        r.message = "match " + std::to_string(options_.match) + ": " + (r.fromCache ? "the cache" : r.server) + " lists " +
                    std::to_string(r.matches.size()) + (r.matches.size() == 1 ? " match" : " matches");
        return;
    case LookupOutcome::Refused:
        ec_ = Errc::Refused;
        r.message = where;
        r.clientRefused = RefusedTheClient(r.detail);
        if (r.clientRefused)
            r.message += " (the server refused this client: give your e-mail address and a client name it has registered)";
        return;
    case LookupOutcome::ServerError:
        ec_ = Errc::ProtocolError;
        r.message = where;
        return;
    case LookupOutcome::TimedOut:
        ec_ = Errc::TimedOut;
        r.message = where;
        return;
    // Both leave the switch for the connection failure below it, so a control that ended with no
    // outcome is reported as an error too.
    case LookupOutcome::NetworkError:
    case LookupOutcome::None:
        break;
    }
    ec_ = Errc::ConnectionFailed;
    r.message = where;
}

void LookupOperation::Finish() {
    // Collect needs a control, and must not run after Fail, whose code and message are already
    // final.
    if (control_ && !ec_) Collect();
    // Code, result and callback are moved into locals because the members are gone by the time the
    // callback runs.
    const std::error_code ec = ec_;
    LookupResult result = std::move(result_);
    result.message = OneLine(result.message);  // it quotes settings and the server
    Done done = std::move(done_);
    // This operation goes before its callback runs, which may start the next lookup.
    auto& running = owner_.running;
    // The search succeeds because Lookup puts the operation in the list before starting it.
    const auto it = std::find_if(running.begin(), running.end(), [this](const auto& op) { return op.get() == this; });
    std::unique_ptr<LookupOperation> self = std::move(*it);
    running.erase(it);
    // Destroys this object, the finish_ timer whose callback is running included. From here on
    // only locals may be used.
    self.reset();
    done(ec, std::move(result));
}

void Lookup(EventLoop& loop, const Disc& disc, const LookupOptions& options, Done done) {
    LoopAccess::Impl& impl = LoopAccess::Of(loop);
    auto op = std::make_unique<LookupOperation>(impl, impl.loop, disc, options, std::move(done));
    // Taken before the move below, which leaves op empty. The operation joins the list before
    // Start, so that Finish can find it there.
    LookupOperation& started = *op;
    impl.running.push_back(std::move(op));
    // A disc without offsets is still started, so its failure reaches the callback by the same
    // path as the others.
    started.Start(!disc.Offsets().empty());
}

LookupResult Lookup(const Disc& disc, const LookupOptions& options, std::error_code& ec) {
    ec.clear();
    LookupResult result;
    bool answered = false;
    try {
        EventLoop loop;
        // Capturing locals by reference works because the loop is destroyed inside the try block,
        // before any of them.
        Lookup(loop, disc, options, [&](std::error_code e, LookupResult r) {
            answered = true;
            ec = e;
            result = std::move(r);
            loop.Stop();
        });
        loop.Run();
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // Cleared even if the callback has run, so that the test below turns the exception into an
        // error code.
        answered = false;
        result.message = OneLine(std::string("the lookup could not run: ") + e.what());
    } catch (const Failure& f) {
        answered = false;
        result.message = std::string("the lookup could not run: ") + f.description;
    }
    // Covers an exception, whose words are kept, and a Run that returned without the callback,
    // which gets a general message.
    if (!answered) {
        ec = Errc::ConnectionFailed;
        if (result.message.empty()) result.message = "the lookup ended without an answer";
    }
    return result;
}

LookupResult Lookup(const Disc& disc, const LookupOptions& options) {
    std::error_code ec;
    LookupResult result = Lookup(disc, options, ec);
    if (ec) throw Error(ec, result.message);
    return result;
}

void CheckServer(std::string_view server, std::error_code& ec, std::string* message) {
    ec.clear();
    std::string why = NotAServer(server);
    // On success the code is clear and the caller's message is left as it was.
    if (why.empty()) return;
    ec = Errc::BadOption;
    if (message) *message = std::move(why);
}

void CheckServer(std::string_view server) {
    std::error_code ec;
    std::string message;
    CheckServer(server, ec, &message);
    if (ec) throw Error(ec, message);
}

void CheckOptions(const LookupOptions& options, std::error_code& ec, std::string* message) {
    // Goes through the same GiveOptions and Check as Start, so a new option added there is covered
    // by both.
    OptionSettings settings;
    GiveOptions(options, settings);
    std::string why;
    ec = Check(options, settings, why);
    // The text may quote a setting, so it is put on one line here, as Finish does for a lookup's
    // message.
    if (ec && message) *message = OneLine(why);
}

void CheckOptions(const LookupOptions& options) {
    std::error_code ec;
    std::string message;
    CheckOptions(options, ec, &message);
    if (ec) throw Error(ec, message);
}

std::string CacheFolder(const LookupOptions& options, std::string* why) {
    OptionSettings settings;
    GiveOptions(options, settings);
    return FolderOf(settings, why);
}

} // namespace tracklore
