#pragma once
// One subcommand of the tracklore tool: it gets its own arguments (after the subcommand
// name) and returns the process exit code.
#include <string>
#include <vector>

namespace tracklore::cli {

// Exit codes shared by every subcommand.
enum Exit : int {
    kOk = 0,
    kUsage = 2,
    kUnreadableDisc = 3,
};

int Discid(const std::vector<std::string>& args);

} // namespace tracklore::cli
