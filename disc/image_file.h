#pragma once
// What the image readers (cue sheets, cdrdao toc files, Nero images) share: the result
// they give, and how the files they name are found, checked and measured. A file is
// opened only once it is known to be a regular file, so that a FIFO or a device named
// by an image is refused instead of blocking the reader.
#include "table_of_contents.h"

#include "../protocol/text.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

namespace tracklore {

// What a reader gives: the table, or why the image cannot be read (the table empty).
struct ImageResult {
    TableOfContents toc;
    std::string error;  // names the line or byte at fault where there is one; empty on success
};

// How the three readers refuse, one way for all: the step that finds the fault throws an
// ImageRefusal naming where ("line N: ...", "byte N: ..."), and the reader's entry point
// (ParseCueSheet, ParseTocFile, ParseNrgImage) catches it into ImageResult::error through
// ParseImage. Nothing else throws it, and it never leaves a reader. A fault is often found
// deep in a parse: thrown, it needs no hand-written passing-on at every step between.
struct ImageRefusal {
    std::string message;
};
[[noreturn]] void RefuseImage(std::string message);
[[noreturn]] void RefuseLine(std::size_t line, std::initializer_list<MessagePart> what);  // "line N: ..."
[[noreturn]] void RefuseByte(std::uint64_t at, std::initializer_list<MessagePart> what);  // "byte N: ..."

// The table `parse` gives (or the refusal it throws), checked as a table a CD can have.
template <typename Parse>
ImageResult ParseImage(Parse&& parse) {
    ImageResult result;
    try {
        result.toc = parse();
    } catch (ImageRefusal& refusal) {
        return {{}, std::move(refusal.message)};
    }
    if (std::string problem = CheckTableOfContents(result.toc); !problem.empty()) return {{}, std::move(problem)};
    return result;
}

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
