// The whole control core (CDDB with its transports) on the fakes, the scripted socket
// delivering the server's bytes cut where the input says or whole: the outcome, the
// fields, the socket calls and the events must not depend on the cut. Text is raised in
// whole lines, each decoded by itself, so the text the host sees is the same too (up to
// where the lookup ended: fed whole, the rest of that delivery is raised with it).
//   input: options byte (bit 0 HTTP, 1 end at quit, 2 list the matches, 3-4 the match to
//          read), cuts, the server's bytes. Over HTTP the bytes are the responses, one
//          after another, separated by "--next--"; each goes out once its request is in.
#include "fuzz_input.h"

#include "control/cddb.h"
#include "control/fake/fake_services.h"
#include "disc/fake/scripted_device.h"
#include "protocol/http.h"

#include <optional>

namespace tracklore::fuzz {
namespace {

constexpr std::string_view kNext = "--next--";
constexpr std::string_view kMessageEntry = "host AllServerMessages";

struct Options {
    bool http = false;
    bool endAtQuit = false;
    bool listMatches = false;
    std::size_t match = 1;
};

struct World {
    fake::Log log;
    fake::ScriptedSocket socket{log};
    fake::ManualTimer timer{log};
    fake::ScriptedDevice device;
    fake::RecordingMessageBox box;
    fake::FixedComputerName computer;
    fake::TableSettings settings;
    fake::RecordingEvents host{log};
    std::optional<CDDB> control;

