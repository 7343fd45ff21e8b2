// The PNG writer of the screenshots, read back by an inflater of the test's own (stored
// and fixed-code blocks, all the writer makes): every picture comes back pixel for pixel.
#include "png_file.h"
#include "support/disc_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// PNG and the zlib trailer store numbers most significant byte first, so 00 00 01 2C reads as 300.
// The at() calls throw std::out_of_range when fewer than four bytes remain, so a cut-off file
// fails the test instead of being read past its end.
std::uint32_t Be32(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b.at(at)) << 24 | static_cast<std::uint32_t>(b.at(at + 1)) << 16 |
           static_cast<std::uint32_t>(b.at(at + 2)) << 8 | b.at(at + 3);
}

// Deflate fills each byte from its lowest bit up, and used_ counts how many bits of data_[at_] are
// already taken, 0 to 7. The reader keeps a pointer, so the bytes must outlive it; a pointer also
// lets Inflate assign a new reader over the old one.
class BitReader {
public:
    explicit BitReader(const Bytes& data, std::size_t at) : data_(&data), at_(at) {}
    // The first bit read becomes the lowest: bits 1, 0, 1, 1 give 13. Bits(0) returns 0 and
    // consumes nothing, which Inflate relies on for symbols without extra bits.
    std::uint32_t Bits(int n) {
        std::uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= Bit() << i;
        return v;
    }
    std::uint32_t Bit() {
        if (at_ >= data_->size()) throw std::runtime_error("deflate data ends early");
        const std::uint32_t bit = static_cast<std::uint32_t>((*data_)[at_] >> used_) & 1u;
        if (++used_ == 8) {
            used_ = 0;
            ++at_;
        }
        return bit;
    }
    // On a byte boundary this does nothing; stepping ahead regardless would lose a whole unread
    // byte.
    void Align() {
        if (used_) {
            used_ = 0;
            ++at_;
        }
    }
    std::size_t at() const { return at_; }

private:
    const Bytes* data_;
    std::size_t at_;
    int used_ = 0;
};

// A literal/length symbol of the fixed code, read most significant bit first.
int FixedSymbol(BitReader& in) {
    std::uint32_t code = 0;
    // The code grows one bit at a time until it falls in a range belonging to its length. The bits
    // 00110000 make 0x18 after seven, above the 7-bit limit of 0x17, then 0x30 after eight, which
    // is literal 0.
    for (int length = 1; length <= 9; ++length) {
        code = code << 1 | in.Bit();
        if (length == 7 && code <= 0x17) return static_cast<int>(256 + code);
        if (length == 8 && code >= 0x30 && code <= 0xBF) return static_cast<int>(code - 0x30);
        if (length == 8 && code >= 0xC0 && code <= 0xC7) return static_cast<int>(280 + code - 0xC0);
        if (length == 9 && code >= 0x190) return static_cast<int>(144 + code - 0x190);
    }
    throw std::runtime_error("bad fixed code");
}

