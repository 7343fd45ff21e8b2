#pragma once
// What the fuzz targets share: settings read off the front of an input, the cut of the
// rest into the pieces a network might deliver, and a check that stops the run with a
// message where libFuzzer keeps the input.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore::fuzz {

// Unlike assert, kept in every build type; the message says which property failed.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

    // The next byte, 0 once the input is used up (so that every input means something).
    std::uint8_t Byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::uint32_t Uint32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | Byte();
        return v;
    }
    // How the rest is to be cut: a count (0 to 15), then that many piece sizes (1 to 256),
    // used in turn. No sizes: one byte at a time.
    std::vector<std::size_t> Cuts() {
        std::vector<std::size_t> sizes(Byte() % 16);
        for (std::size_t& s : sizes) s = std::size_t{Byte()} + 1;
        return sizes;
    }
    // Up to `n` bytes of the input.
    std::string_view Take(std::size_t n) {
        const std::string_view taken = rest_.substr(0, n);
        rest_.remove_prefix(taken.size());
        return taken;
    }
    std::string_view Rest() const { return rest_; }

private:
    std::string_view rest_;
};

inline std::vector<std::string_view> Cut(std::string_view data, const std::vector<std::size_t>& sizes) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; !data.empty(); ++i) {
        const std::size_t n = sizes.empty() ? 1 : sizes[i % sizes.size()];
        pieces.push_back(data.substr(0, n));
        data.remove_prefix(pieces.back().size());
    }
    return pieces;
}

// The text between separators; the text after the last one (maybe empty) too.
inline std::vector<std::string_view> SplitAt(std::string_view data, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t at = data.find(separator);
        parts.push_back(data.substr(0, at));
        if (at == std::string_view::npos) return parts;
        data.remove_prefix(at + separator.size());
    }
}

// Well-formed UTF-8, decided apart from the code under test: each sequence decoded to its
// value, which must need exactly that many bytes and be a character (no surrogate, at most
// U+10FFFF). The fuzzers hold IsValidUtf8's results to this.
inline bool WellFormedUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint32_t>(static_cast<unsigned char>(text[i]));
        std::size_t length = 0;
        while (length < 8 && (lead << length & 0x80u)) ++length;  // leading one bits
        if (length == 0) {
            ++i;
            continue;
        }
        if (length == 1 || length > 4 || text.size() - i < length) return false;
        std::uint32_t value = lead & (0xFFu >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next >> 6 != 2) return false;
            value = value << 6 | (next & 0x3Fu);
        }
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < kLeast[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

inline bool HasControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Each target's own, called by LLVMFuzzerTestOneInput below: one input, read through
// `in`; 0, as libFuzzer wants.
int TestOneInput(Input& in);

} // namespace tracklore::fuzz

// libFuzzer's entry, the same for every target (each is a program of one source).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tracklore::fuzz::Input in(data, size);
    return tracklore::fuzz::TestOneInput(in);
}
