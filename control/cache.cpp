#include "cache.h"

#include "protocol/bounds.h"
#include "protocol/entry.h"
#include "protocol/freedb_names.h"
#include "protocol/text.h"

namespace tracklore {

std::vector<CachedEntry> EntryCache::Find(std::string_view discId, std::size_t tracks) const {
    std::vector<CachedEntry> found;
    for (const std::string_view category : layout::kCategories) {
        const auto name = layout::EntryName(category, discId);
        if (!name) return found;  // not an id: nothing can be stored under it
        auto bytes = files_->Read(root_ + "/" + *name, kMaxEntryBytes);
        if (!bytes) continue;
        if (!IsValidUtf8(*bytes)) *bytes = Latin1ToUtf8(*bytes);
        std::vector<std::string> lines = EntryLines(*bytes);
        const Entry entry = ParseEntry(lines);
        // The same id can name different discs: the track count tells them apart.
        if (entry.offsets.size() != tracks) continue;
        found.push_back({{std::string(category), name->substr(category.size() + 1), entry.discTitle.value_or("")},
                         std::move(lines)});
    }
    return found;
}

bool EntryCache::Store(const Match& match, const std::vector<std::string>& lines, std::string& error) const {
    const auto name = layout::EntryName(match.category, match.discId);
    if (!name) {
        error = layout::IsCategory(match.category)
                    ? "'" + match.discId + "' is not a disc id (eight hexadecimal digits)"
                    : "'" + match.category + "' is not one of freedb's eleven categories";
        return false;
    }
    const std::string text = WriteEntry(lines);
    if (text.size() > kMaxEntryBytes) {
        error = "an entry of " + std::to_string(text.size()) + " bytes is over the bound";
        return false;
    }
    return files_->Replace(root_ + "/" + *name, text, error);
}

std::optional<std::string> CacheFolder(const Settings& settings, std::string_view fallback, bool byDefault) {
    const auto setting = settings.Get("TRACKLORE_CACHE");
    if (setting && *setting == "off") return std::nullopt;
    if (setting && !setting->empty() && *setting != "on") return *setting;
    if (!setting && !byDefault) return std::nullopt;
    if (fallback.empty()) return std::nullopt;
    return std::string(fallback);
}

} // namespace tracklore
