// A program outside the tree: looks up the disc in drive D: (TRACKLORE_DRIVE_D may name an
// image) on the server that TRACKLORE_SERVER names, through Tracklore::lookup.
#include <tracklore/control/cddb.h>
#include <tracklore/disc/cdio/cdio_device.h>
#include <tracklore/platform/posix/event_loop.h>
#include <tracklore/platform/posix/posix_services.h>

#include <cstdio>

// Only the public headers reach a program's include path: no folder of the source tree,
// and nothing of asio, which the headers do not need.
#if __has_include("disc/ccd.h") || __has_include("control/cddb.h") || __has_include("platform/posix/asio_socket.h")
#error "a folder of Tracklore's source tree is on the include path"
#endif
#ifdef ASIO_STANDALONE
#error "asio's settings reached a program that does not use asio"
#endif

struct Box : tracklore::MessageBox {
    void Show(std::string_view text, std::uint32_t, std::string_view) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
};

struct Events : tracklore::ControlEvents {
    explicit Events(tracklore::posix::EventLoop& loop) : loop_(loop) {}
    void AllServerMessages(std::string&) override {}
    void CDInfo(std::string& album, std::string& artist, std::int32_t&) override {
        std::printf("%s / %s\n", artist.c_str(), album.c_str());
        loop_.Stop();
    }
    void Connected() override {}
    void Disconnected() override {}

private:
    tracklore::posix::EventLoop& loop_;
};

int main() {
    tracklore::posix::EventLoop loop;
    const auto socket = loop.MakeSocket();
    const auto timer = loop.MakeTimer();
    tracklore::CdioDevice drive;
    Box box;
    tracklore::posix::HostName hostName;
    tracklore::posix::EnvironmentSettings settings;
    tracklore::CDDB control({*socket, *timer, drive, box, hostName, settings});
    Events events(loop);
    control.Advise(&events);
    control.DriveLetter("D");
    if (!control.Connect(0)) return 1;
    loop.Run();
    for (std::int32_t i = 0; control.TrackTitleCount() > 0 && i <= control.GetTrackCount(); ++i)
        std::printf("%d. %s\n", i + 1, control.GetTrackName(i).value_or("").c_str());
    return control.Outcome() == tracklore::LookupOutcome::Found ? 0 : 1;
}
