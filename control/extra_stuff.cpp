#include "extra_stuff.h"

namespace tracklore::ExtraStuff {

std::string LocalComputerName(ComputerName& platform) {
    constexpr std::size_t kMaxName = 15;
    std::string name = platform.Get();
    if (name.size() <= kMaxName) return name;
    // Between characters: a UTF-8 continuation byte (10xxxxxx) at the cut means the
    // character it belongs to began before it, and goes whole.
    std::size_t cut = kMaxName;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

} // namespace tracklore::ExtraStuff
