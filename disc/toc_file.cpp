/*
 * Works out a disc's table of contents from the text of a toc file. Tokenize splits the text, and
 * Parser walks the tokens once, adding up the open track's length in track_; the next TRACK or the
 * end of the text closes that track and moves position_ on. Audio and data files are only asked
 * for their length, through lengthOf_. RefuseLine does not return, so code after a check may rely
 * on what was checked.
 */
#include "toc_file.h"

#include "protocol/text.h"
#include "msf.h"
#include "numbers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace tracklore {
namespace {

constexpr std::uint64_t kMaxTocBytes = 4 * 1024 * 1024;
// 44100 samples a second over 75 frames a second.
constexpr std::uint64_t kSamplesPerFrame = 588;
// Two channels of 16 bits; 588 samples of 4 bytes fill the 2352 bytes of an audio sector.
constexpr std::uint64_t kBytesPerSample = 4;
constexpr std::uint32_t kAudioSectorBytes = 2352;
constexpr std::uint32_t kSubChannelBytes = 96;
// Beyond any CD, and small enough that a count times a sector size stays within 64 bits.
constexpr std::uint64_t kMaxNumber = 1'000'000'000'000;
constexpr std::uint32_t kMaxTracks = 99;

// A track mode and the bytes one of its sectors takes in a data file, which is what turns file
// lengths into frames.
struct Mode {
    const char* name;
    std::uint32_t sectorBytes;
};
// Names are in capitals because they are compared with text that went through UpperAscii.
constexpr std::array<Mode, 9> kModes{{{"AUDIO", 2352},
                                      {"MODE0", 2336},
                                      {"MODE1", 2048},
                                      {"MODE1_RAW", 2352},
                                      {"MODE2", 2336},
                                      {"MODE2_FORM1", 2048},
                                      {"MODE2_FORM2", 2324},
                                      {"MODE2_FORM_MIX", 2336},
                                      {"MODE2_RAW", 2352}}};

// Statements of a track that say nothing about positions and take no value.
constexpr std::array<std::string_view, 4> kFlags{"COPY", "PRE_EMPHASIS", "TWO_CHANNEL_AUDIO", "FOUR_CHANNEL_AUDIO"};
// Accepted before the first TRACK and then ignored; the disc type changes nothing in the table.
constexpr std::array<std::string_view, 4> kDiscTypes{"CD_DA", "CD_ROM", "CD_ROM_XA", "CD_I"};

// A string's text comes without its quotes and with its escapes resolved. `line` is where the
// token begins.
struct Token {
    enum Kind { Word, String, Open, Close, Comma, End };
    Kind kind = End;
    std::string text;
    std::size_t line = 0;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Newlines mean nothing to the format; they count only for the line numbers of refusals.
std::vector<Token> Tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // The one place that counts lines: a // comment stops short of its newline, and a string
        // may not contain one.
        if (c == '\n') ++line;
        if (IsSpace(c)) {
            ++i;
        } else if (text.compare(i, 2, "//") == 0) {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '"') {
            Token token{Token::String, {}, line};
            for (++i;; ++i) {
                if (i >= text.size() || text[i] == '\n') RefuseLine(token.line, {"a quote is not closed"});
                if (text[i] == '"') break;
                // The pair is consumed whole, so \\101 yields a backslash and the plain digits
                // 101, not an octal escape.
                if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    token.text += text[++i];
                } else if (text[i] == '\\' && i + 3 < text.size() && IsOctal(text[i + 1]) && IsOctal(text[i + 2]) &&
                           IsOctal(text[i + 3])) {
                    // \101 gives 1 * 64 + 0 * 8 + 1 = 65, the letter A.
                    token.text += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
                    i += 3;
                } else {
                    token.text += text[i];  // a lone backslash, as in a Windows path
                }
            }
            ++i;
            tokens.push_back(std::move(token));
        } else if (c == '{' || c == '}' || c == ',') {
            tokens.push_back({c == '{' ? Token::Open : c == '}' ? Token::Close : Token::Comma, std::string(1, c), line});
            ++i;
        } else {
            std::size_t end = i;
            // A word also ends at a quote, brace, comma or comment, so a file name may follow its
            // statement without a space.
            while (end < text.size() && !IsSpace(text[end]) && text[end] != '"' && text[end] != '{' &&
                   text[end] != '}' && text[end] != ',' && text.compare(end, 2, "//") != 0)
                ++end;
            tokens.push_back({Token::Word, std::string(text.substr(i, end - i)), line});
            i = end;
        }
    }
    // Present even for an empty text, and Next does not step past it, so Peek needs no bounds
    // check.
    tokens.push_back({Token::End, {}, line});
    return tokens;
}

