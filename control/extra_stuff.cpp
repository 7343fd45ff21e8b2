/*
 * Cuts the platform's computer name to 15 characters, leaving shorter ones whole.
 */
#include "extra_stuff.h"

#include "protocol/text.h"

namespace tracklore::ExtraStuff {

std::string LocalComputerName(ComputerName& platform) {
    constexpr std::size_t kMaxName = 15;
    return std::string(FirstCharacters(platform.Get(), kMaxName));
}

} // namespace tracklore::ExtraStuff