    explicit World(const Options& options) {
        device.trackCount = 2;
        device.starts = {0x000200, 0x112303};
        device.lastLength = 0x280A04;
        device.record = false;
        if (options.http) settings.values["TRACKLORE_SERVER"] = "http://cddb.example.org/~cddb/cddb.cgi";
        ControlServices services{socket, timer, device, box, computer, settings};
        services.endAtQuit = options.endAtQuit;
        services.listMatches = options.listMatches;
        services.match = options.match;
        control.emplace(std::move(services));
        control->Advise(&host);
        control->DriveLetter("D");
    }
};

struct Result {
    fake::Log log;  // without the AllServerMessages entries
    std::vector<std::string> messages;
    bool endedWhileDelivering = false;
    std::vector<std::string> fields;
    std::optional<std::vector<std::string>> titles;
    std::int32_t titleCount = 0;
    LookupOutcome outcome = LookupOutcome::None;
    std::vector<fake::RecordingEvents::Info> infos;
};

// One response of a blob over HTTP: through the byte where a reader is done with it; the
// whole blob (and then the server closes) when it never is. Bytes past a response are not
// what a server sends before the next request.
struct Response {
    std::string_view bytes;
    bool closeAfter = false;
};

Response OneResponse(std::string_view blob) {
    http::ResponseReader reader;
    std::string body;
    for (std::size_t i = 0; i < blob.size(); ++i) {
        const auto state = reader.Feed(blob.substr(i, 1), body);
        if (state == http::ResponseReader::State::Done) return {blob.substr(0, i + 1), false};
        if (state == http::ResponseReader::State::Failed) break;
    }
    return {blob, true};
}

Result Lookup(const Options& options, const std::vector<Response>& responses, const std::vector<std::size_t>* cuts) {
    World w(options);
    CDDB& control = *w.control;
    FUZZ_CHECK(control.Connect(0));
    std::size_t seen = 0, asked = 0, accepted = 0;
    // Every connection the control asks for comes up (the first, and any opened again).
    const auto acceptAll = [&] {
        for (; seen < w.log.size(); ++seen)
            if (w.log[seen].rfind("socket Connect ", 0) == 0) ++asked;
        while (accepted < asked && control.Busy()) {
            ++accepted;
            w.socket.Accept();
            for (; seen < w.log.size(); ++seen)
                if (w.log[seen].rfind("socket Connect ", 0) == 0) ++asked;
        }
    };
    acceptAll();
    Result result;
    for (const Response& response : responses) {
        // A connection is up before the server sends on it or closes it.
        acceptAll();
        const std::vector<std::string_view> pieces =
            cuts ? Cut(response.bytes, *cuts) : std::vector<std::string_view>{response.bytes};
        for (const std::string_view piece : pieces) {
            if (!control.Busy()) break;
            acceptAll();
            if (!piece.empty()) w.socket.Deliver(std::string(piece));
        }
        if (!control.Busy()) {
            result.endedWhileDelivering = true;
            break;
        }
        acceptAll();
        if (options.http && response.closeAfter) w.socket.PeerCloses();
    }
    acceptAll();
    if (control.Busy()) w.socket.PeerCloses();
    acceptAll();
    if (control.Busy()) w.timer.Fire();  // what the server never answered times out
    FUZZ_CHECK(!control.Busy());

    int disconnected = 0, infos = 0, connected = 0;
    int queries = 0, reads = 0, requests = 0;
    for (const std::string& entry : w.log) {
        if (entry == kMessageEntry) continue;
        if (entry == "host Disconnected") ++disconnected;
        if (entry.rfind("host CDInfo ", 0) == 0) ++infos;
        if (entry == "host Connected") ++connected;
        // CDDBP commands are lines of their own: no server text can add one.
        if (!options.http && entry.rfind("send ", 0) == 0)
            for (const std::string_view line : SplitAt(std::string_view(entry).substr(5), "\r\n")) {
                FUZZ_CHECK(!HasControl(line));
                if (line.rfind("cddb query ", 0) == 0) ++queries;
                if (line.rfind("cddb read ", 0) == 0) ++reads;
            }
        if (options.http && entry.rfind("send GET ", 0) == 0) ++requests;
        result.log.push_back(entry);
    }
    FUZZ_CHECK(disconnected == 1 && infos == 1 && connected == 1);  // a lookup ends once
    // Whatever the server says: one query and one read at most (over HTTP, one of them
    // sent again on a new connection).
    FUZZ_CHECK(queries <= 1 && reads <= 1 && requests <= 3);

    result.messages = w.host.messages;
    std::size_t unended = 0;
    for (const std::string& m : result.messages) {
        FUZZ_CHECK(WellFormedUtf8(m));
        if (m.empty() || m.back() != '\n') ++unended;
    }
    // Only what is left at the close (or at the end of an HTTP body) comes without a line end.
    if (!options.http) FUZZ_CHECK(unended == 0 || (unended == 1 && result.messages.back().back() != '\n'));
    else FUZZ_CHECK(unended <= responses.size() + 1);

    result.fields = {control.QueryText(), control.DiscIdText(), control.CategoryText(), control.AlbumText(),
                     control.ArtistText(), control.YearText(), control.GenreText(), control.OutcomeDetail()};
    result.titles = control.TrackTitles();
    result.titleCount = control.TrackTitleCount();
    result.outcome = control.Outcome();
    result.infos = w.host.infos;
    FUZZ_CHECK(result.outcome != LookupOutcome::None);
    if (result.titles) FUZZ_CHECK(result.titles->size() <= 99);
    return result;
}

std::string Joined(const std::vector<std::string>& messages) {
    std::string all;
    for (const std::string& m : messages) all += m;
    return all;
}

} // namespace
int TestOneInput(Input& in) {
    const std::uint8_t flags = in.Byte();
    Options options;
    options.http = (flags & 1) != 0;
    options.endAtQuit = (flags & 2) != 0;
    options.listMatches = (flags & 4) != 0;
    options.match = flags >> 3 & 3;
    const std::vector<std::size_t> cuts = in.Cuts();
    const std::string_view bytes = in.Rest();

    std::vector<Response> responses;
    if (options.http) {
        for (const std::string_view blob : SplitAt(bytes, kNext)) responses.push_back(OneResponse(blob));
    } else {
        responses.push_back({bytes, false});
    }

    const Result whole = Lookup(options, responses, nullptr);
    const Result split = Lookup(options, responses, &cuts);
    FUZZ_CHECK(whole.log == split.log);
    FUZZ_CHECK(whole.fields == split.fields);
    FUZZ_CHECK(whole.titles == split.titles);
    FUZZ_CHECK(whole.titleCount == split.titleCount);
    FUZZ_CHECK(whole.outcome == split.outcome);
    FUZZ_CHECK(whole.infos.size() == split.infos.size());
    for (std::size_t i = 0; i < whole.infos.size(); ++i)
        FUZZ_CHECK(whole.infos[i].album == split.infos[i].album && whole.infos[i].artist == split.infos[i].artist &&
                   whole.infos[i].total == split.infos[i].total);
    FUZZ_CHECK(whole.endedWhileDelivering == split.endedWhileDelivering);
    const std::string wholeText = Joined(whole.messages), splitText = Joined(split.messages);
    if (whole.endedWhileDelivering) FUZZ_CHECK(wholeText.compare(0, splitText.size(), splitText) == 0);
    else FUZZ_CHECK(wholeText == splitText);
    return 0;
}

} // namespace tracklore::fuzz
