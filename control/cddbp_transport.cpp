#include "cddbp_transport.h"

#include "disc/failure.h"

namespace tracklore {

bool ConnectedToItself(Socket& socket, std::int32_t remotePort) {
    return socket.BoundLocalPort() == remotePort && socket.LocalIP() == socket.RemoteIP();
}

CddbpTransport::CddbpTransport(Socket& socket) : socket_(socket) {}

// The socket's events come here only once its request is out: a refused request (the
// socket busy with another lookup) leaves them with the lookup under way.
void CddbpTransport::Open(const ServerAddress& server) {
    socket_.SetLocalPort(kCddbPort);
    socket_.SetRemotePort(server.port);
    socket_.Connect(server.host, server.port);
    socket_.SetEvents(this);
    server_ = server;
    open_ = true;
    anyLocalPort_ = false;
}

void CddbpTransport::Send(const std::vector<std::string>& commands) {
    std::string bytes;
    for (const std::string& command : commands) bytes += command + "\r\n";
    if (bytes.empty()) return;
    try {
        socket_.SendData(bytes);
    } catch (const Failure& failure) {
        // Refused at once: the socket is no longer connected. The glue takes this as an
        // arrival like any other, after what it is handling now.
        if (!open_ || !events_) return;
        open_ = false;
        events_->OnTransportFailed(LookupOutcome::NetworkError, std::string("cannot send: ") + failure.description);
    }
}

void CddbpTransport::Close() {
    open_ = false;
    socket_.Close();
}

void CddbpTransport::OnConnect() {
    if (!open_ || !events_) return;
    if (ConnectedToItself(socket_, server_.port)) {
        open_ = false;  // the glue closes the socket as it ends the lookup
        events_->OnTransportFailed(LookupOutcome::NetworkError, "Connection refused");
        return;
    }
    events_->OnTransportConnected();
}

void CddbpTransport::OnDataArrival(std::int32_t) {
    std::string bytes = socket_.GetData();
    if (!open_ || !events_ || bytes.empty()) return;
    events_->OnTransportBytes(std::move(bytes));
}

void CddbpTransport::OnClose() {
    if (!open_ || !events_) return;
    open_ = false;
    events_->OnTransportClosed();
}

void CddbpTransport::OnError(std::int32_t number, const std::string& description) {
    if (!open_ || !events_) return;
    if (number == kAddressInUse && !anyLocalPort_) {
        anyLocalPort_ = true;
        socket_.Close();
        try {
            socket_.SetLocalPort(0);
            socket_.SetRemotePort(server_.port);
            socket_.Connect(server_.host, server_.port);
            return;
        } catch (const Failure& failure) {
            open_ = false;
            events_->OnTransportFailed(LookupOutcome::NetworkError, std::string("cannot connect: ") + failure.description);
            return;
        }
    }
    open_ = false;
    events_->OnTransportFailed(LookupOutcome::NetworkError, description + " (" + std::to_string(number) + ")");
}

} // namespace tracklore
