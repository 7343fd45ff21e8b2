// A program outside the tree: prints the disc id of a disc image through Tracklore::disc.
#include <tracklore/disc/ccd.h>
#include <tracklore/disc/image_device.h>

#include <cstdio>

struct Box : tracklore::MessageBox {
    void Show(std::string_view text, std::uint32_t, std::string_view) override {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
};

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    tracklore::ImageDevice image;
    Box box;
    tracklore::CCd cd(image, box);
    cd.Init(argv[1]);
    std::printf("%s\n", cd.DiscID().c_str());
    return cd.DiscID() == tracklore::kDiscIdUnavailable ? 1 : 0;
}
