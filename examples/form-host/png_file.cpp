/*
 * Turns rows of RGB bytes into a PNG held in memory, then puts it on disk. EncodePng prefixes each
 * row with a filter byte, compresses the rows through Deflate, falls back to Store when that comes
 * out larger, and wraps the result in checksummed chunks. The helpers append to a byte vector
 * their caller hands in, so the order of calls is the order of bytes in the picture. WritePng
 * checks the sizes that EncodePng relies on.
 */
#include "png_file.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

namespace tracklore::examples {
namespace {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    // Built once, on the first call: entry n is what eight single-bit steps make of the byte n, so
    // the loop below takes a whole byte at a time.
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // Inverting on the way in and again on the way out lets a caller pass an earlier result as
    // `crc` to carry on over further data.
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Big-endian, as PNG and the zlib trailer want it: 0x01020304 goes out as 01 02 03 04.
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    Put32(out, static_cast<std::uint32_t>(data.size()));
    // Kept as an index, because the inserts below may move the vector's storage. The length
    // written above counts the data alone, while the checksum covers type and data.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    Put32(out, Crc32(out.data() + start, out.size() - start));
}

// Writes bits first to last into bytes from their lowest bit up, as deflate packs them.
class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void Bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) Bit((value >> i) & 1);
    }
    // Huffman codes go most significant bit first.
    void Code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Bit((code >> i) & 1);
    }
    void Flush() {
        // Nothing is pending when the last bit filled a byte, so no stray zero byte is added.
        // Otherwise the unused high bits stay zero.
        if (used_) out_.push_back(current_);
        current_ = 0;
        used_ = 0;
    }

private:
    void Bit(std::uint32_t bit) {
        current_ = static_cast<std::uint8_t>(current_ | bit << used_);
        if (++used_ == 8) Flush();
    }
    std::vector<std::uint8_t>& out_;
    std::uint8_t current_ = 0;
    int used_ = 0;
};

// The fixed Huffman code of a literal/length symbol (0..287).
void Symbol(BitWriter& bits, int symbol) {
    if (symbol < 144) bits.Code(static_cast<std::uint32_t>(0x30 + symbol), 8);
    else if (symbol < 256) bits.Code(static_cast<std::uint32_t>(0x190 + symbol - 144), 9);
    else if (symbol < 280) bits.Code(static_cast<std::uint32_t>(symbol - 256), 7);
    else bits.Code(static_cast<std::uint32_t>(0xC0 + symbol - 280), 8);
}

constexpr std::array<int, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, 30> kDistanceBase{1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                            193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 30> kDistanceExtra{0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void Match(BitWriter& bits, int length, int distance) {
    // Searching down from the top gives length 258 its own last code, not the 227 one with extra
    // bits. Length 20 stops at index 12 (base 19): symbol 269, then 1 in two extra bits.
    int l = 28;
    while (kLengthBase[static_cast<std::size_t>(l)] > length) --l;
    Symbol(bits, 257 + l);
    bits.Bits(static_cast<std::uint32_t>(length - kLengthBase[static_cast<std::size_t>(l)]), kLengthExtra[static_cast<std::size_t>(l)]);
    int d = 29;
    while (kDistanceBase[static_cast<std::size_t>(d)] > distance) --d;
    // Distance codes are plain five-bit numbers under the fixed codes. Distance 100 gives code 13
    // (base 97), then 3 in five extra bits.
    bits.Code(static_cast<std::uint32_t>(d), 5);
    bits.Bits(static_cast<std::uint32_t>(distance - kDistanceBase[static_cast<std::size_t>(d)]), kDistanceExtra[static_cast<std::size_t>(d)]);
}

// Stored deflate blocks of at most 65535 bytes each.
void Store(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) {
    std::size_t at = 0;
    // Runs at least once, so empty data still gets the final block a deflate stream must have.
    do {
        const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
        out.push_back(at + n == data.size() ? 1 : 0);
        // The block's length, low byte first, then its complement, which a decoder compares with
        // it.
        out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(~n),
                               static_cast<std::uint8_t>(~n >> 8)});
        out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < data.size());
}