Bytes Inflate(const Bytes& z) {
    // Six bytes are the two of the header and the four of the checksum. The header taken as one
    // big-endian number must divide by 31, as 78 01 does: 30721 = 31 * 991.
    if (z.size() < 6 || z[0] != 0x78 || (z[0] << 8 | z[1]) % 31 != 0) throw std::runtime_error("bad zlib header");
    static const int lengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int distanceBase[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                       193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    Bytes out;
    BitReader in(z, 2);
    for (bool last = false; !last;) {
        last = in.Bit() != 0;
        const std::uint32_t type = in.Bits(2);
        if (type == 0) {
            // A stored block's length starts on a byte boundary, so what is left of the byte
            // holding the block header is padding.
            in.Align();
            std::size_t at = in.at();
            const std::uint32_t n = z.at(at) | static_cast<std::uint32_t>(z.at(at + 1)) << 8;
            const std::uint32_t check = z.at(at + 2) | static_cast<std::uint32_t>(z.at(at + 3)) << 8;
            // The length is followed by its complement: 5 must come with 0xFFFA.
            if ((n ^ 0xFFFF) != check) throw std::runtime_error("stored length check");
            at += 4;
            if (at + n > z.size()) throw std::runtime_error("stored block ends early");
            // The bytes are copied around the bit reader, so it has to be restarted just behind
            // them for the next block header.
            out.insert(out.end(), z.begin() + static_cast<std::ptrdiff_t>(at), z.begin() + static_cast<std::ptrdiff_t>(at + n));
            in = BitReader(z, at + n);
        } else if (type == 1) {
            for (int symbol; (symbol = FixedSymbol(in)) != 256;) {
                if (symbol < 256) {
                    out.push_back(static_cast<std::uint8_t>(symbol));
                    continue;
                }
                const int l = symbol - 257;
                // The fixed code can also spell 286 and 287, which have no entry in lengthBase.
                if (l > 28) throw std::runtime_error("bad length symbol");
                // Symbol 266 gives l = 9: one extra bit on base 13, so a length of 13 or 14. The
                // last symbol, 285, is exempt, since it means exactly 258 while the formula would
                // read six bits.
                const int lengthExtra = l < 8 || l == 28 ? 0 : (l - 4) / 4;
                const int length = lengthBase[l] + static_cast<int>(in.Bits(lengthExtra));
                std::uint32_t d = 0;
                // Distance codes arrive most significant bit first, like the symbols, while the
                // extra bits after them go through Bits, lowest first.
                for (int i = 0; i < 5; ++i) d = d << 1 | in.Bit();
                if (d > 29) throw std::runtime_error("bad distance symbol");
                // Code 10 takes 10 / 2 - 1 = 4 extra bits on base 33, covering distances 33 to 48.
                const int distanceExtra = d < 4 ? 0 : static_cast<int>(d / 2 - 1);
                const auto distance = static_cast<std::size_t>(distanceBase[d] + static_cast<int>(in.Bits(distanceExtra)));
                if (distance > out.size() || distance > 32768) throw std::runtime_error("distance before the start");
                // Copying one byte at a time matters because a match may overlap its own output:
                // distance 1 and length 4 after an X append XXXX. The index moves along by itself,
                // as out grows with each push.
                for (int i = 0; i < length; ++i) out.push_back(out[out.size() - distance]);
            }
        } else {
            throw std::runtime_error("block type the writer never makes");
        }
    }
    in.Align();
    // Adler-32 over the unpacked bytes: a starts at 1, so the single byte 10 leaves a and b both
    // 11 and the trailer 00 0B 00 0B.
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : out) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    if (Be32(z, in.at()) != (b << 16 | a)) throw std::runtime_error("Adler-32 differs");
    return out;
}

struct Decoded {
    std::uint32_t width = 0, height = 0;
    Bytes rgb;
};

Decoded Decode(const Bytes& png) {
    const Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!std::equal(signature.begin(), signature.end(), png.begin())) throw std::runtime_error("no PNG signature");
    Decoded d;
    Bytes idat;
    std::vector<std::string> order;
    // A chunk is length, type, data and CRC, so the step is 12 + n. IDAT data is joined before
    // inflating, because a single zlib stream may be split over several chunks at any byte.
    for (std::size_t at = 8; at < png.size();) {
        const std::uint32_t n = Be32(png, at);
        const std::string type(png.begin() + static_cast<std::ptrdiff_t>(at + 4), png.begin() + static_cast<std::ptrdiff_t>(at + 8));
        order.push_back(type);
        const auto data = png.begin() + static_cast<std::ptrdiff_t>(at + 8);
        if (type == "IHDR") {
            const Bytes header(data, data + 13);
            d.width = Be32(header, 0);
            d.height = Be32(header, 4);
            // Depth 8, colour type 2 (RGB) and no interlacing are what the row arithmetic below
            // depends on.
            if (header[8] != 8 || header[9] != 2 || header[12] != 0) throw std::runtime_error("not 8-bit RGB");
        } else if (type == "IDAT") {
            idat.insert(idat.end(), data, data + n);
        }
        at += 12 + n;
    }
    if (order.front() != "IHDR" || order.back() != "IEND") throw std::runtime_error("chunks out of order");
    // Every file ends with the one IEND chunk, whose CRC is a constant.
    if (Be32(png, png.size() - 4) != 0xAE426082u) throw std::runtime_error("IEND CRC");
    const Bytes raw = Inflate(idat);
    // Each row starts with its filter byte, then three bytes a pixel: 333 pixels make 1000 bytes.
    const std::size_t row = 1 + 3 * static_cast<std::size_t>(d.width);
    if (raw.size() != row * d.height) throw std::runtime_error("wrong amount of pixel data");
    for (std::size_t y = 0; y < d.height; ++y) {
        // Filter 0 leaves the row as it is, so the pixels can be copied without undoing anything.
        if (raw[y * row] != 0) throw std::runtime_error("a row filter the writer never uses");
        d.rgb.insert(d.rgb.end(), raw.begin() + static_cast<std::ptrdiff_t>(y * row + 1),
                     raw.begin() + static_cast<std::ptrdiff_t>((y + 1) * row));
    }
    return d;
}

