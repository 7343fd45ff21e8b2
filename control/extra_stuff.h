#pragma once
// The module the control's computer-name function has always lived in, kept under that
// name: it holds that one function, ExtraStuff::LocalComputerName, which gives the hello
// its default user.
#include "services.h"

#include <string>

namespace tracklore::ExtraStuff {

// The computer name for the hello command (UTF-8), asked afresh each time: at most 15
// characters (what a 16-character buffer holds beside its terminating zero), or empty.
std::string LocalComputerName(ComputerName& platform);

} // namespace tracklore::ExtraStuff
