#pragma once
// freedb's layout of a database on disk: ROOT/CATEGORY/DISCID, one entry per file. The
// one place where names from the network become paths and where a root's entries are
// listed (the client's cache keeps its files through CacheFiles, control/cache.h; the
// server's importer reads the files it lists, server/importer.cpp).
#include "bounds.h"
#include "freedb_names.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::layout {

// ROOT/CATEGORY/DISCID with the id in lower case. nullopt unless the category is one of
// the eleven and the id is eight hexadecimal digits: no text from a request or a reply
// can name a path outside ROOT.
std::optional<std::filesystem::path> EntryPath(const std::filesystem::path& root, std::string_view category,
                                               std::string_view discId);

struct EntryFile {
    std::string category;  // the folder's name
    std::string discId;    // lower case, whatever the file name's case
    std::filesystem::path path;
};

// Every entry file below `root`, by category, then id. Files not named as a disc id
// (the temporary files of the cache's stores among them) and hidden folders (the cache's
// lists of matches) are passed over quietly; folders that are not one of the eleven
// categories, ids found twice and folders that cannot be listed are reported in
// `problems`.
std::vector<EntryFile> ListEntries(const std::filesystem::path& root, std::vector<std::string>& problems);

} // namespace tracklore::layout
