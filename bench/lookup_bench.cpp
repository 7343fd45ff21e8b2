// Lookups: the control core against a libcddb client (cddb_query + cddb_read), both asking
// the same local CDDBP server (run on its own thread) for the same disc, side by side in
// one run; then the dialogue fed a 1 MiB entry in one piece and in single bytes.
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
#include "server/cddb_server.h"

#include <cddb/cddb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tracklore;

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
    if (found != count) std::fprintf(stderr, "core: %d of %d found\n", found, count);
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
    if (found != count) std::fprintf(stderr, "libcddb: %d of %d found\n", found, count);
    return seconds / count;
}

// The dialogue alone: a 1 MiB entry through the core on the hand-driven socket, with the
// platform's timer (on an io_context that never runs: its time-out never comes).
double EntryFeed(std::size_t chunk) {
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

    std::string entry = "210 rock 6809320a CD database entry follows (until terminating `.')\r\nDTITLE=A / B\r\n";
    for (int i = 0; entry.size() < 1000 * 1000; ++i)
        entry += "TTITLE" + std::to_string(i % 99) + "=" + std::string(60, 'a' + static_cast<char>(i % 26)) + "\r\n";
    entry += ".\r\n";

    control.Connect(0);
    socket.Accept();
    socket.Deliver("201 ready\r\n200 Hello and welcome a@b running c d.\r\n201 OK\r\n200 rock 6809320a A / B\r\n");
    const auto start = Clock::now();
    for (std::size_t at = 0; at < entry.size(); at += chunk) socket.Deliver(entry.substr(at, chunk));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (control.GetTrackCount() != 98) std::fprintf(stderr, "entry: %d titles\n", control.GetTrackCount() + 1);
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
    std::printf("  core/libcddb time: %.2fx (goal <= 1.00x)\n", core / libcddb);
    std::printf("  control core: CDDB on the platform's asio socket, from Connect to the server's close\n"
                "  after quit; libcddb: cddb_new, cddb_query, cddb_read, cddb_destroy (which closes without\n"
                "  quit), cache off, TCP_NODELAY forced on its socket by an interposed connect() (%d of its\n"
                "  %d connects), so that both figures are the clients' own work, not delayed-ACK waits.\n"
                "  Both in this process, the server on a thread of it.\n\n",
                forced, kRounds * kLibcddbLookups);

    double whole = 1e9, bytes = 1e9;
    for (int round = 0; round < 3; ++round) {
        whole = std::min(whole, EntryFeed(1 << 21));
        bytes = std::min(bytes, EntryFeed(1));
    }
    std::printf("a 1 MiB entry through the dialogue:\n");
    std::printf("  one chunk    %8.1f ms\n  1-byte chunks %7.1f ms\n", whole * 1e3, bytes * 1e3);
    std::printf("  1-byte/one-chunk time: %.2fx (goal <= 2.00x)\n", bytes / whole);

    serverIo.stop();
    serving.join();
    libcddb_shutdown();
    return 0;
}
