// The control's saved stream: a header is taken only in the one form the control writes;
// the text after it becomes valid UTF-8 that encodes back to the same UTF-16 (each unit
// that belongs to no pair as U+FFFD), and never reads past the length the header gives.
//   input: the stream's bytes
#include "fuzz_input.h"

#include "control/saved_state.h"

namespace tracklore::fuzz {
namespace {

std::string Header(bool stored, std::uint32_t bytes) {
    std::string h = "TLCD";
    h += {'\x01', '\0', static_cast<char>(stored ? 1 : 0), '\0'};
    for (int shift = 0; shift < 32; shift += 8) h += static_cast<char>(bytes >> shift & 0xFF);
    return h;
}

// UTF-8 (valid) as UTF-16 code units.
std::vector<std::uint32_t> Units(std::string_view utf8) {
    std::vector<std::uint32_t> units;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t c = n == 1 ? lead : lead & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        i += n;
        if (c >= 0x10000) {
            units.push_back(0xD800 + ((c - 0x10000) >> 10));
            units.push_back(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            units.push_back(c);
        }
    }
    return units;
}

// The units as stored, each one that belongs to no pair as U+FFFD.
std::vector<std::uint32_t> Expected(std::string_view bytes) {
    std::vector<std::uint32_t> in;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        in.push_back(static_cast<unsigned char>(bytes[i]) | static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const bool high = in[i] >= 0xD800 && in[i] <= 0xDBFF;
        const bool low = in[i] >= 0xDC00 && in[i] <= 0xDFFF;
        if (high && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            out.push_back(in[i]);
            out.push_back(in[++i]);
        } else {
            out.push_back(high || low ? 0xFFFD : in[i]);
        }
    }
    if (bytes.size() % 2) out.push_back(0xFFFD);
    return out;
}

void CheckText(std::string_view bytes) {
    const std::string utf8 = SavedTextToUtf8(bytes);
    FUZZ_CHECK(WellFormedUtf8(utf8));
    FUZZ_CHECK(Units(utf8) == Expected(bytes));
}

} // namespace
int TestOneInput(Input& in) {
    const std::string_view stream = in.Rest();
    const std::string_view header = stream.substr(0, kSavedStateHeaderBytes);
    const auto saved = ParseSavedStateHeader(header);
    if (saved) {
        FUZZ_CHECK(header == Header(saved->stored, saved->textBytes));
        FUZZ_CHECK(saved->textBytes <= kMaxSavedTextBytes && saved->textBytes % 2 == 0);
        FUZZ_CHECK(saved->stored || saved->textBytes == 0);
        const std::string_view text = stream.substr(kSavedStateHeaderBytes);
        if (text.size() >= saved->textBytes) CheckText(text.substr(0, saved->textBytes));
    }
    if (header.size() == kSavedStateHeaderBytes) {
        // Taken exactly when it is what Save writes for the flag and length it holds.
        const bool flag = (header[6] & 1) != 0;
        std::uint32_t bytes = 0;
        for (int i = 11; i >= 8; --i) bytes = bytes << 8 | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
        const bool written = header == Header(flag, bytes) && bytes % 2 == 0 && bytes <= kMaxSavedTextBytes &&
                             (flag || bytes == 0);
        FUZZ_CHECK(saved.has_value() == written);
    }
    // A header that is one byte short or long is never taken.
    FUZZ_CHECK(!ParseSavedStateHeader(stream.substr(0, kSavedStateHeaderBytes - 1)));
    if (stream.size() > kSavedStateHeaderBytes) FUZZ_CHECK(!ParseSavedStateHeader(stream.substr(0, kSavedStateHeaderBytes + 1)));
    // The conversion on its own, for any bytes.
    CheckText(stream);
    return 0;
}

} // namespace tracklore::fuzz
