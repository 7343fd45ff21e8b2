#pragma once
// SHA-1 (FIPS 180-4), for the MusicBrainz disc id; portable, no library.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tracklore {

class Sha1 {
public:
    using Digest = std::array<std::uint8_t, 20>;

    Sha1& Update(std::string_view bytes);
    // The digest of everything given; the object is spent afterwards.
    Digest Final();

    static Digest Of(std::string_view bytes) { return Sha1().Update(bytes).Final(); }
    // Forty lower-case hexadecimal digits.
    static std::string Hex(const Digest& digest);

private:
    void Block(const std::uint8_t* block);

    std::array<std::uint32_t, 5> state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    std::array<std::uint8_t, 64> pending_{};
    std::size_t pendingBytes_ = 0;
    std::uint64_t totalBytes_ = 0;
};

} // namespace tracklore
