// The entry format: ParseEntry on any text; the lines EntryLines gives and WriteEntry
// writes back read the same again (the cache stores entries so); and the server, which
// reads the same files for its matches, finds the same offsets and length as the client.
//   input: an entry file's text
#include "fuzz_input.h"

#include "protocol/entry.h"
#include "protocol/text.h"
#include "server/database.h"

namespace tracklore::fuzz {
namespace {

bool Same(const Entry& a, const Entry& b) {
    return a.discTitle == b.discTitle && a.trackTitles == b.trackTitles && a.year == b.year && a.genre == b.genre &&
           a.offsets == b.offsets && a.seconds == b.seconds;
}

std::string WithoutOneCr(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

} // namespace
int TestOneInput(Input& in) {
    const std::string text(in.Rest());

    const std::vector<std::string> lines = EntryLines(text);
    std::size_t newlines = 0;
    for (const char c : text) newlines += c == '\n';
    FUZZ_CHECK(lines.size() == newlines + (text.empty() || text.back() == '\n' ? 0 : 1));
    for (const std::string& line : lines) FUZZ_CHECK(line.find('\n') == std::string::npos);

    const Entry entry = ParseEntry(lines);
    for (const auto& [track, title] : entry.trackTitles) {
        FUZZ_CHECK(track >= 0 && track <= 98);
        (void)title;
    }

    // Written and read back: the same lines, less a CR left at the end of one. A line that
    // ends in CR even after that is left out: its CR and the LF written after it read back
    // as a CR LF line end.
    const std::string written = WriteEntry(lines);
    std::size_t writtenNewlines = 0;
    for (const char c : written) writtenNewlines += c == '\n';
    FUZZ_CHECK(writtenNewlines == lines.size());
    FUZZ_CHECK(written.empty() || written.back() == '\n');
    const std::vector<std::string> again = EntryLines(written);
    FUZZ_CHECK(again.size() == lines.size());
    std::vector<std::string> trimmed;
    bool twoCrs = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        trimmed.push_back(WithoutOneCr(lines[i]));
        if (!trimmed[i].empty() && trimmed[i].back() == '\r') twoCrs = true;
        else FUZZ_CHECK(again[i] == trimmed[i]);
    }
    if (!twoCrs) FUZZ_CHECK(Same(ParseEntry(again), ParseEntry(trimmed)));
    if (trimmed == lines) FUZZ_CHECK(WriteEntry(again) == written);

    // Text with CR LF line ends is the same entry as with LF.
    std::string crlf;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) crlf += '\r';
        crlf += text[i];
    }
    FUZZ_CHECK(Same(ParseEntry(EntryLines(crlf)), entry));

    // What the server reads of the same file.
    const server::DatabaseEntry served = server::ParseDatabaseEntry("misc", "7a0b4c09", text);
    FUZZ_CHECK(served.text == text);
    FUZZ_CHECK(served.lines == EntryLines(DecodeServerText(text)));
    FUZZ_CHECK(served.offsets == entry.offsets);
    FUZZ_CHECK(served.seconds == entry.seconds);
    return 0;
}

} // namespace tracklore::fuzz
