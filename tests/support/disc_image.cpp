/*
 * Builds disc images on disk for tests, together with the table of contents a reader should find
 * in them. DiscImage copies a fixture and follows its REM lines; NrgImage has MakeNrg work out
 * chunks and table in one pass over the track lengths, so the expected table does not come from
 * reading the image back. Both have WriteSparse lay down the sectors in a directory that goes away
 * with the object, so a path taken from an image must not be used after it.
 */
#include "disc_image.h"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace tracklore::testing {
namespace {
constexpr std::uintmax_t kSectorBytes = 2352;
} // namespace

std::filesystem::path FixturePath(const std::string& name) {
    if (name.rfind("examples/", 0) == 0) return std::filesystem::path(TRACKLORE_SOURCE_DIR) / name;
    return std::filesystem::path(TRACKLORE_FIXTURES) / name;
}

std::vector<std::string> ImageFixtureNames() {
    std::vector<std::string> names;
    // The prefix puts back the folder that filename() drops, so that each name leads FixturePath
    // to the same file again.
    for (const auto& [folder, prefix] : {std::pair{FixturePath(""), std::string()},
                                         std::pair{FixturePath("examples/discs"), std::string("examples/discs/")}})
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".cue" || ext == ".toc") names.push_back(prefix + entry.path().filename().string());
        }
    // A directory is listed in no set order; sorting keeps the tests' order the same from one
    // machine to the next.
    std::sort(names.begin(), names.end());
    return names;
}

