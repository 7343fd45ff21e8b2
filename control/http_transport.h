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

class HttpTransport : public Transport {
public:
    explicit HttpTransport(Socket& socket) : socket_(socket) {}
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    void Open(const ServerAddress& server) override;
    void SetHello(std::string words) override { hello_ = std::move(words); }
    Delivery Send(const std::vector<std::string>& commands) override;
    void Close() override;
    std::string LocalIP() override { return socket_.LocalIP(); }
    std::string Pending() const override;
    bool FramesReplies() const override { return true; }
    std::string ResponseFault(const ResponseCount& response, std::string_view request) const override;

    Delivery OnConnect() override;
    Delivery OnData(std::string bytes) override;
    Delivery OnClose() override;
    Delivery OnError(std::int32_t number, const std::string& description) override;

private:
    Delivery Connect();
    Delivery SendNext();
    Delivery Fail(std::string detail, LookupOutcome outcome = LookupOutcome::NetworkError);
    bool SendAgain(Delivery& delivery);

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
};

} // namespace tracklore
