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

std::uint32_t Number(std::string_view digits) {
    std::uint32_t n = 0;
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || n > 100000000) break;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

} // namespace

DatabaseEntry ParseDatabaseEntry(std::string category, std::string discId, const std::string& text) {
    DatabaseEntry entry;
    entry.category = std::move(category);
    entry.discId = std::move(discId);
    bool inOffsets = false;
    for (const std::string& line : EntryLines(text)) {
        entry.lines.push_back(line);
        if (line.rfind('#', 0) == 0) {
            std::string trimmed = line.substr(1);
            trimmed.erase(0, trimmed.find_first_not_of(" \t"));
            if (ContainsNoCase(line, "Track frame offsets")) {
                inOffsets = true;
            } else if (inOffsets && !trimmed.empty() && std::isdigit(static_cast<unsigned char>(trimmed[0]))) {
                entry.offsets.push_back(Number(trimmed));
            } else {
                inOffsets = false;
                if (const std::size_t at = FindNoCase(line, "Disc length:"); at != std::string::npos) {
                    std::string_view rest = std::string_view(line).substr(at + 12);
                    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
                    entry.seconds = Number(rest);
                }
            }
            continue;
        }
        inOffsets = false;
        if (line.size() > 7 && FindNoCase(line, "DTITLE=") == 0) entry.title += line.substr(7);
    }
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

const DatabaseEntry* Database::Find(const std::string& category, const std::string& discId) const {
    const std::string id = Lower(discId);
    for (const DatabaseEntry& e : entries_)
        if (e.category == category && e.discId == id) return &e;
    return nullptr;
}

} // namespace tracklore::server
