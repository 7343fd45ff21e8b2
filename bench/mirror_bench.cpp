// A freedb mirror's figures, side by side for synthetic archives of 10 k, 100 k and 1 M
// entries: each archive made from one seed in a temporary folder (removed at the end),
// imported with `tracklore import`, served by `tracklore serve FILE` in a process of its
// own (so that its memory is its own), and asked over loopback by a load generator of
// this program's: every command alone, whole lookups alone, and whole lookups from 1, 16,
// 32 and 256 clients at once for a fixed time. The server and the generator have cores of
// their own (pinned), and the generator's own CPU time is measured beside the server's.
// Each goal is printed with its figure and "met" or "NOT met"; the exit status is 1 when
// one is missed.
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

// Waits for `pid`; its exit status, and its resources (the largest resident size of it
// and its children).
int Wait(pid_t pid, rusage* usage = nullptr) {
    int status = 0;
    rusage ignored{};
    while (::wait4(pid, &status, 0, usage ? usage : &ignored) < 0)
        if (errno != EINTR) Fail(Errno("wait4"));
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

// Runs `argv` to its end; its wall time and peak resident size.
struct Ran {
    double seconds = 0;
    double peakMib = 0;
};

Ran RunToEnd(const std::vector<std::string>& argv, const fs::path& log) {
    const auto start = Clock::now();
    const Child child = Spawn(argv, {}, false, log);
    rusage usage{};
    const int status = Wait(child.pid, &usage);
    const double took = Seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        Fail(argv[0] + " " + argv[1] + " failed (status " + std::to_string(status) + "):" + LogTail(log));
    return {took, static_cast<double>(usage.ru_maxrss) / 1024.0};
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
    const struct {
        std::string_view command;
        int code, also;
    } steps[] = {{{}, 201, 201}, {kHello, 200, 200}, {kProto, 201, 201}, {t.exact, 200, 210}, {t.read, 210, 210}, {kQuit, 230, 230}};
    for (const auto& step : steps) {
        const std::string reply = c.Exchange(step.command);
        const int code = Code(reply);
        if (code != step.code && code != step.also)
            return "'" + std::string(step.command.substr(0, step.command.find('\r'))) + "' answered '" +
                   reply.substr(0, reply.find('\r')) + "'";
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
    ~ServerProcess() {
        if (child_.pid > 0) {
            ::kill(child_.pid, SIGTERM);
            Wait(child_.pid);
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
    // "VmRSS" (resident now) or "VmHWM" (its peak), in MiB.
    double Memory(const char* what) const {
        std::ifstream in("/proc/" + std::to_string(child_.pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(what, 0) == 0) return std::stod(line.substr(std::strlen(what) + 1)) / 1024.0;
        return 0;
    }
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
    enum class Step { Greeting, Hello, Proto, Query, Read, Quit };
    struct Slot {
        int fd = -1;
        Step step = Step::Greeting;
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
        s.step = Step::Greeting;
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
        const auto expect = [&](int a, int b) {
            if (code == a || code == b) return true;
            Error("answered '" + s.in.substr(0, s.in.find('\r')) + "'");
            Restart(s);
            return false;
        };
        s.in.erase(0, end);
        switch (s.step) {
        case Step::Greeting:
            if (!expect(201, 201)) return;
            s.step = Step::Hello;
            return Send(s, kHello);
        case Step::Hello:
            if (!expect(200, 200)) return;
            s.step = Step::Proto;
            return Send(s, kProto);
        case Step::Proto:
            if (!expect(201, 201)) return;
            s.step = Step::Query;
            return Send(s, s.target->exact);
        case Step::Query:
            if (!expect(200, 210)) return;
            s.step = Step::Read;
            return Send(s, s.target->read);
        case Step::Read:
            if (!expect(210, 210)) return;
            s.step = Step::Quit;
            return Send(s, kQuit);
        case Step::Quit:
            if (!expect(230, 230)) return;
            if (now_ >= from_ && now_ < end_) {
                ++lookups;
                latencies.push_back(std::chrono::duration<double, std::micro>(now_ - s.started).count());
            }
            return Restart(s);
        }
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
        load.peakRssMib = std::max(load.peakRssMib, server.Memory("VmRSS:"));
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

// ---- one size

struct Result {
    std::size_t entries = 0;
    double generate = 0, compress = 0;  // seconds
    double archiveMib = 0, databaseMib = 0;
    std::size_t rows = 0;
    double importSeconds = 0, importPeakMib = 0;
    double startListening = 0, startAnswer = 0;  // seconds, the file out of the page cache
    Quantiles exact, inexact, read, whole;        // over the wire, one by one
    Quantiles storeExact, storeInexact, storeRead;  // the store in this process, no network
    std::size_t inexactMostRows = 0;
    std::size_t failures = 0;  // replies not as expected, one by one
    std::string firstFailure;
    std::vector<Load> loads;
    double peakMib = 0;  // the server's peak resident size, at the end (256 clients connected before)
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

struct Settings {
    std::string tool;
    std::vector<std::size_t> sizes;
    double seconds = 3.0, warmup = 0.5;
    std::vector<int> serverCores, loadCores;
};

// The timed commands, one at a time on one connection; the failures counted in `r`.
void TimeCommands(std::uint16_t port, const std::vector<Target>& targets, Result& r) {
    Conversation c(port);
    if (!c.connected() || Code(c.Exchange({})) != 201 || Code(c.Exchange(kHello)) != 200 ||
        Code(c.Exchange(kProto)) != 201)
        Fail("the server does not greet and shake hands");
    std::vector<double> exact, inexact, read;
    const auto timed = [&](std::string_view command, std::vector<double>& into, int code, int also) {
        const auto start = Clock::now();
        const std::string reply = c.Exchange(command);
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (Code(reply) != code && Code(reply) != also) {
            if (r.failures++ == 0)
                r.firstFailure = std::string(command.substr(0, command.find('\r'))) + ": '" + reply.substr(0, reply.find('\r')) + "'";
        }
        return reply;
    };
    // Interleaved, so that whatever else the machine does slows all three alike.
    for (const Target& t : targets) {
        timed(t.exact, exact, 200, 210);
        const std::string list = timed(t.inexact, inexact, 211, 211);
        std::size_t rows = 0;
        for (std::size_t at = list.find("\r\n"); at != std::string::npos && at + 2 < list.size(); at = list.find("\r\n", at + 2))
            ++rows;
        r.inexactMostRows = std::max(r.inexactMostRows, rows > 0 ? rows - 1 : 0);  // less the "." line
        timed(t.read, read, 210, 210);
    }
    r.exact = QuantilesOf(exact);
    r.inexact = QuantilesOf(inexact);
    r.read = QuantilesOf(read);
    std::vector<double> whole;
    for (std::size_t i = 0; i < kWholeAlone; ++i) {
        const Target& t = targets[i * 7 % targets.size()];
        const auto start = Clock::now();
        const std::string problem = WholeLookup(port, t);
        whole.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!problem.empty() && r.failures++ == 0) r.firstFailure = "whole lookup: " + problem;
    }
    r.whole = QuantilesOf(whole);
}

// The store alone, in this process: the same questions without the network or the server.
void TimeStore(const fs::path& file, const std::vector<Target>& targets, Result& r) {
    const server::Database db = server::Database::Open(file);
    std::vector<double> exact, inexact, read;
    const auto timed = [](std::vector<double>& into, const auto& call) {
        const auto start = Clock::now();
        const bool ok = call();
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        return ok;
    };
    for (const Target& t : targets) {
        bool ok = timed(exact, [&] { return !db.Exact(t.discId, t.offsets.size()).empty(); });
        ok = timed(inexact, [&] { return !db.Inexact(t.nearOffsets, t.nearSeconds).empty(); }) && ok;
        ok = timed(read, [&] { return db.Text(t.category, t.discId).has_value(); }) && ok;
        if (!ok && r.failures++ == 0) r.firstFailure = "the store does not find " + t.category + "/" + t.discId;
    }
    r.storeExact = QuantilesOf(exact);
    r.storeInexact = QuantilesOf(inexact);
    r.storeRead = QuantilesOf(read);
}

Result Measure(const Settings& s, std::size_t entries, const fs::path& dir) {
    Result r;
    r.entries = entries;
    const std::string name = "freedb-" + std::to_string(entries);
    const fs::path tar = dir / (name + ".tar");
    const fs::path archive = dir / (name + ".tar.bz2");
    const fs::path database = dir / (name + ".db");
    const fs::path log = dir / (name + ".log");
    std::fprintf(stderr, "mirror_bench: %s entries: making the archive\n", SizeName(entries).c_str());

    std::vector<Target> targets;
    {
        auto start = Clock::now();
        synthetic::EntryGenerator generator(kSeed);
        synthetic::ArchiveWriter writer(tar, synthetic::ArchiveFormat::Tar);
        const std::size_t every = std::max<std::size_t>(1, entries / kSamples);
        for (std::size_t i = 0; i < entries; ++i) {
            const synthetic::SyntheticEntry e = generator.Next();
            writer.AddFile(e.category + "/" + e.discId, e.text);
            if (i % every == every / 2 && targets.size() < kSamples) targets.push_back(TargetOf(e));
        }
        writer.Close();
        r.generate = Seconds(Clock::now() - start);
        // freedb's dumps are .tar.bz2; lbzip2 makes one on every core.
        start = Clock::now();
        RunToEnd({"/usr/bin/lbzip2", "-n", std::to_string(std::thread::hardware_concurrency()), tar.string()}, log);
        r.compress = Seconds(Clock::now() - start);
        r.archiveMib = FileMib(archive);
    }

    std::fprintf(stderr, "mirror_bench: %s entries: importing\n", SizeName(entries).c_str());
    const Ran imported = RunToEnd({s.tool, "import", "-q", "--database", database.string(), archive.string()}, log);
    r.importSeconds = imported.seconds;
    r.importPeakMib = imported.peakMib;
    r.databaseMib = FileMib(database);
    fs::remove(archive);
    r.rows = server::Database::Open(database).size();

    std::fprintf(stderr, "mirror_bench: %s entries: serving\n", SizeName(entries).c_str());
    DropFromCache(database);
    const ServerProcess server(s.tool, database, s.serverCores, log);
    r.startListening = server.listening();
    {
        const std::string problem = WholeLookup(server.port(), targets.front());
        if (!problem.empty()) Fail("the first lookup: " + problem);
        r.startAnswer = Seconds(Clock::now() - server.started());
    }
    ReadThrough(database);
    r.serverThreads = server.Threads();

    const cpu_set_t mine = SetOf(s.loadCores);
    sched_setaffinity(0, sizeof mine, &mine);
    TimeCommands(server.port(), targets, r);
    TimeStore(database, targets, r);
    for (const std::size_t clients : kClientCounts) {
        if (interrupted) Fail("interrupted");
        r.loads.push_back(RunLoad(server, targets, clients, s.loadCores, s.warmup, s.seconds));
    }
    r.peakMib = server.Memory("VmHWM:");
    return r;
}

// ---- the report

struct Goal {
    std::string what;
    std::string figure;  // what was measured
    bool met = false;
    bool checked = true;  // false: the sizes it needs were not run
};

const Result* Size(const std::vector<Result>& results, std::size_t entries) {
    for (const Result& r : results)
        if (r.entries == entries) return &r;
    return nullptr;
}

const Load* ClientsOf(const Result& r, std::size_t clients) {
    for (const Load& l : r.loads)
        if (l.clients == clients) return &l;
    return nullptr;
}

int Report(const Settings& s, const std::vector<Result>& results) {
    const auto row = [&](const char* label, const std::function<std::string(const Result&)>& cell) {
        std::printf("  %-40s", label);
        for (const Result& r : results) std::printf(" %18s", cell(r).c_str());
        std::printf("\n");
    };
    const auto pair = [](const Quantiles& q) { return Format("%.0f / %.0f", q.p50, q.p99); };
    std::printf("\n  %-40s", "entries");
    for (const Result& r : results) std::printf(" %18s", SizeName(r.entries).c_str());
    std::printf("\n");
    row("in the database (distinct names)", [](const Result& r) { return std::to_string(r.rows); });
    row("archive .tar.bz2, MiB", [](const Result& r) { return Format("%.1f", r.archiveMib); });
    row("database file, MiB", [](const Result& r) { return Format("%.1f", r.databaseMib); });
    std::printf("import (tracklore import, the .tar.bz2)\n");
    row("entries/s", [](const Result& r) { return Format("%.0f", static_cast<double>(r.entries) / r.importSeconds); });
    row("time, s", [](const Result& r) { return Format("%.2f", r.importSeconds); });
    row("peak resident, MiB (with lbzip2)", [](const Result& r) { return Format("%.1f", r.importPeakMib); });
    std::printf("start-up of tracklore serve FILE, the file out of the page cache\n");
    row("to its listening line, s", [](const Result& r) { return Format("%.3f", r.startListening); });
    row("to the first whole lookup answered, s", [](const Result& r) { return Format("%.3f", r.startAnswer); });
    std::printf("one connection, each command alone, p50 / p99 us (send to whole reply)\n");
    row("exact query (200)", [&](const Result& r) { return pair(r.exact); });
    row("inexact query (211)", [&](const Result& r) { return pair(r.inexact); });
    row("  most rows in a 211 list", [](const Result& r) { return std::to_string(r.inexactMostRows); });
    row("read (210, ~0.9 KB)", [&](const Result& r) { return pair(r.read); });
    row("whole lookup, alone", [&](const Result& r) { return pair(r.whole); });
    std::printf("the store alone, in this process (no network, no server), p50 / p99 us\n");
    row("Database::Exact", [&](const Result& r) { return pair(r.storeExact); });
    row("Database::Inexact", [&](const Result& r) { return pair(r.storeInexact); });
    row("Database::Text", [&](const Result& r) { return pair(r.storeRead); });
    std::printf("whole lookups/s, every client one lookup after another for %.1f s (after %.1f s)\n", s.seconds, s.warmup);
    for (const std::size_t clients : kClientCounts) {
        const std::string label = Format("%zu client%s", clients, clients == 1 ? "" : "s");
        row(label.c_str(), [clients](const Result& r) {
            const Load* l = ClientsOf(r, clients);
            return l ? Format("%.0f", l->rate()) : std::string("-");
        });
        const std::string latency = Format("  p50 / p99 us, %zu", clients);
        row(latency.c_str(), [&, clients](const Result& r) {
            const Load* l = ClientsOf(r, clients);
            return l ? pair(l->latency) : std::string("-");
        });
        const std::string cost = Format("  server / generator CPU us per lookup");
        row(cost.c_str(), [clients](const Result& r) {
            const Load* l = ClientsOf(r, clients);
            if (!l || l->lookups == 0) return std::string("-");
            const double n = static_cast<double>(l->lookups);
            return Format("%.0f / %.0f", l->serverCpu / n * 1e6, l->generatorCpu / n * 1e6);
        });
        row("  generator busy, % of its threads", [clients](const Result& r) {
            const Load* l = ClientsOf(r, clients);
            return l ? Format("%.0f%% of %u", 100.0 * l->generatorCpu / (l->seconds * l->threads), l->threads)
                     : std::string("-");
        });
    }
    row("server threads", [](const Result& r) { return std::to_string(r.serverThreads); });
    row("server resident during 256, MiB", [](const Result& r) {
        const Load* l = ClientsOf(r, 256);
        return l ? Format("%.1f", l->peakRssMib) : std::string("-");
    });
    row("server peak resident (VmHWM), MiB", [](const Result& r) { return Format("%.1f", r.peakMib); });

    std::printf("\nWhat differs between the columns: only the number of entries. Each archive is the\n"
                "first N entries of the same seeded generator (seed %llu: ~0.9 KB xmcd entries, 10-15 tracks,\n"
                "the eleven categories, no name twice), so the larger hold the smaller's; the same tool, the\n"
                "same options (--threads %zu --max-clients %d), the same cores for each side, the same\n"
                "clients and times. The questions are %zu entries of each archive's own, spread over it.\n",
                static_cast<unsigned long long>(kSeed), s.serverCores.size(), kMaxClients, kSamples);
    std::printf("How: the archive is written as .tar and packed by lbzip2; `tracklore import -q` is timed\n"
                "spawn to exit, its peak resident size (and lbzip2's) from wait4. The server is `tracklore\n"
                "serve FILE` in its own process, started with the file's pages dropped from the page cache\n"
                "(posix_fadvise); the file is then read once, as a serving mirror's would be cached, before\n"
                "the timed questions. An exact query asks for the entry's own id and offsets; an inexact one\n"
                "for an id no entry has (last byte 00) with the offsets 37 frames later and the length 3 s\n"
                "longer. A whole lookup is connect, greeting, cddb hello, proto 6, cddb query, cddb read,\n"
                "quit, each its own round trip, on a new connection. The load generator is this program's:\n"
                "epoll, non-blocking sockets with TCP_NODELAY, its threads pinned one per core, each client\n"
                "one whole lookup after another; its CPU time is its threads' own (CLOCK_THREAD_CPUTIME_ID),\n"
                "the server's from /proc over the same window.\n");
    std::printf("Cores: %zu here; the server on cores %s (%zu), the load generator and the one-by-one\n"
                "questions on cores %s (%zu); load average %.1f at the end (other work on the machine slows\n"
                "both sides).\n",
                s.serverCores.size() + s.loadCores.size(), CoreList(s.serverCores).c_str(), s.serverCores.size(),
                CoreList(s.loadCores).c_str(), s.loadCores.size(), LoadAverage());

    std::vector<Goal> goals;
    const Result* small = Size(results, 10000);
    const Result* big = Size(results, 1000000);
    const Result* largest = &results.back();
    const auto notRun = [](std::string what, const char* needs) {
        return Goal{std::move(what), std::string("not run (needs ") + needs + ")", false, false};
    };
    {
        const double rate = static_cast<double>(largest->entries) / largest->importSeconds;
        goals.push_back({"import >= 50,000 entries/s (the largest archive, " + SizeName(largest->entries) + ")",
                         Format("%.0f entries/s", rate), rate >= 50000});
    }
    if (small && big && small != big) {
        // Bounded: what the import holds does not grow with the archive past its caches.
        goals.push_back({"import memory bounded: 1 M within 2x of 10 k",
                         Format("%.1f MiB against %.1f MiB", big->importPeakMib, small->importPeakMib),
                         big->importPeakMib <= 2 * small->importPeakMib});
    } else {
        goals.push_back(notRun("import memory bounded: 1 M within 2x of 10 k", "10 k and 1 M"));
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
    const auto within = [&](const char* what, Quantiles Result::*q) {
        const std::string name = std::string(what) + " p50 at 1 M within 1.5x of 10 k";
        if (!small || !big || small == big) return notRun(name, "10 k and 1 M");
        const double ratio = (big->*q).p50 / (small->*q).p50;
        return Goal{name, Format("%.0f us against %.0f us, %.2fx", (big->*q).p50, (small->*q).p50, ratio), ratio <= 1.5};
    };
    goals.push_back(within("exact query", &Result::exact));
    goals.push_back(within("read", &Result::read));
    goals.push_back(within("the store's Exact", &Result::storeExact));
    goals.push_back(within("the store's Text (read)", &Result::storeRead));
    {
        std::size_t most = 0;
        for (const Result& r : results) most = std::max(most, r.inexactMostRows);
        goals.push_back({"inexact lists at most " + std::to_string(server::Database::kMaxInexactMatches) + " rows",
                         Format("at most %zu", most), most <= server::Database::kMaxInexactMatches});
    }
    for (const Result& r : results) {
        const Load* one = ClientsOf(r, 1);
        const Load* many = ClientsOf(r, 32);
        const double ratio = many->rate() / one->rate();
        const bool applies = s.serverCores.size() >= 4;
        goals.push_back({"32 clients >= 4x one client (" + SizeName(r.entries) + ", server on >= 4 cores)",
                         Format("%.1fx", ratio), !applies || ratio >= 4.0, applies});
    }
    if (big) {
        const Load* l = ClientsOf(*big, 256);
        const double busy = l->generatorCpu / (l->seconds * l->threads);
        std::string figure = Format("%.0f/s", l->rate());
        if (busy > 0.85) figure += Format(" (the generator was %.0f%% busy: a floor)", busy * 100);
        goals.push_back({"whole lookups/s >= 20,000 at 1 M, 256 clients", figure, l->rate() >= 20000});
    } else {
        goals.push_back(notRun("whole lookups/s >= 20,000 at 1 M, 256 clients", "1 M"));
    }
    {
        std::size_t errors = 0;
        std::string first;
        for (const Result& r : results) {
            errors += r.failures;
            if (first.empty()) first = r.firstFailure;
            for (const Load& l : r.loads) {
                errors += l.errors;
                if (first.empty()) first = l.firstError;
            }
        }
        goals.push_back({"every answer as expected", errors == 0 ? "all" : Format("%zu not", errors) + ": " + first,
                         errors == 0});
    }

    std::printf("\nGoals:\n");
    bool missed = false;
    for (const Goal& g : goals) {
        std::printf("  %-68s %s: %s\n", g.what.c_str(), g.figure.c_str(),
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
                 "usage: mirror_bench [--quick | --sizes N,N,...] [--seconds S] [--server-cores N] [--tool PATH]\n"
                 "  --quick            10 k and 100 k entries only (default: 10 k, 100 k and 1 M)\n"
                 "  --sizes N,...      these numbers of entries\n"
                 "  --seconds S        each load run's counted time (default 3)\n"
                 "  --server-cores N   cores for the server (default: three fifths; the rest, one at\n"
                 "                     least, for the load generator)\n"
                 "  --tool PATH        the tracklore to run (default: the build's)\n"
                 "The archives go to a temporary folder in $TMPDIR (or /tmp), removed at the end: 1 M entries\n"
                 "take about 3 GB while they are made.\n");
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
    // server does (both mostly the kernel's loopback TCP).
    if (serverCores == 0) serverCores = cores.size() - std::max<std::size_t>(1, cores.size() * 2 / 5);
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
    std::vector<Result> results;
    for (const std::size_t n : s.sizes) {
        results.push_back(Measure(s, n, dir.path));
        std::error_code ignored;
        for (const auto& file : fs::directory_iterator(dir.path, ignored))
            if (file.path().extension() != ".log") fs::remove(file.path(), ignored);
    }
    return Report(s, results);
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
