#include "cache.h"

#include "protocol/entry.h"
#include "protocol/freedb_names.h"
#include "protocol/text.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tracklore {
namespace {

// An entry is a few kilobytes, a list of matches less; anything past a reply's bound is
// neither.
constexpr std::size_t kMaxEntryBytes = 1024 * 1024;

constexpr std::string_view kListFolder = ".matches";
constexpr std::string_view kListFormat = "# tracklore matches 1";
constexpr std::string_view kTemporaryInfix = ".tmp-";

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower;
}

bool IsHex(std::string_view text) {
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return !text.empty();
}

// Now, as "2026-06-24T12:00:00Z".
std::string UtcNow() {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    const auto two = [](long n) { return std::string(1, static_cast<char>('0' + n / 10)) + static_cast<char>('0' + n % 10); };
    return std::to_string(static_cast<int>(date.year())) + "-" + two(static_cast<unsigned>(date.month())) + "-" +
           two(static_cast<unsigned>(date.day())) + "T" + two(time.hours().count()) + ":" + two(time.minutes().count()) +
           ":" + two(time.seconds().count()) + "Z";
}

struct MatchList {
    std::string query;
    std::string seen;
    bool exact = true;
    std::vector<Match> matches;
};

std::string ListName(std::string_view discId) { return std::string(kListFolder) + "/" + Lower(discId); }

// FOLDER/FILE, as the layout's names and ListName give them.
std::pair<std::string, std::string> Parts(const std::string& name) {
    const std::size_t slash = name.find('/');
    return {name.substr(0, slash), name.substr(slash + 1)};
}

std::string MatchRow(const Match& match) {
    return match.category + " " + match.discId + (match.title.empty() ? "" : " " + match.title);
}

// The list's file as the header describes it; nullopt with the reason in `why` for one
// that is not.
std::optional<MatchList> ParseList(std::string_view text, std::string& why) {
    const std::vector<std::string_view> lines = Lines(text);
    if (lines.empty() || lines[0] != kListFormat) {
        why = "not a list of matches (its first line is not \"" + std::string(kListFormat) + "\")";
        return std::nullopt;
    }
    if (lines.size() < 5 || lines[1].rfind("cddb query ", 0) != 0 || lines[2].empty() ||
        (lines[3] != "exact" && lines[3] != "inexact")) {
        why = "its query, time or kind of match is missing";
        return std::nullopt;
    }
    MatchList list{std::string(lines[1]), std::string(lines[2]), lines[3] == "exact", {}};
    for (std::size_t i = 4; i < lines.size(); ++i) {
        auto match = ParseMatch(lines[i]);
        if (!match) {
            why = "line " + std::to_string(i + 1) + " is not a match (CATEGORY DISCID TITLE)";
            return std::nullopt;
        }
        list.matches.push_back(std::move(*match));
    }
    return list;
}

// Why an entry file is no whole entry of a disc of `tracks` tracks (0: of any); empty
// when it is one.
std::string Unsound(std::string_view text, const Entry& entry, std::size_t tracks) {
    if (text.empty()) return "an empty file, not an entry";
    if (!entry.discTitle) return "no DTITLE line, so not a whole entry";
    if (tracks && entry.offsets.size() != tracks)
        return (entry.offsets.empty() ? std::string("no") : std::to_string(entry.offsets.size())) +
               " track offsets for a disc of " + std::to_string(tracks) + " tracks";
    return {};
}

} // namespace

std::string TemporaryName(std::string_view file, std::uint64_t unique) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "." + std::string(file) + std::string(kTemporaryInfix);
    for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(unique >> shift) & 0xF];
    return name;
}

bool IsTemporaryName(std::string_view name) {
    const std::size_t infix = name.rfind(kTemporaryInfix);
    return name.size() > 1 && name[0] == '.' && infix != std::string_view::npos && infix > 1 &&
           name.size() - infix - kTemporaryInfix.size() == 16 && IsHex(name.substr(infix + kTemporaryInfix.size()));
}

