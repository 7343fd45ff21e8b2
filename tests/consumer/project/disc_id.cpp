// A program outside the tree: prints the CDDB disc id of a disc (an image, or a drive)
// through Tracklore::disc, read through both error styles, which must agree.
#include <tracklore/tracklore.h>

#include <cstdio>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::error_code ec;
    std::string message;
    const tracklore::Disc disc = tracklore::ReadDisc(argv[1], ec, &message);
    try {
        const tracklore::Disc again = tracklore::ReadDisc(argv[1]);
        if (ec || again != disc) {
            std::fprintf(stderr, "the two error styles disagree: %s\n", message.c_str());
            return 3;
        }
    } catch (const tracklore::Error& e) {
        if (e.code() != ec || message != e.what()) {
            std::fprintf(stderr, "the two error styles disagree: '%s' and '%s'\n", message.c_str(), e.what());
            return 3;
        }
        std::fprintf(stderr, "%s: %s\n", ec.message().c_str(), e.what());
        return 1;
    }
    std::printf("%s\n", disc.FreedbId().c_str());
    return 0;
}
