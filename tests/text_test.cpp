// The text helpers every part shares: which bytes are UTF-8, and which characters are
// controls a terminal would act on.
#include "protocol/text.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace tracklore
