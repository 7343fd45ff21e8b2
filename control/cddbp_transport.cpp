/*
 * Carries a lookup's CDDBP commands over one socket and turns each socket event into a Delivery
 * for the glue. The open_ flag tells live events from late ones: Open sets it, while Close, a
 * failed send, the peer's close or a final error clears it, and events after that give empty
 * deliveries.
 */
#include "cddbp_transport.h"

#include "disc/failure.h"
#include "protocol/text.h"

namespace tracklore {

void CddbpTransport::Open(const ServerAddress& server) {
    ConnectSocket(socket_, server, kCddbPort);
    server_ = server;
    // Set only once ConnectSocket returns; a Failure thrown there goes straight to the caller.
    open_ = true;
    anyLocalPort_ = false;
}

Delivery CddbpTransport::Send(const std::vector<std::string>& commands) {
    std::string bytes;
    for (const std::string& command : commands) bytes += command + "\r\n";
    if (bytes.empty()) return {};
    try {
        socket_.SendData(bytes);
    } catch (const Failure& failure) {
        // Refused at once: the socket is no longer connected. The glue takes this as an
        // arrival like any other, after what it is handling now.
        if (!open_) return {};
        open_ = false;
        return Failed(Message("cannot send: {}", failure.description));
    }
    return {};
}

void CddbpTransport::Close() {
    // Cleared first, so an event raised during the close is already ignored.
    open_ = false;
    socket_.Close();
}

Delivery CddbpTransport::OnConnect() {
    if (!open_) return {};
    // On one host, a connect from port 8880 to port 8880 can join the socket to itself, with no
    // server behind it.
    if (ConnectedToItself(socket_, server_.port)) {
        open_ = false;  // the glue closes the socket as it ends the lookup
        return Failed("Connection refused");
    }
    Delivery delivery;
    delivery.connected = true;
    return delivery;
}

Delivery CddbpTransport::OnData(std::string bytes) {
    Delivery delivery;
    if (open_) delivery.text = std::move(bytes);
    return delivery;
}

Delivery CddbpTransport::OnClose() {
    Delivery delivery;
    delivery.closed = open_;
    open_ = false;
    return delivery;
}

Delivery CddbpTransport::OnError(std::int32_t number, const std::string& description) {
    if (!open_) return {};
    // The flag allows one retry: a second address-in-use error falls through and ends the lookup.
    if (number == kAddressInUse && !anyLocalPort_) {
        anyLocalPort_ = true;
        socket_.Close();
        try {
            ConnectSocket(socket_, server_, 0);
            return {};
        } catch (const Failure& failure) {
            open_ = false;
            return Failed(Message("cannot connect: {}", failure.description));
        }
    }
    open_ = false;
    return Failed(Message("{} ({})", description, number));
}

} // namespace tracklore
