#pragma once
// Host services for tests of the control core: a socket that the test drives by hand, a
// timer it fires, settings from a table, a property bag in memory. Everything they are
// asked to do is written to one shared log, so that the order of socket calls and
// events can be asserted.
#include "control/services.h"
#include "disc/failure.h"

#include <map>
#include <string>
#include <vector>

namespace tracklore::fake {

using Log = std::vector<std::string>;

class ScriptedSocket : public Socket {
public:
    explicit ScriptedSocket(Log& log) : log_(log) {}

    SocketEvents* events = nullptr;
    std::string localIp = "192.0.2.10";
    std::string remoteIp = "198.51.100.7";
    std::int32_t boundPort = 8880;
    bool busy = false;           // Connect and the port setters refuse, as on a busy socket
    bool refuseSends = false;    // SendData throws
    std::string pending;         // what GetData hands out next
    std::vector<std::string> sent;

    void SetEvents(SocketEvents* e) override { events = e; }
    void SetLocalPort(std::int32_t port) override;
    void SetRemotePort(std::int32_t port) override;
    std::string LocalIP() override { return localIp; }
    std::string RemoteIP() override { return remoteIp; }
    std::int32_t BoundLocalPort() override { return boundPort; }
    void Connect(const std::string& host, std::int32_t port) override;
    void SendData(std::string_view bytes) override;
    std::string GetData() override;
    void Close() override;

    // The peer's side: the connection comes up; bytes arrive (as one chunk); it closes.
    void Accept();
    void Deliver(std::string bytes);
    void PeerCloses();

private:
    Log& log_;
};

class ManualTimer : public Timer {
public:
    explicit ManualTimer(Log& log) : log_(log) {}
    std::function<void()> callback;
    std::chrono::milliseconds after{0};
    std::chrono::milliseconds now{0};  // the clock, as the test moves it
    int starts = 0;
    void Start(std::chrono::milliseconds a, std::function<void()> then) override {
        ++starts;
        after = a;
        callback = std::move(then);
    }
    void Stop() override { callback = nullptr; }
    std::chrono::milliseconds Now() override { return now; }
    void Fire() {
        if (auto cb = std::move(callback)) {
            log_.push_back("timer fires");
            cb();
        }
    }

private:
    Log& log_;
};

class FixedComputerName : public ComputerName {
public:
    std::string name = "STUDIO";
    std::string Get() override { return name; }
};

class TableSettings : public Settings {
public:
    std::map<std::string, std::string, std::less<>> values;
    std::optional<std::string> Get(std::string_view name) const override {
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
};

class MemoryPropertyBag : public PropertyBag {
public:
    std::map<std::string, std::string, std::less<>> values;
    std::vector<std::string> writes;
    bool failing = false;
    std::optional<std::string> Read(std::string_view name) override {
        if (failing) throw kTypeMismatch;
        const auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void Write(std::string_view name, std::string_view value) override {
        if (failing) throw kTypeMismatch;
        writes.push_back(std::string(name) + "=" + std::string(value));
        values[std::string(name)] = value;
    }
};

// Records every event in the log; optional actions let a test play a host's handler.
class RecordingEvents : public ControlEvents {
public:
    explicit RecordingEvents(Log& log, std::string name = "host") : log_(log), name_(std::move(name)) {}
    std::function<void(std::string&)> onMessage;
    std::function<void()> onConnected, onDisconnected, onInfo;
    std::vector<std::string> messages;
    struct Info {
        std::string album, artist;
        std::int32_t total;
    };
    std::vector<Info> infos;

    void AllServerMessages(std::string& Text) override {
        messages.push_back(Text);
        log_.push_back(name_ + " AllServerMessages");
        if (onMessage) onMessage(Text);
    }
    void CDInfo(std::string& AlbumName, std::string& ArtistName, std::int32_t& TotalTracks) override {
        infos.push_back({AlbumName, ArtistName, TotalTracks});
        log_.push_back(name_ + " CDInfo " + AlbumName + "|" + ArtistName + "|" + std::to_string(TotalTracks));
        AlbumName = "changed by " + name_;
        TotalTracks = -7;
        if (onInfo) onInfo();
    }
    void Connected() override {
        log_.push_back(name_ + " Connected");
        if (onConnected) onConnected();
    }
    void Disconnected() override {
        log_.push_back(name_ + " Disconnected");
        if (onDisconnected) onDisconnected();
    }

private:
    Log& log_;
    std::string name_;
};

} // namespace tracklore::fake
