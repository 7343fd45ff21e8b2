#pragma once
// HTTP cddb.cgi: each command is one GET request with the hello and "proto=6" beside
// it, on a keep-alive connection; a request the server closed (or reset) the connection
// on before answering is sent again on a new one, once a lookup; the response bodies are
// the replies.
#include "../disc/cxx20.h"
#include "transport.h"

#include "../protocol/http.h"

#include <optional>
#include <vector>

namespace tracklore {

class HttpTransport : public Transport, private SocketEvents {
public:
    explicit HttpTransport(Socket& socket);
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    void Open(const ServerAddress& server) override;
    void SetHello(std::string words) override { hello_ = std::move(words); }
    void Send(const std::vector<std::string>& commands) override;
    void Close() override;
    std::string LocalIP() override { return socket_.LocalIP(); }
    std::string Pending() const override;

private:
    void OnConnect() override;
    void OnDataArrival(std::int32_t bytesTotal) override;
    void OnClose() override;
    void OnError(std::int32_t number, const std::string& description) override;

    void Connect();
    void SendNext();
    void Drain();
    void Fail(LookupOutcome outcome, std::string detail);
    bool SendAgain();

    Socket& socket_;
    ServerAddress server_;
    std::string hello_;
    bool open_ = false;         // a lookup is using this transport
    bool connected_ = false;    // the socket's connection is up
    bool connecting_ = false;
    bool everConnected_ = false;
    std::vector<std::string> waiting_;      // commands not sent yet (a few: a vector, smaller than a deque)
    std::optional<std::string> inFlight_;   // the command whose response is awaited
    bool retried_ = false;                  // a request has been sent again (once a lookup)
    std::size_t responseBytes_ = 0;         // of the in-flight response so far
    http::ResponseReader reader_;
    // Socket events that arrive while one is being handled (a host that pumps messages
    // inside an event) wait here, so that they are handled in order.
    std::string inbox_;
    bool closedPending_ = false;
    bool draining_ = false;
    std::uint64_t generation_ = 0;  // bumped by Open and Close
};

} // namespace tracklore
