// A program outside the tree, on <tracklore/tracklore.h> alone: reads the disc image it is
// given and looks it up on the server TRACKLORE_SERVER names (CDDBP) and, where given,
// TRACKLORE_TEST_HTTP_SERVER, blocking and on an EventLoop; then a missing image and a
// server nobody answers for, through both error styles. Prints the entry; exits 1 at the
// first check that fails, saying which.
#include <tracklore/tracklore.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// Only the public headers reach a program's include path: no folder of the source tree,
// and nothing of asio, which the headers do not need.
#if __has_include("disc/ccd.h") || __has_include("control/cddb.h") || __has_include("platform/posix/asio_socket.h")
#error "a folder of Tracklore's source tree is on the include path"
#endif
#ifdef ASIO_STANDALONE
#error "asio's settings reached a program that does not use asio"
#endif

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
}

bool Names(const std::string& message, const std::string& what) { return message.find(what) != std::string::npos; }

// A loopback port bound but not listening: connecting to it is refused, and no other
// program can take it meanwhile.
struct ClosedPort {
    ClosedPort() : fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~ClosedPort() { close(fd); }
    int fd;
    unsigned port = 0;
};

void CheckFound(const tracklore::LookupResult& result, const std::string& how) {
    Check(result.found && result.exact, how + ": found, exactly (" + result.message + ")");
    Check(result.entry.category == "rock" && result.entry.discId == "6809320a", how + ": rock 6809320a");
    Check(result.entry.artist == "The Tracklore Ensemble" && result.entry.album == "Harbour Lights", how + ": the names");
    Check(result.entry.titles.size() == 10 && result.entry.titles[0] == "Lanterns at Low Tide", how + ": ten titles");
}

} // namespace

int main(int argc, char** argv) {
    const char* server = std::getenv("TRACKLORE_SERVER");
    if (argc != 2 || !server) {
        std::fprintf(stderr, "usage: TRACKLORE_SERVER=HOST:PORT lookup DISC.cue\n");
        return 2;
    }
    const std::string image = argv[1];
    const tracklore::Disc disc = tracklore::ReadDisc(image);
    Check(disc.FreedbId() == "6809320a" && disc.LastTrack() == 10, "the disc read");

    tracklore::LookupOptions options;
    options.server = server;
    options.cache = "off";
    const tracklore::LookupResult found = tracklore::Lookup(disc, options);
    CheckFound(found, "blocking");
    std::printf("%s / %s\n", found.entry.artist.c_str(), found.entry.album.c_str());
    for (std::size_t i = 0; i < found.entry.titles.size(); ++i)
        std::printf("%zu. %s\n", i + 1, found.entry.titles[i].c_str());

    // Asynchronously, over CDDBP and HTTP at once on one loop.
    std::vector<std::string> servers{server};
    if (const char* http = std::getenv("TRACKLORE_TEST_HTTP_SERVER")) servers.emplace_back(http);
    {
        tracklore::EventLoop loop;
        std::size_t answered = 0;
        for (const std::string& s : servers) {
            tracklore::LookupOptions o = options;
            o.server = s;
            tracklore::Lookup(loop, disc, o, [&answered, s](std::error_code ec, tracklore::LookupResult result) {
                ++answered;
                Check(!ec, "async " + s + ": " + ec.message() + ": " + result.message);
                CheckFound(result, "async " + s);
            });
        }
        Check(answered == 0, "a callback came from inside Lookup");
        loop.Run();
        Check(answered == servers.size(), "every asynchronous lookup called back");
    }

    // A missing image (an image by its name, beside the one there is): both styles name it.
    const std::string missing = image.substr(0, image.rfind('/') + 1) + "no-such-disc.cue";
    try {
        tracklore::ReadDisc(missing);
        Check(false, "a missing image was read");
    } catch (const tracklore::Error& e) {
        Check(e.code() == tracklore::Errc::UnreadableImage, std::string("missing image: ") + e.code().message());
        Check(Names(e.what(), missing), std::string("the message names the image: ") + e.what());
    }
    std::error_code ec;
    std::string message;
    const tracklore::Disc none = tracklore::ReadDisc(missing, ec, &message);
    Check(ec == tracklore::Errc::UnreadableImage && ec.category().name() == std::string("tracklore"),
          "missing image, error code: " + ec.message());
    Check(Names(message, missing) && none.Offsets().empty(), "missing image, error code's message: " + message);

    // A server nobody answers for: both styles, and the loop's, name it.
    const ClosedPort closed;
    Check(closed.port != 0, "a closed port");
    tracklore::LookupOptions unreachable = options;
    unreachable.server = "127.0.0.1:" + std::to_string(closed.port);
    unreachable.timeout = std::chrono::seconds(10);
    try {
        tracklore::Lookup(disc, unreachable);
        Check(false, "a server nobody answers for answered");
    } catch (const tracklore::Error& e) {
        Check(e.code() == tracklore::Errc::ConnectionFailed, std::string("unreachable: ") + e.code().message());
        Check(Names(e.what(), unreachable.server), std::string("the message names the server: ") + e.what());
    }
    const tracklore::LookupResult refused = tracklore::Lookup(disc, unreachable, ec);
    Check(ec == tracklore::Errc::ConnectionFailed && !refused.found, "unreachable, error code: " + ec.message());
    Check(Names(refused.message, unreachable.server), "unreachable, the result's message: " + refused.message);
    {
        tracklore::EventLoop loop;
        std::error_code async;
        tracklore::Lookup(loop, disc, unreachable, [&async](std::error_code e, tracklore::LookupResult) { async = e; });
        loop.Run();
        Check(async == tracklore::Errc::ConnectionFailed, "unreachable, asynchronously: " + async.message());
    }

    Check(tracklore::Version() == std::to_string(TRACKLORE_VERSION_MAJOR) + "." + std::to_string(TRACKLORE_VERSION_MINOR) +
                                      "." + std::to_string(TRACKLORE_VERSION_PATCH),
          "the library's version is the headers'");
    return failures == 0 ? 0 : 1;
}
