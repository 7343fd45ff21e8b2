#include "database.h"

#include "protocol/entry.h"
#include "protocol/freedb_layout.h"
#include "protocol/text.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tracklore::server {
namespace {

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

DatabaseEntry ParseDatabaseEntry(std::string category, std::string discId, const std::string& text) {
    DatabaseEntry entry;
    entry.category = std::move(category);
    entry.discId = std::move(discId);
    entry.lines = EntryLines(text);
    // The offsets and the length as the entry reader finds them; the title as it is
    // written, escapes and all, since it goes back out in one reply line.
    const Entry parsed = ParseEntry(entry.lines);
    entry.offsets = parsed.offsets;
    entry.seconds = parsed.seconds;
    for (const std::string& line : entry.lines)
        if (line.size() > 7 && FindNoCase(line, "DTITLE=") == 0) entry.title += line.substr(7);
    return entry;
}

// The shared layout reader decides what is an entry: the eleven categories only (other
// folders are reported, not served), ids as eight hex digits in any case, files up to
// layout::kMaxEntryBytes, Latin-1 files read as such.
Database Database::Load(const std::filesystem::path& dir, std::vector<std::string>& problems) {
    Database db;
    for (const layout::EntryFile& file : layout::ListEntries(dir, problems)) {
        std::string error;
        std::optional<std::string> text = layout::ReadEntryFile(file.path, error);
        if (!text) {
            problems.push_back(error);
            continue;
        }
        db.entries_.push_back(ParseDatabaseEntry(file.category, file.discId, *text));
    }
    return db;  // in the listing's order: category, then disc id
}

std::vector<const DatabaseEntry*> Database::Exact(const std::string& discId, std::size_t tracks) const {
    std::vector<const DatabaseEntry*> found;
    const std::string id = Lower(discId);
    for (const DatabaseEntry& e : entries_)
        if (e.discId == id && e.offsets.size() == tracks) found.push_back(&e);
    return found;
}

std::vector<const DatabaseEntry*> Database::Inexact(std::size_t tracks, std::uint32_t seconds) const {
    const auto distance = [seconds](const DatabaseEntry& e) {
        return e.seconds > seconds ? e.seconds - seconds : seconds - e.seconds;
    };
    std::vector<const DatabaseEntry*> found;
    for (const DatabaseEntry& e : entries_)
        if (e.offsets.size() == tracks && distance(e) <= kFuzzSeconds) found.push_back(&e);
    // The closest length first: clients take the first match.
    std::stable_sort(found.begin(), found.end(),
                     [&](const DatabaseEntry* a, const DatabaseEntry* b) { return distance(*a) < distance(*b); });
    return found;
}

void Database::Reverse() { std::reverse(entries_.begin(), entries_.end()); }

const DatabaseEntry* Database::Find(const std::string& category, const std::string& discId) const {
    const std::string id = Lower(discId);
    for (const DatabaseEntry& e : entries_)
        if (e.category == category && e.discId == id) return &e;
    return nullptr;
}

} // namespace tracklore::server