// Thirteen digits are just enough to write kMaxNumber itself.
std::optional<std::uint64_t> Number(std::string_view s, std::uint64_t max) { return DecimalNumber(s, max, 13); }

// MM:SS:FF as frames; minutes may exceed 99.
std::optional<std::uint64_t> Frames(std::string_view s) { return TimeInFrames(s, 9999, 13); }

// A length or position: a time, or a plain count (samples of audio, or bytes of data).
struct Amount {
    bool isTime = false;
    std::uint64_t value = 0;  // frames for a time, else the count
};

// Looks at the first character only, so that a bad time such as 12:99:00 is taken as an amount and
// refused as one, not mistaken for the next statement.
bool LooksLikeAmount(const Token& t) {
    return t.kind == Token::Word && !t.text.empty() && std::isdigit(static_cast<unsigned char>(t.text[0]));
}

// The track being built, from its TRACK statement until FinishTrack turns it into an entry of the
// table.
struct Track {
    std::uint32_t number = 0;
    std::size_t line = 0;
    bool audio = true;
    std::uint32_t fileSectorBytes = kAudioSectorBytes;  // one sector as a data file holds it
    // The length so far: samples in an audio track, bytes of data files in a data track.
    std::uint64_t units = 0;
    // Unset is not the same as 0: a START at the very beginning stores 0 and still bars a second
    // START.
    std::optional<std::uint64_t> start;  // frames of pregap before index 1
    // Set by Add, even for a piece of no length; PREGAP is refused from then on.
    bool pieces = false;

    std::uint64_t UnitsPerFrame() const { return audio ? kSamplesPerFrame : fileSectorBytes; }
    // Rounds down, but from the running total: pieces of 600 and 576 samples make 1176 / 588 = 2
    // frames, where rounding each piece would give only 1.
    std::uint64_t FramesSoFar() const { return units / UnitsPerFrame(); }
};

// Makes a single pass without stepping back. A handler is called with its statement already taken,
// and must leave at_ on the token after its operands.
class Parser {
public:
    Parser(std::vector<Token> tokens, const DataLengthOf& lengthOf) : tokens_(std::move(tokens)), lengthOf_(lengthOf) {}

    TableOfContents Run() {
        while (Peek().kind != Token::End) {
            const Token t = Next();
            const std::string word = UpperAscii(t.text);
            if (t.kind != Token::Word) RefuseLine(t.line, {"'", t.text, "' where a statement belongs"});
            if (word == "TRACK") {
                StartTrack(t);
            } else if (IsOneOf(word, kDiscTypes) || word == "CATALOG") {
                if (track_) RefuseLine(t.line, {word, " belongs before the first TRACK"});
                if (word == "CATALOG") Value(t, "a catalog number");
            } else if (word == "CD_TEXT") {
                // Allowed both before the first TRACK and inside a track; nothing in the block
                // affects positions.
                SkipBlock(t);
            } else if (!track_) {
                RefuseLine(t.line, {"'", t.text, "' before the first TRACK"});
            } else {
                TrackStatement(t, word);
            }
        }
        // No statement ends a track, so the last one is still open here. A text without TRACK
        // returns a table with no starts.
        if (track_) FinishTrack();
        return toc_;
    }

private:
    const Token& Peek() const { return tokens_[at_]; }
    Token Next() {
        const Token& t = tokens_[at_];
        if (t.kind != Token::End) ++at_;
        return t;
    }
    // `word` must be in capitals. Only bare words match: a quoted "SWAP" is a string, not the
    // option.
    bool PeekWord(std::string_view word) const { return Peek().kind == Token::Word && UpperAscii(Peek().text) == word; }

