/*
 * Builds the table of contents a disc is looked up by from what CCd has read, and derives from it
 * the request text and the disc id. MusicBrainzTocOf is where tables are checked; the functions
 * after it format or hash what they are given, so its result is their expected input. The id runs
 * the table through SHA-1 as hexadecimal text, then through the base64 encoder at the end.
 */
#include "musicbrainz.h"

#include "ccd.h"
#include "msf.h"
#include "sha1.h"
#include "table_of_contents.h"

#include <cstdio>

namespace tracklore {

std::optional<MusicBrainzToc> MusicBrainzTocOf(const CCd& cd, std::string* why) {
    const auto none = [why](std::string reason) -> std::optional<MusicBrainzToc> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    const auto& table = cd.TrackTable();
    const std::int32_t count = cd.TrackCount();
    // The entry after the last track is the lead-out, so a table for count tracks needs at least
    // count + 1 entries.
    if (!table || count < 1 || static_cast<std::size_t>(count) >= table->size()) return none("no table of contents");
    TableOfContents toc;
    for (std::int32_t i = 0; i < count; ++i)
        toc.starts.push_back(static_cast<std::uint32_t>((*table)[static_cast<std::size_t>(i)].FrameOffset));
    const TrackEntry& leadOut = (*table)[static_cast<std::size_t>(count)];
    toc.leadOut = static_cast<std::uint32_t>(FrameCount(leadOut.Minutes, leadOut.Seconds, leadOut.Frames));
    toc.firstTrack = static_cast<std::uint32_t>(cd.FirstTrack());
    // The device layers check their tables; this holds for any other device too.
    if (std::string problem = CheckTableOfContents(toc); !problem.empty()) return none(std::move(problem));
    if (toc.leadOut > kMusicBrainzMaxLeadOut)
        return none("the disc is longer than the 90 minutes MusicBrainz takes");
    // libdiscid's discid_put(first, last, ...): the disc's own numbers, hashed as they are.
    return MusicBrainzToc{cd.FirstTrack(), cd.FirstTrack() + count - 1, toc.leadOut, std::move(toc.starts)};
}

std::string MusicBrainzTocString(const MusicBrainzToc& toc) {
    std::string text = std::to_string(toc.firstTrack) + " " + std::to_string(toc.lastTrack) + " " +
                       std::to_string(toc.leadOut);
    for (const std::uint32_t offset : toc.offsets) text += " " + std::to_string(offset);
    return text;
}

std::string MusicBrainzDiscId(const MusicBrainzToc& toc) {
    // Index 0 the lead-out, index n track n.
    std::uint32_t values[100] = {toc.leadOut};
    for (std::size_t i = 0; i < toc.offsets.size(); ++i) {
        // Slots go by the disc's own numbering: with firstTrack 3, offsets[0] lands in values[3]
        // and slots 1 and 2 stay zero. The bounds keep slot 0 for the lead-out.
        const std::size_t track = static_cast<std::size_t>(toc.firstTrack) + i;
        if (track >= 1 && track <= 99) values[track] = toc.offsets[i];
    }
    char text[16];
    Sha1 sha;
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(toc.firstTrack) & 0xFFu);
    sha.Update(text);
    std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(toc.lastTrack) & 0xFFu);
    sha.Update(text);
    for (const std::uint32_t value : values) {
        // Text is hashed, not bytes: an offset of 150 goes in as the eight characters 00000096.
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
        sha.Update(text);
    }
    const Sha1::Digest digest = sha.Final();
    return MusicBrainzBase64(digest.data(), digest.size());
}

std::string MusicBrainzBase64(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._";
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        // The last group may hold one or two bytes: a 20-byte digest makes six full groups and one
        // of two, so 28 characters ending in one '-'.
        const std::size_t n = size - i < 3 ? size - i : 3;
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (n > 1) group |= std::uint32_t{bytes[i + 1]} << 8;
        if (n > 2) group |= bytes[i + 2];
        text += kAlphabet[group >> 18 & 0x3F];
        text += kAlphabet[group >> 12 & 0x3F];
        text += n > 1 ? kAlphabet[group >> 6 & 0x3F] : '-';
        text += n > 2 ? kAlphabet[group & 0x3F] : '-';
    }
    return text;
}

} // namespace tracklore
