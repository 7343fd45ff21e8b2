// The interposed connect() of nodelay.h. The program's own definition comes first in the
// dynamic symbol lookup, so libcddb's calls (and the program's) land here; the C
// library's connect is found with dlsym(RTLD_NEXT).
#include "nodelay.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

using ConnectFunction = int (*)(int, const sockaddr*, socklen_t);

thread_local int t_forced = 0;

ConnectFunction RealConnect() {
    // dlsym hands a function back as a data pointer; POSIX makes the conversion valid.
    static const ConnectFunction real = reinterpret_cast<ConnectFunction>(dlsym(RTLD_NEXT, "connect"));
    return real;
}

bool IsTcp(int fd, const sockaddr* address) {
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) return false;
    int type = 0;
    socklen_t length = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

} // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
    const ConnectFunction real = RealConnect();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    // Set before the connect, so that the first byte already goes out without waiting.
    if (IsTcp(fd, address)) {
        const int on = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++t_forced;
    }
    return real(fd, address, length);
}

int tracklore::bench::NoDelayConnects() { return t_forced; }
