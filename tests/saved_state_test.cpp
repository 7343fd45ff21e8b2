// The control's saved stream, read portably: the header's rules and the text's conversion
// (on Windows, held against the system's own conversion that the control used before).
#include "control/saved_state.h"

#ifdef _WIN32
#include "platform/windows/windows_services.h"
#endif

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tracklore {
namespace {

// Builds the 12 bytes, numbers low byte first: Header(1, 1, 4) is TLCD, then 01 00, 01 00, 04 00
// 00 00. Nothing is checked, so the refusal test can build bad headers with it too.
std::string Header(std::uint16_t version, std::uint16_t flags, std::uint32_t bytes, std::string_view magic = "TLCD") {
    std::string h(magic);
    for (const std::uint32_t v : {std::uint32_t{version}, std::uint32_t{flags}})
        h += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    for (int shift = 0; shift < 32; shift += 8) h += static_cast<char>(bytes >> shift & 0xFF);
    return h;
}

// Low byte first, so 0x20AC becomes AC 20. Surrogates are not checked for partners, which lets the
// rows below hold broken text.
std::string Utf16(const std::vector<std::uint16_t>& units) {
    std::string bytes;
    for (const std::uint16_t u : units) bytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    return bytes;
}

TEST(SavedState, HeadersTheControlWrites) {
    // Bit 0 of the flags says whether a text was stored; without it the length has to be 0.
    const auto none = ParseSavedStateHeader(Header(1, 0, 0));
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->stored);
    EXPECT_EQ(none->textBytes, 0u);

    // The length counts bytes, not characters: 4 is two UTF-16 units.
    const auto two = ParseSavedStateHeader(Header(1, 1, 4));
    ASSERT_TRUE(two);
    EXPECT_TRUE(two->stored);
    EXPECT_EQ(two->textBytes, 4u);

    const auto empty = ParseSavedStateHeader(Header(1, 1, 0));  // "" stored, not "D"
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->stored);
    EXPECT_EQ(empty->textBytes, 0u);

    // The limit itself is accepted, 512 units; the refusal test has 1026, even as well, so that
    // only the limit can reject it.
    const auto longest = ParseSavedStateHeader(Header(1, 1, 1024));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->textBytes, 1024u);
}

TEST(SavedState, AnythingElseIsRefusedWhole) {
    struct Row {
        const char* why;
        // A std::string, because headers contain zero bytes, at which a C string would end.
        std::string header;
    };
    // Several rows catch a reader that looks at part of a field. A length of 0x10000 has a low
    // half of 0, and 0xFFFFFFFE plus the 12 header bytes wraps to 10 in 32 bits, so either could
    // pass a careless size check.
    for (const Row& row : {Row{"empty", ""}, Row{"short", Header(1, 1, 2).substr(0, 11)},
                           Row{"long", Header(1, 1, 2) + "Q"}, Row{"magic", Header(1, 1, 2, "TLCE")},
                           Row{"lower-case magic", Header(1, 1, 2, "tlcd")}, Row{"version 0", Header(0, 1, 2)},
                           Row{"version 2", Header(2, 1, 2)}, Row{"version in the high byte", Header(0x0101, 1, 2)},
                           Row{"unknown flag", Header(1, 3, 2)}, Row{"only an unknown flag", Header(1, 2, 0)},
                           Row{"flag in the high byte", Header(1, 0x0101, 2)}, Row{"odd length", Header(1, 1, 3)},
                           Row{"past 1024", Header(1, 1, 1026)}, Row{"high half of the length", Header(1, 1, 0x10000)},
                           Row{"length wraps at 32 bits", Header(1, 1, 0xFFFFFFFE)},
                           Row{"text without the flag", Header(1, 0, 2)}})
        EXPECT_FALSE(ParseSavedStateHeader(row.header)) << row.why;
}

struct TextRow {
    const char* what;
    std::vector<std::uint16_t> units;
    std::string utf8;
};

