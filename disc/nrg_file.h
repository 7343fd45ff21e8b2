#pragma once
// Nero images (.nrg): the sectors of the disc, then chunks that describe them, then a
// footer that says where the chunks begin ("NERO" and a 32-bit offset, or "NER5" and a
// 64-bit one). The table of contents comes from the cue chunk (CUES or CUEX) of a
// disc-at-once image, else from the track chunk (ETNF or ETN2) of a track-at-once one.
#include "image_file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tracklore {

// Fills `to` with the last `bytes` bytes of the image (never more than its size); false,
// with why in `error`, when they cannot be read.
using ReadTail = std::function<bool(std::size_t bytes, std::string& to, std::string& error)>;

// Reads the chunks of an image of `fileBytes` bytes. Every offset and length is checked
// against the file before use; refusals say "byte N: ..." with the offset at fault.
ImageResult ParseNrgImage(std::uint64_t fileBytes, const ReadTail& readTail);

ImageResult ReadNrgFile(const std::string& path, OpenFile open = &OpenWithCLibrary);

} // namespace tracklore
