// The cache's reading of its own files (the list of matches beside the entries, the
// entries of libcddb or of another release) and its answers: whatever the files hold, an
// answer that is whole holds the entry it reads, picked as the dialogue picks from the
// server's list; and a list the cache writes reads back as it was.
//   input: an options byte (bit 0: list only, bits 1-2: the match asked for, 1 to 4),
//          then the list file, the entry of misc/7a0b4c09 and that of jazz/7a0b4c09,
//          separated by NUL bytes
#include "fuzz_input.h"

#include "control/cache.h"
#include "protocol/entry.h"
#include "protocol/text.h"

#include <map>

namespace tracklore::fuzz {
namespace {

constexpr std::string_view kQuery = "cddb query 7a0b4c09 2 150 1150 60";

// The cache's files in memory, FOLDER/FILE below one root.
class MemoryFiles : public CacheFiles {
public:
    std::map<std::string, std::string> files;
    CachedFile Read(const std::string&, const std::string& folder, const std::string& file, std::size_t limit) override {
        const auto it = files.find(folder + "/" + file);
        if (it == files.end()) return {};
        if (it->second.size() > limit) return {std::nullopt, folder + "/" + file + ": too large"};
        return {it->second, {}};
    }
    bool Replace(const std::string&, const std::string& folder, const std::string& file, std::string_view bytes,
                 std::string&) override {
        files[folder + "/" + file] = std::string(bytes);
        return true;
    }
};

} // namespace
int TestOneInput(Input& in) {
    const std::uint8_t flags = in.Byte();
    DialogueOptions options;
    options.listOnly = flags & 1;
    options.match = static_cast<std::size_t>((flags >> 1) & 3) + 1;
    const std::vector<std::string_view> parts = SplitAt(in.Rest(), std::string_view("\0", 1));
    MemoryFiles files;
    const char* names[] = {".matches/7a0b4c09", "misc/7a0b4c09", "jazz/7a0b4c09"};
    for (std::size_t i = 0; i < parts.size() && i < 3; ++i) files.files[names[i]] = std::string(parts[i]);
    const EntryCache cache("root", files);

    const CacheAnswer answer = cache.Answer(kQuery, options);
    if (answer.whole && !options.listOnly) {
        // The entry answered is that of the stored file the match the dialogue reads names,
        // as that file's text reads, whatever else is stored.
        FUZZ_CHECK(answer.entry.has_value());
        const std::optional<std::size_t> chosen = MatchToRead(options, answer.matches.size());
        FUZZ_CHECK(chosen.has_value());
        const Match& match = answer.matches[*chosen];
        const auto stored = files.files.find(match.category + "/" + LowerAscii(match.discId));
        FUZZ_CHECK(stored != files.files.end() && stored->first != names[0]);
        FUZZ_CHECK(*answer.entry == EntryLines(DecodeServerText(stored->second)));
    }
    if (!answer.whole) FUZZ_CHECK(!answer.lacking.empty());
    if (answer.entry) FUZZ_CHECK(ParseEntry(*answer.entry).discTitle.has_value());

    // The matches the cache holds, written as a list and read back, are the same rows.
    if (!answer.matches.empty()) {
        std::string error;
        MemoryFiles again;
        const EntryCache other("root", again);
        if (other.StoreList(kQuery, answer.matches, answer.exact, error) == Stored::Yes) {
            DialogueOptions all;
            all.listOnly = true;
            const CacheAnswer back = other.Answer(kQuery, all);
            FUZZ_CHECK(back.whole);
            FUZZ_CHECK(back.exact == answer.exact);
            FUZZ_CHECK(back.matches.size() == answer.matches.size());
            for (std::size_t i = 0; i < back.matches.size(); ++i) {
                FUZZ_CHECK(back.matches[i].category == answer.matches[i].category);
                FUZZ_CHECK(back.matches[i].discId == answer.matches[i].discId);
                FUZZ_CHECK(back.matches[i].title == answer.matches[i].title);
            }
        }
    }
    return 0;
}

} // namespace tracklore::fuzz
