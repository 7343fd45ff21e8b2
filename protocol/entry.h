#pragma once
// A CDDB database entry (the lines of a "cddb read" reply).
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tracklore {

struct Entry {
    std::optional<std::string> discTitle;   // DTITLE lines joined
    std::map<int, std::string> trackTitles; // TTITLEn lines joined per n
    std::string year;                       // DYEAR
    std::string genre;                      // DGENRE
};

// Keys in any case; a value split over several lines of the same key is joined; the
// escapes \n, \t and \\ are decoded; comments and unknown keys are skipped. Track
// numbers beyond a CD's 99 tracks are ignored.
Entry ParseEntry(const std::vector<std::string>& lines);

} // namespace tracklore
