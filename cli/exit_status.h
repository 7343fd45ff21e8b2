#pragma once
// The tool's exit status, the same for every command.

namespace tracklore::cli {

enum Exit : int {
    kOk = 0,
    kNotFound = 1,
    kUsage = 2,
    kUnreadableDisc = 3,
    kNetworkFailure = 4,
    kServerError = 5,
    kOutputFailed = 6,  // standard output could not be written (a full disk, a closed output)
};

} // namespace tracklore::cli
