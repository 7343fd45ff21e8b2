#pragma once
// A disc's table of contents as images and drives give it, before CCd reads it through the
// device operations: absolute frame addresses (the two-second lead-in counted).
#include <cstdint>
#include <string>
#include <vector>

namespace tracklore {

struct TableOfContents {
    std::vector<std::uint32_t> starts;  // the disc's first track at index 0, and so on
    std::uint32_t leadOut = 0;
    // The number the disc gives its first track: 1, or more on a disc of a set numbered
    // on from the one before (tracks 3 to 8). The device calls still ask for tracks 1 to
    // the count; only the MusicBrainz TOC and id name the disc's own numbers.
    std::uint32_t firstTrack = 1;
};

// Why the table cannot be a CD's (tracks numbered within 1 to 99, each after the lead-in
// and the one before, the lead-out after the last within 255 minutes); empty when it can.
std::string CheckTableOfContents(const TableOfContents& toc);

// The packed-MSF answers of TrackStart and TrackLength for a checked table, track 1 being
// its first whatever number the disc gives it. A track ends
// where the next begins, the last at the lead-out; its length is one frame short of that,
// since the reader adds the frame back. Empty when answered, else why not ("no track 7").
enum class TrackAnswer { Start, Length };
std::string PackedTrack(const TableOfContents& toc, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf);

} // namespace tracklore
