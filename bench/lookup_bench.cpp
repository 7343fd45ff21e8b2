// Lookups: the control core against a libcddb client (cddb_query + cddb_read), both asking
// the same local CDDBP server (run on its own thread) for the same disc, side by side in
// one run; then the dialogue fed the largest entry it takes (1 MiB) in one piece and in
// single bytes. Each goal is said met or not met; a missed one, or a run that did not
// find what it measured, ends the program with 1.
//
// On loopback there is no link to wait for: what is timed is each client's own work. So
// libcddb's socket gets TCP_NODELAY (nodelay.h), as ours has: without it libcddb's
// writes wait for the server's delayed ACKs, and the figure was three 40 ms stalls a
// lookup. For round trips over a slow link, see round_trip_bench.
#include "nodelay.h"

#include "control/cddb.h"
#include "control/fake/fake_services.h"
#include "disc/fake/scripted_device.h"
#include "platform/posix/asio_socket.h"
#include "protocol/bounds.h"
#include "server/cddb_server.h"

#include <cddb/cddb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tracklore;

// The largest reply the client takes, status line and "." included: the entry fed to the
// dialogue is exactly this long.
constexpr std::size_t kLargestReply = kMaxEntryBytes;

// The cost of a byte fed alone is linear in the entry's size; this is its bound.
constexpr double kMostNanosPerByte = 50;

bool g_void = false;  // something measured was not found: the figures mean nothing

const std::vector<std::uint32_t> kOffsets{150, 16093, 30146, 49016, 63951, 86874, 99957, 117111, 136897, 151174};
constexpr std::uint32_t kLeadOut = 176772;

class Quiet : public MessageBox {
public:
    void Show(std::string_view, std::uint32_t, std::string_view) override {}
};

fake::ScriptedDevice SampleDisc() {
    fake::ScriptedDevice disc = fake::ScriptedDevice::FromFrames(kOffsets, kLeadOut);
    disc.record = false;
    return disc;
}

// `count` lookups through the control core, one after the other; seconds per lookup.
double CoreLookups(const std::string& server, int count) {
    asio::io_context io;
    posix::AsioSocket socket(io);
    posix::AsioTimer timer(io);
    fake::ScriptedDevice disc = SampleDisc();
    Quiet box;
    fake::FixedComputerName computer;
    fake::TableSettings settings;
    settings.values["TRACKLORE_SERVER"] = server;
    CDDB control({socket, timer, disc, box, computer, settings});
    fake::Log log;
    fake::RecordingEvents host(log);
    host.onInfo = [&io] { io.stop(); };
    control.Advise(&host);
    control.DriveLetter("D");
    int found = 0;
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        log.clear();
        host.messages.clear();
        if (!control.Connect(0)) break;
        io.restart();
        io.run();
        found += control.Outcome() == LookupOutcome::Found;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (found != count) {
        std::fprintf(stderr, "core: %d of %d found\n", found, count);
        g_void = true;
    }
    return seconds / count;
}

// `count` lookups through libcddb, one connection each; seconds per lookup. `forced`
// counts its connects that got TCP_NODELAY.
double LibcddbLookups(const std::string& host, int port, int count, int& forced) {
    int found = 0;
    const int forcedBefore = bench::NoDelayConnects();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        cddb_conn_t* conn = cddb_new();
        cddb_set_server_name(conn, host.c_str());
        cddb_set_server_port(conn, port);
        cddb_http_disable(conn);
        cddb_cache_disable(conn);
        cddb_disc_t* disc = cddb_disc_new();
        for (std::uint32_t o : kOffsets) {
            cddb_track_t* t = cddb_track_new();
            cddb_track_set_frame_offset(t, static_cast<int>(o));
            cddb_disc_add_track(disc, t);
        }
        cddb_disc_set_length(disc, kLeadOut / 75);
        if (cddb_query(conn, disc) > 0 && cddb_read(conn, disc)) ++found;
        cddb_disc_destroy(disc);
        cddb_destroy(conn);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    forced += bench::NoDelayConnects() - forcedBefore;
    if (found != count) {
        std::fprintf(stderr, "libcddb: %d of %d found\n", found, count);
        g_void = true;
    }
    return seconds / count;
}

// An entry reply of exactly kLargestReply bytes: 99 titles over and over, the last one as
// long as the rest of the bound.
std::string LargestEntry() {
    std::string entry = "210 rock 6809320a CD database entry follows (until terminating `.')\r\nDTITLE=A / B\r\n";
    const std::string end = ".\r\n";
    constexpr std::size_t kRoomForTheLast = 80;
    for (int i = 0;; ++i) {
        std::string line = "TTITLE" + std::to_string(i % 99) + "=" + std::string(60, static_cast<char>('a' + i % 26)) + "\r\n";
        if (entry.size() + line.size() + kRoomForTheLast + end.size() > kLargestReply) break;
        entry += line;
    }
    const std::string name = "TTITLE98=";
    entry += name + std::string(kLargestReply - entry.size() - end.size() - name.size() - 2, 'z') + "\r\n" + end;
    return entry;
}

