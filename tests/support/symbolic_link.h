#pragma once
// Symbolic links for tests, as the system under test shows them.
#include <filesystem>
#include <string>

namespace tracklore::testing {

// Makes `link` a symbolic link to `target` (a path relative to the link's folder, with
// '/'), as the system shows links: on Windows a reparse point. Wine makes none itself
// (CreateSymbolicLinkW succeeds and leaves nothing), but shows a Unix link as one, so
// there the system's ln makes it. False, with the reason in `why`, when neither can.
bool MakeSymbolicLink(const std::string& target, const std::filesystem::path& link, std::string& why);

} // namespace tracklore::testing
