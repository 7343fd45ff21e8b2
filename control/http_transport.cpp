#include "http_transport.h"

#include "disc/failure.h"

namespace tracklore {
namespace {

// A response that failed with a status of 300 or over (a redirect, 404, 429, 503) is the
// server's refusal, in its words; any other failure is what cannot be read.
LookupOutcome OutcomeOf(const http::ResponseReader& reader) {
    return reader.Status() >= 300 ? LookupOutcome::Refused : LookupOutcome::ServerError;
}

} // namespace

HttpTransport::HttpTransport(Socket& socket) : socket_(socket) {}

void HttpTransport::Open(const ServerAddress& server) {
    socket_.SetLocalPort(0);  // the fixed local port is CDDBP's custom, not HTTP's
    socket_.SetRemotePort(server.port);
    socket_.Connect(server.host, server.port);
    socket_.SetEvents(this);
    server_ = server;
    ++generation_;
    open_ = true;
    connecting_ = true;
    connected_ = everConnected_ = false;
    waiting_.clear();
    inFlight_.reset();
    retried_ = false;
    inbox_.clear();
    closedPending_ = false;
}

void HttpTransport::Close() {
    if (!open_) return;  // closed already, by a failure the glue is now reporting
    ++generation_;
    open_ = connected_ = connecting_ = false;
    waiting_.clear();
    inFlight_.reset();
    inbox_.clear();
    closedPending_ = false;
    socket_.Close();
}

void HttpTransport::Fail(LookupOutcome outcome, std::string detail) {
    if (!open_) return;
    Close();
    if (events_) events_->OnTransportFailed(outcome, std::move(detail));
}

// Opens the connection again, for a request the closed one cannot carry.
void HttpTransport::Connect() {
    socket_.Close();
    connected_ = false;
    connecting_ = true;
    inbox_.clear();
    closedPending_ = false;
    try {
        socket_.SetLocalPort(0);
        socket_.SetRemotePort(server_.port);
        socket_.Connect(server_.host, server_.port);
    } catch (const Failure& failure) {
        Fail(LookupOutcome::NetworkError, std::string("cannot connect again: ") + failure.description);
    }
}

void HttpTransport::Send(const std::vector<std::string>& commands) {
    if (!open_) return;
    waiting_.insert(waiting_.end(), commands.begin(), commands.end());
    if (inFlight_) return;  // one request at a time: each answer decides the next
    if (connected_) SendNext();
    else if (!connecting_) Connect();
}

void HttpTransport::SendNext() {
    if (!inFlight_) {
        if (waiting_.empty()) return;
        inFlight_ = std::move(waiting_.front());
        waiting_.erase(waiting_.begin());
    }
    reader_ = http::ResponseReader();
    responseBytes_ = 0;
    try {
        socket_.SendData(http::CddbRequest(server_.host, server_.port, server_.path, *inFlight_, hello_, 6));
    } catch (const Failure& failure) {
        Fail(LookupOutcome::NetworkError, std::string("cannot send: ") + failure.description);
    }
}

void HttpTransport::OnConnect() {
    if (!open_) return;
    connecting_ = false;
    if (ConnectedToItself(socket_, server_.port)) {
        Fail(LookupOutcome::NetworkError, "Connection refused");
        return;
    }
    connected_ = true;
    if (!everConnected_) {
        everConnected_ = true;
        if (events_) events_->OnTransportConnected();  // the first request follows from there
        return;
    }
    SendNext();  // a connection opened again: the request it was opened for
}

void HttpTransport::OnDataArrival(std::int32_t) {
    std::string bytes = socket_.GetData();
    if (!open_) return;
    inbox_ += bytes;
    Drain();
}

void HttpTransport::OnClose() {
    if (!open_) return;
    closedPending_ = true;
    Drain();
}

// A connection that was up and fails before any byte of the answer (a reset keep-alive
// connection, mostly) is taken like one the server closed then.
void HttpTransport::OnError(std::int32_t number, const std::string& description) {
    if (open_ && connected_ && SendAgain()) return;
    Fail(LookupOutcome::NetworkError, description + " (" + std::to_string(number) + ")");
}

// A request the server closed the connection on before answering it went nowhere: once
// a lookup, it goes again on a new connection.
bool HttpTransport::SendAgain() {
    if (!inFlight_ || responseBytes_ != 0 || retried_) return false;
    retried_ = true;
    Connect();
    return true;
}

std::string HttpTransport::Pending() const {
    if (!inFlight_ || responseBytes_ == 0) return {};
    switch (reader_.state()) {
    case http::ResponseReader::State::Head:
        return "part of the HTTP response head came (" + std::to_string(responseBytes_) + " bytes)";
    case http::ResponseReader::State::Body: {
        std::string text = "the HTTP response head came, then " + std::to_string(reader_.BodyBytes());
        if (const auto length = reader_.ContentLength()) text += " of its " + std::to_string(*length);
        return text + " body bytes";
    }
    case http::ResponseReader::State::Done:
    case http::ResponseReader::State::Failed: break;
    }
    return {};
}

void HttpTransport::Drain() {
    if (draining_) return;
    draining_ = true;
    while (open_ && (!inbox_.empty() || closedPending_)) {
        // A handler may end this lookup and start another from inside an event: then the
        // loop goes on with the new one's state.
        const std::uint64_t generation = generation_;
        if (!inbox_.empty()) {
            const std::string bytes = std::move(inbox_);
            inbox_.clear();
            if (!inFlight_) continue;  // nothing was asked: not ours to read
            responseBytes_ += bytes.size();
            std::string body;
            const auto state = reader_.Feed(bytes, body);
            if (!body.empty() && events_) events_->OnTransportBytes(std::move(body));
            if (generation != generation_) continue;
            if (state == http::ResponseReader::State::Failed) {
                Fail(OutcomeOf(reader_), "HTTP: " + reader_.Error());
                break;
            }
            if (state == http::ResponseReader::State::Done) {
                inFlight_.reset();
                if (!reader_.KeepAlive()) {
                    socket_.Close();
                    connected_ = false;
                    closedPending_ = false;
                }
                if (events_) events_->OnTransportReplyEnd();
                if (generation != generation_) continue;
                if (!inFlight_ && !waiting_.empty()) {
                    if (connected_) SendNext();
                    else if (!connecting_) Connect();
                }
            }
            continue;
        }
        closedPending_ = false;
        connected_ = false;
        if (!inFlight_) continue;  // an idle connection ended: the next request opens another
        if (SendAgain()) continue;
        std::string body;
        const auto state = reader_.Closed(body);
        if (!body.empty() && events_) events_->OnTransportBytes(std::move(body));
        if (generation != generation_) continue;
        if (state == http::ResponseReader::State::Done) {
            inFlight_.reset();
            if (events_) events_->OnTransportReplyEnd();
            if (generation == generation_ && open_ && !waiting_.empty() && !connecting_) Connect();
            continue;
        }
        Fail(OutcomeOf(reader_), "HTTP: " + (reader_.Error().empty() ? std::string("the server closed the connection")
                                                                     : reader_.Error()));
    }
    draining_ = false;
}

} // namespace tracklore
