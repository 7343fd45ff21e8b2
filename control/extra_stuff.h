#pragma once
#include "services.h"

#include <string>

namespace tracklore::ExtraStuff {

// The computer name for the hello command (UTF-8), asked afresh each time: at most 15
// bytes (what a 16-byte buffer holds beside its terminating zero), cut between
// characters, or empty.
std::string LocalComputerName(ComputerName& platform);

} // namespace tracklore::ExtraStuff