// The dialogue alone: the largest entry through the core on the hand-driven socket, with
// the platform's timer (on an io_context that never runs: its time-out never comes).
double EntryFeed(const std::string& entry, std::size_t chunk) {
    fake::Log log;
    fake::ScriptedSocket socket(log);
    asio::io_context idle;
    posix::AsioTimer timer(idle);
    fake::ScriptedDevice disc = SampleDisc();
    Quiet box;
    fake::FixedComputerName computer;
    fake::TableSettings settings;
    CDDB control({socket, timer, disc, box, computer, settings});
    control.DriveLetter("D");

    control.Connect(0);
    socket.Accept();
    socket.Deliver("201 ready\r\n200 Hello and welcome a@b running c d.\r\n201 OK\r\n200 rock 6809320a A / B\r\n");
    const auto start = Clock::now();
    for (std::size_t at = 0; at < entry.size(); at += chunk) socket.Deliver(entry.substr(at, chunk));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (control.GetTrackCount() != 98) {
        std::fprintf(stderr, "entry in pieces of %zu bytes: %d titles, not 99 (%s)\n", chunk,
                     control.GetTrackCount() + 1, control.OutcomeDetail().c_str());
        g_void = true;
    }
    return seconds;
}

} // namespace

int main() {
    std::vector<std::string> problems;
    const server::Database db = server::Database::Load(std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb", problems);
    asio::io_context serverIo;
    server::ServerOptions options;
    options.port = 0;
    server::CddbServer server(serverIo, db, options);
    const int port = server.Port();
    std::thread serving([&serverIo] {
        const auto work = asio::make_work_guard(serverIo);
        serverIo.run();
    });

    const std::string address = "127.0.0.1:" + std::to_string(port);
    // libcddb takes longer over each lookup (it reads its replies a byte at a time), so it
    // gets fewer.
    constexpr int kLookups = 200;
    constexpr int kLibcddbLookups = 50;
    constexpr int kRounds = 3;
    double core = 1e9, libcddb = 1e9;
    int forced = 0;
    for (int round = 0; round < kRounds; ++round) {
        core = std::min(core, CoreLookups(address, kLookups));
        libcddb = std::min(libcddb, LibcddbLookups("127.0.0.1", port, kLibcddbLookups, forced));
    }
    std::printf("lookups against a local CDDBP server on loopback, each on a connection of its own\n"
                "(best of %d rounds):\n", kRounds);
    std::printf("  control core %8.1f us/lookup  %8.0f lookups/s\n", core * 1e6, 1 / core);
    std::printf("  libcddb      %8.1f us/lookup  %8.0f lookups/s\n", libcddb * 1e6, 1 / libcddb);
    const bool fastLookups = core / libcddb <= 1.0;
    std::printf("  core/libcddb time: %.2fx\n", core / libcddb);
    std::printf("  control core: CDDB on the platform's asio socket, from Connect to the server's close\n"
                "  after quit; libcddb: cddb_new, cddb_query, cddb_read, cddb_destroy (which closes without\n"
                "  quit), cache off, TCP_NODELAY forced on its socket by an interposed connect() (%d of its\n"
                "  %d connects), so that both figures are the clients' own work, not delayed-ACK waits.\n"
                "  Both in this process, the server on a thread of it.\n\n",
                forced, kRounds * kLibcddbLookups);

    const std::string entry = LargestEntry();
    if (entry.size() != kLargestReply) {
        std::fprintf(stderr, "the entry is %zu bytes, not %zu\n", entry.size(), kLargestReply);
        g_void = true;
    }
    double whole = 1e9, bytes = 1e9;
    for (int round = 0; round < 3; ++round) {
        whole = std::min(whole, EntryFeed(entry, entry.size()));
        bytes = std::min(bytes, EntryFeed(entry, 1));
    }
    const double nanosPerByte = bytes * 1e9 / static_cast<double>(entry.size());
    std::printf("the largest entry the client takes (%zu bytes, the bound itself) through the dialogue\n"
                "(best of 3 rounds):\n", entry.size());
    std::printf("  one piece     %8.1f ms  %6.1f ns a byte\n", whole * 1e3, whole * 1e9 / static_cast<double>(entry.size()));
    std::printf("  1-byte pieces %8.1f ms  %6.1f ns a byte\n", bytes * 1e3, nanosPerByte);
    std::printf("  1-byte pieces cost in proportion to the entry's size, so their goal is per byte\n\n");

    const bool smallPieces = nanosPerByte <= kMostNanosPerByte;
    std::printf("goal: core/libcddb time <= 1.00x: %s\n", fastLookups ? "met" : "not met");
    std::printf("goal: 1-byte pieces <= %.0f ns a byte: %s\n", kMostNanosPerByte, smallPieces ? "met" : "not met");
    if (g_void) std::printf("the runs did not all find what they measured (see above): the figures are void\n");

    serverIo.stop();
    serving.join();
    libcddb_shutdown();
    return fastLookups && smallPieces && !g_void ? 0 : 1;
}
