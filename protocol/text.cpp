/*
 * Builds messages and converts, searches, cuts and checks byte strings for the other layers.
 * AppendFormatted walks a format and lets each argument write itself, down to AppendQuoted for
 * peer bytes. The UTF-8 functions share SequenceLength and IsContinuation, and the
 * case-insensitive comparisons all end in FindNoCase. Nothing here keeps state between calls.
 * Functions that return views point into the caller's text, which must outlive them.
 */
#include "text.h"

namespace tracklore {

// kind_ says what type value_ points to. Text kinds append and return at once; integers are
// brought to a sign and a 64-bit magnitude, then share the digit loop below.
void MessageArgument::AppendTo(std::string& to) const {
    std::uint64_t magnitude = 0;
    bool negative = false;
    const auto take = [&](auto number) {
        if constexpr (std::is_signed_v<decltype(number)>) negative = number < 0;
        // The negation is done unsigned, where it cannot overflow: -5 becomes 2^64 - 5, and 0
        // minus that is 5. The lowest 64-bit value comes out as 2^63, which its own signed type
        // could not hold.
        magnitude = negative ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    };
    switch (kind_) {
    case Kind::Chars: to += static_cast<const char*>(value_); return;
    case Kind::View: to += *static_cast<const std::string_view*>(value_); return;
    case Kind::String: to += *static_cast<const std::string*>(value_); return;
    case Kind::Quoted: AppendQuoted(to, *static_cast<const std::string_view*>(value_)); return;
    case Kind::U1: take(*static_cast<const std::uint8_t*>(value_)); break;
    case Kind::I1: take(*static_cast<const std::int8_t*>(value_)); break;
    case Kind::U2: take(*static_cast<const std::uint16_t*>(value_)); break;
    case Kind::I2: take(*static_cast<const std::int16_t*>(value_)); break;
    case Kind::U4: take(*static_cast<const std::uint32_t*>(value_)); break;
    case Kind::I4: take(*static_cast<const std::int32_t*>(value_)); break;
    case Kind::U8: take(*static_cast<const std::uint64_t*>(value_)); break;
    case Kind::I8: take(*static_cast<const std::int64_t*>(value_)); break;
    }
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits; the sign is appended
    // apart. Digits are written from the end backwards.
    char digits[20];
    char* p = digits + sizeof digits;
    // The body runs at least once, so that zero gives "0".
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) to += '-';
    to.append(p, digits + sizeof digits);
}

void AppendFormatted(std::string& to, const char* format, std::initializer_list<MessageArgument> arguments) {
    std::string_view rest(format);
    for (const MessageArgument& argument : arguments) {
        const std::size_t hole = rest.find("{}");
        if (hole == std::string_view::npos) break;  // (MessageFormat has counted them)
        to.append(rest.substr(0, hole));
        argument.AppendTo(to);
        // The search goes on in the format only, so a "{}" inside an argument's text is never
        // taken for a hole.
        rest.remove_prefix(hole + 2);
    }
    to.append(rest);
}

std::string Formatted(const char* format, std::initializer_list<MessageArgument> arguments) {
    std::string text;
    AppendFormatted(text, format, arguments);
    return text;
}

namespace {

// Length of the UTF-8 sequence a lead byte starts, 0 for a byte that cannot lead one.
std::size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // 0xC0 and 0xC1 could only begin overlong forms, and bytes from 0xF5 up would pass U+10FFFF,
    // so neither leads a sequence.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

} // namespace

