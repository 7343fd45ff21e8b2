#pragma once
// Synthetic freedb data for tests and benchmarks: entries made from a seed (valid xmcd
// text of about 0.9 KB, 10 to 15 tracks, the id computed from the offsets, spread over
// the eleven categories) and tar archives of them, as freedb's dumps are laid out.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

struct archive;

namespace tracklore::synthetic {

struct SyntheticEntry {
    std::string category;
    std::string discId;
    std::vector<std::uint32_t> offsets;
    std::uint32_t seconds = 0;  // the disc's length, as a query gives it
    std::string text;           // the entry file, LF line ends
};

// The same seed gives the same entries in the same order, on every machine. No two
// entries of one generator share a name (CATEGORY/DISCID): N entries make a database of
// N, as a real dump's do. It remembers the names it gave, 8 bytes and more each.
class EntryGenerator {
public:
    explicit EntryGenerator(std::uint64_t seed) : random_(seed) {}
    SyntheticEntry Next();

private:
    std::uint32_t Below(std::uint32_t n);
    std::string Words(std::size_t count);

    std::mt19937_64 random_;
    std::uint64_t made_ = 0;
    std::unordered_set<std::uint64_t> names_;  // category's index << 32 | disc id
};

enum class ArchiveFormat { Tar, TarGz, TarBz2, TarXz };

// A tar archive written member by member through libarchive. Throws std::runtime_error
// when it cannot be written.
class ArchiveWriter {
public:
    ArchiveWriter(const std::filesystem::path& file, ArchiveFormat format);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    void AddFile(std::string_view name, std::string_view bytes);
    void AddSymlink(std::string_view name, std::string_view target);
    void AddFolder(std::string_view name);
    // Finishes the archive (the end blocks, the compressor's trailer).
    void Close();

private:
    ::archive* archive_ = nullptr;
};

// `count` entries of `generator` as CATEGORY/DISCID members of a new archive.
void WriteArchive(const std::filesystem::path& file, ArchiveFormat format, EntryGenerator& generator,
                  std::size_t count);

} // namespace tracklore::synthetic
