#include "cache.h"

#include "protocol/entry.h"
#include "protocol/freedb_layout.h"
#include "protocol/text.h"

namespace tracklore {

std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::vector<CachedEntry> EntryCache::Find(std::string_view discId, std::size_t tracks) const {
    std::vector<CachedEntry> found;
    for (const std::string_view category : layout::kCategories) {
        const auto path = layout::EntryPath(root_, category, discId);
        if (!path) return found;  // not an id: nothing can be stored under it
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*path, ec)) continue;
        std::string error;
        const auto text = layout::ReadEntryFile(*path, error);
        if (!text) continue;
        std::vector<std::string> lines = EntryLines(*text);
        const Entry entry = ParseEntry(lines);
        // The same id can name different discs: the track count tells them apart.
        if (entry.offsets.size() != tracks) continue;
        std::string id(discId);
        for (char& c : id) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        found.push_back({{std::string(category), id, entry.discTitle.value_or("")}, std::move(lines)});
    }
    return found;
}

bool EntryCache::Store(const Match& match, const std::vector<std::string>& lines, std::string& error) const {
    return layout::WriteEntryFile(root_, match.category, match.discId, WriteEntry(lines), error);
}

std::optional<std::filesystem::path> CacheFolder(const Settings& settings, std::string_view fallback, bool byDefault) {
    const auto setting = settings.Get("TRACKLORE_CACHE");
    if (setting && *setting == "off") return std::nullopt;
    if (setting && !setting->empty() && *setting != "on") return PathFromUtf8(*setting);
    if (!setting && !byDefault) return std::nullopt;
    if (fallback.empty()) return std::nullopt;
    return PathFromUtf8(fallback);
}

} // namespace tracklore
