#pragma once
// Symbolic links for tests, as the system under test shows them.
#include <filesystem>
#include <string>

namespace tracklore::testing {

// `link` made a symbolic link to `target` (a path relative to the link's folder, with
// '/'), as the system shows links: on Windows a reparse point. Wine makes none itself
// (CreateSymbolicLinkW succeeds and leaves nothing), but shows a Unix link as one, so
// there the system's ln makes it. Removed with the object, before the test's folder:
// Wine shows a link that leads nowhere as nothing at all, and the folder holding it
// cannot be removed while it is there.
class SymbolicLink {
public:
    SymbolicLink(const std::string& target, std::filesystem::path link);
    ~SymbolicLink();
    SymbolicLink(const SymbolicLink&) = delete;
    SymbolicLink& operator=(const SymbolicLink&) = delete;
    bool made() const { return made_; }
    const std::string& why() const { return why_; }  // when not made

private:
    std::filesystem::path link_;
    bool made_ = false;
    std::string why_;
};

} // namespace tracklore::testing
