#pragma once
// One subcommand of the tracklore tool: it gets its own arguments (after the subcommand
// name) and returns the process exit code.
#include "disc/message_box.h"

#include <string>
#include <vector>

namespace tracklore::cli {

// Exit codes shared by every subcommand.
enum Exit : int {
    kOk = 0,
    kNotFound = 1,
    kUsage = 2,
    kUnreadableDisc = 3,
    kNetworkFailure = 4,
    kServerError = 5,
    kOutputFailed = 6,  // standard output could not be written (a full disk, a closed output)
};

int Discid(const std::vector<std::string>& args);
int Lookup(const std::vector<std::string>& args);
int Serve(const std::vector<std::string>& args);
int Import(const std::vector<std::string>& args);

// The tool's message box: the text on standard error, answered at once.
class StderrMessageBox : public MessageBox {
public:
    void Show(std::string_view text, std::uint32_t, std::string_view) override;
    bool shown = false;
    std::string last;
};

// Standard output, written through these alone: the whole text, or none of it in a file
// a full disk cut short. Gives `status`, or kOutputFailed after a message on standard
// error when the text could not be written.
int WriteOutput(std::string_view text, int status = kOk);
// printf into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Standard input, output and error, when one is closed, taken by /dev/null (read-only), so
// that no file or socket the tool opens gets its number and the tool's output.
void KeepStandardDescriptorsTaken();

// A usage error of `command`: the message, the usage line and where help is; exit 2.
int UsageError(const char* command, const char* usageLine, const std::string& message);
// --help: the usage line and the help text on standard output; exit 0.
int Help(const char* usageLine, const char* help);

class DiscSource;
// Reports a disc that could not be read (message on stderr) and gives the exit code.
int CannotRead(const DiscSource& source);

} // namespace tracklore::cli
