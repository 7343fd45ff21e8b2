#pragma once
// Disc images for tests, made from the cue sheets in tests/fixtures.
//
// A fixture states what it holds in REM lines that readers ignore:
//   REM TRACKLORE_BIN name.bin FRAMES [BYTES] a data file it needs, FRAMES sectors of
//                                           BYTES each (2352 when not given) long
//   REM TRACKLORE_TOC LEADOUT OFFSET...     the table of contents it describes, in
//                                           absolute frames (the lead-in counted)
// (in a cdrdao toc file, behind "//"). The data files are made sparse at run time, so the repository carries none.
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace tracklore::testing {

struct Toc {
    std::uint32_t leadOut = 0;
    std::vector<std::uint32_t> offsets;
};

// What a CDDB client sends for this table: id, count, offsets, lead-out in whole seconds.
std::string QueryFor(const std::string& id, const Toc& toc);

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

// The current directory, for the object's span.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::filesystem::path& dir);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    std::filesystem::path old_;
};

// An image in a new directory of its own, with the table of contents it describes.
class ImageInTempDir {
public:
    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const Toc& toc() const { return toc_; }

protected:
    ImageInTempDir() = default;
    ~ImageInTempDir() = default;

    TempDir dir_;
    std::filesystem::path path_;
    Toc toc_;
};

class DiscImage : public ImageInTempDir {
public:
    // Copies fixture `name` (e.g. "two.cue", or "examples/discs/NAME.cue" for a sample
    // disc) into a new directory and makes its data files; toc() is what the fixture's
    // REM TRACKLORE_TOC line says.
    explicit DiscImage(const std::string& name);
};

std::filesystem::path FixturePath(const std::string& name);

// Every cue sheet and toc file among the fixtures and the sample discs, as DiscImage takes
// their names ("two.cue", "examples/discs/NAME.cue"), found by listing their folders so
// that an image added later is among them; sorted.
std::vector<std::string> ImageFixtureNames();

// Everything in the file, as bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& path);

// Nero images, made from their tracks: the sectors (sparse, zero), then the chunks, then
// the footer. A disc-at-once image places its tracks by a cue chunk with index 0 at the
// start of each pregap (at index 1 where there is none) and index 1 after it (the first track's pregap is the two-second
// lead-in the image holds); a track-at-once image has only its track chunk, each track
// after the first placed after a two-second gap the image does not hold.
enum class NrgLayout { DaoV1, DaoV2, TaoV1, TaoV2 };

struct NrgTrack {
    std::uint32_t pregap = 0;  // frames of index 0 before index 1 (disc-at-once only)
    std::uint32_t frames = 0;  // from index 1 to the next track
    std::uint32_t sectorBytes = 2352;
    std::uint32_t mode = 7;    // the track-at-once mode: 7 audio, 0 mode 1 data, ...
};

std::string BigEndian(std::uint64_t value, int bytes);
// A chunk: four-letter id, its 32-bit big-endian size, its data.
std::string NrgChunk(const std::string& id, const std::string& data);
// "NER5" and a 64-bit offset of the first chunk, or "NERO" and a 32-bit one.
std::string NrgFooter(bool v2, std::uint64_t firstChunk);

struct NrgParts {
    std::uint64_t dataBytes = 0;  // the sectors before the chunks
    std::string chunks;           // every chunk, END! last
    Toc toc;                      // what the chunks describe
    bool v2 = true;
    std::string Tail() const { return chunks + NrgFooter(v2, dataBytes); }
};
NrgParts MakeNrg(NrgLayout layout, const std::vector<NrgTrack>& tracks);

// Writes `dataBytes` zero bytes (sparse) and then `tail`.
void WriteSparse(const std::filesystem::path& path, std::uint64_t dataBytes, const std::string& tail = {});

// A 16-bit stereo PCM WAVE file of `dataBytes` zero bytes at `rate` samples a second, with a
// LIST chunk before its fmt chunk, so that a reader must walk the chunks to find the data,
// and a tag chunk after it, so that the file's length is not the audio's.
void WriteWave(const std::filesystem::path& path, std::uint32_t dataBytes, std::uint32_t rate = 44100);

class NrgImage : public ImageInTempDir {
public:
    NrgImage(const std::string& name, NrgLayout layout, const std::vector<NrgTrack>& tracks);
};

// The Nero images the tests read, one of each layout, with audio and data tracks.
struct NrgDisc {
    const char* name;
    NrgLayout layout;
    std::vector<NrgTrack> tracks;
};
const std::vector<NrgDisc>& SampleNrgDiscs();
inline void PrintTo(const NrgDisc& d, std::ostream* os) { *os << d.name; }

} // namespace tracklore::testing
