/*
 * Plays a socket without a network: port, connect, send and close calls are logged, and Accept,
 * Deliver and PeerCloses raise the events by hand. Connect sets busy; until Close clears it,
 * another Connect or a port change throws.
 */
#include "fake_services.h"

namespace tracklore::fake {
namespace {
constexpr Failure kInvalidOperation{40020, "Invalid operation at current state"};
}

void ScriptedSocket::SetLocalPort(std::int32_t port) {
    // Logged before the check, so refused calls show in the log too.
    log_.push_back("socket LocalPort " + std::to_string(port));
    if (busy) throw kInvalidOperation;
}

void ScriptedSocket::SetRemotePort(std::int32_t port) {
    log_.push_back("socket RemotePort " + std::to_string(port));
    if (busy) throw kInvalidOperation;
}

void ScriptedSocket::Connect(const std::string& host, std::int32_t port) {
    log_.push_back("socket Connect " + host + " " + std::to_string(port));
    if (busy) throw kInvalidOperation;
    busy = true;
}

void ScriptedSocket::SendData(std::string_view bytes) {
    log_.push_back("send " + std::string(bytes));
    if (refuseSends) throw kInvalidOperation;
    sent.emplace_back(bytes);
}

std::string ScriptedSocket::GetData() {
    std::string data = std::move(pending);
    // A moved-from string has no specified content, so it is emptied explicitly.
    pending.clear();
    return data;
}

void ScriptedSocket::Close() {
    log_.push_back("socket Close");
    busy = false;
}

void ScriptedSocket::Accept() {
    if (events) events->OnConnect();
}

void ScriptedSocket::Deliver(std::string bytes) {
    pending += bytes;
    // Reports all unread bytes: 3 left over plus 5 new give 8.
    if (events) events->OnDataArrival(static_cast<std::int32_t>(pending.size()));
}

void ScriptedSocket::PeerCloses() {
    if (events) events->OnClose();
}

} // namespace tracklore::fake
