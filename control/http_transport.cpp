#include "http_transport.h"

#include "disc/failure.h"
#include "protocol/text.h"

namespace tracklore {
namespace {

// A response that failed with a status of 300 or over (a redirect, 404, 429, 503) is the
// server's refusal, in its words; any other failure is what cannot be read.
LookupOutcome OutcomeOf(const http::ResponseReader& reader) {
    return reader.Status() >= 300 ? LookupOutcome::Refused : LookupOutcome::ServerError;
}

} // namespace

void HttpTransport::Open(const ServerAddress& server) {
    ConnectSocket(socket_, server, 0);  // the fixed local port is CDDBP's custom, not HTTP's
    server_ = server;
    open_ = true;
    connecting_ = true;
    connected_ = everConnected_ = false;
    waiting_.clear();
    inFlight_.reset();
    retried_ = false;
}

void HttpTransport::Close() {
    if (!open_) return;  // closed already, by a failure the glue is now reporting
    open_ = connected_ = connecting_ = false;
    waiting_.clear();
    inFlight_.reset();
    socket_.Close();
}

Delivery HttpTransport::Fail(std::string detail, LookupOutcome outcome) {
    if (!open_) return {};
    Close();
    return Failed(std::move(detail), outcome);
}

// Opens the connection again, for a request the closed one cannot carry.
Delivery HttpTransport::Connect() {
    socket_.Close();
    connected_ = false;
    connecting_ = true;
    try {
        ConnectSocket(socket_, server_, 0);
    } catch (const Failure& failure) {
        return Fail(Message("cannot connect again: {}", failure.description));
    }
    return {};
}

Delivery HttpTransport::Send(const std::vector<std::string>& commands) {
    if (!open_) return {};
    waiting_.insert(waiting_.end(), commands.begin(), commands.end());
    if (inFlight_) return {};  // one request at a time: each answer decides the next
    if (connected_) return SendNext();
    if (!connecting_) return Connect();
    return {};
}

Delivery HttpTransport::SendNext() {
    if (!inFlight_) {
        if (waiting_.empty()) return {};
        inFlight_ = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
    }
    reader_ = http::ResponseReader();
    responseBytes_ = 0;
    try {
        socket_.SendData(http::CddbRequest(server_.host, server_.port, server_.path, *inFlight_, hello_, 6));
    } catch (const Failure& failure) {
        return Fail(Message("cannot send: {}", failure.description));
    }
    return {};
}

Delivery HttpTransport::OnConnect() {
    if (!open_) return {};
    connecting_ = false;
    if (ConnectedToItself(socket_, server_.port)) return Fail("Connection refused");
    connected_ = true;
    if (!everConnected_) {
        everConnected_ = true;
        Delivery delivery;
        delivery.connected = true;  // the first request follows from there
        return delivery;
    }
    return SendNext();  // a connection opened again: the request it was opened for
}

Delivery HttpTransport::OnData(std::string bytes) {
    Delivery delivery;
    if (!open_ || !inFlight_) return delivery;  // nothing was asked: not ours to read
    responseBytes_ += bytes.size();
    const auto state = reader_.Feed(bytes, delivery.text);
    if (state == http::ResponseReader::State::Failed) {
        delivery.failure = Fail(Message("HTTP: {}", reader_.Error()), OutcomeOf(reader_)).failure;
    } else if (state == http::ResponseReader::State::Done) {
        inFlight_.reset();
        if (!reader_.KeepAlive()) {
            socket_.Close();
            connected_ = false;
        }
        delivery.responseEnded = true;
    }
    return delivery;
}

Delivery HttpTransport::OnClose() {
    if (!open_) return {};
    connected_ = false;
    if (!inFlight_) return {};  // an idle connection ended: the next request opens another
    Delivery delivery;
    if (SendAgain(delivery)) return delivery;
    if (reader_.Closed() == http::ResponseReader::State::Done) {
        inFlight_.reset();
        delivery.responseEnded = true;
        return delivery;
    }
    return Fail(Message("HTTP: {}", reader_.Error().empty() ? std::string_view("the server closed the connection")
                                                           : std::string_view(reader_.Error())),
                OutcomeOf(reader_));
}

// A connection that was up and fails before any byte of the answer (a reset keep-alive
// connection, mostly) is taken like one the server closed then.
Delivery HttpTransport::OnError(std::int32_t number, const std::string& description) {
    if (!open_) return {};
    Delivery delivery;
    if (connected_ && SendAgain(delivery)) return delivery;
    return Fail(Message("{} ({})", description, number));
}

// A request the server closed the connection on before answering it went nowhere: once
// a lookup, it goes again on a new connection.
bool HttpTransport::SendAgain(Delivery& delivery) {
    if (!inFlight_ || responseBytes_ != 0 || retried_) return false;
    retried_ = true;
    delivery = Connect();
    return true;
}

// A response is the answer to its request once its body has ended whole: then it carries
// one reply, and nothing after it. A second one (the rest of an entry after a lone "."
// inside it, say) makes the response no answer at all, nor does a body without one.
std::string HttpTransport::ResponseFault(const ResponseCount& response, std::string_view request) const {
    if (response.replies == 0)
        return Message("HTTP: the response to {} came without a reply ({})", request,
                       reader_.BodyBytes() == 0 ? "an empty body" : "blank lines only");
    if (response.replies > 1)
        return response.extra.empty()
                   ? Message("HTTP: the response to {} went on after its reply", request)
                   : Message("HTTP: the response to {} went on after its reply, with {}", request, InQuotes{response.extra});
    return {};
}

std::string HttpTransport::Pending() const {
    if (!inFlight_ || responseBytes_ == 0) return {};
    switch (reader_.state()) {
    case http::ResponseReader::State::Head:
        return Message("part of the HTTP response head came ({} bytes)", responseBytes_);
    case http::ResponseReader::State::Body: {
        std::string text = Message("the HTTP response head came, then {}", reader_.BodyBytes());
        if (const auto length = reader_.ContentLength()) AppendMessage(text, " of its {}", *length);
        text += " body bytes";
        return text;
    }
    case http::ResponseReader::State::Done:
    case http::ResponseReader::State::Failed: break;
    }
    return {};
}

} // namespace tracklore
