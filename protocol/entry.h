#pragma once
// A CDDB database entry (the lines of a "cddb read" reply).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tracklore {

// A CD holds at most 99 tracks, so an entry's titles are TTITLE0 to TTITLE98: the parser
// keeps no more, and the control's title list has room for no more.
inline constexpr int kMaxTracks = 99;

// An entry's track titles by track number, in increasing order, with a map's interface as
// far as it is used: at most 100 of them, so a sorted vector does (and the control then
// needs no tree of the runtime).
class TrackTitles {
public:
    using value_type = std::pair<int, std::string>;
    using const_iterator = std::vector<value_type>::const_iterator;
    using iterator = const_iterator;

    // The title of `track`, empty and in its place if there was none.
    std::string& operator[](int track);
    const std::string& at(int track) const {
        for (const value_type& title : titles_)
            if (title.first == track) return title.second;
        throw std::out_of_range("no title for this track");
    }

    const_iterator begin() const noexcept { return titles_.begin(); }
    const_iterator end() const noexcept { return titles_.end(); }
    auto rbegin() const noexcept { return titles_.rbegin(); }
    bool empty() const noexcept { return titles_.empty(); }
    std::size_t size() const noexcept { return titles_.size(); }
    bool operator==(const TrackTitles&) const = default;

private:
    std::vector<value_type> titles_;
};

struct Entry {
    std::optional<std::string> discTitle;   // DTITLE lines joined
    TrackTitles trackTitles;                // TTITLEn lines joined per n
    std::string year;                       // DYEAR
    std::string genre;                      // DGENRE
    std::string extendedData;               // EXTD lines joined
    TrackTitles extendedTitles;             // EXTTn lines joined per n
    // From the comments: the "Track frame offsets" list and the "Disc length" in seconds.
    std::vector<std::uint32_t> offsets;
    std::uint32_t seconds = 0;
};

// Keys in any case; a value split over several lines of the same key is joined; the
// escapes \n, \t and \\ are decoded; unknown keys are skipped, and of the comments only
// the frame offsets and the disc length are read. Titles past TTITLE98 (kMaxTracks) are
// ignored.
Entry ParseEntry(const std::vector<std::string>& lines);

// What a server matches an entry by, read in one pass over its text: the offsets and the
// length as ParseEntry finds them, and the DTITLE lines joined as they are written
// (escapes and all: the title goes back out in one reply line).
struct EntrySummary {
    std::vector<std::uint32_t> offsets;
    std::uint32_t seconds = 0;
    std::string title;
};
EntrySummary SummarizeEntry(std::string_view text);

// An entry's text as the lines of a list reply: each line (see EntryLines) ended by CR LF,
// and one that starts with "." sent with another "." before it, so that none reads as the
// list's end (ReplyBuffer takes it off again). Appended to `out` when given; the number
// of bytes either way.
std::size_t AppendReplyLines(std::string_view text, std::string* out);

// The lines of an entry's text, without their line ends (LF or CR LF); the LF that ends
// the last line makes no empty line after it.
std::vector<std::string> EntryLines(std::string_view text);

// The text of an entry file from its lines as a "cddb read" reply carries them (without
// the status line and the closing "."): each line ends in LF, as entry files on disk do.
// A CR left at the end of a line is dropped; the lines hold no LF.
std::string WriteEntry(const std::vector<std::string>& lines);

} // namespace tracklore
