#pragma once
// A CDDB database entry (the lines of a "cddb read" reply).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

struct Entry {
    std::optional<std::string> discTitle;   // DTITLE lines joined
    std::map<int, std::string> trackTitles; // TTITLEn lines joined per n
    std::string year;                       // DYEAR
    std::string genre;                      // DGENRE
    // From the comments: the "Track frame offsets" list and the "Disc length" in seconds.
    std::vector<std::uint32_t> offsets;
    std::uint32_t seconds = 0;
};

// Keys in any case; a value split over several lines of the same key is joined; the
// escapes \n, \t and \\ are decoded; unknown keys are skipped, and of the comments only
// the frame offsets and the disc length are read. Track numbers beyond a CD's 99 tracks
// are ignored.
Entry ParseEntry(const std::vector<std::string>& lines);

// The lines of an entry's text, without their line ends (LF or CR LF); the LF that ends
// the last line makes no empty line after it.
std::vector<std::string> EntryLines(std::string_view text);

// The text of an entry file from its lines as a "cddb read" reply carries them (without
// the status line and the closing "."): each line ends in LF, as entry files on disk do.
// A CR left at the end of a line is dropped; the lines hold no LF.
std::string WriteEntry(const std::vector<std::string>& lines);

} // namespace tracklore
