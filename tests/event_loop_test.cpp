// posix::EventLoop, the loop programs run lookups on without asio in their headers: its
// timers fire from Run, Stop makes Run return, and a stopped loop runs again.
#include "platform/posix/event_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tracklore {
namespace {

using std::chrono::milliseconds;

TEST(EventLoop, RunDeliversTimersAndReturnsWhenNothingIsPending) {
    posix::EventLoop loop;
    const auto first = loop.MakeTimer();
    const auto second = loop.MakeTimer();
    std::vector<int> fired;
    first->Start(milliseconds(20), [&] { fired.push_back(1); });
    second->Start(milliseconds(1), [&] { fired.push_back(2); });
    loop.Run();
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));
}

TEST(EventLoop, StopEndsRunAndTheLoopRunsAgain) {
    posix::EventLoop loop;
    const auto stopper = loop.MakeTimer();
    const auto later = loop.MakeTimer();
    int laterFired = 0;
    stopper->Start(milliseconds(1), [&] { loop.Stop(); });
    later->Start(milliseconds(200), [&] { ++laterFired; });
    loop.Run();
    EXPECT_EQ(laterFired, 0);  // Run returned at Stop, with the other timer still pending
    loop.Run();
    EXPECT_EQ(laterFired, 1);
}

TEST(EventLoop, SocketsAreClosedUntilConnected) {
    posix::EventLoop loop;
    const auto socket = loop.MakeSocket();
    EXPECT_EQ(socket->GetData(), "");
    socket->Close();
    loop.Run();  // nothing pending: returns at once
}

} // namespace
} // namespace tracklore
