#pragma once
// Cue sheets: the table of contents of a disc image kept as a text file beside its data
// files (one for the whole disc, or one per track; raw BINARY/MOTOROLA sectors or WAVE).
#include "image_file.h"

#include <string>
#include <string_view>

namespace tracklore {

using CueResult = ImageResult;  // errors "line N: ..." where a line is at fault

// Parses cue text. Positions: the first file starts at 0:02:00; each file follows the one
// before it; PREGAP and POSTGAP add frames that no file holds.
CueResult ParseCueSheet(std::string_view text, const DataLengthOf& lengthOf);

// Reads the cue sheet at `path`, finding data files beside it (see cue_sheet.cpp).
CueResult ReadCueSheet(const std::string& path, OpenFile open = &OpenWithCLibrary);

} // namespace tracklore
