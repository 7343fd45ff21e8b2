/*
 * Reads the table of contents of a Nero image from the chunks at its end. The footer says where
 * the chunks begin; NrgTable loads everything from there on, walks the chunks up to END! and hands
 * the ones that describe tracks to their readers. A cue chunk or a track-at-once chunk gives the
 * positions, while the disc-at-once chunk is only checked against the image data and the cue's
 * track count. An image is refused at the first value that does not fit. ReadNrgFile supplies the
 * bytes from a file, ParseNrgImage takes them from a callback.
 */
#include "nrg_file.h"

#include "protocol/text.h"
#include "msf.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

namespace tracklore {
namespace {

// Chunks describe at most 99 tracks and some CD-TEXT: far less than this.
constexpr std::uint64_t kMaxChunkBytes = 1024 * 1024;
constexpr std::size_t kChunkHeaderBytes = 8;
constexpr std::size_t kCueEntryBytes = 8;
constexpr std::size_t kDaoHeaderBytes = 22;
constexpr std::uint32_t kMaxTracks = 99;
constexpr unsigned kLeadOutTrack = 0xAA;
constexpr std::uint32_t kLargestSector = 2448;  // raw, with sub-channel data

// The sector size of a track-at-once track by its mode.
struct TrackMode {
    std::uint32_t mode;
    std::uint32_t sectorBytes;
};
// A mode missing here is refused by ReadTao, since without a sector size a length in bytes cannot
// be turned into frames.
constexpr std::array<TrackMode, 5> kTrackModes{{{0, 2048}, {2, 2048}, {3, 2336}, {6, 2352}, {7, 2352}}};

// Takes up to 8 bytes, first byte highest: 00 00 01 2C gives 300. The caller makes sure that they
// lie within the chunk.
std::uint64_t BigEndian(const unsigned char* p, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// A chunk id as text, its unprintable bytes as \xNN.
std::string Name(const unsigned char* id) {
    // An escaped byte takes four characters, so an id with one is longer than four and can match
    // none of the ids NrgTable compares with.
    std::string name;
    for (int i = 0; i < 4; ++i) {
        if (id[i] >= 0x20 && id[i] < 0x7F) {
            name += static_cast<char>(id[i]);
        } else {
            name += "\\x";
            AppendHex(name, id[i], 2, true);
        }
    }
    return name;
}

std::string Track(std::size_t number) { return Message({"track ", number}); }

// Nero writes track numbers in BCD; a binary one is taken too, as the number expected
// tells the two apart.
bool IsTrackNumber(unsigned byte, std::uint32_t number) {
    // For track 12 the BCD byte is 1 * 16 + 2 = 18, or 0x12. The same byte would also pass as a
    // binary 18, so the caller must know which number is due.
    return byte == number || byte == (number / 10) * 16 + number % 10;
}

// One chunk: its id, where it starts in the file, and its data.
struct Chunk {
    std::string id;
    std::uint64_t at = 0;
    const unsigned char* data = nullptr;
    std::size_t size = 0;

    // Turns an offset within the data into a file position for messages, past the 8-byte header.
    std::uint64_t DataAt(std::size_t offset) const { return at + kChunkHeaderBytes + offset; }
};

// The cue chunk of a disc-at-once image: the lead-in, each track's index 0 (if any) and
// 1, and the lead-out, in order. CUEX holds signed sector addresses (-150 for the
// lead-in); CUES holds absolute MM:SS:FF, which count the lead-in.
void ReadCue(const Chunk& c, bool extended, TableOfContents& toc) {
    if (c.size % kCueEntryBytes != 0)
        RefuseByte(c.at, {c.id, " chunk of ", c.size, " bytes is not whole 8-byte entries"});
    const std::size_t entries = c.size / kCueEntryBytes;
    // The least that makes a disc is a lead-in, one index 1 and a lead-out.
    if (entries < 3) RefuseByte(c.at, {c.id, " chunk holds no track between its lead-in and lead-out"});
    std::uint32_t track = 0;  // the track of the entries so far; 0 for the lead-in
    // Emptied when a track begins, so a track without index 1 is noticed at the next track or at
    // the lead-out.
    std::optional<std::uint32_t> index1;
    bool leadOut = false;
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < entries; ++k) {
        const unsigned char* e = c.data + k * kCueEntryBytes;
        const std::uint64_t at = c.DataAt(k * kCueEntryBytes);
        std::int64_t frames = 0;
        if (extended) {
            const auto sector = static_cast<std::uint32_t>(BigEndian(e + 4, 4));
            // The sign is restored first and the sum made in 64 bits, so no stored value
            // overflows: -150 becomes frame 0, and sector 0 becomes 150.
            frames = std::int64_t{static_cast<std::int32_t>(sector)} + kLeadInFrames;
        } else {
            if (e[6] >= 60 || e[7] >= 75)
                RefuseByte(at + 5, {e[5], ":", e[6], ":", e[7], " is not a time MM:SS:FF"});
            frames = std::int64_t{e[5]} * kFramesPerMinute + std::int64_t{e[6]} * kFramesPerSecond + e[7];
        }
        // Must come before the cast to unsigned below, which would turn a negative address into a
        // huge position.
        if (frames < 0 || frames > std::int64_t{kMaxPackableFrames})
            RefuseByte(at + 4, {"address ", frames - kLeadInFrames, " lies outside a CD"});
        const auto position = static_cast<std::uint64_t>(frames);
        if (k == 0) {
            if (e[1] != 0) RefuseByte(at, {"the cue entries do not begin with the lead-in (track 0)"});
        } else if (leadOut) {
            RefuseByte(at, {"an entry after the lead-out"});
        } else if (e[1] == kLeadOutTrack) {
            if (!index1) RefuseByte(at, {"track ", track, " has no index 1"});
            leadOut = true;
            toc.leadOut = static_cast<std::uint32_t>(position);
        } else if (track < kMaxTracks && IsTrackNumber(e[1], track + 1)) {
            // The byte names the next track, which closes the one before. Tracks therefore run 1,
            // 2, 3 without gaps, up to 99.
            if (track > 0 && !index1) RefuseByte(at, {"track ", track, " has no index 1"});
            ++track;
            index1.reset();
        } else if (track == 0 || !IsTrackNumber(e[1], track)) {
            RefuseByte(at + 1, {"track number 0x", Hex(e[1], 2, true), " where ", track ? Track(track) + " or " : std::string(),
                               "track ", track + 1, " belongs"});
        }
        // Equal addresses pass, as when a track's index 0 and index 1 coincide. The lead-out is
        // held to this rule too.
        if (k > 0 && position < previous)
            RefuseByte(at + 4, {"address ", frames - kLeadInFrames, " comes before the entry above it"});
        previous = position;
        // Neither the lead-in nor the lead-out is a track, so their index bytes are not looked at.
        if (k == 0 || leadOut) continue;
        // A track starts at its index 1. Index 0 counts only for the order of entries, and higher
        // indexes add nothing to the table.
        if (e[2] == 1) {
            if (index1) RefuseByte(at + 2, {"track ", track, " has a second index 1"});
            index1 = static_cast<std::uint32_t>(position);
            toc.starts.push_back(*index1);
        } else if (e[2] == 0 && index1) {
            RefuseByte(at + 2, {"track ", track, " has index 0 after index 1"});
        }
    }
    if (!leadOut) RefuseByte(c.at, {c.id, " chunk ends without the lead-out (track AA)"});
}

// The disc-at-once chunk: a header, then per track its sector size and where its pregap,
// its index 1 and its end lie in the file. Positions come from the cue chunk; these are
// checked to lie within the image data, in order.
// Gives the number of tracks.
std::size_t ReadDao(const Chunk& c, bool extended, std::uint64_t dataEnd) {
    const std::size_t width = extended ? 8 : 4;
    // 30 bytes with 4-byte offsets, 42 with 8-byte ones: a DAOI chunk of two tracks takes 22 + 2 *
    // 30 = 82 bytes.
    const std::size_t entryBytes = 18 + 3 * width;
    if (c.size < kDaoHeaderBytes || (c.size - kDaoHeaderBytes) % entryBytes != 0)
        RefuseByte(c.at, {c.id, " chunk of ", c.size, " bytes is not a 22-byte header and whole ", entryBytes,
                         "-byte track entries"});
    const std::size_t tracks = (c.size - kDaoHeaderBytes) / entryBytes;
    if (tracks == 0) RefuseByte(c.at, {c.id, " chunk lists no tracks"});
    if (tracks > kMaxTracks) RefuseByte(c.at, {c.id, " chunk lists ", tracks, " tracks; a CD holds 1 to 99"});
    std::uint64_t previousEnd = 0;
    for (std::size_t i = 0; i < tracks; ++i) {
        const std::size_t offset = kDaoHeaderBytes + i * entryBytes;
        const unsigned char* e = c.data + offset;
        const std::string track = Track(i + 1);
        const std::uint64_t sectorBytes = BigEndian(e + 12, 2);
        if (sectorBytes == 0 || sectorBytes > kLargestSector)
            RefuseByte(c.DataAt(offset + 12), {track, "'s sector size, ", sectorBytes, " bytes, is not a CD sector's"});
        const std::uint64_t index0 = BigEndian(e + 18, width);
        const std::uint64_t index1 = BigEndian(e + 18 + width, width);
        const std::uint64_t end = BigEndian(e + 18 + 2 * width, width);
        if (index0 > index1 || index1 > end)
            RefuseByte(c.DataAt(offset + 18),
                      {track, "'s data offsets (", index0, ", ", index1, ", ", end, ") are out of order"});
        if (end > dataEnd)
            RefuseByte(c.DataAt(offset + 18 + 2 * width),
                      {track, "'s data ends at byte ", end, ", past the image data, which ends at byte ", dataEnd});
        // Gaps between tracks are accepted, overlaps are not. For the first track previousEnd is
        // 0, so the i in the message is always a real track number.
        if (index0 < previousEnd)
            RefuseByte(c.DataAt(offset + 18), {track, "'s data begins at byte ", index0, ", inside track ", i, "'s"});
        previousEnd = end;
    }
    return tracks;
}

// The track-at-once chunk: per track where its data lies in the file, its mode and its
// first sector among the image's. Each track after the first was written after a
// two-second gap that the image does not hold.
void ReadTao(const Chunk& c, bool extended, std::uint64_t dataEnd, TableOfContents& toc) {
    const std::size_t width = extended ? 8 : 4;
    const std::size_t entryBytes = extended ? 32 : 20;
    if (c.size % entryBytes != 0)
        RefuseByte(c.at, {c.id, " chunk of ", c.size, " bytes is not whole ", entryBytes, "-byte track entries"});
    const std::size_t tracks = c.size / entryBytes;
    if (tracks == 0) RefuseByte(c.at, {c.id, " chunk lists no tracks"});
    if (tracks > kMaxTracks) RefuseByte(c.at, {c.id, " chunk lists ", tracks, " tracks; a CD holds 1 to 99"});
    std::uint64_t previousEnd = 0;  // in the image's sectors
    for (std::size_t i = 0; i < tracks; ++i) {
        const std::size_t offset = i * entryBytes;
        const unsigned char* e = c.data + offset;
        const std::string track = Track(i + 1);
        const std::uint64_t start = BigEndian(e, width);
        const std::uint64_t length = BigEndian(e + width, width);
        const std::uint64_t mode = BigEndian(e + 2 * width, 4);
        const std::uint64_t sector = BigEndian(e + 2 * width + 4, 4);
        std::uint64_t sectorBytes = 0;
        // Zero stands for a mode not found; it must be refused before the remainder below divides
        // by it.
        for (const TrackMode& m : kTrackModes)
            if (m.mode == mode) sectorBytes = m.sectorBytes;
        if (sectorBytes == 0)
            RefuseByte(c.DataAt(offset + 2 * width), {track, " has mode ", mode, ", which is not known"});
        if (length % sectorBytes != 0)
            RefuseByte(c.DataAt(offset + width),
                      {track, "'s length, ", length, " bytes, is not whole ", sectorBytes, "-byte sectors"});
        // Written as a subtraction because start + length could wrap around with the 8-byte fields
        // of ETN2.
        if (start > dataEnd || length > dataEnd - start)
            RefuseByte(c.DataAt(offset), {track, "'s data (", length, " bytes from byte ", start,
                                         ") runs past the image data, which ends at byte ", dataEnd});
        const std::uint64_t frames = length / sectorBytes;
        if (frames == 0) RefuseByte(c.DataAt(offset + width), {track, " holds no data"});
        if (sector < previousEnd)
            RefuseByte(c.DataAt(offset + 2 * width + 4), {track, " starts at sector ", sector, ", inside track ", i});
        previousEnd = sector + frames;
        // Counts the lead-in once and a two-second gap for each earlier track. If track 1 has 1000
        // sectors from sector 0, it starts at 150; track 2, at sector 1000, starts at 150 + 1000 +
        // 150 = 1300.
        const std::uint64_t first = kLeadInFrames + sector + i * kLeadInFrames;
        if (first + frames > kMaxPackableFrames) RefuseByte(c.DataAt(offset), {"the disc is longer than 255 minutes"});
        toc.starts.push_back(static_cast<std::uint32_t>(first));
        // Overwritten by each track, so the end of the last one remains as the lead-out.
        toc.leadOut = static_cast<std::uint32_t>(first + frames);
    }
}

[[noreturn]] void MoreThanOneSession(const Chunk& c) {
    RefuseByte(c.at, {"a second ", c.id, " chunk: images of more than one session are not read"});
}

// The last `bytes` bytes of the image.
std::string Tail(const ReadTail& readTail, std::size_t bytes) {
    std::string tail, error;
    if (!readTail(bytes, tail, error)) RefuseImage(std::move(error));
    return tail;
}

TableOfContents NrgTable(std::uint64_t fileBytes, const ReadTail& readTail) {
    if (fileBytes < 8) RefuseImage(Message({fileBytes, " bytes: too short for an nrg image"}));
    // A file of 8 to 11 bytes is too short for the NER5 footer, so only its last 8 bytes are asked
    // for.
    const std::string footer = Tail(readTail, fileBytes < 12 ? 8 : 12);
    const auto* f = reinterpret_cast<const unsigned char*>(footer.data());
    std::uint64_t footerBytes = 0;
    std::uint64_t first = 0;
    if (footer.size() == 12 && std::memcmp(f, "NER5", 4) == 0) {
        footerBytes = 12;
        first = BigEndian(f + 4, 8);
    } else if (std::memcmp(f + footer.size() - 8, "NERO", 4) == 0) {
        footerBytes = 8;
        first = BigEndian(f + footer.size() - 4, 4);
    } else {
        RefuseImage("no NERO or NER5 footer at its end: not an nrg image");
    }
    const std::uint64_t footerAt = fileBytes - footerBytes;
    // first is compared before it is subtracted, as the unsigned difference would wrap. The size
    // limit after it also bounds the memory taken by the read.
    if (first > footerAt)
        RefuseByte(footerAt + 4, {"the chunks are said to begin at byte ", first, ", past the footer at byte ", footerAt});
    if (footerAt - first > kMaxChunkBytes)
        RefuseByte(footerAt + 4, {"the chunks are said to take ", footerAt - first, " bytes; an image's take far fewer"});
    // This takes the footer in as well; chunkBytes leaves it out. Chunks point into tail, so it
    // has to outlive them.
    const std::string tail = Tail(readTail, static_cast<std::size_t>(fileBytes - first));
    const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
    const auto chunkBytes = static_cast<std::size_t>(footerAt - first);

    std::optional<TableOfContents> cue, tao;
    std::optional<Chunk> dao;
    std::size_t daoTracks = 0;
    int sessions = 0;
    for (std::size_t pos = 0;;) {
        const std::uint64_t at = first + pos;
        if (pos == chunkBytes) RefuseByte(at, {"the chunks end without END!"});
        if (chunkBytes - pos < kChunkHeaderBytes) RefuseByte(at, {"a chunk header runs into the footer"});
        Chunk c{Name(bytes + pos), at, bytes + pos + kChunkHeaderBytes,
                static_cast<std::size_t>(BigEndian(bytes + pos + 4, 4))};
        // The header check above keeps this subtraction from wrapping, and this one keeps pos from
        // ever passing chunkBytes.
        if (c.size > chunkBytes - pos - kChunkHeaderBytes)
            RefuseByte(at, {c.id, " chunk of ", c.size, " bytes runs past the footer (",
                            chunkBytes - pos - kChunkHeaderBytes, " bytes left)"});
        if (c.id == "END!") break;
        if (c.id == "CUES" || c.id == "CUEX") {
            if (cue) MoreThanOneSession(c);
            cue.emplace();
            ReadCue(c, c.id == "CUEX", *cue);
        } else if (c.id == "DAOI" || c.id == "DAOX") {
            if (dao) MoreThanOneSession(c);
            dao = c;
            // The image data ends where the chunks begin, so first serves as the limit for track
            // data.
            daoTracks = ReadDao(c, c.id == "DAOX", first);
        } else if (c.id == "ETNF" || c.id == "ETN2") {
            if (tao) MoreThanOneSession(c);
            tao.emplace();
            ReadTao(c, c.id == "ETN2", first, *tao);
        } else if (c.id == "SINF") {
            // Counted only to notice a second session; its contents are not read.
            if (++sessions > 1) MoreThanOneSession(c);
        }
        // Other chunks (media type, CD-TEXT, ...) say nothing about positions.
        pos += kChunkHeaderBytes + c.size;
    }

    // Decided only after the walk, so the chunks may come in any order. A cue chunk wins over a
    // track-at-once one.
    if (cue) {
        if (dao && daoTracks != cue->starts.size())
            RefuseByte(dao->at, {dao->id, " chunk lists ", daoTracks, " tracks; the cue chunk ", cue->starts.size()});
        return *cue;
    }
    if (tao) return *tao;
    if (dao) RefuseByte(dao->at, {dao->id, " chunk without the CUES or CUEX chunk that places its tracks"});
    RefuseImage("no track table: no CUES, CUEX, ETNF or ETN2 chunk");
}

} // namespace

ImageResult ParseNrgImage(std::uint64_t fileBytes, const ReadTail& readTail) {
    return ParseImage([&] { return NrgTable(fileBytes, readTail); });
}

ImageResult ReadNrgFile(const std::string& path, OpenFile open) {
    std::uint64_t bytes = 0;
    std::string error;
    const OpenedFile file = OpenRegularFile(path, open, bytes, error);
    if (!file) return {{}, error};
    // Seeking back from the end keeps every offset small, where fseek takes only a long.
    const auto readTail = [&file, bytes](std::size_t n, std::string& to, std::string& why) {
        // Both bounds come before the cast: a larger n would not fit the long that fseek takes.
        if (n > bytes || n > static_cast<std::uint64_t>(LONG_MAX)) {
            why = "cannot read the file: past its end";
            return false;
        }
        if (std::fseek(file.get(), -static_cast<long>(n), SEEK_END) != 0) {
            why = Message({"cannot read the file: ", std::strerror(errno)});
            return false;
        }
        to.assign(n, '\0');
        // A short read is a failure, so the parser never sees a tail padded with zeros.
        if (std::fread(to.data(), 1, n, file.get()) == n) return true;
        why = CannotRead(file.get());
        return false;
    };
    return ParseNrgImage(bytes, readTail);
}

} // namespace tracklore