// One deflate block with the fixed codes and greedy matching over a 32 KiB window: the
// flat colours of screenshots shrink a hundredfold without a Huffman table of our own.
void Deflate(const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out) {
    constexpr int kWindow = 32768, kMinMatch = 3, kMaxMatch = 258, kChain = 32;
    constexpr std::uint32_t kHashSize = 1 << 15;
    // `head` holds the newest position for each hash and `previous` links a position to the one
    // before it with the same hash; -1 ends a chain.
    std::vector<int> head(kHashSize, -1);
    std::vector<int> previous(data.size(), -1);
    const auto hash = [&data](std::size_t i) {
        return (static_cast<std::uint32_t>(data[i]) << 10 ^ static_cast<std::uint32_t>(data[i + 1]) << 5 ^ data[i + 2]) &
               (kHashSize - 1);
    };
    const auto insert = [&](std::size_t i) {
        // The hash reads three bytes, so the last two positions are never entered.
        if (i + kMinMatch > data.size()) return;
        const std::uint32_t h = hash(i);
        previous[i] = head[h];
        head[h] = static_cast<int>(i);
    };
    BitWriter bits(out);
    bits.Bits(1, 1);  // the final block
    bits.Bits(1, 2);  // fixed Huffman codes
    std::size_t i = 0;
    while (i < data.size()) {
        int best = 0, bestDistance = 0;
        if (i + kMinMatch <= data.size()) {
            const std::size_t limit = std::min<std::size_t>(kMaxMatch, data.size() - i);
            int steps = kChain;
            // Different bytes can share a hash, so each candidate is compared byte by byte; the
            // step limit bounds the work on long chains.
            for (int candidate = head[hash(i)]; candidate >= 0 && steps-- > 0; candidate = previous[static_cast<std::size_t>(candidate)]) {
                const auto from = static_cast<std::size_t>(candidate);
                // Chains run from newer to older positions, so all later candidates would be too
                // far away as well.
                if (i - from > kWindow) break;
                std::size_t n = 0;
                while (n < limit && data[from + n] == data[i + n]) ++n;
                // On equal lengths the earlier candidate stays, being the nearer one. A match may
                // overlap its own start: in a run of seven equal bytes, one literal is followed by
                // length 6 at distance 1.
                if (static_cast<int>(n) > best) {
                    best = static_cast<int>(n);
                    bestDistance = static_cast<int>(i - from);
                    if (n == limit) break;
                }
            }
        }
        if (best >= kMinMatch) {
            Match(bits, best, bestDistance);
            // Positions inside the match are entered too, so that later matches can start there.
            for (std::size_t k = 0; k < static_cast<std::size_t>(best); ++k) insert(i + k);
            i += static_cast<std::size_t>(best);
        } else {
            Symbol(bits, data[i]);
            insert(i);
            ++i;
        }
    }
    Symbol(bits, 256);  // end of block
    bits.Flush();
}

} // namespace

std::vector<std::uint8_t> EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    // Each row: filter type 0, then its pixels.
    std::vector<std::uint8_t> raw;
    raw.reserve(h * (1 + 3 * w));
    for (std::size_t y = 0; y < h; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y * 3 * w),
                   rgb.begin() + static_cast<std::ptrdiff_t>((y + 1) * 3 * w));
    }
    std::vector<std::uint8_t> z{0x78, 0x01};
    Deflate(raw, z);
    // The right side is the two header bytes, five bytes for each stored block and the data:
    // 100000 raw bytes need two blocks, 100012 in all.
    if (z.size() > raw.size() + raw.size() / 65535 * 5 + 7) {  // noise: stored blocks are smaller
        // Keeps only the zlib header, so the stored blocks start on a byte boundary.
        z.resize(2);
        Store(raw, z);
    }
    // Adler-32 of the uncompressed rows, filter bytes included, whichever way they were packed.
    // Reducing at each step keeps both sums below 65521, so they fit 16 bits each.
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    Put32(z, b << 16 | a);

    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    Put32(header, static_cast<std::uint32_t>(width));
    Put32(header, static_cast<std::uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter choice, no interlace
    Chunk(out, "IHDR", header);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", {});
    return out;
}

bool WritePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
        return false;
    const std::vector<std::uint8_t> bytes = EncodePng(width, height, rgb);
    // Going through u8string makes the path read as UTF-8, whatever the system's narrow encoding
    // is.
    const std::filesystem::path target = std::filesystem::path(std::u8string(path.begin(), path.end()));
    std::filesystem::path temporary = target;
    temporary += ".part";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test brings out errors from the last buffered bytes; a failed open also
    // shows up here.
    out.close();
    if (out.fail()) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    return !error;
}

} // namespace tracklore::examples
