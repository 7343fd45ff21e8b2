/*
 * Helpers that start a socket's connection, recognise one looped back and wrap a failure in a
 * Delivery.
 */
#include "transport.h"

namespace tracklore {

bool ConnectedToItself(Socket& socket, std::int32_t remotePort) {
    // Equal ports alone prove nothing: two different hosts may use the same number.
    return socket.BoundLocalPort() == remotePort && socket.LocalIP() == socket.RemoteIP();
}

void ConnectSocket(Socket& socket, const ServerAddress& server, std::int32_t localPort) {
    socket.SetLocalPort(localPort);
    socket.SetRemotePort(server.port);
    socket.Connect(server.host, server.port);
}

Delivery Failed(std::string detail, LookupOutcome outcome) {
    Delivery delivery;
    delivery.failure = TransportFailure{outcome, std::move(detail)};
    return delivery;
}

} // namespace tracklore
