#pragma once
// Data files for the image parsers without a file system: the lengths they are told come
// from the input, one for each name in the order the names are first asked for.
#include "fuzz_input.h"

#include "disc/image_file.h"
#include "disc/table_of_contents.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace tracklore::fuzz {

class ScriptedLengths {
public:
    // Four words: each the frames (high 24 bits) of 2352 bytes, and (low byte) 0xFF for a
    // file that cannot be used, or with bit 7 set, 0 to 127 odd bytes more.
    explicit ScriptedLengths(Input& in) {
        for (std::uint32_t& v : words_) v = in.Uint32();
    }

    DataLengthOf Function() {
        return [this](const std::string& name, const std::string&) -> DataLength {
            std::size_t n = 0;
            while (n < names_.size() && names_[n] != name) ++n;
            if (n == names_.size()) names_.push_back(name);
            const std::uint32_t v = words_[n % words_.size()];
            if ((v & 0xFF) == 0xFF) return {0, "cannot be read"};
            return {std::uint64_t{v >> 8} * 2352 + ((v & 0x80) ? (v & 0x7F) : 0), {}};
        };
    }

private:
    std::array<std::uint32_t, 4> words_{};
    std::vector<std::string> names_;
};

// An error that names a line names one of the text's.
inline void CheckLineNamed(const ImageResult& result, std::string_view text) {
    if (result.error.rfind("line ", 0) != 0) return;
    std::size_t lines = 0;
    for (const char c : text) lines += c == '\n';
    const unsigned long long n = std::strtoull(result.error.c_str() + 5, nullptr, 10);
    FUZZ_CHECK(n >= 1 && n <= lines + 1);
}

// What holds of every reader's result: a table that is a CD's, or a reason and no table.
inline void CheckImageResult(const ImageResult& result) {
    if (result.error.empty()) {
        FUZZ_CHECK(CheckTableOfContents(result.toc).empty());
        FUZZ_CHECK(!result.toc.starts.empty() && result.toc.starts.size() <= 99);
        for (std::size_t i = 1; i < result.toc.starts.size(); ++i)
            FUZZ_CHECK(result.toc.starts[i - 1] < result.toc.starts[i]);
        FUZZ_CHECK(result.toc.starts.back() < result.toc.leadOut);
        FUZZ_CHECK(result.toc.starts.front() >= 150);
    } else {
        FUZZ_CHECK(result.toc.starts.empty() && result.toc.leadOut == 0);
    }
}

inline bool Same(const ImageResult& a, const ImageResult& b) {
    return a.error == b.error && a.toc.starts == b.toc.starts && a.toc.leadOut == b.toc.leadOut;
}

// LF line ends as CR LF (where they are not already).
inline std::string WithCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// A text image (cue sheet, toc file) read by `parse` from the rest of the input, its data
// files' lengths from the front: any text gives a CD's table or a reason naming one of its
// lines, and CR LF line ends change nothing. What was read, for the reader's own checks.
struct TextRead {
    std::string_view text;
    ScriptedLengths lengths;
    ImageResult result;
};
inline TextRead ReadTextImage(Input& in, ImageResult (*parse)(std::string_view, const DataLengthOf&)) {
    ScriptedLengths lengths(in);
    const std::string_view text = in.Rest();
    ScriptedLengths first = lengths;
    ImageResult result = parse(text, first.Function());
    CheckImageResult(result);
    CheckLineNamed(result, text);
    ScriptedLengths second = lengths;
    FUZZ_CHECK(Same(parse(WithCrLf(text), second.Function()), result));
    return {text, lengths, std::move(result)};
}

} // namespace tracklore::fuzz
