/*
 * Prints a command's usage error on standard error or its help on standard output, and returns the
 * exit status that belongs to it.
 */
#include "usage.h"

#include "output.h"

#include <cstdio>

namespace tracklore::cli {

int UsageError(const char* command, const char* usageLine, const std::string& message) {
    std::fprintf(stderr, "tracklore %s: %s\n%s(try 'tracklore %s --help')\n", command, message.c_str(), usageLine,
                 command);
    return kUsage;
}

int Help(const char* usageLine, const char* help) { return WriteOutput(std::string(usageLine) + help); }

} // namespace tracklore::cli