    template <std::size_t N>
    static bool IsOneOf(const std::string& word, const std::array<std::string_view, N>& words) {
        for (std::string_view w : words)
            if (word == w) return true;
        return false;
    }

    // Reports the line of the token found in place of the operand, or the statement's own line
    // when the text ran out.
    [[noreturn]] void Missing(const Token& statement, const std::string& what) const {
        const Token& found = Peek();
        if (found.kind == Token::End) RefuseLine(statement.line, {statement.text, " needs ", what});
        RefuseLine(found.line, {statement.text, " needs ", what, ", not '", found.text, "'"});
    }

    // A quoted string (or, leniently, a bare word).
    std::string Value(const Token& statement, const std::string& what) {
        if (Peek().kind != Token::String && Peek().kind != Token::Word) Missing(statement, what);
        return Next().text;
    }

    // A colon decides the kind: 00:02:00 gives {true, 150} and 1176 gives {false, 1176}. Whether a
    // count means samples or bytes is left to the caller.
    Amount TakeAmount(const Token& statement, const std::string& what) {
        if (!LooksLikeAmount(Peek())) Missing(statement, what);
        const Token t = Next();
        if (t.text.find(':') != std::string::npos) {
            const auto frames = Frames(t.text);
            if (!frames) RefuseLine(t.line, {"'", t.text, "' is not a time MM:SS:FF"});
            return {true, *frames};
        }
        const auto n = Number(t.text, kMaxNumber);
        if (!n) RefuseLine(t.line, {"'", t.text, "' is not a number of samples or bytes, or is too large"});
        return {false, *n};
    }

    std::uint64_t TakeTime(const Token& statement) {
        const Amount a = TakeAmount(statement, "a time MM:SS:FF");
        // Even a plain 0 is refused here.
        if (!a.isTime) RefuseLine(statement.line, {statement.text, " takes a time MM:SS:FF, not a count"});
        return a.value;
    }

    // Braces nest; strings within are single tokens, so a brace in a title is no brace.
    void SkipBlock(const Token& statement) {
        // Needed before the loop, which takes the opening brace itself: any other first token
        // would leave depth at 0 and end the loop after one turn.
        if (Peek().kind != Token::Open) Missing(statement, "a block in braces");
        int depth = 0;
        do {
            const Token t = Next();
            // Next keeps returning End once it is reached, so without this test an unclosed block
            // would loop forever.
            if (t.kind == Token::End) RefuseLine(statement.line, {statement.text, " block is not closed"});
            if (t.kind == Token::Open) ++depth;
            if (t.kind == Token::Close) --depth;
        } while (depth > 0);
    }

    void StartTrack(const Token& t) {
        // Must come first: it moves position_ to where the new track begins, and adds the entry
        // that the limit below and the new track's number count.
        if (track_) FinishTrack();
        if (toc_.starts.size() >= kMaxTracks)
            RefuseLine(t.line, {"a track after track 99; a CD holds 1 to 99"});
        const Token& mode = Peek();
        const Mode* known = nullptr;
        for (const Mode& m : kModes)
            if (mode.kind == Token::Word && UpperAscii(mode.text) == m.name) known = &m;
        if (!known) {
            if (mode.kind == Token::End) RefuseLine(t.line, {"TRACK needs a mode (AUDIO, MODE1, MODE2, ...)"});
            RefuseLine(mode.line, {"'", mode.text, "' is not a track mode (AUDIO, MODE1, MODE2, ...)"});
        }
        Next();
        Track track;
        track.number = static_cast<std::uint32_t>(toc_.starts.size() + 1);
        track.line = t.line;
        // Wrapped in a string_view so that the text is compared, not the pointers.
        track.audio = std::string_view(known->name) == "AUDIO";
        track.fileSectorBytes = known->sectorBytes;
        // Sub-channel data lengthens each sector in the file: MODE1_RAW with RW takes 2352 + 96 =
        // 2448 bytes.
        if (PeekWord("RW") || PeekWord("RW_RAW")) {
            Next();
            track.fileSectorBytes += kSubChannelBytes;
        }
        track_ = track;
    }

