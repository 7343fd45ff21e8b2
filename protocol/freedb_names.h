#pragma once
// The names of freedb's layout (ROOT/CATEGORY/DISCID), without touching a file system:
// the one place that decides which text from the network may become a file's name.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tracklore::layout {

inline constexpr std::array<std::string_view, 11> kCategories{
    "blues", "classical", "country", "data", "folk", "jazz", "misc", "newage", "reggae", "rock", "soundtrack"};

// One of the eleven, written as they are (lower case).
bool IsCategory(std::string_view name);

// "CATEGORY/DISCID" with the id in lower case; nullopt unless the category is one of the
// eleven and the id is eight hexadecimal digits.
std::optional<std::string> EntryName(std::string_view category, std::string_view discId);

} // namespace tracklore::layout
