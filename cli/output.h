#pragma once
// Standard output, written through these alone: the whole text, or none of it in a file
// a full disk cut short.
#include "exit_status.h"

#include <string>
#include <string_view>

namespace tracklore::cli {

// Gives `status`, or kOutputFailed after a message on standard error when the text could
// not be written.
int WriteOutput(std::string_view text, int status = kOk);
// printf into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Standard input, output and error, when one is closed, taken by /dev/null (read-only), so
// that no file or socket the tool opens gets its number and the tool's output.
void KeepStandardDescriptorsTaken();

} // namespace tracklore::cli