bool IsValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t n = SequenceLength(lead);
        // Checked before the continuation bytes are read, so that a sequence cut off at the end is
        // refused and not read past.
        if (n == 0 || i + n > bytes.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if (!IsContinuation(static_cast<unsigned char>(bytes[i + k]))) return false;
        // For some leads the second byte has a narrower range: E0 80 80 would spell U+0000 in
        // three bytes, ED A0 80 the surrogate U+D800, and F4 90 80 80 would be U+110000.
        if (n >= 3) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            if (lead == 0xE0 && second < 0xA0) return false;  // overlong
            if (lead == 0xED && second > 0x9F) return false;  // surrogate
            if (lead == 0xF0 && second < 0x90) return false;  // overlong
            if (lead == 0xF4 && second > 0x8F) return false;  // past U+10FFFF
        }
        i += n;
    }
    return true;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            // The top two bits go into the lead byte and the low six into the second: 0xE9 becomes
            // C3 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string DecodeServerText(std::string_view bytes, std::string (*legacy)(std::string_view)) {
    // Gives what the loop would give, since a "\n" is never inside a valid sequence: if the whole
    // is valid, so is each line.
    if (IsValidUtf8(bytes)) return std::string(bytes);  // the usual case, in one pass
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 4);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = bytes.find('\n', start);
        // The "\n" stays with its line, so line ends reach the result along with the text, through
        // `legacy` too.
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        const std::string_view line = bytes.substr(start, end - start);
        if (IsValidUtf8(line)) text.append(line);
        else text += legacy(line);
        start = end;
    }
    return text;
}

std::string Utf8ToLatin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t n = SequenceLength(lead);
        // A byte that leads nothing, or a sequence cut off at the end, is taken alone and becomes
        // one '?'.
        if (n == 0 || i + n > text.size()) n = 1;
        if (n == 1) {
            out += lead < 0x80 ? text[i] : '?';
        } else if (n == 2 && lead <= 0xC3) {
            // Only leads C2 and C3 get here, which cover U+0080 to U+00FF: for C3 A9, 3 << 6 is
            // 0xC0, and with 0x29 it makes 0xE9. The second byte is not checked, so the text
            // should be valid UTF-8.
            out += static_cast<char>((lead & 0x03) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        } else {
            // One '?' stands for the whole character, however many bytes it has.
            out += '?';
        }
        i += n;
    }
    return out;
}

std::size_t IncompleteUtf8Tail(std::string_view bytes) {
    // A sequence has at most four bytes, so an incomplete one has at most three here.
    const std::size_t look = bytes.size() < 3 ? bytes.size() : 3;
    for (std::size_t back = 1; back <= look; ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if (IsContinuation(c)) continue;
        const std::size_t n = SequenceLength(c);
        // The nearest lead byte decides: for a tail of E2 82, E2 wants 3 bytes and has 2, so the
        // result is 2; C3 A9 is complete and gives 0.
        return n > back ? back : 0;
    }
    return 0;
}

std::size_t FindNoCase(std::string_view text, std::string_view what, std::size_t from) {
    // An empty `what` is found at `from` itself, as long as that is within the text or at its end.
    if (what.empty()) return from <= text.size() ? from : std::string_view::npos;
    // Written as a sum, because text.size() - what.size() would wrap when `what` is the longer
    // one.
    for (std::size_t i = from; i + what.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < what.size() && LowerAscii(text[i + k]) == LowerAscii(what[k])) ++k;
        if (k == what.size()) return i;
    }
    return std::string_view::npos;
}

bool ContainsNoCase(std::string_view text, std::string_view what) {
    return FindNoCase(text, what) != std::string_view::npos;
}

// With equal sizes the search can only match at 0, which makes it a comparison; two empty texts
// are equal.
bool EqualsNoCase(std::string_view a, std::string_view b) { return a.size() == b.size() && FindNoCase(a, b) == 0; }

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    // The size test must come first, or the subtraction would wrap.
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}


std::string TrimSpaces(std::string_view text) {
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(' ');
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> Split(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    // `separator` must not be empty: only its length carries start past a match. "a,b," split at
    // "," gives "a", "b" and "".
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // After a last line without "\n" this is one past the size, which ends the loop. A "\n" at
        // the very end adds no empty line, while "a\n\nb" gives three lines, the middle one empty.
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        const std::size_t end = text.find(' ', i);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        words.push_back(text.substr(i, stop - i));
        // Stops on the space, which the next pass skips; runs of spaces therefore give no empty
        // words.
        i = stop;
    }
    return words;
}

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = LowerAscii(c);
    return out;
}

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = UpperAscii(c);
    return out;
}

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    const char lower = LowerAscii(c);
    // 'F' is lowered to 'f', and 'f' - 'a' + 10 is 15.
    if (lower >= 'a' && lower <= 'f') return lower - 'a' + 10;
    return -1;
}

