#pragma once
// freedb's layout of a database on disk: ROOT/CATEGORY/DISCID, one entry per file. The
// one place where names from the network become paths and where entry files are read and
// written, for the server's database and the client's cache alike.
#include "bounds.h"
#include "freedb_names.h"

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::layout {

// A regular file's bytes, at most `limit` of them: nullopt, with "PATH: reason" in
// `error`, for a file that is missing, unreadable, not a regular file (a FIFO would
// block) or over the limit. Read to the end of what was opened, not to a size asked
// for before: a writer may rename another file over the name meanwhile.
// `what` names the file in the message ("an entry").
std::optional<std::string> ReadFileBounded(const std::filesystem::path& file, std::size_t limit, std::string& error,
                                           std::string_view what = "a file");

// Writes `bytes` to a temporary file beside `file` (making the folders it needs) and
// renames it over `file`: readers see the old file or the new one whole. False, with the
// reason in `error`, when the file system refuses.
bool ReplaceFile(const std::filesystem::path& file, std::string_view bytes, std::string& error);

// ROOT/CATEGORY/DISCID with the id in lower case. nullopt unless the category is one of
// the eleven and the id is eight hexadecimal digits: no text from a request or a reply
// can name a path outside ROOT.
std::optional<std::filesystem::path> EntryPath(const std::filesystem::path& root, std::string_view category,
                                               std::string_view discId);

// An entry file's text as UTF-8: taken as it is when it is valid UTF-8, else read as
// Latin-1. nullopt, with "PATH: reason" in `error`, for a file that is missing,
// unreadable, not a regular file or over kMaxEntryBytes.
std::optional<std::string> ReadEntryFile(const std::filesystem::path& file, std::string& error);

struct EntryFile {
    std::string category;  // the folder's name
    std::string discId;    // lower case, whatever the file name's case
    std::filesystem::path path;
};

// Every entry file below `root`, by category, then id. Files not named as a disc id
// (temporary files of WriteEntryFile among them) and hidden folders are passed over
// quietly; folders that are not one of the eleven categories, ids found twice and
// folders that cannot be listed are reported in `problems`.
std::vector<EntryFile> ListEntries(const std::filesystem::path& root, std::vector<std::string>& problems);

// Stores `text` as the entry CATEGORY/DISCID below `root`, making the folders it needs.
// The text goes to a temporary file in the entry's folder first and is then renamed over
// the entry, so readers see the old entry or the new one whole, never a part. False, with
// the reason in `error`, for a category or id EntryPath refuses, a text over
// kMaxEntryBytes or a failure of the file system.
bool WriteEntryFile(const std::filesystem::path& root, std::string_view category, std::string_view discId,
                    std::string_view text, std::string& error);

} // namespace tracklore::layout
