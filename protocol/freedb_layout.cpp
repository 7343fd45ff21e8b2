/*
 * Maps category and disc id pairs to files under a root folder, and walks such a root to list the
 * entry files it holds. Both directions use the same name checks, so a listed file is one that
 * EntryPath could name, apart from the case of its id. Listing carries on past folders it cannot
 * use, adding a line to the caller's problems, then sorts what it found so that duplicates become
 * neighbours and can be dropped.
 */
#include "freedb_layout.h"

#include "text.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <tuple>

namespace tracklore::layout {
namespace fs = std::filesystem;
namespace {

// Paths in messages: UTF-8 on every platform.
std::string PathText(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

std::optional<fs::path> EntryPath(const fs::path& root, std::string_view category, std::string_view discId) {
    if (!IsCategory(category) || !IsDiscId(discId)) return std::nullopt;
    // The checks come first because joining a path does not filter its parts: ".." or an absolute
    // name would lead out of root.
    return root / std::string(category) / LowerAscii(discId);
}

std::vector<EntryFile> ListEntries(const fs::path& root, std::vector<std::string>& problems) {
    std::vector<EntryFile> found;
    std::error_code ec;
    fs::directory_iterator folders(root, ec);
    // An unreadable root gives one problem and an empty list, not an exception.
    if (ec) {
        problems.push_back(PathText(root) + ": " + ec.message());
        return found;
    }
    for (; folders != fs::directory_iterator(); folders.increment(ec)) {
        const fs::directory_entry& folder = *folders;
        std::error_code kind;
        if (!folder.is_directory(kind)) continue;  // a README beside the categories
        const std::string category = folder.path().filename().string();
        if (category.empty() || category.front() == '.') continue;
        if (!IsCategory(category)) {
            problems.push_back(PathText(folder.path()) + ": not one of freedb's eleven categories");
            continue;
        }
        // Each folder has its own error code, so one that fails part way keeps the files found so
        // far and the walk goes on to the next folder.
        std::error_code listing;
        fs::directory_iterator files(folder.path(), listing);
        for (; !listing && files != fs::directory_iterator(); files.increment(listing)) {
            const fs::directory_entry& file = *files;
            const std::string name = file.path().filename().string();
            std::error_code fileKind;
            if (!IsDiscId(name) || !file.is_regular_file(fileKind)) continue;
            found.push_back({category, LowerAscii(name), file.path()});
        }
        if (listing) problems.push_back(PathText(folder.path()) + ": " + listing.message());
    }
    if (ec) problems.push_back(PathText(root) + ": " + ec.message());

    // One order for every run, and one entry per id: "6809320A" beside "6809320a" is the
    // same entry on a file system that tells case.
    std::sort(found.begin(), found.end(), [](const EntryFile& a, const EntryFile& b) {
        // The path breaks ties, so which of two duplicates is kept does not depend on the order of
        // the directory: "6809320A" sorts before "6809320a" and wins.
        return std::tie(a.category, a.discId, a.path) < std::tie(b.category, b.discId, b.path);
    });
    std::vector<EntryFile> unique;
    for (EntryFile& e : found) {
        if (!unique.empty() && unique.back().category == e.category && unique.back().discId == e.discId) {
            problems.push_back(PathText(e.path) + ": the same entry as " + PathText(unique.back().path));
            continue;
        }
        unique.push_back(std::move(e));
    }
    return unique;
}

} // namespace tracklore::layout
