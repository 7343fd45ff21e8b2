#pragma once
// Text helpers of the control core. Text is UTF-8 throughout; the server's bytes become
// text at the socket boundary (DecodeServerText).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tracklore {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view bytes);

// ISO 8859-1 bytes as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

// UTF-8 as ISO 8859-1; characters Latin-1 lacks become '?'.
std::string Utf8ToLatin1(std::string_view text);

// How many bytes at the end of `bytes` begin a UTF-8 sequence that is not complete yet
// (0 to 3), so that a sequence split across two reads can be decoded whole.
std::size_t IncompleteUtf8Tail(std::string_view bytes);

// Case-insensitive (ASCII) search; npos when absent.
std::size_t FindNoCase(std::string_view text, std::string_view what, std::size_t from = 0);
bool ContainsNoCase(std::string_view text, std::string_view what);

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

// ASCII letters in lower case, every other byte as it is.
std::string LowerAscii(std::string_view text);

// A CDDB disc identifier as the protocol writes it: eight hexadecimal digits.
bool IsDiscId(std::string_view word);

// 1 to 9 decimal digits, nothing else, at most `max`; nullopt otherwise.
std::optional<std::uint32_t> ParseDecimal(std::string_view digits, std::uint32_t max);

// Peer bytes as an error message may show them: in double quotes, printable ASCII as it
// is, every other byte (and '"' and '\\') as \xNN, and no more than a line's worth (80
// bytes, then "...").
std::string Quoted(std::string_view text);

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