    // Expects an open track. The pregap counts in the track's length, but the table's start is
    // index 1 behind it. A first track of 1000 frames without pregap starts at 150 and moves
    // position_ to 1150; a second of 500 frames with a START of 150 then starts at 1300, and the
    // lead-out is 1650. A partial frame left at the end of a track is dropped.
    void FinishTrack() {
        const Track& t = *track_;
        const std::uint64_t frames = t.FramesSoFar();
        const std::uint64_t start = t.start.value_or(0);
        const std::string name = Message({"track ", t.number});
        if (frames == 0) RefuseLine(t.line, {name, " holds no data"});
        // START may name a point that only later pieces reach, so it can be judged only now that
        // the length is final.
        if (start >= frames) RefuseLine(t.line, {name, " is no longer than its pregap"});
        // The casts lose nothing: Add kept position_ + frames within kMaxPackableFrames, and start
        // is below frames.
        toc_.starts.push_back(static_cast<std::uint32_t>(position_ + start));
        position_ += frames;
        toc_.leadOut = static_cast<std::uint32_t>(position_);
        track_.reset();
    }

    // All lengths of a track pass through here, so the disc's limit is tested after each piece and
    // the refusal names the statement that crossed it.
    void Add(const Token& statement, std::uint64_t units) {
        Track& t = *track_;
        t.units += units;
        t.pieces = true;
        if (position_ + t.FramesSoFar() > kMaxPackableFrames)
            RefuseLine(statement.line, {"the disc is longer than 255 minutes"});
    }

    // Raw bytes of a data file (or of zeros) as the track counts them.
    std::uint64_t UnitsOfBytes(std::uint64_t bytes, std::uint64_t sectorBytes) const {
        // Past kMaxNumber the disc is too long anyway; Add says so.
        return std::min(bytes, kMaxNumber) * track_->UnitsPerFrame() / sectorBytes;
    }

    // A data file's bytes after the offset, or why there are none to read.
    std::uint64_t Available(const Token& statement, const std::string& name, const std::string& type,
                            std::uint64_t offset) {
        const DataLength length = lengthOf_(name, type);
        if (!length.error.empty()) RefuseLine(statement.line, {name, ": ", length.error});
        // Tested before the subtraction, which would wrap. An offset equal to the length passes
        // and leaves 0 bytes.
        if (offset > length.bytes)
            RefuseLine(statement.line, {name, " holds ", length.bytes, " bytes, fewer than its offset #", offset});
        return length.bytes - offset;
    }

    // Gives 0 when no offset is written. Both #100 and # 100 are accepted; the second arrives as
    // two words, hence the look at the next token.
    std::uint64_t TakeOffset(const Token& statement) {
        if (Peek().kind != Token::Word || Peek().text.empty() || Peek().text[0] != '#') return 0;
        const Token t = Next();
        std::string digits = t.text.substr(1);
        if (digits.empty()) {
            if (Peek().kind != Token::Word) Missing(statement, "a byte offset after '#'");
            digits = Next().text;
        }
        const auto n = Number(digits, kMaxNumber);
        if (!n) RefuseLine(t.line, {"'#", digits, "' is not a byte offset"});
        return *n;
    }

    static bool IsWave(const std::string& name) {
        // The size test keeps substr within the name, and means that a name of just ".wav" is not
        // a wave file.
        return name.size() > 4 && UpperAscii(name.substr(name.size() - 4)) == ".WAV";
    }

