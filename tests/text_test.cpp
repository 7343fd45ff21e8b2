// The text helpers every part shares: which bytes are UTF-8, which characters are
// controls a terminal would act on, numbers, cases and hexadecimal digits.
#include "protocol/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace tracklore {
namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

TEST(IsValidUtf8, ByTable) {
    const std::vector<Utf8Case> cases{
        {"empty", "", true},
        {"ascii", "Harbour Lights", true},
        {"nul and controls are characters", std::string("a\0\x1b\x7f", 4), true},
        {"two bytes, lowest", "\xC2\x80", true},
        {"two bytes, highest", "\xDF\xBF", true},
        {"three bytes, lowest", "\xE0\xA0\x80", true},
        {"below the surrogates", "\xED\x9F\xBF", true},
        {"above the surrogates", "\xEE\x80\x80", true},
        {"three bytes, highest", "\xEF\xBF\xBF", true},
        {"four bytes, lowest", "\xF0\x90\x80\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"mixed", "Caf\xC3\xA9 \xCE\x95\xF0\x9F\x8E\xB5", true},
        // Overlong forms of '/' and NUL, and the longest overlong of each length.
        {"overlong C0", "\xC0\xAF", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong E0", "\xE0\x80\xAF", false},
        {"overlong E0 highest", "\xE0\x9F\xBF", false},
        {"overlong F0", "\xF0\x80\x80\xAF", false},
        {"overlong F0 highest", "\xF0\x8F\xBF\xBF", false},
        // UTF-16's surrogates are no characters.
        {"surrogate D800", "\xED\xA0\x80", false},
        {"surrogate DBFF", "\xED\xAF\xBF", false},
        {"surrogate DC00", "\xED\xB0\x80", false},
        {"surrogate DFFF", "\xED\xBF\xBF", false},
        {"surrogate pair", "\xED\xA0\xBD\xED\xB2\xA9", false},
        // Past U+10FFFF, and lead bytes that never lead.
        {"U+110000", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"F8 lead", "\xF8\x88\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"FE", "\xFE", false},
        // Continuations alone, and sequences cut short, at the end or before another.
        {"lone continuation", "\x80", false},
        {"continuation after ascii", "a\xBF", false},
        {"two of three", "\xE2\x82", false},
        {"one of two", "\xC3", false},
        {"three of four", "\xF0\x9F\x8E", false},
        {"cut before ascii", "\xC3" "a", false},
        {"cut before a lead", "\xE2\x82\xC3\xA9", false},
        {"too many continuations", "\xC3\xA9\xA9", false},
        {"latin-1", "Caf\xE9", false},
    };
    for (const Utf8Case& c : cases) EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.name;
}

TEST(OneLine, EachControlCharacterIsOneSpace) {
    struct Row {
        std::string text;
        std::string shown;
    };
    for (const Row& row : {
             Row{"plain text", "plain text"},
             Row{std::string("a\0b", 3), "a b"},
             Row{"tab\tline\r\nend", "tab line  end"},
             Row{"\x1b[2J clear", " [2J clear"},
             Row{"del\x7f", "del "},
             Row{"csi\xC2\x9B" "2J", "csi 2J"},     // U+009B, the one-character ESC [
             Row{"\xC2\x80\xC2\x9F", "  "},         // the first and the last C1
             Row{"nbsp\xC2\xA0", "nbsp\xC2\xA0"},  // U+00A0 is no control
             Row{"\xC2\xA9 Caf\xC3\xA9", "\xC2\xA9 Caf\xC3\xA9"},
             Row{"\xE2\x80\x8F", "\xE2\x80\x8F"},  // a format character, not a control
             Row{"cut\xC2", "cut\xC2"},
             Row{"\x9B" "2J", "\x9B" "2J"},        // no UTF-8 C1: not read as one here
         })
        EXPECT_EQ(OneLine(row.text), row.shown) << row.text;
}

TEST(ControlCharacterAt, GivesTheBytesOfTheControlThere) {
    const std::string text = "a\x1b\xC2\x9B\xC3\xA9";
    EXPECT_EQ(ControlCharacterAt(text, 0), 0u);
    EXPECT_EQ(ControlCharacterAt(text, 1), 1u);
    EXPECT_EQ(ControlCharacterAt(text, 2), 2u);
    EXPECT_EQ(ControlCharacterAt(text, 4), 0u);
    EXPECT_EQ(ControlCharacterAt(text, text.size()), 0u);
    EXPECT_EQ(ControlCharacterAt(text, text.size() + 5), 0u);
}

// Every layer's messages are made by Message: each "{}" is the next argument, every other
// byte the format's own, and each number reads as std::to_string writes it, at the ends of
// each type's range too.
TEST(Message, PutsEachArgumentInItsPlace) {
    const std::string text = "text";
    const std::string_view view = "view";
    EXPECT_EQ(Message(""), "");
    EXPECT_EQ(Message("no arguments, { and } alone"), "no arguments, { and } alone");
    EXPECT_EQ(Message("{}", text), "text");
    EXPECT_EQ(Message("{} at the start, {} inside and at the end {}", text, view, "chars"),
              "text at the start, view inside and at the end chars");
    EXPECT_EQ(Message("{}{}{}", "a", text, view), "atextview");
    EXPECT_EQ(Message("{{}}", 7), "{7}");
    std::string appended = "kept: ";
    AppendMessage(appended, "{} and {}", view, 2);
    EXPECT_EQ(appended, "kept: view and 2");
}

// Peer bytes in a message: printable ASCII as it is, any other byte (and the quote and
// the backslash, which would make the quoting ambiguous) as \xNN, at most 80 of them.
TEST(Message, QuotesPeerBytesInQuotes) {
    const struct {
        std::string bytes, shown;
    } rows[] = {
        {"", "\"\""},
        {"200 OK", "\"200 OK\""},
        {"say \"hi\" \\o/", "\"say \\x22hi\\x22 \\x5Co/\""},
        {std::string("a\0b\r\n\x7F", 6), "\"a\\x00b\\x0D\\x0A\\x7F\""},
        {"caf\xC3\xA9", "\"caf\\xC3\\xA9\""},
        {std::string(80, 'x'), "\"" + std::string(80, 'x') + "\""},
        {std::string(81, 'x'), "\"" + std::string(80, 'x') + "...\""},
    };
    for (const auto& row : rows) EXPECT_EQ(Message("sent {}", InQuotes{row.bytes}), "sent " + row.shown) << row.bytes;
}

TEST(Message, WritesNumbersAsToStringDoes) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(Message("byte {}: x", std::uint64_t{0}), "byte " + std::to_string(0) + ": x");
    EXPECT_EQ(Message("{}", kMin), std::to_string(kMin));
    EXPECT_EQ(Message("{}", kMax), std::to_string(kMax));
    EXPECT_EQ(Message("{} {}", std::int64_t{-151}, std::uint8_t{255}), "-151 255");
    EXPECT_EQ(Message("{} {} {}", std::int8_t{-128}, std::int16_t{-32768}, std::uint16_t{65535}), "-128 -32768 65535");
    EXPECT_EQ(Message("{}/{}/{}", std::int32_t{-7}, 10U, std::size_t{1000000}), "-7/10/1000000");
    EXPECT_EQ(Message("{} {}", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max()),
              "-2147483648 4294967295");
}

// The one decimal reader of every layer: digits only, a bound on the value and on the
// digits, and no wrap past 64 bits.
TEST(DecimalNumber, ByTable) {
    constexpr std::uint64_t kAll = ~std::uint64_t{0};
    constexpr std::size_t kAny = std::string_view::npos;
    struct Row {
        const char* digits;
        std::uint64_t max;
        std::size_t maxDigits;
        std::optional<std::uint64_t> value;
    };
    for (const Row& row : {
             Row{"0", 0, kAny, 0},
             Row{"5", 0, kAny, std::nullopt},  // a digit over the bound itself
             Row{"86400", 86400, kAny, 86400},
             Row{"86401", 86400, kAny, std::nullopt},
             Row{"000000000000000000000007", 9, kAny, 7},  // leading zeros, as many as there are
             Row{"0007", 9, 3, std::nullopt},              // unless the digits are bounded
             Row{"18446744073709551615", kAll, kAny, kAll},
             Row{"18446744073709551616", kAll, kAny, std::nullopt},
             Row{"99999999999999999999", kAll, kAny, std::nullopt},
             Row{"", 9, kAny, std::nullopt},
             Row{"+1", 9, kAny, std::nullopt},
             Row{"1 ", 9, kAny, std::nullopt},
             Row{"1a", 99, kAny, std::nullopt},
         })
        EXPECT_EQ(DecimalNumber(row.digits, row.max, row.maxDigits), row.value) << '"' << row.digits << '"';
    EXPECT_EQ(ParseDecimal("123456789", 999999999), 123456789u);
    EXPECT_EQ(ParseDecimal("0123456789", 999999999), std::nullopt) << "ten digits";
}

TEST(Hex, DigitsCaseAndWidth) {
    EXPECT_EQ(Hex(0), "0");
    EXPECT_EQ(Hex(0xAB), "ab");
    EXPECT_EQ(Hex(0xAB, 2, true), "AB");
    EXPECT_EQ(Hex(0xA, 4), "000a");
    EXPECT_EQ(Hex(0x12345, 2), "12345") << "never cut";
    EXPECT_EQ(Hex(~std::uint64_t{0}), "ffffffffffffffff");
    std::string text = "%";
    AppendHex(text, 0x0F, 2, true);
    EXPECT_EQ(text, "%0F");
    for (const char c : std::string_view("0123456789abcdefABCDEF")) EXPECT_GE(HexValue(c), 0) << c;
    EXPECT_EQ(HexValue('f'), 15);
    EXPECT_EQ(HexValue('F'), 15);
    for (const char c : std::string_view("gG/:@` \xff")) EXPECT_EQ(HexValue(c), -1) << c;
}

TEST(Case, AsciiOnlyWhateverTheLocale) {
    EXPECT_EQ(UpperAscii("Track mode1/2352 \xC3\xA9"), "TRACK MODE1/2352 \xC3\xA9");
    EXPECT_EQ(LowerAscii("6809320A [\xC3\x89]"), "6809320a [\xC3\x89]");
    EXPECT_TRUE(EqualsNoCase("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(EqualsNoCase("Content-Length", "Content-Lengths"));
    EXPECT_FALSE(EqualsNoCase("[", "{")) << "not letters: no case";
    EXPECT_TRUE(EndsWithNoCase("album.CuE", ".cue"));
    EXPECT_FALSE(EndsWithNoCase("cue", ".cue"));
    EXPECT_TRUE(EndsWithNoCase("x", ""));
}

// Each line on its own: an entry whose older lines are Latin-1 and newer ones UTF-8 reads
// the same from the wire, the cache and the server's store.
TEST(DecodeServerText, EachLineUtf8OrLatin1) {
    const struct {
        std::string_view bytes, text, why;
    } cases[] = {
        {"Caf\xC3\xA9\n", "Caf\xC3\xA9\n", "UTF-8 stays"},
        {"M\xFCller\n", "M\xC3\xBCller\n", "Latin-1 becomes UTF-8"},
        {"Caf\xC3\xA9\nM\xFCller\n", "Caf\xC3\xA9\nM\xC3\xBCller\n", "a Latin-1 line leaves the UTF-8 one as it is"},
        {"M\xFCller\r\nCaf\xC3\xA9", "M\xC3\xBCller\r\nCaf\xC3\xA9", "the last line needs no line end"},
        {"\xC3\n\xA9\n", "\xC3\x83\n\xC2\xA9\n", "a sequence cut by a line end is two Latin-1 lines"},
        {"", "", "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(DecodeServerText(c.bytes), c.text) << c.why;
}

} // namespace
} // namespace tracklore
