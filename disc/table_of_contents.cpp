/*
 * Checks a table of contents against the limits of a CD and answers track starts and lengths from
 * it. PackedTrack relies on the order that CheckTableOfContents establishes.
 */
#include "table_of_contents.h"

#include "msf.h"

#include "protocol/text.h"

namespace tracklore {

std::string CheckTableOfContents(const TableOfContents& toc) {
    constexpr std::size_t kMaxTracks = 99;
    if (toc.starts.empty()) return "no tracks on the disc";
    if (toc.starts.size() > kMaxTracks)
        return Message("{} tracks; a CD holds 1 to 99", toc.starts.size());
    // Eight tracks from 93 on would end at 93 + 8 - 1 = 100 and are refused; from 92 on they end
    // at 99 and pass.
    if (toc.firstTrack < 1 || toc.firstTrack + toc.starts.size() - 1 > kMaxTracks)
        return Message("{} tracks from track {} on; a CD holds tracks 1 to 99", toc.starts.size(), toc.firstTrack);
    for (std::size_t i = 0; i < toc.starts.size(); ++i) {
        const std::size_t track = toc.firstTrack + i;
        if (toc.starts[i] < static_cast<std::uint32_t>(kLeadInFrames))
            return Message("track {} starts before the program area", track);
        // Equal starts are refused too, since the length of an empty track would wrap below zero
        // in PackedTrack.
        if (i > 0 && toc.starts[i] <= toc.starts[i - 1])
            return Message("track {} does not start after track {}", track, track - 1);
    }
    if (toc.leadOut <= toc.starts.back())
        return "the disc ends before its last track starts (is the image's data short?)";
    if (toc.leadOut > kMaxPackableFrames) return "the disc is longer than 255 minutes";
    return {};
}

std::string PackedTrack(const TableOfContents& toc, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf) {
    if (track < 1 || track > toc.starts.size()) return Message("no track {}", track);
    const std::uint32_t start = toc.starts[track - 1];
    if (what == TrackAnswer::Start) {
        packedMsf = PackMsf(start);
    } else {
        // `track` counts from 1 and starts from 0, so starts[track] is the next track.
        const std::uint32_t end = track == toc.starts.size() ? toc.leadOut : toc.starts[track];
        // Starts at 150 and 1150 give a length of 999.
        packedMsf = PackMsf(end - start - 1);
    }
    return {};
}

} // namespace tracklore
