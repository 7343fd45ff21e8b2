#pragma once
// The tool's commands: each gets its own arguments (those after its name) and returns the
// exit status.
#include <string>
#include <vector>

namespace tracklore::cli {

int Discid(const std::vector<std::string>& args);
int Lookup(const std::vector<std::string>& args);
int Serve(const std::vector<std::string>& args);
int Import(const std::vector<std::string>& args);

} // namespace tracklore::cli
