// Round trips: one whole lookup of the sample disc, our command line tool against libcddb,
// over CDDBP and over HTTP, through a proxy that gives every connection a 50 ms round
// trip, to a `tracklore serve` this bench starts on loopback. On loopback alone every
// client is fast; what a user waits for is the number of round trips its dialogue takes,
// and that is what this counts.
//
//   round_trip_bench [--runs N] [--trace]
//
// --trace: after the figures, one more lookup of each kind with the proxy's record of
// what crossed it, and when.
#include "delay_proxy.h"
#include "nodelay.h"
#include "reap.h"

#include <cddb/cddb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tracklore::bench::DelayProxy;
using tracklore::bench::Reap;

constexpr double kRoundTripMs = 50;
constexpr const char* kTool = TRACKLORE_TOOL;
constexpr const char* kDisc = TRACKLORE_DISC;
constexpr const char* kDiscId = "6809320a";

// The sample disc's table of contents, for libcddb (the same as the cue sheet's).
const std::vector<int> kOffsets{150, 16093, 30146, 49016, 63951, 86874, 99957, 117111, 136897, 151174};
constexpr int kLeadOut = 176772;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Reads `fd` until its end or `deadline`; false past the deadline.
bool ReadAll(int fd, std::string& out, Clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n == 0;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

struct Finished {
    bool exited = false;  // on its own, within the limit
    int code = -1;
    std::string out;
    double ms = 0;  // spawn to exit
};

// Runs `args` to its end, standard output captured, standard error the bench's; killed
// after `limit`. `cache` is the TRACKLORE_CACHE it runs with ("off" unless told): a
// network lookup must not be answered by what an earlier run stored.
Finished Run(const std::vector<std::string>& args, Clock::duration limit, const std::string& cache = "off") {
    Finished result;
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TRACKLORE_CACHE=", 0) != 0) env.emplace_back(*e);
    env.push_back("TRACKLORE_CACHE=" + cache);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const auto start = Clock::now();
    pid_t pid = 0;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipe[1]);
    if (error != 0) {
        close(pipe[0]);
        throw std::runtime_error(args[0] + ": " + std::strerror(error));
    }
    const bool ended = ReadAll(pipe[0], result.out, start + limit);
    close(pipe[0]);
    const auto status = Reap(pid, ended ? limit : Clock::duration::zero());
    result.ms = MsSince(start);
    result.exited = status && WIFEXITED(*status);
    if (result.exited) result.code = WEXITSTATUS(*status);
    return result;
}

