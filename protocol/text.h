#pragma once
// Text helpers of every layer: the image readers, the protocol, the control core and the
// server. Text is UTF-8 throughout; the server's bytes become text at the socket boundary
// (DecodeServerText). Letters, digits and cases are ASCII's, whatever the locale.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tracklore {

// Peer bytes as an error message may show them: in double quotes, printable ASCII as it
// is, every other byte (and '"' and '\\') as \xNN, and no more than a line's worth (80
// bytes, then "..."). As an argument of a message (Message("sent {}", InQuotes{bytes})),
// quoted as the message is made, with no string of its own.
struct InQuotes {
    std::string_view text;
};
void AppendQuoted(std::string& to, std::string_view text);

// One argument of a message: text, or an integer written in decimal as std::to_string
// writes it. A char is neither (say which: std::string_view(&c, 1) or int{c}). It refers
// to the value, which lives until the message is made (the end of the call that makes it).
class MessageArgument {
public:
    MessageArgument(const char* text) : value_(text), kind_(Kind::Chars) {}
    MessageArgument(const std::string_view& text) : value_(&text), kind_(Kind::View) {}
    MessageArgument(const std::string& text) : value_(&text), kind_(Kind::String) {}
    MessageArgument(const InQuotes& text) : value_(&text.text), kind_(Kind::Quoted) {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char> && sizeof(T) <= 8)
    MessageArgument(const T& number) : value_(&number), kind_(IntegerKind<T>()) {}

    void AppendTo(std::string& to) const;

private:
    // The integers by their size in bytes and their sign: 1, 2, 4, 8, unsigned then signed.
    enum class Kind : std::uint8_t { Chars, View, String, Quoted, U1, I1, U2, I2, U4, I4, U8, I8 };
    template <typename T> static constexpr Kind IntegerKind() {
        const int log2 = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
        return static_cast<Kind>(static_cast<int>(Kind::U1) + 2 * log2 + (std::is_signed_v<T> ? 1 : 0));
    }

    const void* value_;
    Kind kind_;
};

// A message's text with a "{}" for each of its arguments, in order; the count is checked
// as the program is compiled.
template <std::size_t Arguments>
class MessageFormat {
public:
    template <std::size_t N>
    consteval MessageFormat(const char (&text)[N]) : text_(text) {
        std::size_t holes = 0;
        for (std::size_t i = 0; i + 1 < N; ++i)
            if (text[i] == '{' && text[i + 1] == '}') ++holes;
        // Not a constant expression, so a count that differs does not compile.
        if (holes != Arguments) throw "a message's {} and its arguments differ in number";
    }
    const char* Text() const { return text_; }

private:
    const char* text_;
};

// The format with each "{}" replaced by the next argument (appended to `to`).
void AppendFormatted(std::string& to, const char* format, std::initializer_list<MessageArgument> arguments);
std::string Formatted(const char* format, std::initializer_list<MessageArgument> arguments);

// Messages of text and numbers, made by one out-of-line call: built with `+` and
// std::to_string, or with a call for each of their parts, each refusal held its
// temporaries and their clean-up inline, and that is what a parser with many refusals
// mostly consists of. The constant text is one argument. Always inlined, so that no
// function is made for each list of argument types.
template <typename... Args>
[[gnu::always_inline]] inline void AppendMessage(std::string& to, MessageFormat<sizeof...(Args)> format,
                                                 const Args&... arguments) {
    AppendFormatted(to, format.Text(), {arguments...});
}
template <typename... Args>
[[gnu::always_inline]] inline std::string Message(MessageFormat<sizeof...(Args)> format, const Args&... arguments) {
    return Formatted(format.Text(), {arguments...});
}

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// ISO 8859-1 bytes as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

// Server text (as it comes, or as an entry file keeps it) in UTF-8, line by line: a line
// that is valid UTF-8 stays, any other goes through `legacy` (Latin-1, what freedb's older
// entries are, unless a host knows better). Deciding per line, not per read or per file,
// keeps the text the same however the network splits it, and the same from the cache,
// the server's store and the wire.
std::string DecodeServerText(std::string_view bytes, std::string (*legacy)(std::string_view) = &Latin1ToUtf8);

// UTF-8 as ISO 8859-1; characters Latin-1 lacks become '?'.
std::string Utf8ToLatin1(std::string_view text);

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is not complete yet
// (0 to 3), so that a sequence split across two reads can be decoded whole.
std::size_t IncompleteUtf8Tail(std::string_view bytes);

constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(char c) { return LowerAscii(c) != UpperAscii(c); }

// Case-insensitive search; npos when absent.
std::size_t FindNoCase(std::string_view text, std::string_view what, std::size_t from = 0);
bool ContainsNoCase(std::string_view text, std::string_view what);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);

// Leading and trailing spaces removed (only the space character).
std::string TrimSpaces(std::string_view text);

// Pieces between separators; the text after the last one (maybe empty) is the last piece.
// An empty text gives an empty list.
std::vector<std::string> Split(std::string_view text, std::string_view separator);

// The lines of a text without their line ends (CR LF or LF); a last line without one
// counts too, an empty text has none.
std::vector<std::string_view> Lines(std::string_view text);

// Words separated by runs of spaces.
std::vector<std::string_view> Words(std::string_view text);

// Letters in lower (upper) case, every other byte as it is.
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);

// The value of a hexadecimal digit (either case), -1 for any other byte.
int HexValue(char c);
// `value` in hexadecimal with at least `digits` digits (leading zeros), lower case unless
// `upper`.
void AppendHex(std::string& to, std::uint64_t value, std::size_t digits, bool upper = false);
std::string Hex(std::uint64_t value, std::size_t digits = 1, bool upper = false);

// A CDDB disc identifier as the protocol writes it: eight hexadecimal digits.
bool IsDiscId(std::string_view word);

// Decimal digits only, at least one and at most `maxDigits` (leading zeros count), and no
// more than `max`; nullopt otherwise (also for a value past 64 bits).
std::optional<std::uint64_t> DecimalNumber(std::string_view digits, std::uint64_t max,
                                           std::size_t maxDigits = std::string_view::npos);
// 1 to 9 decimal digits, nothing else, at most `max`; nullopt otherwise.
inline std::optional<std::uint32_t> ParseDecimal(std::string_view digits, std::uint32_t max) {
    const auto n = DecimalNumber(digits, max, 9);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
}


// The first `count` characters (code points) of a UTF-8 text, or all of it.
std::string_view FirstCharacters(std::string_view text, std::size_t count);

// The first character (code point) of a UTF-8 text; empty for an empty text.
std::string FirstCharacter(std::string_view text);

// The bytes of the control character at `at`: C0 (a line end, a tab, ESC) and DEL take
// one, C1 (U+0080 to U+009F, such as U+009B, which terminals take for ESC [) two, as
// UTF-8; 0 for any other character, and at the end.
std::size_t ControlCharacterAt(std::string_view text, std::size_t at);

// Text for one line of a terminal or a log: each control character (C0, DEL, and C1,
// which terminals obey too) as one space. Other bytes pass as they are.
std::string OneLine(std::string_view text);

} // namespace tracklore