    void AudioFile(const Token& t) {
        if (!track_->audio) RefuseLine(t.line, {t.text, " in a data track; data comes from DATAFILE"});
        if (Peek().kind != Token::String) Missing(t, "a file name in quotes");
        const std::string name = Next().text;
        const std::uint64_t offset = TakeOffset(t);
        if (PeekWord("SWAP")) Next();
        const Amount startAt = TakeAmount(t, "a start (MM:SS:FF or samples)");
        // From here on all is in samples: a start of 00:02:00 becomes 150 * 588 = 88200.
        const std::uint64_t start = startAt.isTime ? startAt.value * kSamplesPerFrame : startAt.value;
        std::optional<std::uint64_t> samples;
        // The length is optional. A statement that follows instead begins with a letter, so it is
        // not taken for one.
        if (LooksLikeAmount(Peek())) {
            const Amount a = TakeAmount(t, "a length");
            if (a.value != 0) samples = a.isTime ? a.value * kSamplesPerFrame : a.value;  // 0: to the end
        }
        // Standard input has no length to ask for, so this must return before Available is called.
        if (name == "-") {
            if (!samples) RefuseLine(t.line, {"audio from standard input needs a length"});
            return Add(t, *samples);
        }
        // Bytes become samples, so that the start and length can be compared with what the file
        // holds.
        const std::uint64_t available = Available(t, name, IsWave(name) ? "WAVE" : "BINARY", offset) / kBytesPerSample;
        if (start > available)
            RefuseLine(t.line, {name, " ends before the start ", start, " (samples)"});
        // `start` is known to be within `available` by now, so the difference cannot wrap.
        if (samples && *samples > available - start)
            RefuseLine(t.line, {name, " ends before the length this FILE reads from it"});
        Add(t, samples.value_or(available - start));
    }

    // The length of a DATAFILE, FIFO or ZERO in bytes of sectors of `sectorBytes`.
    std::optional<std::uint64_t> TakeDataBytes(const Token& t, std::uint64_t sectorBytes, bool required) {
        // Nullopt comes back only when `required` is false, which is why FIFO can dereference the
        // result untested.
        if (!required && !LooksLikeAmount(Peek())) return std::nullopt;
        const Amount a = TakeAmount(t, "a length (MM:SS:FF or bytes)");
        // In a MODE1 track 00:00:10 is 10 * 2048 = 20480 bytes.
        return a.isTime ? a.value * sectorBytes : a.value;
    }

    void DataFile(const Token& t) {
        if (Peek().kind != Token::String) Missing(t, "a file name in quotes");
        const std::string name = Next().text;
        const std::uint64_t offset = TakeOffset(t);
        const std::uint64_t sectorBytes = track_->fileSectorBytes;
        const auto bytes = TakeDataBytes(t, sectorBytes, false);
        if (name == "-") {
            if (!bytes) RefuseLine(t.line, {"data from standard input needs a length"});
            return Add(t, UnitsOfBytes(*bytes, sectorBytes));
        }
        const std::uint64_t available = Available(t, name, "BINARY", offset);
        if (bytes && *bytes > available) RefuseLine(t.line, {name, " ends before the length this DATAFILE reads from it"});
        // In a data track both sector sizes are the same and the bytes come back unchanged; in a
        // plain AUDIO track 2352 bytes become 2352 * 588 / 2352 = 588 samples.
        Add(t, UnitsOfBytes(bytes.value_or(available), sectorBytes));
    }

    void Zero(const Token& t) {
        std::uint64_t sectorBytes = track_->fileSectorBytes;
        // Stops at the first match, since Next has moved on and a further turn would test the word
        // after the mode.
        for (const Mode& m : kModes)
            if (PeekWord(m.name)) {
                Next();
                sectorBytes = m.sectorBytes;
                break;
            }
        if (PeekWord("RW") || PeekWord("RW_RAW")) {
            Next();
            sectorBytes += kSubChannelBytes;
        }
        const Amount a = TakeAmount(t, "a length (MM:SS:FF or bytes)");
        // The mode named by ZERO matters only for a byte count: 4096 bytes of MODE1 zeros in a
        // MODE1_RAW track become 4096 * 2352 / 2048 = 4704 units, two frames. A time is a number
        // of frames whatever the mode.
        Add(t, a.isTime ? a.value * track_->UnitsPerFrame() : UnitsOfBytes(a.value, sectorBytes));
    }

