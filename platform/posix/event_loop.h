#pragma once
// The loop that runs lookups on POSIX, with the socket and timer the control core needs,
// and no networking library in this header: a program that runs lookups needs no more.
//   posix::EventLoop loop;
//   auto socket = loop.MakeSocket(); auto timer = loop.MakeTimer();
//   CDDB control({*socket, *timer, device, box, hostName, settings});
//   control.Connect(0); loop.Run();   // an event handler (CDInfo) calls loop.Stop()
#include "../../control/services.h"

#include <memory>

namespace tracklore::posix {

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // A socket and a timer whose events this loop delivers; neither may outlive it.
    std::unique_ptr<tracklore::Socket> MakeSocket();
    std::unique_ptr<tracklore::Timer> MakeTimer();

    // Delivers events on the calling thread until Stop, or until nothing is pending.
    void Run();
    // Makes Run return once the handler that calls it has.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tracklore::posix
