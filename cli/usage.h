#pragma once
// What a command says about how it is called: a usage error, or its --help.
#include <string>

namespace tracklore::cli {

// A usage error of `command`: the message, the usage line and where help is; exit 2.
int UsageError(const char* command, const char* usageLine, const std::string& message);
// --help: the usage line and the help text on standard output; exit 0.
int Help(const char* usageLine, const char* help);

} // namespace tracklore::cli