TempDir::TempDir() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("tracklore-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate)) {
            path_ = std::move(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

std::string QueryFor(const std::string& id, const Toc& toc) {
    std::string query = "cddb query " + id + " " + std::to_string(toc.offsets.size());
    for (const std::uint32_t offset : toc.offsets) query += " " + std::to_string(offset);
    // Whole seconds, the rest cut off: a lead-out at 34933 frames gives 465.
    return query + " " + std::to_string(toc.leadOut / 75);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

TempDir::~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which would end
    // the program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

CurrentDirectory::CurrentDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
}

CurrentDirectory::~CurrentDirectory() { std::filesystem::current_path(old_); }

DiscImage::DiscImage(const std::string& name) {
    const auto source = FixturePath(name);
    std::ifstream in(source, std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + source.string());

    path_ = dir_.path() / source.filename();
    std::filesystem::copy_file(source, path_);

    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string rem, key;
        words >> rem;
        if (rem == "//") words >> rem;  // cdrdao toc files carry the lines as comments
        words >> key;
        if (rem != "REM") continue;
        if (key == "TRACKLORE_BIN") {
            std::string file;
            std::uintmax_t frames = 0;
            std::uintmax_t sectorBytes = kSectorBytes;
            words >> file >> frames;
            // A word that is no number leaves 0 in sectorBytes, and the file would come out empty,
            // so the default is put back.
            if (!(words >> sectorBytes)) sectorBytes = kSectorBytes;
            WriteSparse(dir_.path() / file, frames * sectorBytes);
        } else if (key == "TRACKLORE_TOC") {
            words >> toc_.leadOut;
            for (std::uint32_t offset = 0; words >> offset;) toc_.offsets.push_back(offset);
        }
    }
}

std::string BigEndian(std::uint64_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

std::string NrgChunk(const std::string& id, const std::string& data) {
    return id + BigEndian(data.size(), 4) + data;
}

std::string NrgFooter(bool v2, std::uint64_t firstChunk) {
    return v2 ? "NER5" + BigEndian(firstChunk, 8) : "NERO" + BigEndian(firstChunk, 4);
}

namespace {

// Tens in the high half, ones in the low: track 12 is 0x12. Holds for 0 to 99.
char Bcd(std::uint32_t n) { return static_cast<char>(n / 10 * 16 + n % 10); }

// A cue entry at an absolute frame address (the lead-in counted): CUEX holds the signed
// sector (address - 150), CUES the MM:SS:FF of the address.
std::string CueEntry(bool v2, char track, char index, std::int64_t address) {
    std::string e{'\x01', track, index, '\0'};
    // Going through the signed type keeps addresses inside the lead-in right: address 0 is sector
    // -150, written FF FF FF 6A.
    if (v2) return e + BigEndian(static_cast<std::uint32_t>(static_cast<std::int32_t>(address - 150)), 4);
    const auto a = static_cast<std::uint64_t>(address);
    // Unlike the track number, these are plain binary: address 16142 gives 3, 35 and 17. With the
    // zero byte in front, either form of entry is 8 bytes long.
    return e + '\0' + static_cast<char>(a / 4500) + static_cast<char>(a / 75 % 60) + static_cast<char>(a % 75);
}

} // namespace

// Keeps two running sums, frames for the table and bytes for places in the image; sector sizes may
// differ between tracks, so neither follows from the other. The result holds no sectors, only how
// many bytes must precede the chunks.
NrgParts MakeNrg(NrgLayout layout, const std::vector<NrgTrack>& tracks) {
    NrgParts parts;
    parts.v2 = layout == NrgLayout::DaoV2 || layout == NrgLayout::TaoV2;
    const bool dao = layout == NrgLayout::DaoV1 || layout == NrgLayout::DaoV2;
    const int width = parts.v2 ? 8 : 4;
    if (dao) {
        std::string cue = CueEntry(parts.v2, 0, 0, 0);
        std::string daoTracks;
        std::uint64_t address = 0;  // absolute frames
        std::uint64_t offset = 0;   // bytes into the image
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const NrgTrack& t = tracks[i];
            const char number = Bcd(static_cast<std::uint32_t>(i + 1));
            // Index 0 even without a pregap: at index 1, as libcdio expects every track's.
            cue += CueEntry(parts.v2, number, 0, static_cast<std::int64_t>(address));
            // Each position is taken before the next length is added. With tracks {150, 15992} and
            // {0, 18791}, track 1 has index 0 at byte 0 and index 1 at byte 352800; track 2 has
            // both at byte 37965984 (frame 16142), and the lead-out falls at frame 34933.
            const std::uint64_t index0 = offset;
            address += t.pregap;
            offset += std::uint64_t{t.pregap} * t.sectorBytes;
            cue += CueEntry(parts.v2, number, 1, static_cast<std::int64_t>(address));
            parts.toc.offsets.push_back(static_cast<std::uint32_t>(address));
            const std::uint64_t index1 = offset;
            address += t.frames;
            offset += std::uint64_t{t.frames} * t.sectorBytes;
            // 18 bytes and three positions: 30 bytes a track in v1, 42 in v2. The literal needs
            // its length 3 because it starts with a zero byte and would otherwise read as empty.
            daoTracks += std::string(12, '\0') + BigEndian(t.sectorBytes, 2) + static_cast<char>(t.mode) +
                         std::string("\0\0\x01", 3) + BigEndian(index0, width) + BigEndian(index1, width) +
                         BigEndian(offset, width);
        }
        cue += CueEntry(parts.v2, '\xAA', 1, static_cast<std::int64_t>(address));
        parts.toc.leadOut = static_cast<std::uint32_t>(address);
        parts.dataBytes = offset;
        // 22 is this header's own length, its size field included (4 + 14 + 2 + 1 + 1): two v2
        // tracks give 22 + 84 = 106. The track count has one byte.
        const std::string header = BigEndian(22 + daoTracks.size(), 4) + std::string(14, '\0') + std::string(2, '\0') +
                                   '\x01' + static_cast<char>(tracks.size());
        parts.chunks = NrgChunk(parts.v2 ? "CUEX" : "CUES", cue) + NrgChunk(parts.v2 ? "DAOX" : "DAOI", header + daoTracks);
    } else {
        std::string entries;
        std::uint64_t sector = 0;
        std::uint64_t offset = 0;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            const NrgTrack& t = tracks[i];
            const std::uint64_t bytes = std::uint64_t{t.frames} * t.sectorBytes;
            entries += BigEndian(offset, width) + BigEndian(bytes, width) + BigEndian(t.mode, 4) + BigEndian(sector, 4) +
                       BigEndian(0, width);
            // The lead-in and one gap for each earlier track: lengths of 15992 and 18791 frames
            // start at 150 and 16292. The lead-out is overwritten in every round, so the last
            // track's end, 35083, stays.
            parts.toc.offsets.push_back(static_cast<std::uint32_t>(150 + sector + 150 * i));
            parts.toc.leadOut = static_cast<std::uint32_t>(150 + sector + 150 * i + t.frames);
            sector += t.frames;
            offset += bytes;
        }
        parts.dataBytes = offset;
        parts.chunks = NrgChunk(parts.v2 ? "ETN2" : "ETNF", entries);
    }
    // Chunks that say nothing about positions, as images carry them.
    parts.chunks += NrgChunk("SINF", BigEndian(tracks.size(), 4));
    if (parts.v2) parts.chunks += NrgChunk("MTYP", BigEndian(1, 4));
    parts.chunks += NrgChunk("END!", "");
    return parts;
}