CachedFile EntryCache::ReadFile(const std::string& name) const {
    const auto [folder, file] = Parts(name);
    return files_->Read(root_, folder, file, kMaxEntryBytes);
}

bool EntryCache::WriteFile(const std::string& name, std::string_view bytes, std::string& error) const {
    const auto [folder, file] = Parts(name);
    return files_->Replace(root_, folder, file, bytes, error);
}

std::optional<std::vector<std::string>> EntryCache::ReadEntry(const Match& match, std::size_t tracks,
                                                             std::vector<std::string>& problems) const {
    const auto name = layout::EntryName(match.category, match.discId);
    if (!name) return std::nullopt;  // nothing of that name can be stored
    CachedFile file = ReadFile(*name);
    if (!file.bytes) {
        if (!file.problem.empty()) problems.push_back(std::move(file.problem));
        return std::nullopt;
    }
    if (!IsValidUtf8(*file.bytes)) *file.bytes = Latin1ToUtf8(*file.bytes);
    std::vector<std::string> lines = EntryLines(*file.bytes);
    // Listed as this disc's exact match, the entry must be of a disc with its tracks.
    if (const std::string why = Unsound(*file.bytes, ParseEntry(lines), tracks); !why.empty()) {
        problems.push_back(root_ + "/" + *name + ": " + why);
        return std::nullopt;
    }
    return lines;
}

std::vector<CachedEntry> EntryCache::Find(std::string_view discId, std::size_t tracks,
                                          std::vector<std::string>* problems) const {
    std::vector<CachedEntry> found;
    std::vector<std::string> own;
    std::vector<std::string>& seen = problems ? *problems : own;
    for (const std::string_view category : layout::kCategories) {
        const auto name = layout::EntryName(category, discId);
        if (!name) return found;  // not an id: nothing can be stored under it
        CachedFile file = ReadFile(*name);
        if (!file.bytes) {
            // One problem of the root (a file where the folder should be) is met in every
            // category: said once.
            if (!file.problem.empty() && std::find(seen.begin(), seen.end(), file.problem) == seen.end())
                seen.push_back(std::move(file.problem));
            continue;
        }
        if (!IsValidUtf8(*file.bytes)) *file.bytes = Latin1ToUtf8(*file.bytes);
        std::vector<std::string> lines = EntryLines(*file.bytes);
        const Entry entry = ParseEntry(lines);
        // The same id can name different discs: the track count tells them apart.
        if (entry.offsets.size() != tracks && !entry.offsets.empty()) continue;
        if (const std::string why = Unsound(*file.bytes, entry, tracks); !why.empty()) {
            seen.push_back(root_ + "/" + *name + ": " + why);
            continue;
        }
        found.push_back({{std::string(category), name->substr(category.size() + 1), *entry.discTitle}, std::move(lines)});
    }
    return found;
}

CacheAnswer EntryCache::Answer(std::string_view query, const DialogueOptions& options) const {
    CacheAnswer answer;
    const std::vector<std::string_view> words = Words(query);
    const auto tracks = words.size() > 3 ? ParseDecimal(words[3], 99) : std::nullopt;
    if (!tracks || !IsDiscId(words[2])) {
        answer.lacking = "the query names no disc the cache can hold";
        return answer;
    }
    const std::string disc = Lower(words[2]);

    std::optional<MatchList> list;
    CachedFile file = ReadFile(ListName(disc));
    if (file.bytes) {
        std::string why;
        list = ParseList(*file.bytes, why);
        if (!list) answer.problems.push_back(root_ + "/" + ListName(disc) + ": " + why);
    } else if (!file.problem.empty()) {
        answer.problems.push_back(std::move(file.problem));
    }
    if (list && list->query == query) {
        answer.matches = std::move(list->matches);
        answer.exact = list->exact;
        answer.seen = std::move(list->seen);
        if (options.listOnly) {
            answer.whole = true;
            return answer;
        }
        const auto chosen = MatchToRead(options, answer.matches.size());
        if (!chosen) {
            answer.lacking = "the cache's list for disc " + disc + " has " + std::to_string(answer.matches.size()) + " " +
                             (answer.matches.size() == 1 ? "match" : "matches");
            return answer;
        }
        const Match& match = answer.matches[*chosen];
        answer.entry = ReadEntry(match, Lower(match.discId) == disc ? *tracks : 0, answer.problems);
        answer.whole = answer.entry.has_value();
        if (!answer.whole)
            answer.lacking = "match " + std::to_string(*chosen + 1) + " of disc " + disc + " (" + match.category + " " +
                             match.discId + ") is not in the cache";
        return answer;
    }

    // No list for this query: the one entry of the disc answers a plain lookup; of
    // several, which the server lists first is not known.
    std::vector<CachedEntry> found = Find(disc, *tracks, &answer.problems);
    if (!options.listOnly && options.match == 1 && found.size() == 1) {
        answer.whole = true;
        answer.matches = {found[0].match};
        answer.entry = std::move(found[0].lines);
        return answer;
    }
    answer.lacking = found.empty() ? "disc " + disc + " is not in the cache"
                                   : "the cache holds " + std::to_string(found.size()) + " " +
                                         (found.size() == 1 ? "entry" : "entries") + " for disc " + disc +
                                         " but not the server's list of matches";
    return answer;
}

