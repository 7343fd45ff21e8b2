#pragma once
// A disc as MusicBrainz names it: the TOC line its web service takes ("toc" parameter)
// and its disc id, a SHA-1 of the table in base64 with '.', '_' and '-' for '+', '/'
// and '='. Both are computed from the table of contents exactly as given, as libdiscid's
// discid_put does: every track the table holds counts, data tracks too, and the
// lead-out is the table's. (Reading a drive, libdiscid leaves out a data track in a
// later session and moves the lead-out before it; a table read from an image carries no
// sessions, so an Enhanced CD gets the id of its whole table here.)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tracklore {

class CCd;

struct MusicBrainzToc {
    int firstTrack = 1;
    int lastTrack = 0;
    std::uint32_t leadOut = 0;            // absolute frames, the two-second lead-in counted
    std::vector<std::uint32_t> offsets;   // track firstTrack at index 0, ..., lastTrack
};

// The longest disc MusicBrainz takes, as libdiscid checks it: 90 minutes.
inline constexpr std::uint32_t kMusicBrainzMaxLeadOut = 90 * 60 * 75;

// The table CCd read, its tracks numbered as the disc numbers them (CCd::FirstTrack on).
// None when it read no table a CD can have, or one longer than MusicBrainz takes; `why`
// then says which.
std::optional<MusicBrainzToc> MusicBrainzTocOf(const CCd& cd, std::string* why = nullptr);

// "FIRST LAST LEADOUT OFFSET...", in decimal, as libdiscid's discid_get_toc_string.
std::string MusicBrainzTocString(const MusicBrainzToc& toc);

// The 28-character disc id: SHA-1 over the first and last track as %02X, then 100 values
// as %08X (the lead-out, then tracks 1 to 99, 0 for a track the disc does not have).
std::string MusicBrainzDiscId(const MusicBrainzToc& toc);

// Base64 with MusicBrainz's alphabet: '.' for '+', '_' for '/', '-' for the padding '='.
std::string MusicBrainzBase64(const std::uint8_t* bytes, std::size_t size);

} // namespace tracklore
