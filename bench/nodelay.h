#pragma once
// TCP_NODELAY on every TCP socket this process connects, libcddb's among them: libcddb
// gives no handle on its socket, so nodelay.cpp defines connect() itself, which sets the
// option and then calls the C library's. Without it libcddb's small writes wait on the
// peer's delayed ACK (40 ms each on Linux loopback), and a bench would time that instead
// of libcddb's dialogue. Linking nodelay.cpp into a program is all it takes.

namespace tracklore::bench {

// How many TCP connects the calling thread made with TCP_NODELAY forced on so far: lets a
// bench show that its libcddb calls went through the interposed connect.
int NoDelayConnects();

} // namespace tracklore::bench
