#include "table_of_contents.h"

#include "msf.h"

namespace tracklore {

std::string CheckTableOfContents(const TableOfContents& toc) {
    constexpr std::size_t kMaxTracks = 99;
    if (toc.starts.empty()) return "no tracks on the disc";
    if (toc.starts.size() > kMaxTracks)
        return std::to_string(toc.starts.size()) + " tracks; a CD holds 1 to 99";
    if (toc.firstTrack < 1 || toc.firstTrack + toc.starts.size() - 1 > kMaxTracks)
        return std::to_string(toc.starts.size()) + " tracks from track " + std::to_string(toc.firstTrack) +
               " on; a CD holds tracks 1 to 99";
    for (std::size_t i = 0; i < toc.starts.size(); ++i) {
        const std::string track = "track " + std::to_string(toc.firstTrack + i);
        if (toc.starts[i] < static_cast<std::uint32_t>(kLeadInFrames))
            return track + " starts before the program area";
        if (i > 0 && toc.starts[i] <= toc.starts[i - 1])
            return track + " does not start after track " + std::to_string(toc.firstTrack + i - 1);
    }
    if (toc.leadOut <= toc.starts.back())
        return "the disc ends before its last track starts (is the image's data short?)";
    if (toc.leadOut > kMaxPackableFrames) return "the disc is longer than 255 minutes";
    return {};
}

std::string PackedTrack(const TableOfContents& toc, std::uint32_t track, TrackAnswer what, std::uint32_t& packedMsf) {
    if (track < 1 || track > toc.starts.size()) return "no track " + std::to_string(track);
    const std::uint32_t start = toc.starts[track - 1];
    if (what == TrackAnswer::Start) {
        packedMsf = PackMsf(start);
    } else {
        const std::uint32_t end = track == toc.starts.size() ? toc.leadOut : toc.starts[track];
        packedMsf = PackMsf(end - start - 1);
    }
    return {};
}

} // namespace tracklore
