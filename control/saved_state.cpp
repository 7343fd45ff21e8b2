/*
 * Decodes the control's saved stream in two steps, leaving the reading to the caller.
 * ParseSavedStateHeader checks the fixed header and yields the text length; the caller then
 * fetches that many bytes and hands them to SavedTextToUtf8. A bad header refuses the whole state,
 * while bad text is repaired with replacement characters.
 */
#include "saved_state.h"

namespace tracklore {
namespace {

// The unsigned char casts keep a byte of 0x80 or more from sign-extending over the other one; at +
// 1 must lie inside bytes.
std::uint32_t LittleEndian16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
}

void AppendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | c >> 18);
        out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

std::optional<SavedStateHeader> ParseSavedStateHeader(std::string_view header) {
    if (header.size() != kSavedStateHeaderBytes || header.substr(0, 4) != "TLCD") return std::nullopt;
    const std::uint32_t version = LittleEndian16(header, 4);
    const std::uint32_t flags = LittleEndian16(header, 6);
    const std::uint32_t bytes = LittleEndian16(header, 8) | LittleEndian16(header, 10) << 16;
    const bool stored = (flags & 1) != 0;
    // Unknown flag bits are refused, and so is a length without the stored flag; a stored but
    // empty text passes.
    if (version != 1 || (flags & ~1u) != 0 || bytes % 2 != 0 || bytes > kMaxSavedTextBytes || (!stored && bytes != 0))
        return std::nullopt;
    return SavedStateHeader{stored, bytes};
}

std::string SavedTextToUtf8(std::string_view text) {
    std::string out;
    // A two-byte unit becomes at most three UTF-8 bytes, hence half as much again.
    out.reserve(text.size() + text.size() / 2);
    const std::size_t units = text.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t unit = LittleEndian16(text, 2 * i);
        if (IsHighSurrogate(unit) && i + 1 < units && IsLowSurrogate(LittleEndian16(text, 2 * i + 2))) {
            // The ++i consumes the low half too: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600.
            const std::uint32_t low = LittleEndian16(text, 2 * ++i);
            AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    if (text.size() % 2 != 0) AppendUtf8(out, kReplacement);
    return out;
}

} // namespace tracklore
