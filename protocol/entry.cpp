/*
 * Turns the text of a disc entry into fields and back into lines for storage or a reply.
 * ParseEntry reads a list of lines in full, while SummarizeEntry takes from one text just the
 * title, the offsets and the length; both hand comment lines to ReadComment and hold its "inside
 * the offset list" flag between calls. The remaining functions work on raw lines without
 * interpreting keys: AppendReplyLines frames them for the wire, EntryLines splits a text, and
 * WriteEntry joins lines with LF.
 */
#include "entry.h"

#include "text.h"

#include <cctype>

namespace tracklore {
namespace {

// A recognised pair is consumed whole, so an escaped backslash followed by n gives a backslash and
// the letter n, not a line break. An unknown escape, or a backslash at the very end, stays as it
// is.
std::string Unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[i + 1];
            if (next == 'n') { out += '\n'; ++i; continue; }
            if (next == 't') { out += '\t'; ++i; continue; }
            if (next == '\\') { out += '\\'; ++i; continue; }
        }
        out += value[i];
    }
    return out;
}

// The leading decimal digits, capped where no CD goes.
std::uint32_t Number(std::string_view digits) {
    std::uint32_t n = 0;
    for (const char c : digits) {
        // The test comes before the multiplication: n is at most 100000000 there, so the result is
        // at most 1000000009 and fits 32 bits.
        if (!std::isdigit(static_cast<unsigned char>(c)) || n > 100000000) break;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

// "# Track frame offsets:" then one "#\tNUMBER" per track; "# Disc length: N seconds".
template <typename Fields>
void ReadComment(std::string_view line, bool& inOffsets, Fields& entry) {
    // Needs a non-empty line; both callers have already seen the "#" at its start.
    std::string_view rest = line.substr(1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (ContainsNoCase(line, "Track frame offsets")) {
        inOffsets = true;
        return;
    }
    // Numbers count as offsets only directly after the heading. The first comment that is not a
    // number, a bare "#" included, ends the list.
    if (inOffsets && !rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
        entry.offsets.push_back(Number(rest));
        return;
    }
    inOffsets = false;
    if (const std::size_t at = FindNoCase(line, "Disc length:"); at != std::string_view::npos) {
        // 12 is the length of "Disc length:". Number stops at the first non-digit, so "2663
        // seconds" gives 2663.
        std::string_view length = line.substr(at + 12);
        while (!length.empty() && length.front() == ' ') length.remove_prefix(1);
        entry.seconds = Number(length);
    }
}

// The track index of a per-track key such as TTITLE7 (`prefix` then digits, in any
// case); -1 for another key or an index beyond a CD's.
int TrackIndex(std::string_view key, std::string_view prefix) {
    // The prefix alone, without digits, is no track key.
    if (key.size() <= prefix.size() || FindNoCase(key, prefix) != 0) return -1;
    const auto n = DecimalNumber(key.substr(prefix.size()), kMaxTracks - 1);
    return n ? static_cast<int>(*n) : -1;
}

} // namespace

std::string& TrackTitles::operator[](int track) {
    auto it = titles_.begin();
    while (it != titles_.end() && it->first < track) ++it;
    // Inserting at the found position keeps the titles in ascending track order, whatever order
    // the lines come in.
    if (it == titles_.end() || it->first != track) it = titles_.emplace(it, track, std::string());
    return it->second;
}

Entry ParseEntry(const std::vector<std::string>& lines) {
    Entry entry;
    bool inOffsets = false;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] == '#') {
            ReadComment(line, inOffsets, entry);
            continue;
        }
        // Any line that is not a comment, even a blank one, also ends the offset list.
        inOffsets = false;
        if (line.empty()) continue;
        // The first "=" splits the line, so a value may itself contain "=".
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string_view key = std::string_view(line).substr(0, eq);
        const std::string value = Unescape(std::string_view(line).substr(eq + 1));
        if (EqualsNoCase(key, "DTITLE")) {
            // Repeated keys continue the value. An empty "DTITLE=" still makes the title present,
            // unlike an entry with no such line.
            entry.discTitle = entry.discTitle.value_or("") + value;
        } else if (EqualsNoCase(key, "DYEAR")) {
            entry.year += value;
        } else if (EqualsNoCase(key, "DGENRE")) {
            entry.genre += value;
        } else if (EqualsNoCase(key, "EXTD")) {
            entry.extendedData += value;
        } else if (const int title = TrackIndex(key, "TTITLE"); title >= 0) {
            entry.trackTitles[title] += value;
        } else if (const int extended = TrackIndex(key, "EXTT"); extended >= 0) {
            entry.extendedTitles[extended] += value;
        }
    }
    return entry;
}

// Unlike ParseEntry, this leaves the title's escapes undecoded.
EntrySummary SummarizeEntry(std::string_view text) {
    EntrySummary summary;
    bool inOffsets = false;
    for (const std::string_view line : Lines(text)) {
        if (!line.empty() && line[0] == '#') {
            ReadComment(line, inOffsets, summary);
            continue;
        }
        inOffsets = false;
        if (line.size() > 7 && FindNoCase(line, "DTITLE=") == 0) summary.title += line.substr(7);
    }
    return summary;
}

// With a null `out` it only measures. The line ".a" counts 2 + 2 + 1 = 5 bytes and goes out as
// "..a" with CR LF; the status line and the closing "." are not included.
std::size_t AppendReplyLines(std::string_view text, std::string* out) {
    std::size_t bytes = 0;
    for (const std::string_view line : Lines(text)) {
        const bool stuffed = !line.empty() && line.front() == '.';
        bytes += line.size() + 2 + (stuffed ? 1 : 0);
        if (!out) continue;
        if (stuffed) *out += '.';
        out->append(line);
        out->append("\r\n");
    }
    return bytes;
}

std::vector<std::string> EntryLines(std::string_view text) {
    std::vector<std::string> lines;
    for (const std::string_view line : Lines(text)) lines.emplace_back(line);
    return lines;
}

std::string WriteEntry(const std::vector<std::string>& lines) {
    std::string text;
    for (std::string_view line : lines) {
        // Drops one trailing CR, so lines that came with CR LF are stored with LF alone.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        text += line;
        text += '\n';
    }
    return text;
}

} // namespace tracklore
