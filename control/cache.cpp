#include "cache.h"

#include "protocol/text.h"
#include "protocol/bounds.h"
#include "protocol/entry.h"
#include "protocol/freedb_names.h"

#include <algorithm>
#include <ctime>

namespace tracklore {
namespace {

constexpr std::string_view kListFolder = ".matches";
constexpr std::string_view kListFormat = "# tracklore matches 1";
constexpr std::string_view kTemporaryInfix = ".tmp-";

// Lower-case hexadecimal digits, as the cache writes its temporary names.
bool IsLowerHex(std::string_view text) {
    for (const char c : text)
        if (HexValue(c) < 0 || LowerAscii(c) != c) return false;
    return !text.empty();
}

// Now, as "2026-06-24T12:00:00Z": the civil calendar from the days since 1970, by hand in
// 32 bits (until 2106): the standard's clock and calendar types and 64-bit division would
// weigh on the Windows control (docs/control-size.md).
std::string UtcNow() {
    const auto seconds = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint32_t day = seconds / 86400, time = seconds % 86400;
    // Eras of 400 years from March 1 of the year 0.
    const std::uint32_t shifted = day + 719468, era = shifted / 146097, dayOfEra = shifted % 146097;
    const std::uint32_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::uint32_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::uint32_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::uint32_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::uint32_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    std::string text = "0000-00-00T00:00:00Z";
    const auto put = [&text](std::size_t at, std::size_t digits, std::uint32_t value) {
        for (std::size_t i = digits; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
    };
    put(0, 4, year);
    put(5, 2, month);
    put(8, 2, dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    put(11, 2, time / 3600);
    put(14, 2, time / 60 % 60);
    put(17, 2, time % 60);
    return text;
}

// A problem of the root (a file where the folder should be) is met by every read: said once.
void Note(std::vector<std::string>& problems, std::string problem) {
    if (std::find(problems.begin(), problems.end(), problem) == problems.end()) problems.push_back(std::move(problem));
}

// Why an entry file is no whole entry of a disc of `tracks` tracks (0: of any); empty
// when it is one.
std::string Unsound(std::string_view text, const Entry& entry, std::size_t tracks) {
    if (text.empty()) return "an empty file, not an entry";
    if (!entry.discTitle) return "no DTITLE line, so not a whole entry";
    if (tracks && entry.offsets.empty()) return Message("no track offsets for a disc of {} tracks", tracks);
    if (tracks && entry.offsets.size() != tracks)
        return Message("{} track offsets for a disc of {} tracks", entry.offsets.size(), tracks);
    return {};
}

// The list's file, as the header above describes it, into `answer` when it answers
// `query`; the reason in `why` for a file that is not such a list.
bool ParseList(std::string_view text, std::string_view query, CacheAnswer& answer, std::string& why) {
    const auto next = [&text] {  // the next line, without its line end
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    if (next() != kListFormat) {
        why = "not a list of matches (its first line is not \"# tracklore matches 1\")";
        return false;
    }
    const std::string_view listed = next(), seen = next(), kind = next();
    if (listed.rfind("cddb query ", 0) != 0 || seen.empty() || (kind != "exact" && kind != "inexact") || text.empty()) {
        why = "its query, time, kind of match or matches are missing";
        return false;
    }
    std::vector<Match> matches;
    for (std::size_t number = 5; !text.empty(); ++number) {
        auto match = ParseMatch(next());
        if (!match) {
            why = Message("line {} is not a match (CATEGORY DISCID TITLE)", number);
            return false;
        }
        matches.push_back(std::move(*match));
    }
    if (listed != query) return false;  // another disc of the same id
    answer.matches = std::move(matches);
    answer.exact = kind == "exact";
    answer.seen = seen;
    return true;
}

} // namespace

std::string TemporaryName(std::string_view file, std::uint64_t unique) {
    std::string name = Message(".{}{}", file, kTemporaryInfix);
    AppendHex(name, unique, 16);
    return name;
}

bool IsTemporaryName(std::string_view name) {
    const std::size_t infix = name.rfind(kTemporaryInfix);
    return name.size() > 1 && name[0] == '.' && infix != std::string_view::npos && infix > 1 &&
           name.size() - infix - kTemporaryInfix.size() == 16 && IsLowerHex(name.substr(infix + kTemporaryInfix.size()));
}

std::optional<CachedEntry> EntryCache::ReadEntry(std::string_view category, std::string_view discId, std::size_t tracks,
                                                 bool otherDiscs, std::vector<std::string>& problems) const {
    if (!layout::EntryName(category, discId)) return std::nullopt;  // nothing of that name can be stored
    const std::string id = LowerAscii(discId);
    CachedFile file = files_->Read(root_, std::string(category), id, kMaxEntryBytes);
    if (!file.bytes) {
        if (!file.problem.empty()) Note(problems, std::move(file.problem));
        return std::nullopt;
    }
    *file.bytes = DecodeServerText(*file.bytes);
    std::vector<std::string> lines = EntryLines(*file.bytes);
    const Entry entry = ParseEntry(lines);
    // The same id can name different discs: the track count tells them apart.
    if (otherDiscs && !entry.offsets.empty() && entry.offsets.size() != tracks) return std::nullopt;
    if (const std::string why = Unsound(*file.bytes, entry, tracks); !why.empty()) {
        Note(problems, Message("{}/{}/{}: {}", root_, category, id, why));
        return std::nullopt;
    }
    return CachedEntry{{std::string(category), id, *entry.discTitle}, std::move(lines)};
}

std::vector<CachedEntry> EntryCache::Find(std::string_view discId, std::size_t tracks,
                                          std::vector<std::string>* problems) const {
    std::vector<CachedEntry> found;
    std::vector<std::string> own;
    for (const std::string_view category : layout::kCategories)
        if (auto entry = ReadEntry(category, discId, tracks, true, problems ? *problems : own)) found.push_back(std::move(*entry));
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
    const std::string disc = LowerAscii(words[2]);

    CachedFile file = files_->Read(root_, std::string(kListFolder), disc, kMaxEntryBytes);
    std::string why;
    const bool listed = file.bytes && ParseList(*file.bytes, query, answer, why);
    if (!why.empty()) Note(answer.problems, Message("{}/{}/{}: {}", root_, kListFolder, disc, why));
    if (!file.problem.empty()) Note(answer.problems, std::move(file.problem));
    if (listed) {
        if (options.listOnly) {
            answer.whole = true;
            return answer;
        }
        const auto chosen = MatchToRead(options, answer.matches.size());
        if (!chosen) {
            answer.lacking = "the cache's list has no such match";
            return answer;
        }
        const Match& match = answer.matches[*chosen];
        // Listed as this disc's exact match, the entry must be of a disc of its tracks.
        if (auto entry = ReadEntry(match.category, match.discId, LowerAscii(match.discId) == disc ? *tracks : 0, false,
                                   answer.problems))
            answer.entry = std::move(entry->lines);
        answer.whole = answer.entry.has_value();
        if (!answer.whole)
            answer.lacking = Message("{}/{}, the match asked for, is not in the cache", match.category, match.discId);
        return answer;
    }

    // No list for this query: the one entry of the disc answers a plain lookup; of
    // several, which the server lists first is not known.
    std::vector<CachedEntry> found = Find(disc, *tracks, &answer.problems);
    if (!options.listOnly && options.match == 1 && found.size() == 1) {
        answer.whole = true;
        answer.matches.push_back(std::move(found[0].match));
        answer.entry = std::move(found[0].lines);
        return answer;
    }
    answer.lacking = found.empty() ? Message("disc {} is not in the cache", disc)
                                   : Message("the cache holds no list of the server's matches for disc {}", disc);
    return answer;
}

Stored EntryCache::Store(const Match& match, const std::vector<std::string>& lines, std::string& error) const {
    if (!layout::EntryName(match.category, match.discId)) {
        error = layout::IsCategory(match.category)
                    ? Message("'{}' is not a disc id (eight hexadecimal digits)", match.discId)
                    : Message("'{}' is not one of freedb's eleven categories", match.category);
        return Stored::Refused;
    }
    const std::string text = WriteEntry(lines);
    if (text.size() > kMaxEntryBytes) {
        error = Message("an entry of {} bytes is over the bound", text.size());
        return Stored::Refused;
    }
    return files_->Replace(root_, match.category, LowerAscii(match.discId), text, error) ? Stored::Yes : Stored::Failed;
}

Stored EntryCache::StoreList(std::string_view query, const std::vector<Match>& matches, bool exact,
                             std::string& error) const {
    const std::vector<std::string_view> words = Words(query);
    if (words.size() < 4 || !IsDiscId(words[2]) || matches.empty()) {
        error = "no list of matches for a disc id";
        return Stored::Refused;
    }
    std::string text = Message("{}\n{}\n{}\n{}", kListFormat, query, UtcNow(), exact ? "exact\n" : "inexact\n");
    for (const Match& match : matches) {
        // Each row must read back as the match it was: a category and an id as a "cddb
        // read" names them, a title with no line break.
        if (!IsReadableMatch(match.category, match.discId) || match.title.find_first_of("\r\n") != std::string::npos ||
            (!match.title.empty() && match.title.front() == ' ')) {
            error = Message("the match '{} {}' cannot be written as one line", match.category, match.discId);
            return Stored::Refused;
        }
        AppendMessage(text, "{} {}{}{}\n", match.category, match.discId, match.title.empty() ? "" : " ", match.title);
    }
    if (text.size() > kMaxEntryBytes) {
        error = Message("a list of {} bytes is over the bound", text.size());
        return Stored::Refused;
    }
    return files_->Replace(root_, std::string(kListFolder), LowerAscii(words[2]), text, error) ? Stored::Yes : Stored::Failed;
}

CacheSetting ReadCacheSetting(const Settings& settings) {
    const auto setting = settings.Get("TRACKLORE_CACHE");
    if (!setting) return CacheSetting::Unset;
    const std::string word = LowerAscii(*setting);
    if (word == "off") return CacheSetting::Off;
    if (word == "on" || word.empty()) return CacheSetting::On;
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
