// A freedb mirror's figures, side by side for synthetic archives of 10 k, 100 k and 1 M
// entries: each archive made from one seed in a temporary folder (removed at the end),
// imported with `tracklore import`, served by `tracklore serve FILE` in a process of its
// own (so that its memory is its own), and asked over loopback by a load generator of
// this program's: every command alone, whole lookups alone, and whole lookups from 1, 16,
// 32 and 256 clients at once for a fixed time. The server and the generator have cores of
// their own (pinned), and the generator's own CPU time is measured beside the server's.
// Each goal is printed with its figure and "met" or "NOT met"; the exit status is 1 when
// one is missed.
#include "reap.h"

#include "server/database.h"
#include "server/synthetic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tracklore;

constexpr std::uint64_t kSeed = 17;
// Entries asked for at each size: every (N / kSamples)th of the archive.
constexpr std::size_t kSamples = 2000;
constexpr std::size_t kWholeAlone = 500;  // whole lookups timed one by one
constexpr std::size_t kClientCounts[] = {1, 16, 32, 256};
// Above the 256 clients: a client's next connection may reach the server before the
// close of its last has been seen there.
constexpr int kMaxClients = 1024;

std::atomic<bool> interrupted{false};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error(what); }

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// "10 k", "1 M".
std::string SizeName(std::size_t n) {
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + " M";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + " k";
    return std::to_string(n);
}

double Mib(double bytes) { return bytes / (1024.0 * 1024.0); }

struct Quantiles {
    double p50 = 0, p99 = 0;  // microseconds
};

Quantiles QuantilesOf(std::vector<double> us) {
    if (us.empty()) return {};
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

// ---- cores and processes

std::vector<int> AllowedCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) Fail(Errno("sched_getaffinity"));
    std::vector<int> cores;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(static_cast<std::size_t>(i), &set)) cores.push_back(i);
    return cores;
}

cpu_set_t SetOf(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int c : cores) CPU_SET(static_cast<std::size_t>(c), &set);
    return set;
}

std::string CoreList(const std::vector<int>& cores) {
    if (cores.empty()) return "none";
    std::string out;
    for (std::size_t i = 0; i < cores.size();) {
        std::size_t j = i;
        while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
        if (!out.empty()) out += ",";
        out += std::to_string(cores[i]);
        if (j > i) out += "-" + std::to_string(cores[j]);
        i = j + 1;
    }
    return out;
}

double LoadAverage() {
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// A child process running `argv`, on `cores` when given, its standard output into a pipe
// when `pipeOut`, else with its standard error into `log`; it gets SIGTERM should this
// program die first.
struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output, when piped
};

Child Spawn(const std::vector<std::string>& argv, const std::vector<int>& cores, bool pipeOut, const fs::path& log) {
    int fds[2] = {-1, -1};
    if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) Fail(Errno("pipe"));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) Fail(Errno("fork"));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        if (!cores.empty()) {
            const cpu_set_t set = SetOf(cores);
            ::sched_setaffinity(0, sizeof set, &set);
        }
        const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (logFd >= 0) {
            ::dup2(logFd, 2);
            if (!pipeOut) ::dup2(logFd, 1);
        }
        if (pipeOut) ::dup2(fds[1], 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (pipeOut) ::close(fds[1]);
    return {pid, fds[0]};
}

// Waits for `pid`; its exit status.
int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) Fail(Errno("waitpid"));
    return status;
}

std::string LogTail(const fs::path& log) {
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    for (std::size_t i = lines.size() > 10 ? lines.size() - 10 : 0; i < lines.size(); ++i) out += "\n    " + lines[i];
    return out;
}

// A line of /proc/PID/status in MiB: "VmRSS" (resident now), "VmHWM" (its peak so far);
// 0 once it has gone.
double Memory(pid_t pid, const char* what) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string key = std::string(what) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
    return 0;
}

// Runs `argv` to its end; its wall time, and the peak resident size of it and of its
// children (the largest of them), as seen every 20 ms.
struct Ran {
    double seconds = 0;
    double peakMib = 0, childPeakMib = 0;
};