const std::vector<TextRow>& TextRows() {
    // The pair D83D DCBF is 0x10000 + (0x3D << 10) + 0xBF = U+1F4BF, four bytes in UTF-8. A
    // surrogate without its partner becomes U+FFFD (EF BF BD), and the unit after it is still read
    // afresh: in D800 D801 DC02 only the first is replaced, and the other two form U+10402.
    static const std::vector<TextRow> rows{
        {"nothing", {}, ""},
        {"ASCII", {'E', 'F'}, "EF"},
        {"Latin-1", {0xE9}, "\xC3\xA9"},
        {"two bytes' worth", {0x7FF}, "\xDF\xBF"},
        {"three bytes' worth", {0x20AC}, "\xE2\x82\xAC"},
        {"last of the plane", {0xFFFF}, "\xEF\xBF\xBF"},
        {"a pair", {0xD83D, 0xDCBF}, "\xF0\x9F\x92\xBF"},
        {"the last pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"NUL kept", {'A', 0, 'B'}, std::string("A\0B", 3)},
        {"lone high at the end", {'A', 0xD800}, "A\xEF\xBF\xBD"},
        {"lone high before a letter", {0xDBFF, 'x'}, "\xEF\xBF\xBDx"},
        {"lone low", {0xDC00, 'x'}, "\xEF\xBF\xBDx"},
        {"pair the wrong way round", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"two highs, then a low", {0xD800, 0xD801, 0xDC02}, "\xEF\xBF\xBD\xF0\x90\x90\x82"},
    };
    return rows;
}

TEST(SavedState, TextBecomesUtf8) {
    for (const TextRow& row : TextRows()) EXPECT_EQ(SavedTextToUtf8(Utf16(row.units)), row.utf8) << row.what;
}

TEST(SavedState, OddByteAtTheEndIsReplaced) {
    // The length 3 is given because the literal holds a NUL. E and the zero byte make one unit;
    // the F is half a unit and yields a single U+FFFD.
    EXPECT_EQ(SavedTextToUtf8(std::string("E\0F", 3)), "E\xEF\xBF\xBD");
}

#ifdef _WIN32
// What the control did before the parse moved: the system's conversion of the same units.
std::string SystemUtf8(const std::vector<std::uint16_t>& units) {
    // On Windows wchar_t is 16 bits wide, so each unit is passed on as it is, lone surrogates
    // included.
    return windows::WideToUtf8(std::wstring(units.begin(), units.end()));
}

TEST(SavedState, SameTextAsTheSystemConversion) {
    for (const TextRow& row : TextRows())
        EXPECT_EQ(SavedTextToUtf8(Utf16(row.units)), SystemUtf8(row.units)) << row.what;
    // Every code unit alone, and between letters.
    for (std::uint32_t u = 1; u <= 0xFFFF; ++u) {
        // The loop begins at 1, as the "NUL kept" row covers 0. It runs through the surrogates
        // too, so the replacement of lone ones is compared as well; ASSERT stops at the first
        // difference instead of reporting thousands.
        const std::vector<std::uint16_t> alone{static_cast<std::uint16_t>(u)};
        const std::vector<std::uint16_t> between{'a', static_cast<std::uint16_t>(u), 'b'};
        ASSERT_EQ(SavedTextToUtf8(Utf16(alone)), SystemUtf8(alone)) << std::hex << u;
        ASSERT_EQ(SavedTextToUtf8(Utf16(between)), SystemUtf8(between)) << std::hex << u;
    }
    // Pairs at the edges of both surrogate ranges.
    for (const std::uint16_t high : std::initializer_list<std::uint16_t>{0xD7FF, 0xD800, 0xD801, 0xDBFE, 0xDBFF, 0xDC00})
        for (const std::uint16_t low : std::initializer_list<std::uint16_t>{0xDBFF, 0xDC00, 0xDC01, 0xDFFE, 0xDFFF, 0xE000}) {
            // D7FF and DC00 lie just outside the high range, DBFF and E000 just outside the low
            // one. Of the 36 combinations 16 are real pairs, and the rest must be replaced or kept
            // exactly as the system does it.
            const std::vector<std::uint16_t> pair{high, low};
            EXPECT_EQ(SavedTextToUtf8(Utf16(pair)), SystemUtf8(pair)) << std::hex << high << " " << low;
        }
}
#endif

} // namespace
} // namespace tracklore
