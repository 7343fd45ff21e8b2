#pragma once
// One way of reaching a CDDB server, over the Socket interface: CDDBP (the commands as
// lines on one connection) or HTTP (each command a cddb.cgi request). A transport turns
// socket events into reply bytes for the glue, and commands into bytes on the wire.
#include "../disc/cxx20.h"
#include "dialogue.h"
#include "services.h"
#include "settings.h"

#include <string>
#include <vector>

namespace tracklore {

class TransportEvents {
public:
    virtual ~TransportEvents() = default;
    virtual void OnTransportConnected() = 0;               // once per lookup
    virtual void OnTransportBytes(std::string bytes) = 0;  // reply text as the server sent it
    virtual void OnTransportReplyEnd() = 0;                // an HTTP body ended: its reply is whole
    virtual void OnTransportClosed() = 0;                  // the server closed the connection
    virtual void OnTransportFailed(LookupOutcome outcome, std::string detail) = 0;
};

// Like the socket, a transport never calls its events from inside a call made to it:
// they come from the socket's own events.
class Transport {
public:
    virtual ~Transport() = default;
    void SetEvents(TransportEvents* events) { events_ = events; }
    // Asks the socket to connect; a request it refuses at once throws tracklore::Failure.
    virtual void Open(const ServerAddress& server) = 0;
    // The hello's words, for a transport that sends them with every command.
    virtual void SetHello(std::string words) { (void)words; }
    // Commands (without line ends) that go out together.
    virtual void Send(const std::vector<std::string>& commands) = 0;
    virtual void Close() = 0;
    virtual std::string LocalIP() = 0;
    // What has come of a response still under way, for a time-out's message ("" when
    // nothing has, or the transport does not frame responses).
    virtual std::string Pending() const { return {}; }

protected:
    TransportEvents* events_ = nullptr;
};

// The connection policy both transports share. A socket bound to a port and aimed at the
// same port of this host, with nobody listening there, connects to itself (a
// simultaneous open): that is a refused connection, not a server.
bool ConnectedToItself(Socket& socket, std::int32_t remotePort);

} // namespace tracklore