Ran RunToEnd(const std::vector<std::string>& argv, const fs::path& log) {
    Ran ran;
    const auto start = Clock::now();
    const Child child = Spawn(argv, {}, false, log);
    const fs::path tasks = "/proc/" + std::to_string(child.pid) + "/task";
    for (;;) {
        siginfo_t info{};
        // WNOWAIT: not reaped yet, so that its last figures could still be read.
        if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
            break;
        ran.peakMib = std::max(ran.peakMib, Memory(child.pid, "VmHWM"));
        // Any of its threads may have started a child (the import's reader starts lbzip2).
        std::error_code ec;
        for (fs::directory_iterator task(tasks, ec), end; !ec && task != end; task.increment(ec)) {
            std::ifstream list(task->path() / "children");
            for (pid_t pid = 0; list >> pid;) ran.childPeakMib = std::max(ran.childPeakMib, Memory(pid, "VmHWM"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const int status = Wait(child.pid);
    ran.seconds = Seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(argv[0] + " " + argv[1] + " failed (status " + std::to_string(status) + "):" + LogTail(log));
    return ran;
}

// ---- what is asked

struct Target {
    std::string category, discId;
    std::string exact;    // "cddb query ..." for the entry itself
    std::string inexact;  // a disc of none of the ids, close to the entry
    std::string read;     // "cddb read CATEGORY DISCID"
    std::vector<std::uint32_t> offsets, nearOffsets;
    std::uint32_t seconds = 0, nearSeconds = 0;
};

std::string QueryLine(std::string_view id, const std::vector<std::uint32_t>& offsets, std::uint32_t seconds) {
    std::string line = "cddb query " + std::string(id) + " " + std::to_string(offsets.size());
    for (const std::uint32_t o : offsets) line += " " + std::to_string(o);
    return line + " " + std::to_string(seconds) + "\r\n";
}

Target TargetOf(const synthetic::SyntheticEntry& e) {
    Target t;
    t.category = e.category;
    t.discId = e.discId;
    t.offsets = e.offsets;
    t.seconds = e.seconds;
    t.exact = QueryLine(e.discId, e.offsets, e.seconds);
    t.read = "cddb read " + e.category + " " + e.discId + "\r\n";
    // The last two hex digits of a synthetic id are its track count, 10 to 15: "00" is no
    // entry's. The offsets a little later and the length 3 s longer keep the entry within
    // the inexact window.
    t.nearOffsets = e.offsets;
    for (std::size_t i = 1; i < t.nearOffsets.size(); ++i) t.nearOffsets[i] += 37;
    t.nearSeconds = e.seconds + 3;
    t.inexact = QueryLine(e.discId.substr(0, 6) + "00", t.nearOffsets, t.nearSeconds);
    return t;
}

// Where a reply that `bytes` starts with ends; npos while it is not whole. A status whose
// middle digit is 1 is followed by lines up to a "." line.
std::size_t ReplyEnd(std::string_view bytes) {
    const std::size_t line = bytes.find("\r\n");
    if (line == std::string_view::npos) return line;
    if (line < 3 || bytes[1] != '1') return line + 2;
    const std::size_t end = bytes.find("\r\n.\r\n", line);
    return end == std::string_view::npos ? end : end + 5;
}

int Code(std::string_view reply) {
    if (reply.size() < 3) return 0;
    return (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0');
}

constexpr std::string_view kHello = "cddb hello bench localhost mirror_bench 1.0\r\n";
constexpr std::string_view kProto = "proto 6\r\n";
constexpr std::string_view kQuit = "quit\r\n";

// A whole lookup's exchanges in order, each its own round trip: the greeting, hello,
// proto, query, read, quit; the codes that may answer each.
struct Expected {
    int code, also;
};
constexpr Expected kWhole[] = {{201, 201}, {200, 200}, {201, 201}, {200, 210}, {210, 210}, {230, 230}};

// What step `step` of a whole lookup of `t` sends (nothing: the greeting comes unasked).
std::string_view Command(std::size_t step, const Target& t) {
    switch (step) {
    case 0: return {};
    case 1: return kHello;
    case 2: return kProto;
    case 3: return t.exact;
    case 4: return t.read;
    default: return kQuit;
    }
}

std::string FirstLine(std::string_view text) { return std::string(text.substr(0, text.find('\r'))); }

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int NewSocket(bool blocking) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) Fail(Errno("socket"));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// One blocking connection, for the commands timed one by one. Every wait is bounded.
class Conversation {
public:
    explicit Conversation(std::uint16_t port) : fd_(NewSocket(true)) {
        const timeval wait{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const sockaddr_in address = Loopback(port);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Conversation() {
        if (fd_ >= 0) ::close(fd_);
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    bool connected() const { return fd_ >= 0; }

    // The next reply, after sending `command` (nothing for the greeting); empty when the
    // connection failed.
    std::string Exchange(std::string_view command) {
        if (!command.empty() && ::send(fd_, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size()))
            return {};
        for (;;) {
            if (const std::size_t end = ReplyEnd(in_); end != std::string::npos) {
                std::string reply = in_.substr(0, end);
                in_.erase(0, end);
                return reply;
            }
            char chunk[64 * 1024];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return {};
            in_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string in_;
};

// A whole lookup on a connection of its own: connect, greeting, hello, proto, query,
// read, quit. Empty when it went as it should, else what went wrong.
std::string WholeLookup(std::uint16_t port, const Target& t) {
    Conversation c(port);
    if (!c.connected()) return "no connection";
    for (std::size_t step = 0; step < std::size(kWhole); ++step) {
        const std::string reply = c.Exchange(Command(step, t));
        const int code = Code(reply);
        if (code != kWhole[step].code && code != kWhole[step].also)
            return "'" + FirstLine(Command(step, t)) + "' answered '" + FirstLine(reply) + "'";
    }
    return {};
}

// ---- the server

class ServerProcess {
public:
    ServerProcess(const std::string& tool, const fs::path& database, const std::vector<int>& cores, const fs::path& log)
        : log_(log) {
        started_ = Clock::now();
        child_ = Spawn({tool, "serve", database.string(), "--port", "0", "--threads", std::to_string(cores.size()),
                        "--max-clients", std::to_string(kMaxClients)},
                       cores, true, log);
        // "listening on 127.0.0.1:PORT", within 30 s.
        std::string line;
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (line.find('\n') == std::string::npos) {
            pollfd p{child_.out, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) Fail("tracklore serve did not start:" + LogTail(log));
            char c[256];
            const ssize_t n = ::read(child_.out, c, sizeof c);
            if (n <= 0) Fail("tracklore serve ended:" + LogTail(log));
            line.append(c, static_cast<std::size_t>(n));
        }
        listening_ = Seconds(Clock::now() - started_);
        const std::size_t colon = line.rfind(':');
        if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) Fail("tracklore serve said " + line);
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
    }
    // Asked to stop, and killed if it has not within a few seconds.
    ~ServerProcess() {
        if (child_.pid > 0) {
            ::kill(child_.pid, SIGTERM);
            if (!bench::Reap(child_.pid, std::chrono::seconds(3)))
                std::fprintf(stderr, "mirror_bench: tracklore serve did not end within 3 s of SIGTERM: killed\n");
        }
        if (child_.out >= 0) ::close(child_.out);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    double listening() const { return listening_; }  // seconds, start to its listening line
    Clock::time_point started() const { return started_; }

    // The CPU seconds it has used, all its threads.
    double CpuSeconds() const {
        std::ifstream in("/proc/" + std::to_string(child_.pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::stoull(field);
            if (i == 15) system = std::stoull(field);
        }
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    double Memory(const char* what) const { return ::Memory(child_.pid, what); }
    int Threads() const {
        std::error_code ec;
        int n = 0;
        for (auto it = fs::directory_iterator("/proc/" + std::to_string(child_.pid) + "/task", ec); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }

private:
    fs::path log_;
    Child child_;
    Clock::time_point started_;
    double listening_ = 0;
    std::uint16_t port_ = 0;
};

// ---- the load generator

struct Load {
    std::size_t clients = 0;
    unsigned threads = 0;
    double seconds = 0;          // of the counted window
    std::size_t lookups = 0;     // whole lookups ended in the window
    std::size_t errors = 0;
    std::string firstError;
    Quantiles latency;           // of the counted lookups
    double generatorCpu = 0;     // seconds, all its threads, over the window
    double serverCpu = 0;        // seconds, over the window
    double peakRssMib = 0;       // the server's resident size, sampled during the window
    double rate() const { return static_cast<double>(lookups) / seconds; }
};

// One thread's share of the clients, each doing whole lookups one after the other on a
// new connection each, until `end`; those that end inside [from, end) count.
class LoadThread {
public:
    LoadThread(std::uint16_t port, const std::vector<Target>& targets, std::size_t clients, std::size_t first)
        : port_(port), targets_(targets), slots_(clients) {
        for (std::size_t i = 0; i < clients; ++i) slots_[i].next = (first + i) * 7919 % targets.size();
    }

    void Run(Clock::time_point from, Clock::time_point end) {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) return Error(Errno("epoll_create1"));
        from_ = from;
        end_ = end;
        now_ = Clock::now();
        for (Slot& s : slots_) Start(s);
        timespec cpu0{}, cpu1{};
        bool counting = false;
        epoll_event events[256];
        while (now_ < end_ && !interrupted) {
            const int n = ::epoll_wait(epoll_, events, 256, 5);
            now_ = Clock::now();
            if (!counting && now_ >= from_) {
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
                counting = true;
            }
            for (int i = 0; i < n; ++i) Handle(*static_cast<Slot*>(events[i].data.ptr));
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        if (!counting) cpu0 = cpu1;
        cpu = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
        for (Slot& s : slots_)
            if (s.fd >= 0) ::close(s.fd);
        ::close(epoll_);
    }

    std::size_t lookups = 0, errors = 0;
    std::string firstError;
    std::vector<double> latencies;  // microseconds
    double cpu = 0;                 // seconds, over the counted window

private:
    struct Slot {
        int fd = -1;
        std::size_t step = 0;  // of kWhole
        std::size_t next = 0;  // the target of its next lookup
        const Target* target = nullptr;
        Clock::time_point started;
        std::string in;
    };

    void Error(const std::string& what) {
        if (now_ >= from_ && now_ < end_) ++errors;
        if (firstError.empty()) firstError = what;
    }

    void Start(Slot& s) {
        s.target = &targets_[s.next];
        s.next = (s.next + 1) % targets_.size();
        s.step = 0;
        s.in.clear();
        s.started = now_;
        s.fd = NewSocket(false);
        const sockaddr_in address = Loopback(port_);
        if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
            Error(Errno("connect"));
            ::close(s.fd);
            s.fd = -1;
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &s;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &event);
    }

    void Restart(Slot& s) {
        ::close(s.fd);
        s.fd = -1;
        if (now_ < end_) Start(s);
    }

    void Send(Slot& s, std::string_view command) {
        if (::send(s.fd, command.data(), command.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(command.size())) {
            Error(Errno("send"));
            Restart(s);
        }
    }

    void Handle(Slot& s) {
        char chunk[16 * 1024];
        for (;;) {
            const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                s.in.append(chunk, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof chunk) break;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            Error(n == 0 ? "the server closed in the middle of a lookup" : Errno("recv"));
            return Restart(s);
        }
        const std::size_t end = ReplyEnd(s.in);
        if (end == std::string::npos) return;
        const int code = Code(s.in);
        if (code != kWhole[s.step].code && code != kWhole[s.step].also) {
            Error("'" + FirstLine(Command(s.step, *s.target)) + "' answered '" + FirstLine(s.in) + "'");
            return Restart(s);
        }
        s.in.erase(0, end);
        if (++s.step < std::size(kWhole)) return Send(s, Command(s.step, *s.target));
        if (now_ >= from_ && now_ < end_) {
            ++lookups;
            latencies.push_back(std::chrono::duration<double, std::micro>(now_ - s.started).count());
        }
        Restart(s);
    }

    std::uint16_t port_;
    const std::vector<Target>& targets_;
    std::vector<Slot> slots_;
    int epoll_ = -1;
    Clock::time_point from_, end_, now_;
};

Load RunLoad(const ServerProcess& server, const std::vector<Target>& targets, std::size_t clients,
             const std::vector<int>& cores, double warmup, double seconds) {
    Load load;
    load.clients = clients;
    load.threads = static_cast<unsigned>(std::min(clients, cores.size()));
    std::vector<std::unique_ptr<LoadThread>> parts;
    for (unsigned i = 0; i < load.threads; ++i) {
        const std::size_t share = clients / load.threads + (i < clients % load.threads ? 1 : 0);
        parts.push_back(std::make_unique<LoadThread>(server.port(), targets, share, parts.size() * 1000));
    }
    const auto begin = Clock::now() + std::chrono::milliseconds(20);
    const auto from = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    const auto end = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < load.threads; ++i) {
        threads.emplace_back([&, i] {
            const cpu_set_t set = SetOf({cores[i]});
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            std::this_thread::sleep_until(begin);
            parts[i]->Run(from, end);
        });
    }
    std::this_thread::sleep_until(from);
    const double cpu0 = server.CpuSeconds();
    while (Clock::now() + std::chrono::milliseconds(50) < end) {
        load.peakRssMib = std::max(load.peakRssMib, server.Memory("VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_until(end);
    load.serverCpu = server.CpuSeconds() - cpu0;
    for (std::thread& t : threads) t.join();
    load.seconds = seconds;
    std::vector<double> latencies;
    for (const auto& p : parts) {
        load.lookups += p->lookups;
        load.errors += p->errors;
        load.generatorCpu += p->cpu;
        if (load.firstError.empty()) load.firstError = p->firstError;
        latencies.insert(latencies.end(), p->latencies.begin(), p->latencies.end());
    }
    load.latency = QuantilesOf(std::move(latencies));
    return load;
}

// ---- the sizes, each a column

struct Settings {
    std::string tool;
    std::vector<std::size_t> sizes;
    double seconds = 2.0, warmup = 0.3;
    int rounds = 3;
    std::vector<int> serverCores, loadCores;
};

struct Column {
    std::size_t entries = 0;
    fs::path database, log;
    // Questions from the column's own archive: `targets` spread over it, for inexact
    // queries; `single` those whose disc id no other entry has, so that an exact query
    // finds one entry at every size and the replies compared are alike.
    std::vector<Target> targets, single;
    double sharedIds = 0;  // of the entries, those whose id another entry has too
    double archiveMib = 0, databaseMib = 0;
    std::size_t rows = 0;
    double importSeconds = 0, importPeakMib = 0, unpackPeakMib = 0;
    double startListening = 0, startAnswer = 0;  // seconds, the file out of the page cache
    std::unique_ptr<ServerProcess> server;
    std::vector<double> exact, inexact, read, whole;              // us, over the wire, one by one
    std::vector<double> storeExact, storeInexact, storeRead;      // us, the store in this process
    std::size_t inexactMostRows = 0;
    std::vector<std::vector<Load>> loads;  // by client count, the rounds
    double peakMib = 0;                    // the server's VmHWM at the end
    int serverThreads = 0;
};

double FileMib(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? 0 : Mib(static_cast<double>(size));
}

// The file's pages out of the system's cache, so that a start reads it from the disk.
void DropFromCache(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
}

// Read once, as a mirror's file is after it has served a while.
void ReadThrough(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(1 << 20);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// Failures of the one-by-one questions, with the first of them.
struct Failures {
    std::size_t count = 0;
    std::string first;
    void Add(const std::string& what) {
        if (count++ == 0) first = what;
    }
};

// At most `n` of `all`, spread evenly over it.
std::vector<Target> Spread(const std::vector<Target>& all, std::size_t n) {
    std::vector<Target> some;
    const std::size_t step = std::max<std::size_t>(1, all.size() / n);
    for (std::size_t i = 0; i < all.size() && some.size() < n; i += step) some.push_back(all[i]);
    return some;
}

// The archive made, imported and served: the column's figures up to the server's first
// answer. The server then keeps running for the questions that follow.
void Prepare(const Settings& s, Column& c, const fs::path& dir) {
    const std::string name = "freedb-" + std::to_string(c.entries);
    const fs::path tar = dir / (name + ".tar");
    const fs::path archive = dir / (name + ".tar.bz2");
    c.database = dir / (name + ".db");
    c.log = dir / (name + ".log");
    std::fprintf(stderr, "mirror_bench: %s entries: making the archive\n", SizeName(c.entries).c_str());
    {
        synthetic::EntryGenerator generator(kSeed);
        synthetic::ArchiveWriter writer(tar, synthetic::ArchiveFormat::Tar);
        // Eight candidates for each question; the entries per id counted as they come.
        const std::size_t every = std::max<std::size_t>(1, c.entries / (8 * kSamples));
        std::vector<Target> candidates;
        std::unordered_map<std::string, unsigned> ids;
        ids.reserve(c.entries);
        for (std::size_t i = 0; i < c.entries && !interrupted; ++i) {
            const synthetic::SyntheticEntry e = generator.Next();
            writer.AddFile(e.category + "/" + e.discId, e.text);
            ++ids[e.discId];
            if (i % every == every / 2) candidates.push_back(TargetOf(e));
        }
        writer.Close();
        std::size_t shared = 0;
        for (const auto& [id, n] : ids) shared += n > 1 ? n : 0;
        c.sharedIds = static_cast<double>(shared) / static_cast<double>(c.entries);
        std::vector<Target> single;
        for (const Target& t : candidates)
            if (ids[t.discId] == 1) single.push_back(t);
        c.targets = Spread(candidates, kSamples);
        c.single = Spread(single, kSamples);
        if (c.single.size() < kSamples / 4) Fail("too few entries of a disc id of their own in the archive");
        // freedb's dumps are .tar.bz2; lbzip2 makes one on every core.
        RunToEnd({"/usr/bin/lbzip2", "-n", std::to_string(std::thread::hardware_concurrency()), tar.string()}, c.log);
        c.archiveMib = FileMib(archive);
    }
    std::fprintf(stderr, "mirror_bench: %s entries: importing\n", SizeName(c.entries).c_str());
    const Ran imported = RunToEnd({s.tool, "import", "-q", "--database", c.database.string(), archive.string()}, c.log);
    c.importSeconds = imported.seconds;
    c.importPeakMib = imported.peakMib;
    c.unpackPeakMib = imported.childPeakMib;
    c.databaseMib = FileMib(c.database);
    fs::remove(archive);
    c.rows = server::Database::Open(c.database).size();

    std::fprintf(stderr, "mirror_bench: %s entries: starting the server\n", SizeName(c.entries).c_str());
    DropFromCache(c.database);
    c.server = std::make_unique<ServerProcess>(s.tool, c.database, s.serverCores, c.log);
    c.startListening = c.server->listening();
    const std::string problem = WholeLookup(c.server->port(), c.single.front());
    if (!problem.empty()) Fail("the first lookup: " + problem);
    c.startAnswer = Seconds(Clock::now() - c.server->started());
    ReadThrough(c.database);
    c.serverThreads = c.server->Threads();
}

// The lines of a list reply less its status and its "." line.
std::size_t Rows(const std::string& list) {
    std::size_t lines = 0;
    for (std::size_t at = list.find("\r\n"); at != std::string::npos; at = list.find("\r\n", at + 2)) ++lines;
    return lines > 2 ? lines - 2 : 0;
}

// Each command alone, on one connection to each column's server, the columns taking
// turns question by question so that whatever else the machine does slows them alike;
// then whole lookups alone, and the store alone (in this process) the same way.
void TimeAlone(std::vector<Column>& columns, Failures& failures) {
    std::vector<std::unique_ptr<Conversation>> talks;
    for (Column& c : columns) {
        talks.push_back(std::make_unique<Conversation>(c.server->port()));
        Conversation& t = *talks.back();
        if (!t.connected() || Code(t.Exchange({})) != 201 || Code(t.Exchange(kHello)) != 200 || Code(t.Exchange(kProto)) != 201)
            Fail("the server of " + SizeName(c.entries) + " entries does not greet and shake hands");
    }
    const auto timed = [&](Conversation& t, std::string_view command, std::vector<double>& into, int code) {
        const auto start = Clock::now();
        std::string reply = t.Exchange(command);
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (Code(reply) != code)
            failures.Add(FirstLine(command) + ": '" + FirstLine(reply) + "'");
        return reply;
    };
    // Each question on another entry, so that none finds the pages of the one before in
    // the server's cache.
    for (std::size_t i = 0; i < kSamples; ++i)
        for (std::size_t k = 0; k < columns.size(); ++k) {
            Column& c = columns[k];
            const std::size_t n = c.single.size();
            timed(*talks[k], c.single[i % n].exact, c.exact, 200);
            const std::string list = timed(*talks[k], c.targets[(i + kSamples / 3) % c.targets.size()].inexact, c.inexact, 211);
            c.inexactMostRows = std::max(c.inexactMostRows, Rows(list));
            timed(*talks[k], c.single[(i + n / 2) % n].read, c.read, 210);
        }
    for (std::size_t i = 0; i < kWholeAlone; ++i)
        for (Column& c : columns) {
            const auto start = Clock::now();
            const std::string problem = WholeLookup(c.server->port(), c.single[i * 7 % c.single.size()]);
            c.whole.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (!problem.empty()) failures.Add("whole lookup: " + problem);
        }

    std::vector<server::Database> stores;
    for (const Column& c : columns) stores.push_back(server::Database::Open(c.database));
    const auto time = [](std::vector<double>& into, const auto& call) {
        const auto start = Clock::now();
        const bool ok = call();
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        return ok;
    };
    for (std::size_t i = 0; i < kSamples; ++i)
        for (std::size_t k = 0; k < columns.size(); ++k) {
            Column& c = columns[k];
            const server::Database& db = stores[k];
            const std::size_t n = c.single.size();
            const Target& a = c.single[i % n];
            const Target& b = c.targets[(i + kSamples / 3) % c.targets.size()];
            const Target& r = c.single[(i + n / 2) % n];
            bool ok = time(c.storeExact, [&] { return db.Exact(a.discId, a.offsets.size()).size() == 1; });
            ok = time(c.storeInexact, [&] { return !db.Inexact(b.nearOffsets, b.nearSeconds).empty(); }) && ok;
            ok = time(c.storeRead, [&] { return db.Text(r.category, r.discId).has_value(); }) && ok;
            if (!ok) failures.Add("the store of " + SizeName(c.entries) + " entries does not find what it holds");
        }
}

// Whole lookups under load: for each number of clients, rounds in which every column
// takes its turn, so that a busy moment of the machine falls on all of them.
void TimeLoads(const Settings& s, std::vector<Column>& columns) {
    for (Column& c : columns) c.loads.resize(std::size(kClientCounts));
    for (std::size_t k = 0; k < std::size(kClientCounts); ++k)
        for (int round = 0; round < s.rounds; ++round)
            for (Column& c : columns) {
                if (interrupted) Fail("interrupted");
                c.loads[k].push_back(RunLoad(*c.server, c.single, kClientCounts[k], s.loadCores, s.warmup, s.seconds));
            }
    for (Column& c : columns) {
        c.peakMib = c.server->Memory("VmHWM");
        c.server.reset();
    }
}

// The round of the median rate, with its figures.
const Load& Median(const std::vector<Load>& rounds) {
    std::vector<const Load*> sorted;
    for (const Load& l : rounds) sorted.push_back(&l);
    std::sort(sorted.begin(), sorted.end(), [](const Load* a, const Load* b) { return a->rate() < b->rate(); });
    return *sorted[sorted.size() / 2];
}

const Load* ClientsOf(const Column& c, std::size_t clients) {
    for (std::size_t k = 0; k < std::size(kClientCounts); ++k)
        if (kClientCounts[k] == clients && k < c.loads.size() && !c.loads[k].empty()) return &Median(c.loads[k]);
    return nullptr;
}

// ---- the report

struct Goal {
    std::string what;
    std::string figure;  // what was measured
    bool met = false;
    bool checked = true;  // false: the sizes it needs were not run
};

const Column* SizeOf(const std::vector<Column>& columns, std::size_t entries) {
    for (const Column& c : columns)
        if (c.entries == entries) return &c;
    return nullptr;
}

double Busy(const Load& l) { return l.generatorCpu / (l.seconds * l.threads); }

int Report(const Settings& s, const std::vector<Column>& columns, const Failures& failures) {
    const auto row = [&](const char* label, const std::function<std::string(const Column&)>& cell) {
        std::printf("  %-42s", label);
        for (const Column& c : columns) std::printf(" %18s", cell(c).c_str());
        std::printf("\n");
    };
    const auto pair = [](const std::vector<double>& us) {
        const Quantiles q = QuantilesOf(us);
        return Format("%.0f / %.0f", q.p50, q.p99);
    };
    const auto load = [](std::size_t clients, const std::function<std::string(const Load&)>& cell) {
        return [clients, cell](const Column& c) {
            const Load* l = ClientsOf(c, clients);
            return l ? cell(*l) : std::string("-");
        };
    };
    std::printf("\n  %-42s", "entries");
    for (const Column& c : columns) std::printf(" %18s", SizeName(c.entries).c_str());
    std::printf("\n");
    row("in the database (distinct names)", [](const Column& c) { return std::to_string(c.rows); });
    row("  sharing their disc id with another", [](const Column& c) { return Format("%.0f%%", 100 * c.sharedIds); });
    row("archive .tar.bz2, MiB", [](const Column& c) { return Format("%.1f", c.archiveMib); });
    row("database file, MiB", [](const Column& c) { return Format("%.1f", c.databaseMib); });
    std::printf("import (tracklore import -q, the .tar.bz2)\n");
    row("entries/s", [](const Column& c) { return Format("%.0f", static_cast<double>(c.entries) / c.importSeconds); });
    row("time, s", [](const Column& c) { return Format("%.2f", c.importSeconds); });
    row("peak resident, MiB", [](const Column& c) { return Format("%.1f", c.importPeakMib); });
    row("  lbzip2's beside it, MiB", [](const Column& c) { return Format("%.1f", c.unpackPeakMib); });
    std::printf("start-up of tracklore serve FILE, the file out of the page cache\n");
    row("to its listening line, s", [](const Column& c) { return Format("%.3f", c.startListening); });
    row("to the first whole lookup answered, s", [](const Column& c) { return Format("%.3f", c.startAnswer); });
    std::printf("each command alone on one connection, p50 / p99 us, send to whole reply\n");
    row("exact query (200, one entry)", [&](const Column& c) { return pair(c.exact); });
    row("inexact query (211)", [&](const Column& c) { return pair(c.inexact); });
    row("  most rows in a 211 list", [](const Column& c) { return std::to_string(c.inexactMostRows); });
    row("read (210, ~0.9 KB)", [&](const Column& c) { return pair(c.read); });
    row("whole lookup, alone", [&](const Column& c) { return pair(c.whole); });
    std::printf("the store alone, in this process (no network, no server), p50 / p99 us\n");
    row("Database::Exact (one entry)", [&](const Column& c) { return pair(c.storeExact); });
    row("Database::Inexact", [&](const Column& c) { return pair(c.storeInexact); });
    row("Database::Text", [&](const Column& c) { return pair(c.storeRead); });
    std::printf("whole lookups/s, each client one after another; the median of %d round%s of %.1f s\n", s.rounds,
                s.rounds == 1 ? "" : "s", s.seconds);
    bool saturated = false;
    for (const std::size_t clients : kClientCounts) {
        row(Format("%zu client%s", clients, clients == 1 ? "" : "s").c_str(), load(clients, [&](const Load& l) {
                saturated = saturated || Busy(l) > 0.85;
                return Format("%.0f%s", l.rate(), Busy(l) > 0.85 ? " (*)" : "");
            }));
        row("  p50 / p99 us", load(clients, [](const Load& l) { return Format("%.0f / %.0f", l.latency.p50, l.latency.p99); }));
        row("  CPU us a lookup, server / generator", load(clients, [](const Load& l) {
                const double n = static_cast<double>(std::max<std::size_t>(1, l.lookups));
                return Format("%.0f / %.0f", l.serverCpu / n * 1e6, l.generatorCpu / n * 1e6);
            }));
        row("  generator busy, of its threads", load(clients, [](const Load& l) {
                return Format("%.0f%% of %u", 100.0 * Busy(l), l.threads);
            }));
    }
    row("server threads", [](const Column& c) { return std::to_string(c.serverThreads); });
    row("server resident with 256 clients, MiB", load(256, [](const Load& l) { return Format("%.1f", l.peakRssMib); }));
    row("server peak resident (VmHWM), MiB", [](const Column& c) { return Format("%.1f", c.peakMib); });
    if (saturated) std::printf("  (*) the generator was over 85%% busy: the figure is a floor, not the server's most.\n");

    std::printf("\nWhat differs between the columns: only the number of entries. Each archive is the first\n"
                "N entries of one seeded generator (seed %llu: ~0.9 KB xmcd entries, 10-15 tracks, the eleven\n"
                "categories, no name twice), so the larger hold the smaller's; the same tool and options\n"
                "(--threads %zu --max-clients %d), the same cores for each side, the same clients and times.\n"
                "The questions are %zu entries of each archive's own, spread over it; exact queries, reads and\n"
                "whole lookups ask for entries whose disc id no other entry has, so that an exact query finds\n"
                "one entry at every size (synthetic ids, like freedb's, repeat across categories more often\n"
                "the more entries there are). The three servers run side by side and the columns take turns\n"
                "question by question, and round by round under load.\n",
                static_cast<unsigned long long>(kSeed), s.serverCores.size(), kMaxClients, kSamples);
    std::printf("How: the archive is written as .tar and packed by lbzip2; `tracklore import -q` is timed\n"
                "spawn to exit, its peak resident size and lbzip2's (which it runs to unpack) read every\n"
                "20 ms. Each server is `tracklore serve FILE` in its own process, started with the file's\n"
                "pages dropped from the page cache (posix_fadvise); the file is then read once, as a serving\n"
                "mirror's would be cached. An exact query asks for the entry's own id and offsets; an inexact\n"
                "one for an id no entry has (last byte 00) with the offsets 37 frames later and the length 3 s\n"
                "longer. A whole lookup is connect, greeting, cddb hello, proto 6, cddb query, cddb read,\n"
                "quit, each its own round trip, on a new connection. The load generator is this program's:\n"
                "epoll, non-blocking sockets with TCP_NODELAY, its threads pinned one per core, each client\n"
                "one whole lookup after another; its CPU time is its threads' own (CLOCK_THREAD_CPUTIME_ID),\n"
                "the server's from /proc over the same window. The store alone shows the server's share of a\n"
                "question: each thread's page cache is bounded (2 MiB), so at 1 M a question reads a page or\n"
                "two more from the system's cache than at 10 k, microseconds beside the round trip.\n");
    std::printf("Cores: %zu here; the servers on cores %s (%zu), the load generator and the one-by-one\n"
                "questions on cores %s (%zu); load average %.1f at the end (other work on the machine slows\n"
                "both sides).\n",
                s.serverCores.size() + s.loadCores.size(), CoreList(s.serverCores).c_str(), s.serverCores.size(),
                CoreList(s.loadCores).c_str(), s.loadCores.size(), LoadAverage());

    std::vector<Goal> goals;
    const Column* small = SizeOf(columns, 10000);
    const Column* big = SizeOf(columns, 1000000);
    const Column& largest = columns.back();
    const auto notRun = [](std::string what, const char* needs) {
        return Goal{std::move(what), std::string("not run (needs ") + needs + ")", false, false};
    };
    {
        const double rate = static_cast<double>(largest.entries) / largest.importSeconds;
        goals.push_back({"import >= 50,000 entries/s (the largest archive, " + SizeName(largest.entries) + ")",
                         Format("%.0f entries/s", rate), rate >= 50000});
    }
    {
        // Bounded by its caches: 64 MiB of pages and 64 MiB to sort the index it makes
        // last, with room for what streams through; lbzip2's is bounded by its threads.
        double most = 0;
        for (const Column& c : columns) most = std::max(most, c.importPeakMib);
        goals.push_back({"import memory bounded: <= 160 MiB at every size (64 + 64 MiB of caches)",
                         Format("at most %.1f MiB", most), most <= 160});
    }
    if (big) {
        goals.push_back({"start-up <= 1 s at 1 M (to the first answer, the file not cached)",
                         Format("%.3f s", big->startAnswer), big->startAnswer <= 1.0});
        goals.push_back({"server peak resident <= 64 MiB at 1 M, 256 clients connected",
                         Format("%.1f MiB", big->peakMib), big->peakMib <= 64.0});
    } else {
        goals.push_back(notRun("start-up <= 1 s at 1 M", "1 M"));
        goals.push_back(notRun("server peak resident <= 64 MiB at 1 M", "1 M"));
    }
    const auto within = [&](const char* what, std::vector<double> Column::*times) {
        const std::string name = std::string(what) + " p50 at 1 M within 1.5x of 10 k";
        if (!small || !big) return notRun(name, "10 k and 1 M");
        const double a = QuantilesOf(big->*times).p50, b = QuantilesOf(small->*times).p50;
        return Goal{name, Format("%.0f us against %.0f us, %.2fx", a, b, a / b), a <= 1.5 * b};
    };
    goals.push_back(within("exact query", &Column::exact));
    goals.push_back(within("read", &Column::read));
    {
        std::size_t most = 0;
        for (const Column& c : columns) most = std::max(most, c.inexactMostRows);
        goals.push_back({"inexact lists at most " + std::to_string(server::Database::kMaxInexactMatches) + " rows",
                         Format("at most %zu", most), most <= server::Database::kMaxInexactMatches});
    }
    for (const Column& c : columns) {
        const double ratio = ClientsOf(c, 32)->rate() / ClientsOf(c, 1)->rate();
        const bool applies = s.serverCores.size() >= 4;
        goals.push_back({"32 clients >= 4x one client (" + SizeName(c.entries) + ", the server on >= 4 cores)",
                         Format("%.1fx", ratio), !applies || ratio >= 4.0, applies});
    }
    if (big) {
        const Load& l = *ClientsOf(*big, 256);
        goals.push_back({"whole lookups/s >= 20,000 at 1 M, 256 clients",
                         Format("%.0f/s%s", l.rate(), Busy(l) > 0.85 ? " (a floor: the generator was saturated)" : ""),
                         l.rate() >= 20000});
    } else {
        goals.push_back(notRun("whole lookups/s >= 20,000 at 1 M, 256 clients", "1 M"));
    }
    {
        std::size_t errors = failures.count;
        std::string first = failures.first;
        for (const Column& c : columns)
            for (const auto& rounds : c.loads)
                for (const Load& l : rounds) {
                    errors += l.errors;
                    if (first.empty()) first = l.firstError;
                }
        goals.push_back({"every answer as expected", errors == 0 ? "all" : Format("%zu not", errors) + ": " + first,
                         errors == 0});
    }

    std::printf("\nGoals:\n");
    bool missed = false;
    for (const Goal& g : goals) {
        std::printf("  %-70s %s: %s\n", g.what.c_str(), g.figure.c_str(),
                    !g.checked ? "not checked" : g.met ? "met" : "NOT met");
        missed = missed || (g.checked && !g.met);
    }
    return missed ? 1 : 0;
}

struct TempFolder {
    fs::path path;
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
};

void Usage() {
    std::fprintf(stderr,
                 "usage: mirror_bench [--quick | --sizes N,N,...] [--seconds S] [--rounds N] [--server-cores N]\n"
                 "                    [--tool PATH]\n"
                 "  --quick            10 k and 100 k entries only (default: 10 k, 100 k and 1 M)\n"
                 "  --sizes N,...      these numbers of entries\n"
                 "  --seconds S        each load round's counted time (default 2)\n"
                 "  --rounds N         rounds of each number of clients, every size taking its turn in\n"
                 "                     each; the median counts (default 3)\n"
                 "  --server-cores N   cores for the servers (default: a little over half; the rest, one\n"
                 "                     at least, for the load generator)\n"
                 "  --tool PATH        the tracklore to run (default: the build's)\n"
                 "The archives go to a temporary folder in $TMPDIR (or /tmp), removed at the end: 1 M entries\n"
                 "take about 3 GB while they are made, their database 1.1 GB while it is served.\n");
}

int Main(int argc, char** argv) {
    Settings s;
    s.tool = TRACKLORE_TOOL;
    s.sizes = {10000, 100000, 1000000};
    std::size_t serverCores = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--quick") {
            s.sizes = {10000, 100000};
        } else if (a == "--sizes" && more) {
            s.sizes.clear();
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) s.sizes.push_back(std::stoul(n));
        } else if (a == "--seconds" && more) {
            s.seconds = std::clamp(std::atof(argv[++i]), 0.5, 60.0);
        } else if (a == "--rounds" && more) {
            s.rounds = std::clamp(std::atoi(argv[++i]), 1, 99);
        } else if (a == "--server-cores" && more) {
            serverCores = std::stoul(argv[++i]);
        } else if (a == "--tool" && more) {
            s.tool = argv[++i];
        } else {
            Usage();
            return 2;
        }
    }
    std::sort(s.sizes.begin(), s.sizes.end());
    if (s.sizes.empty() || s.sizes.front() < kSamples) {
        std::fprintf(stderr, "mirror_bench: sizes of %zu entries and more\n", kSamples);
        return 2;
    }
    if (::access("/usr/bin/lbzip2", X_OK) != 0) {
        std::fprintf(stderr, "mirror_bench: no /usr/bin/lbzip2 (scripts/setup --native installs it)\n");
        return 2;
    }
    const std::vector<int> cores = AllowedCores();
    if (cores.size() < 2) {
        std::fprintf(stderr, "mirror_bench: needs two cores at least (one for each side)\n");
        return 2;
    }
    // The generator's share: measured here, it spends nearly as much CPU on a lookup as the
    // server does (both mostly the kernel's loopback TCP), so a little under half.
    if (serverCores == 0) serverCores = cores.size() - std::max<std::size_t>(1, (cores.size() - 1) / 2);
    serverCores = std::clamp<std::size_t>(serverCores, 1, cores.size() - 1);
    s.serverCores.assign(cores.begin(), cores.begin() + static_cast<std::ptrdiff_t>(serverCores));
    s.loadCores.assign(cores.begin() + static_cast<std::ptrdiff_t>(serverCores), cores.end());

    struct sigaction stop {};
    stop.sa_handler = [](int) { interrupted = true; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    TempFolder dir;
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mirror-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) Fail(Errno("mkdtemp"));
        dir.path = pattern;
    }
    std::printf("mirror_bench: synthetic freedb archives imported with `tracklore import` and served by\n"
                "`tracklore serve FILE` (%s), asked over loopback. Load average %.1f at the start.\n",
                s.tool.c_str(), LoadAverage());
    std::fflush(stdout);
    std::vector<Column> columns(s.sizes.size());
    for (std::size_t i = 0; i < s.sizes.size(); ++i) {
        columns[i].entries = s.sizes[i];
        Prepare(s, columns[i], dir.path);
    }
    const cpu_set_t mine = SetOf(s.loadCores);
    sched_setaffinity(0, sizeof mine, &mine);
    std::fprintf(stderr, "mirror_bench: questions one by one\n");
    Failures failures;
    TimeAlone(columns, failures);
    std::fprintf(stderr, "mirror_bench: whole lookups under load\n");
    TimeLoads(s, columns);
    return Report(s, columns, failures);
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mirror_bench: %s\n", e.what());
        return 1;
    }
}
