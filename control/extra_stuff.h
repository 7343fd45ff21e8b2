#pragma once
#include "services.h"

#include <string>

namespace tracklore::ExtraStuff {

// The computer name for the hello command (UTF-8), asked afresh each time: at most 15
// characters (what a 16-character buffer holds beside its terminating zero), or empty.
std::string LocalComputerName(ComputerName& platform);

} // namespace tracklore::ExtraStuff
