#pragma once
// A disc's table of contents as images and drives give it, before CCd reads it through the
// device operations: absolute frame addresses (the two-second lead-in counted).
#include <cstdint>
#include <string>
#include <vector>

namespace tracklore {

struct TableOfContents {
    std::vector<std::uint32_t> starts;  // track n at index n - 1
    std::uint32_t leadOut = 0;
};

// Why the table cannot be a CD's (1 to 99 tracks, each after the lead-in and the one
// before, the lead-out after the last within 255 minutes); empty when it can.
std::string CheckTableOfContents(const TableOfContents& toc);

// The packed-MSF answers of TrackStart and TrackLength for a checked table. A track ends
// where the next begins, the last at the lead-out; its length is one frame short of that,
// since the reader adds the frame back. Empty when answered, else why not ("no track 7").
enum class TrackAnswer { Start, Length };
std::string PackedTrack(const TableOfContents& toc, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf);

} // namespace tracklore
