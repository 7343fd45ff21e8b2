#pragma once
// Cue sheets: the table of contents of a disc image kept as a text file beside its data
// files (one for the whole disc, or one per track; raw BINARY/MOTOROLA sectors or WAVE).
#include "table_of_contents.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace tracklore {

// How long a data file named by a FILE line is, in bytes of sector data (for WAVE, the
// length of its audio data); or why that cannot be told.
struct DataLength {
    std::uint64_t bytes = 0;
    std::string error;  // non-empty: the file cannot be used
};
using DataLengthOf = std::function<DataLength(const std::string& name, const std::string& type)>;

struct CueResult {
    TableOfContents toc;
    std::string error;  // "line N: ..." where a line is at fault; empty on success
};

// Parses cue text. Positions: the first file starts at 0:02:00; each file follows the one
// before it; PREGAP and POSTGAP add frames that no file holds.
CueResult ParseCueSheet(std::string_view text, const DataLengthOf& lengthOf);

// Opens a file for reading in binary; the platform's own, so that paths in UTF-8 work
// where the C library reads them in another code page. Null when it cannot.
using OpenFile = std::FILE* (*)(const std::string& utf8Path);
std::FILE* OpenWithCLibrary(const std::string& utf8Path);

// Reads the cue sheet at `path`, finding data files beside it (see cue_sheet.cpp).
CueResult ReadCueSheet(const std::string& path, OpenFile open = &OpenWithCLibrary);

} // namespace tracklore