struct Picture {
    const char* name;
    int width, height;
    Bytes rgb;
};

// The order counts: FlatPicturesAreSmallNoiseIsNotInflated picks the flat picture and the noise by
// index, 1 and 3.
std::vector<Picture> Pictures() {
    std::vector<Picture> all;
    all.push_back({"one pixel", 1, 1, {10, 20, 30}});
    Bytes flat(200 * 150 * 3, 0xD4);
    all.push_back({"flat", 200, 150, flat});
    Bytes stripes;
    for (int y = 0; y < 90; ++y)
        for (int x = 0; x < 333; ++x) stripes.insert(stripes.end(), {static_cast<std::uint8_t>(x / 7 * 9), static_cast<std::uint8_t>(y * 3), 0});
    all.push_back({"stripes", 333, 90, stripes});
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    Bytes noise(128 * 128 * 3);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    all.push_back({"noise (stored blocks)", 128, 128, noise});
    // These 180 000 bytes are more than five times deflate's 32 768-byte window. A pattern
    // repeating every 7 bytes offers matches, and three random bytes in every 251 break them up.
    Bytes longRow(30000 * 2 * 3);
    for (std::size_t i = 0; i < longRow.size(); ++i) longRow[i] = static_cast<std::uint8_t>(i % 251 < 3 ? random() : i % 7);
    all.push_back({"matches across the window", 30000, 2, longRow});
    return all;
}

TEST(PngFile, EveryPictureComesBackWhole) {
    for (const Picture& p : Pictures()) {
        const Bytes png = tracklore::examples::EncodePng(p.width, p.height, p.rgb);
        Decoded d;
        // The decoder reports damage by throwing; caught here, it becomes a failure that names the
        // picture.
        ASSERT_NO_THROW(d = Decode(png)) << p.name;
        EXPECT_EQ(d.width, static_cast<std::uint32_t>(p.width)) << p.name;
        EXPECT_EQ(d.height, static_cast<std::uint32_t>(p.height)) << p.name;
        EXPECT_TRUE(d.rgb == p.rgb) << p.name;
    }
}

TEST(PngFile, FlatPicturesAreSmallNoiseIsNotInflated) {
    const auto pictures = Pictures();
    EXPECT_LT(tracklore::examples::EncodePng(200, 150, pictures[1].rgb).size(), 2000u) << "90 000 bytes of one colour";
    // The rows with their filter bytes come to 128 * 385 = 49 280. Of the 100 bytes allowed on
    // top, the signature and the IHDR, IDAT and IEND chunks need 57 and the zlib wrapping 6,
    // leaving room for a few 5-byte stored block headers.
    const std::size_t raw = 128 * (1 + 128 * 3);
    EXPECT_LT(tracklore::examples::EncodePng(128, 128, pictures[3].rgb).size(), raw + 100) << "noise is stored";
}

TEST(PngFile, WritesWholeFilesOrNothing) {
    const tracklore::testing::TempDir temp;
    const auto& dir = temp.path();
    const std::string path = (dir / "picture.png").string();
    ASSERT_TRUE(tracklore::examples::WritePng(path, 1, 1, {1, 2, 3}));
    const std::string written = tracklore::testing::ReadWholeFile(path);
    const Bytes expected = tracklore::examples::EncodePng(1, 1, {1, 2, 3});
    EXPECT_TRUE(Bytes(written.begin(), written.end()) == expected);

    // Two pixels need six bytes and only three are given.
    EXPECT_FALSE(tracklore::examples::WritePng(path, 2, 1, {1, 2, 3})) << "too few pixels";
    EXPECT_FALSE(tracklore::examples::WritePng(path, 0, 0, {})) << "no picture";
    EXPECT_FALSE(tracklore::examples::WritePng((dir / "missing" / "x.png").string(), 1, 1, {1, 2, 3}));
    std::size_t files = 0;
    // The one entry is the picture from the successful write. The iterator yields directories too,
    // so a leftover temporary file or a newly made "missing" folder would raise the count.
    for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(dir)) ++files;
    EXPECT_EQ(files, 1u) << "failed writes leave nothing behind";
}

} // namespace
