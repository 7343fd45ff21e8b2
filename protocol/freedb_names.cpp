/*
 * Matches a category against the fixed list, case included, and joins it to the lower-cased disc
 * id only once both have passed.
 */
#include "freedb_names.h"

#include "text.h"

#include <algorithm>

namespace tracklore::layout {

bool IsCategory(std::string_view name) {
    return std::find(kCategories.begin(), kCategories.end(), name) != kCategories.end();
}

std::optional<std::string> EntryName(std::string_view category, std::string_view discId) {
    if (!IsCategory(category) || !IsDiscId(discId)) return std::nullopt;
    return std::string(category) + "/" + LowerAscii(discId);
}

} // namespace tracklore::layout
