/*
 * Wraps one asio io_context, which the sockets and timers made here share and whose handlers run
 * inside Run.
 */
#include "event_loop.h"

#include "asio_socket.h"

#include <asio/io_context.hpp>

namespace tracklore::posix {

struct EventLoop::Impl {
    asio::io_context io;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
EventLoop::~EventLoop() = default;

std::unique_ptr<tracklore::Socket> EventLoop::MakeSocket() { return std::make_unique<AsioSocket>(impl_->io); }
std::unique_ptr<tracklore::Timer> EventLoop::MakeTimer() { return std::make_unique<AsioTimer>(impl_->io); }

void EventLoop::Run() {
    // A loop stopped before runs again.
    impl_->io.restart();
    impl_->io.run();
}

void EventLoop::Stop() { impl_->io.stop(); }

} // namespace tracklore::posix