Stored EntryCache::Store(const Match& match, const std::vector<std::string>& lines, std::string& error) const {
    const auto name = layout::EntryName(match.category, match.discId);
    if (!name) {
        error = layout::IsCategory(match.category)
                    ? "'" + match.discId + "' is not a disc id (eight hexadecimal digits)"
                    : "'" + match.category + "' is not one of freedb's eleven categories";
        return Stored::Refused;
    }
    const std::string text = WriteEntry(lines);
    if (text.size() > kMaxEntryBytes) {
        error = "an entry of " + std::to_string(text.size()) + " bytes is over the bound";
        return Stored::Refused;
    }
    return WriteFile(*name, text, error) ? Stored::Yes : Stored::Failed;
}

Stored EntryCache::StoreList(std::string_view query, const std::vector<Match>& matches, bool exact,
                             std::string& error) const {
    const std::vector<std::string_view> words = Words(query);
    if (words.size() < 4 || !IsDiscId(words[2]) || matches.empty()) {
        error = "no list of matches for a disc id";
        return Stored::Refused;
    }
    std::string text = std::string(kListFormat) + "\n" + std::string(query) + "\n" + UtcNow() + "\n" +
                       (exact ? "exact" : "inexact") + "\n";
    for (const Match& match : matches) {
        // Each row must read back as the match it was: no line break inside.
        const std::string row = MatchRow(match);
        const auto back = ParseMatch(row);
        if (row.find_first_of("\r\n") != std::string::npos || !back || back->category != match.category ||
            back->discId != match.discId || back->title != match.title) {
            error = "the match '" + match.category + " " + match.discId + "' cannot be written as one line";
            return Stored::Refused;
        }
        text += row + "\n";
    }
    if (text.size() > kMaxEntryBytes) {
        error = "a list of " + std::to_string(text.size()) + " bytes is over the bound";
        return Stored::Refused;
    }
    return WriteFile(ListName(words[2]), text, error) ? Stored::Yes : Stored::Failed;
}

CacheSetting ReadCacheSetting(const Settings& settings) {
    const auto setting = settings.Get("TRACKLORE_CACHE");
    if (!setting || setting->empty()) return CacheSetting::Unset;
    const std::string word = Lower(*setting);
    if (word == "off") return CacheSetting::Off;
    if (word == "on") return CacheSetting::On;
    return CacheSetting::Folder;
}

std::optional<std::string> CacheFolder(const Settings& settings, std::string_view fallback, bool byDefault) {
    switch (ReadCacheSetting(settings)) {
    case CacheSetting::Off: return std::nullopt;
    case CacheSetting::Folder: return *settings.Get("TRACKLORE_CACHE");
    case CacheSetting::Unset:
        if (!byDefault) return std::nullopt;
        break;
    case CacheSetting::On: break;
    }
    if (fallback.empty()) return std::nullopt;
    return std::string(fallback);
}

} // namespace tracklore
