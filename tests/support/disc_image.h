#pragma once
// Disc images for tests, made from the cue sheets in tests/fixtures.
//
// A fixture states what it holds in REM lines that readers ignore:
//   REM TRACKLORE_BIN name.bin FRAMES       a data file it needs, FRAMES sectors long
//   REM TRACKLORE_TOC LEADOUT OFFSET...     the table of contents it describes, in
//                                           absolute frames (the lead-in counted)
// (in a cdrdao toc file, behind "//"). The data files are made sparse at run time, so the repository carries none.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tracklore::testing {

struct Toc {
    std::uint32_t leadOut = 0;
    std::vector<std::uint32_t> offsets;
};

// A new empty directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class DiscImage {
public:
    // Copies fixture `name` (e.g. "two.cue", or "examples/discs/NAME.cue" for a sample
    // disc) into a new directory and makes its data files.
    explicit DiscImage(const std::string& name);

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    // What the fixture's REM TRACKLORE_TOC line says.
    const Toc& toc() const { return toc_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
    Toc toc_;
};

std::filesystem::path FixturePath(const std::string& name);

// Everything in the file, as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);

} // namespace tracklore::testing