    void TrackStatement(const Token& t, const std::string& word) {
        Track& track = *track_;
        if (word == "FILE" || word == "AUDIOFILE") {
            AudioFile(t);
        } else if (word == "DATAFILE") {
            DataFile(t);
        } else if (word == "FIFO") {
            // Its length is given, so the FIFO itself is never opened.
            if (Peek().kind != Token::String) Missing(t, "a file name in quotes");
            Next();
            Add(t, UnitsOfBytes(*TakeDataBytes(t, track.fileSectorBytes, true), track.fileSectorBytes));
        } else if (word == "SILENCE") {
            if (!track.audio) RefuseLine(t.line, {"SILENCE in a data track; zero sectors come from ZERO"});
            const Amount a = TakeAmount(t, "a length (MM:SS:FF or samples)");
            Add(t, a.isTime ? a.value * kSamplesPerFrame : a.value);
        } else if (word == "ZERO") {
            Zero(t);
        } else if (word == "PREGAP") {
            if (track.pieces || track.start) RefuseLine(t.line, {"PREGAP belongs before the track's data and its START"});
            const std::uint64_t frames = TakeTime(t);
            // The pregap takes room on the disc like any data, while `start` puts index 1 behind
            // it: PREGAP 00:02:00 adds 150 frames and sets start to 150.
            Add(t, frames * track.UnitsPerFrame());
            track.start = frames;
        } else if (word == "START") {
            if (track.start) RefuseLine(t.line, {"a second START (or a START after PREGAP) in track ", track.number});
            // Without a time, START takes the present position: after 600 samples it is (600 +
            // 587) / 588 = 2 frames.
            if (LooksLikeAmount(Peek())) {
                track.start = TakeTime(t);
            } else {
                // Where the track is now, a partial sector counted whole.
                track.start = (track.units + track.UnitsPerFrame() - 1) / track.UnitsPerFrame();
            }
        } else if (word == "INDEX") {
            // Checked as a time and dropped, as further indexes do not move the track's start.
            TakeTime(t);
        } else if (word == "ISRC") {
            Value(t, "a code in quotes");
        } else if (word == "NO") {
            if (!PeekWord("COPY") && !PeekWord("PRE_EMPHASIS")) Missing(t, "COPY or PRE_EMPHASIS");
            Next();
        } else if (IsOneOf(word, kFlags)) {
            // Flags of the track only.
        } else {
            RefuseLine(t.line, {"unknown statement '", t.text, "'"});
        }
    }

    std::vector<Token> tokens_;
    // A reference, so the function passed in must outlive the parser.
    const DataLengthOf& lengthOf_;
    std::size_t at_ = 0;
    // Empty until the first TRACK. TrackStatement and the methods it calls dereference it
    // untested, relying on Run to refuse their statements before then.
    std::optional<Track> track_;
    // The absolute frame where the open track begins, pregap included. It counts the lead-in from
    // the outset and moves only in FinishTrack.
    std::uint64_t position_ = kLeadInFrames;
    TableOfContents toc_;
};

} // namespace

ImageResult ParseTocFile(std::string_view text, const DataLengthOf& lengthOf) {
    return ParseImage([&] {
        // A zero byte is taken as the sign of a binary file, refused before Tokenize makes words
        // of it.
        if (text.find('\0') != std::string_view::npos) RefuseImage("not a text file");
        return Parser(Tokenize(text), lengthOf).Run();
    });
}

ImageResult ReadTocFile(const std::string& path, OpenFile open) {
    std::string text, error;
    if (!ReadTextFile(path, open, kMaxTocBytes, "toc file", text, error)) return {{}, error};
    // The length function made here lives until ParseTocFile returns, as long as the parser refers
    // to it.
    return ParseTocFile(text, DataFilesBeside(path, open, "toc file"));
}

} // namespace tracklore