// `tracklore serve` in the background, CDDBP on one port and HTTP (cddb.cgi) on another;
// ended with the bench, also when the bench fails or dies.
class Server {
public:
    explicit Server(const std::string& dir) {
        int pipe[2];
        if (pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        if (pid_ == 0) {
            // The bench has no other thread yet: fork is safe, and only calls that are
            // safe after it follow.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(127);
            dup2(pipe[1], STDOUT_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, STDERR_FILENO);
            char* const argv[] = {const_cast<char*>(kTool), const_cast<char*>("serve"), const_cast<char*>(dir.c_str()),
                                  const_cast<char*>("--port"), const_cast<char*>("0"),
                                  const_cast<char*>("--http-port"), const_cast<char*>("0"), nullptr};
            execv(kTool, argv);
            _exit(127);
        }
        close(pipe[1]);
        out_ = pipe[0];
        // "listening on 127.0.0.1:P", then "listening on http://127.0.0.1:Q/~cddb/cddb.cgi".
        std::string text;
        const auto deadline = Clock::now() + 10s;
        char buffer[256];
        while (std::count(text.begin(), text.end(), '\n') < 2 && Clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        unsigned cddbp = 0, http = 0;
        if (std::sscanf(text.c_str(), "listening on 127.0.0.1:%u\nlistening on http://127.0.0.1:%u/", &cddbp, &http) != 2 ||
            cddbp == 0 || cddbp > 65535 || http == 0 || http > 65535) {
            Stop();
            throw std::runtime_error("the server did not start: '" + text + "'");
        }
        cddbpPort = static_cast<std::uint16_t>(cddbp);
        httpPort = static_cast<std::uint16_t>(http);
    }
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            Reap(pid_, 3s);
            pid_ = -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    std::uint16_t cddbpPort = 0;
    std::uint16_t httpPort = 0;

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// One lookup's time and whether it found the right entry.
struct Outcome {
    bool found = false;
    double ms = 0;
    std::string problem;
};

bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

Outcome CliLookup(const std::string& server, const std::string& cache = "off") {
    const Finished f = Run({kTool, "lookup", "--image", kDisc, "--server", server, "--timeout", "10"}, 20s, cache);
    Outcome o{f.exited && f.code == 0 && Has(f.out, "Disc:   rock 6809320a") && Has(f.out, "Last Ferry Home"), f.ms, {}};
    if (!o.found)
        o.problem = f.exited ? "exit " + std::to_string(f.code) + ", printed '" + f.out + "'" : "did not end in 20 s";
    return o;
}

Outcome CliNoNetwork() {
    const Finished f = Run({kTool, "discid", "--image", kDisc}, 20s);
    Outcome o{f.exited && f.code == 0 && f.out.rfind(kDiscId, 0) == 0, f.ms, {}};
    if (!o.found) o.problem = "tracklore discid: exit " + std::to_string(f.code) + ", printed '" + f.out + "'";
    return o;
}

// cddb_query + cddb_read, as an application calls libcddb; the connection's end
// (cddb_destroy) is timed too.
Outcome LibcddbLookup(std::uint16_t port, bool http) {
    const auto start = Clock::now();
    cddb_conn_t* conn = cddb_new();
    if (conn == nullptr) return {false, 0, "cddb_new failed"};
    cddb_set_server_name(conn, "127.0.0.1");
    cddb_set_server_port(conn, port);
    cddb_set_timeout(conn, 10);
    cddb_cache_disable(conn);
    if (http) {
        cddb_http_enable(conn);
        cddb_set_http_path_query(conn, "/~cddb/cddb.cgi");
    } else {
        cddb_http_disable(conn);
    }
    cddb_disc_t* disc = cddb_disc_new();
    for (int offset : kOffsets) {
        cddb_track_t* track = cddb_track_new();
        cddb_track_set_frame_offset(track, offset);
        cddb_disc_add_track(disc, track);
    }
    cddb_disc_set_length(disc, kLeadOut / 75);
    Outcome o;
    const int matches = cddb_query(conn, disc);
    if (matches > 0 && cddb_read(conn, disc)) {
        const cddb_track_t* last = cddb_disc_get_track(disc, 9);
        const char* category = cddb_disc_get_category_str(disc);
        const char* title = cddb_disc_get_title(disc);
        const char* lastTitle = last ? cddb_track_get_title(last) : nullptr;
        o.found = cddb_disc_get_discid(disc) == 0x6809320au && category && std::strcmp(category, "rock") == 0 &&
                  title && std::strcmp(title, "Harbour Lights") == 0 && lastTitle &&
                  std::strcmp(lastTitle, "Last Ferry Home") == 0;
        if (!o.found) o.problem = "libcddb read another entry";
    } else {
        o.problem = std::string(matches > 0 ? "cddb_read: " : "cddb_query: ") + cddb_error_str(cddb_errno(conn));
    }
    cddb_disc_destroy(disc);
    cddb_destroy(conn);
    o.ms = MsSince(start);
    return o;
}

struct Contender {
    Contender(const char* n, std::function<Outcome()> r, DelayProxy* p, bool lib = false)
        : name(n), run(std::move(r)), proxy(p), libcddb(lib) {}
    const char* name;
    std::function<Outcome()> run;
    DelayProxy* proxy;  // through which it goes; null: no network
    bool libcddb = false;
    bool usable = true;  // false: its first run failed in a way it may (see main)
    std::vector<double> ms;
    int connections = 0;  // per lookup, seen by the proxy
    int noDelay = 0;      // connects with TCP_NODELAY forced
    int lookups = 0;
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One lookup of `c`, with what the proxy and the interposed connect saw of it.
Outcome Once(Contender& c, bool record) {
    const int before = c.proxy ? c.proxy->Connections() : 0;
    const int forcedBefore = tracklore::bench::NoDelayConnects();
    const Outcome o = c.run();
    if (record && o.found) {
        c.ms.push_back(o.ms);
        c.connections = c.proxy ? c.proxy->Connections() - before : 0;
        c.noDelay += tracklore::bench::NoDelayConnects() - forcedBefore;
        ++c.lookups;
    }
    return o;
}

int Main(int argc, char** argv) {
    int runs = 9;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--trace") {
            trace = true;
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::clamp(std::atoi(argv[++i]), 1, 101);
        } else {
            std::fprintf(stderr, "usage: round_trip_bench [--runs N] [--trace]\n");
            return 2;
        }
    }

    // libcddb writes to sockets the proxy may close first; that is an error to report,
    // not a signal that ends the bench.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);

    Server server(std::string(TRACKLORE_SOURCE_DIR) + "/examples/cddb");
    DelayProxy cddbpProxy(server.cddbpPort);
    DelayProxy httpProxy(server.httpPort);
    const std::string cddbpServer = "127.0.0.1:" + std::to_string(cddbpProxy.Port());
    const std::string httpServer = "http://127.0.0.1:" + std::to_string(httpProxy.Port()) + "/~cddb/cddb.cgi";

    // The cache's contender stores the disc in its first, uncounted run, and is answered
    // from the cache after that.
    char cacheTemplate[] = "/tmp/tracklore-bench-cache-XXXXXX";
    if (!mkdtemp(cacheTemplate)) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    const std::string cacheDir = cacheTemplate;
    struct RemoveCache {
        std::string dir;
        ~RemoveCache() {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    } removeCache{cacheDir};

    std::vector<Contender> all;
    all.emplace_back("tracklore discid (no network)", CliNoNetwork, nullptr);
    all.emplace_back("tracklore lookup, CDDBP", [&] { return CliLookup(cddbpServer); }, &cddbpProxy);
    all.emplace_back("libcddb, CDDBP", [&] { return LibcddbLookup(cddbpProxy.Port(), false); }, &cddbpProxy, true);
    all.emplace_back("tracklore lookup, HTTP", [&] { return CliLookup(httpServer); }, &httpProxy);
    all.emplace_back("libcddb, HTTP", [&] { return LibcddbLookup(httpProxy.Port(), true); }, &httpProxy, true);
    all.emplace_back("tracklore lookup, cache", [&] { return CliLookup(httpServer, cacheDir); }, &httpProxy);
    Contender& baseline = all[0];
    Contender& oursCddbp = all[1];
    Contender& libCddbp = all[2];
    Contender& oursHttp = all[3];
    Contender& libHttp = all[4];
    Contender& oursCached = all[5];

    // A first round, not counted: the disc image and the binaries come into the page
    // cache, and it shows whether libcddb's HTTP mode gets along with our server at all.
    bool failed = false;
    std::string libHttpProblem;
    for (Contender& c : all) {
        const Outcome o = Once(c, false);
        if (o.found) continue;
        if (&c == &libHttp) {
            c.usable = false;
            libHttpProblem = o.problem;
        } else {
            std::fprintf(stderr, "round_trip_bench: %s: %s\n", c.name, o.problem.c_str());
            failed = true;
        }
    }
    if (failed) return 1;
    // Interleaved, so that a busy machine slows all alike.
    for (int r = 0; r < runs; ++r)
        for (Contender& c : all) {
            if (!c.usable) continue;
            const Outcome o = Once(c, true);
            if (!o.found) {
                std::fprintf(stderr, "round_trip_bench: %s, run %d: %s\n", c.name, r + 1, o.problem.c_str());
                failed = true;
            }
        }

    const double spawn = Median(baseline.ms);
    const auto net = [&](const Contender& c) { return Median(c.ms) - (c.libcddb ? 0 : spawn); };
    const auto trips = [&](const Contender& c) { return net(c) / kRoundTripMs; };
    std::printf("One lookup of the sample disc (rock %s: query, then read) through a proxy that gives each\n"
                "connection a %.0f ms round trip (%.0f ms each way; a new connection costs one, as TCP's handshake\n"
                "would), to `tracklore serve` on loopback. Median of %d runs each, the contenders interleaved.\n\n",
                kDiscId, kRoundTripMs, kRoundTripMs / 2, runs);
    std::printf("                            ms  round trips  connections  ours/libcddb\n");
    const auto row = [&](const char* protocol, const char* who, const Contender& c, const Contender* against) {
        std::printf("%-6s %-16s %8.1f %12.1f %12d", protocol, who, net(c), trips(c), c.connections);
        if (against && against->usable) std::printf("  %11.2fx", net(c) / net(*against));
        std::printf("\n");
    };
    row("CDDBP", "tracklore lookup", oursCddbp, &libCddbp);
    row("", "libcddb", libCddbp, nullptr);
    row("HTTP", "tracklore lookup", oursHttp, &libHttp);
    if (libHttp.usable)
        row("", "libcddb", libHttp, nullptr);
    else
        std::printf("%-6s %-16s   its HTTP mode does not work against this server: %s\n", "", "libcddb",
                    libHttpProblem.c_str());
    std::printf("%-6s %-16s %8.1f %12.1f %12d  %11.3fx the HTTP lookup's time\n", "cache", "tracklore lookup",
                net(oursCached), trips(oursCached), oursCached.connections,
                net(oursCached) / net(oursHttp));
    std::printf("\nWhat is measured:\n"
                "  tracklore lookup: the command, spawn to exit (CDDBP %.1f ms, HTTP %.1f ms), less %.1f ms, what\n"
                "    `tracklore discid --image` takes spawn to exit with no network (start-up, reading the disc\n"
                "    image, exit). It ends once \"quit\" is out, without waiting for the server's goodbye.\n",
                Median(oursCddbp.ms), Median(oursHttp.ms), spawn);
    const int libcddbConnects = libCddbp.connections * libCddbp.lookups +
                                (libHttp.usable ? libHttp.connections * libHttp.lookups : 0);
    std::printf("  libcddb: cddb_query + cddb_read + cddb_destroy in this process, TCP_NODELAY forced on its\n"
                "    sockets by an interposed connect() (%d of its %d connects), so that no delayed ACK is timed.\n",
                libCddbp.noDelay + libHttp.noDelay, libcddbConnects);
    std::printf("  connections: per lookup, as the proxy counted them.\n"
                "  round trips: ms / %.0f; the goals count them to the nearest whole.\n", kRoundTripMs);
    const auto goal = [&](const char* protocol, const Contender& c, int most) {
        std::printf("goal: %s <= %d round trips: %s\n", protocol, most,
                    std::lround(trips(c)) <= most ? "met" : "NOT met");
    };
    std::printf("  cache: the same command with the disc in its cache (stored by a first run that is not\n"
                "    counted): answered without connecting, as the proxy's count shows.\n");
    goal("CDDBP", oursCddbp, 4);
    goal("HTTP", oursHttp, 3);
    goal("the cache", oursCached, 0);

    if (trace) {
        std::printf("\nWhat crossed the proxy, in ms from each connection's accept:\n");
        for (Contender* c : {&oursCddbp, &libCddbp, &oursHttp, &libHttp}) {
            if (!c->usable) continue;
            c->proxy->TakeTrace();
            c->proxy->Trace(true);
            const Outcome o = Once(*c, false);
            // The server's goodbye to a client that has gone is still under way.
            std::this_thread::sleep_for(100ms);
            c->proxy->Trace(false);
            std::printf("\n%s, %.1f ms%s:\n", c->name, o.ms, c->libcddb ? "" : " spawn to exit");
            for (const std::string& line : c->proxy->TakeTrace()) std::printf("%s\n", line.c_str());
        }
    }

    cddbpProxy.Stop();
    httpProxy.Stop();
    server.Stop();
    libcddb_shutdown();
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "round_trip_bench: %s\n", e.what());
        return 1;
    }
}
