#pragma once
// One way of reaching a CDDB server, over the Socket interface: CDDBP (the commands as
// lines on one connection) or HTTP (each command a cddb.cgi request). A transport turns
// commands into bytes on the wire, and each socket event, as the glue's one queue hands
// them on in order, into what it means for the lookup (Delivery). It never calls back:
// the glue is the socket's listener, and what a transport has to say is what it returns.
#include "../disc/cxx20.h"
#include "dialogue.h"
#include "services.h"
#include "settings.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

struct TransportFailure {
    LookupOutcome outcome;
    std::string detail;
};

// What a socket event (or a send) came to, in this order.
struct Delivery {
    bool connected = false;  // the lookup's connection is up (once a lookup)
    std::string text;        // reply text as the server sent it
    // The response under way has ended: the replies of its text are all there are (HTTP,
    // whose responses each carry one reply).
    bool responseEnded = false;
    bool closed = false;  // the server closed the connection
    std::optional<TransportFailure> failure;
};

// The replies a response was cut into, where each carries one (FramesReplies): how many,
// and the status of the second.
struct ResponseCount {
    std::size_t replies = 0;
    std::string extra;
};

class Transport {
public:
    virtual ~Transport() = default;
    // Asks the socket to connect; a request it refuses at once throws tracklore::Failure.
    virtual void Open(const ServerAddress& server) = 0;
    // The hello's words, for a transport that sends them with every command.
    virtual void SetHello(std::string words) { (void)words; }
    // Commands (without line ends) that go out together; a refusal of the socket comes
    // back as the failure.
    virtual Delivery Send(const std::vector<std::string>& commands) = 0;
    virtual void Close() = 0;
    virtual std::string LocalIP() = 0;
    // What has come of a response still under way, for a time-out's message ("" when
    // nothing has, or the transport does not frame responses).
    virtual std::string Pending() const { return {}; }
    // Whether each response carries one reply, judged once it has ended (responseEnded):
    // why the response is no answer to `request`, "" when it is one.
    virtual bool FramesReplies() const { return false; }
    virtual std::string ResponseFault(const ResponseCount& response, std::string_view request) const {
        (void)response, (void)request;
        return {};
    }

    // The socket's events, for the lookup under way.
    virtual Delivery OnConnect() = 0;
    virtual Delivery OnData(std::string bytes) = 0;
    virtual Delivery OnClose() = 0;
    virtual Delivery OnError(std::int32_t number, const std::string& description) = 0;
};

// The connection policy both transports share. A socket bound to a port and aimed at the
// same port of this host, with nobody listening there, connects to itself (a
// simultaneous open): that is a refused connection, not a server.
bool ConnectedToItself(Socket& socket, std::int32_t remotePort);

// Asks `socket` to connect to the server from `localPort` (0: a port the system chooses),
// as both transports open and open again.
void ConnectSocket(Socket& socket, const ServerAddress& server, std::int32_t localPort);

// A failure to report (LookupOutcome::NetworkError unless said).
Delivery Failed(std::string detail, LookupOutcome outcome = LookupOutcome::NetworkError);

} // namespace tracklore
