#pragma once
// cdrdao toc files: a disc described track by track, each track made of pieces of data
// files, silence and zero sectors laid end to end.
#include "image_file.h"

#include <string>
#include <string_view>

namespace tracklore {

// Parses toc text. Positions: the first track starts at 0:02:00; each track follows the
// one before it and is as long as its pieces; a track's START (or PREGAP) is where its
// index 1 lies within it. A FILE or DATAFILE without a length runs to the end of its
// data file, which `lengthOf` measures (type "WAVE" for a .wav audio file). Refusals
// say "line N: ..." where a line is at fault.
ImageResult ParseTocFile(std::string_view text, const DataLengthOf& lengthOf);

// Reads the toc file at `path`, finding data files beside it (see DataFilesBeside).
ImageResult ReadTocFile(const std::string& path, OpenFile open = &OpenWithCLibrary);

} // namespace tracklore