void AppendHex(std::string& to, std::uint64_t value, std::size_t digits, bool upper) {
    static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
    // Starting at 1 gives zero its one digit, and stopping at 16 keeps the shift below 64 bits,
    // where it would be undefined. 0x1F with 4 digits counts 2, is padded with two zeros and gives
    // "001f".
    std::size_t count = 1;
    while (count < 16 && value >> (4 * count) != 0) ++count;
    if (digits > count) to.append(digits - count, '0');
    while (count-- > 0) to += kDigits[(value >> (4 * count) & 0xF) + (upper ? 16 : 0)];
}

std::string Hex(std::uint64_t value, std::size_t digits, bool upper) {
    std::string text;
    AppendHex(text, value, digits, upper);
    return text;
}

bool IsDiscId(std::string_view word) {
    if (word.size() != 8) return false;
    for (const char c : word)
        if (HexValue(c) < 0) return false;
    return true;
}

std::optional<std::uint64_t> DecimalNumber(std::string_view digits, std::uint64_t max, std::size_t maxDigits) {
    if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (!IsDigit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests n * 10 + digit against `max` without computing it. With a `max` of 255 and n at
        // 25, a 5 passes, as 250 / 10 is 25, but a 6 fails, as 249 / 10 is 24. The first half
        // keeps max - digit from wrapping.
        if (digit > max || n > (max - digit) / 10) return std::nullopt;  // past `max`, or past 64 bits
        n = n * 10 + digit;
    }
    return n;
}

void AppendQuoted(std::string& to, std::string_view text) {
    static constexpr std::size_t kShown = 80;
    to += '"';
    // The cut is by bytes and may split a character, which does no harm to the output, as bytes
    // outside ASCII are escaped one by one.
    for (const char c : text.substr(0, kShown)) {
        const auto byte = static_cast<unsigned char>(c);
        // The quote and the backslash are escaped too, so that the closing quote and each \x can
        // be told from the peer's own bytes.
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            to += c;
        } else {
            to += "\\x";
            AppendHex(to, byte, 2, true);
        }
    }
    if (text.size() > kShown) to += "...";
    to += '"';
}

// A character starts at every byte that is no continuation byte (10xxxxxx): the cut goes
// before the one that would be the (count + 1)th.
std::string_view FirstCharacters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsContinuation(static_cast<unsigned char>(text[i]))) continue;
        // In "a" C3 A9 "b" with a count of 2, the cut falls before "b" and keeps three bytes. A
        // count of 0 cuts at the first character.
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

std::string FirstCharacter(std::string_view text) {
    if (text.empty()) return {};
    std::size_t n = SequenceLength(static_cast<unsigned char>(text[0]));
    // A stray or cut-off byte counts as a character of its own, so a text that is not empty never
    // gives an empty result.
    if (n == 0 || n > text.size()) n = 1;
    return std::string(text.substr(0, n));
}

std::size_t ControlCharacterAt(std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x20 || c == 0x7F) return 1;
    if (c != 0xC2 || at + 1 >= text.size()) return 0;
    const auto next = static_cast<unsigned char>(text[at + 1]);
    // C2 also leads printable characters: C2 9B is a control character of two bytes, C2 A0 is not
    // one.
    return next >= 0x80 && next <= 0x9F ? 2 : 0;
}

std::string OneLine(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (const std::size_t control = ControlCharacterAt(text, i)) {
            out += ' ';
            // Skips both bytes of a C1 character, so that it leaves one space and no stray
            // continuation byte. CR LF is two control characters and leaves two spaces.
            i += control;
        } else {
            out += text[i++];
        }
    }
    return out;
}

} // namespace tracklore
