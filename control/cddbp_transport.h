#pragma once
// CDDBP: one TCP connection, from local port 8880 as the control has always used it (or
// from a port the system chooses when 8880 is taken: two lookups at once, a server on 8880
// of this host), commands as CR LF lines, the replies as a stream.
#include "../disc/cxx20.h"
#include "transport.h"

namespace tracklore {

class CddbpTransport : public Transport {
public:
    explicit CddbpTransport(Socket& socket) : socket_(socket) {}
    CddbpTransport(const CddbpTransport&) = delete;
    CddbpTransport& operator=(const CddbpTransport&) = delete;

    void Open(const ServerAddress& server) override;
    Delivery Send(const std::vector<std::string>& commands) override;
    void Close() override;
    std::string LocalIP() override { return socket_.LocalIP(); }

    Delivery OnConnect() override;
    Delivery OnData(std::string bytes) override;
    Delivery OnClose() override;
    Delivery OnError(std::int32_t number, const std::string& description) override;

private:
    Socket& socket_;
    ServerAddress server_;
    bool open_ = false;
    bool anyLocalPort_ = false;  // 8880 was taken: this lookup lets the system choose
};

} // namespace tracklore
