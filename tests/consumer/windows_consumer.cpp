// A Windows program that includes <windows.h> before Tracklore's headers, as most do: the
// class it derives from is tracklore::MessageBox still (the macro's MessageBoxW names it),
// and it links against the library built without <windows.h>.
#include <windows.h>

#include <tracklore/control/cddb.h>
#include <tracklore/disc/ccd.h>
#include <tracklore/disc/image_device.h>
#include <tracklore/disc/mci/mci_device.h>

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
