#pragma once
// What the image readers (cue sheets, cdrdao toc files, Nero images) share: the result
// they give, and how the files they name are found, checked and measured. A file is
// opened only once it is known to be a regular file, so that a FIFO or a device named
// by an image is refused instead of blocking the reader.
#include "table_of_contents.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace tracklore {

struct ImageResult {
    TableOfContents toc;
    std::string error;  // names the line or byte at fault where there is one; empty on success
};

// How long a data file named by an image is, in bytes of sector data (for WAVE, the
// length of its audio data); or why that cannot be told.
struct DataLength {
    std::uint64_t bytes = 0;
    std::string error;  // non-empty: the file cannot be used
};
// `type` is "WAVE" for a RIFF WAVE file, anything else for raw data.
using DataLengthOf = std::function<DataLength(const std::string& name, const std::string& type)>;

// Opens a regular file for reading in binary, by its UTF-8 name, with its size in
// `bytes`; the platform's own, so that UTF-8 names work where the C library reads
// another code page. A FIFO or a device is refused by its type before anything opens it,
// so that no reader blocks. Null, with why in `error` (kNoSuchFile, "a FIFO, not a
// regular file", ...), when it cannot.
using OpenFile = std::FILE* (*)(const std::string& utf8Path, std::uint64_t& bytes, std::string& error);
inline constexpr const char* kNoSuchFile = "no such file";
// Why a file could not be opened: "cannot open the file: " and the system's reason for
// `error` (an errno value), such as "Permission denied".
std::string CannotOpen(int error);
// Why a file opened for reading gave fewer bytes than asked: the system's reason, or that
// it ended early (it changed while it was read).
std::string CannotRead(std::FILE* file);
// Through the standard library's file system (disc/open_file.cpp, a file of its own: a
// platform that passes its own opener links none of it).
std::FILE* OpenWithCLibrary(const std::string& utf8Path, std::uint64_t& bytes, std::string& error);

struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using OpenedFile = std::unique_ptr<std::FILE, CloseFile>;

// The bytes of a regular file, opened with `open`; its size in `bytes`. Null with `error`
// set when it is not one or cannot be opened.
OpenedFile OpenRegularFile(const std::string& utf8Path, OpenFile open, std::uint64_t& bytes, std::string& error);

// All of a text file of at most `maxBytes`; false with `error` set when it cannot be read.
bool ReadTextFile(const std::string& utf8Path, OpenFile open, std::uint64_t maxBytes, const char* kind,
                  std::string& text, std::string& error);

// The data files an image names, looked for beside the image (or where an absolute name
// says); a name written with another system's separators, or with a folder that is not
// there, falls back to its last part beside the image. `kind` names the image in the
// message for a missing file ("cue sheet").
DataLengthOf DataFilesBeside(const std::string& imagePath, OpenFile open, const std::string& kind);

} // namespace tracklore
