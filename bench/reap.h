#pragma once
// The end of a child process a bench started, waited for with a bound: one that does
// not go when asked must not hold the bench forever.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

namespace tracklore::bench {

// Waits up to `limit` for `pid` to end; kills it past that. Its wait status, or nullopt
// if it had to be killed.
inline std::optional<int> Reap(pid_t pid, std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) break;
        // Short, so that the time to exit is measured to a tenth of a millisecond.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::nullopt;
}

} // namespace tracklore::bench