void WriteSparse(const std::filesystem::path& path, std::uint64_t dataBytes, const std::string& tail) {
    // Creates the file or empties an old one: resize_file needs an existing file and would keep
    // its old bytes.
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, dataBytes);
    // Append mode, because a plain output stream would cut the file back to nothing; the tail
    // lands right at `dataBytes`, where the footer of a Nero image points.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << tail;
}

void WriteWave(const std::filesystem::path& path, std::uint32_t dataBytes, std::uint32_t rate) {
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&out](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i) & 0xFF));
    };
    const auto u16 = [&out](std::uint32_t v) {
        out.put(static_cast<char>(v & 0xFF));
        out.put(static_cast<char>(v >> 8 & 0xFF));
    };
    // A tag chunk after the audio, longer than two frames, as taggers append them: a
    // reader that measured the file instead of the data chunk would count it.
    constexpr std::uint32_t kTagBytes = 2352 * 2 + 10;
    out << "RIFF";
    // Everything after this field: WAVE, LIST (8 + 18), fmt, data and the tag. Change a chunk
    // below and this sum must follow. 2352 data bytes give 7136.
    u32(4 + 26 + 8 + 16 + 8 + dataBytes + 8 + kTagBytes);
    out << "WAVE" << "LIST";
    u32(18);
    out << std::string(18, 'i');
    out << "fmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(rate);
    u32(rate * 4);
    u16(4);
    u16(16);
    out << "data";
    u32(dataBytes);
    out << std::string(dataBytes, '\0');
    out << "id3 ";
    u32(kTagBytes);
    out << std::string(kTagBytes, 't');
}

NrgImage::NrgImage(const std::string& name, NrgLayout layout, const std::vector<NrgTrack>& tracks) {
    path_ = dir_.path() / name;
    const NrgParts parts = MakeNrg(layout, tracks);
    // dataBytes serves twice, as the length of the sectors and, through Tail(), as the footer's
    // offset; the two must agree for a reader to find the chunks.
    WriteSparse(path_, parts.dataBytes, parts.Tail());
    toc_ = parts.toc;
}

// Sector sizes and modes: 7 audio, 0 mode 1 (2048 bytes), 3 mode 2 (2336 bytes).
const std::vector<NrgDisc>& SampleNrgDiscs() {
    static const std::vector<NrgDisc> discs{
        {"DaoV2", NrgLayout::DaoV2, {{150, 15992}, {0, 18791}}},
        {"DaoV2Pregaps", NrgLayout::DaoV2, {{150, 16775}, {150, 13357}, {75, 19697}, {150, 900}}},
        {"DaoV2DataLast", NrgLayout::DaoV2, {{150, 18835}, {150, 21146}, {150, 3000, 2048, 0}}},
        {"DaoV1", NrgLayout::DaoV1, {{150, 15992}, {150, 18641}}},
        {"TaoV1", NrgLayout::TaoV1, {{0, 15992}, {0, 18791}}},
        {"TaoV2", NrgLayout::TaoV2, {{0, 22000}, {0, 9000}, {0, 4000, 2048, 0}, {0, 600, 2336, 3}}},
    };
    return discs;
}

} // namespace tracklore::testing
