#include "extra_stuff.h"

namespace tracklore::ExtraStuff {

std::string LocalComputerName(ComputerName& platform) {
    constexpr std::size_t kMaxName = 15;
    std::string name = platform.Get();
    if (name.size() > kMaxName) name.resize(kMaxName);
    return name;
}

} // namespace tracklore::ExtraStuff
