#include "table_of_contents.h"

#include "msf.h"

namespace tracklore {

std::string CheckTableOfContents(const TableOfContents& toc) {
    constexpr std::size_t kMaxTracks = 99;
    if (toc.starts.empty()) return "no tracks on the disc";
    if (toc.starts.size() > kMaxTracks)
        return std::to_string(toc.starts.size()) + " tracks; a CD holds 1 to 99";
    for (std::size_t i = 0; i < toc.starts.size(); ++i) {
        const std::string track = "track " + std::to_string(i + 1);
        if (toc.starts[i] < static_cast<std::uint32_t>(kLeadInFrames))
            return track + " starts before the program area";
        if (i > 0 && toc.starts[i] <= toc.starts[i - 1])
            return track + " does not start after track " + std::to_string(i);
    }
    if (toc.leadOut <= toc.starts.back())
        return "the disc ends before its last track starts (is the image's data short?)";
    if (toc.leadOut > kMaxPackableFrames) return "the disc is longer than 255 minutes";
    return {};
}

std::uint32_t PackedStart(const TableOfContents& toc, std::uint32_t track) {
    return PackMsf(toc.starts[track - 1]);
}

std::uint32_t PackedLength(const TableOfContents& toc, std::uint32_t track) {
    const std::uint32_t end = track == toc.starts.size() ? toc.leadOut : toc.starts[track];
    return PackMsf(end - toc.starts[track - 1] - 1);
}

} // namespace tracklore
