/*
 * Makes random xmcd entries from a seed and packs them into tar archives. WriteArchive asks the
 * generator for one entry at a time and hands its text to ArchiveWriter, which passes it to
 * libarchive. The generator's random state, its count and the names given out carry over between
 * calls, so a second archive goes on where the first ended. Adding or removing a draw changes the
 * entries after it. Close must come last, as it reports a failure to finish the file.
 */
#include "synthetic.h"

#include "protocol/freedb_names.h"
#include "protocol/text.h"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <stdexcept>

namespace tracklore::synthetic {
namespace {

constexpr std::array<std::string_view, 32> kWords{
    "harbour", "light",  "river",  "night",  "blue",   "train",  "silver", "morning", "echo",  "garden", "window",
    "stone",   "summer", "dance",  "shadow", "letter", "wild",   "golden", "rain",    "north", "city",   "dream",
    "fire",    "little", "street", "ocean",  "quiet",  "radio",  "paper",  "velvet",  "home",  "road"};

constexpr std::array<std::string_view, 8> kGenres{"Rock", "Jazz", "Folk", "Blues", "Classical", "Ambient", "Pop", "Soul"};

unsigned DigitSum(std::uint32_t n) {
    unsigned sum = 0;
    for (; n > 0; n /= 10) sum += n % 10;
    return sum;
}

void Check(struct archive* a, int rc, const char* what) {
    if (rc < ARCHIVE_WARN)
        throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "failed"));
}

// The disc id's number from frames, as a query's offsets give them: the generator redraws
// a disc whose name it gave already, and sits on the protocol alone, not the disc library
// (a test holds these ids to the library's).
std::uint32_t DiscIdNumber(const std::vector<std::uint32_t>& offsets, std::uint32_t leadOut) {
    // For offsets 150 and 1150 and a lead-out of 4500, at 75 frames a second: the starts are 2 and
    // 15 seconds, digits 2 + 1 + 5 = 8; the length is 60 - 2 = 58 (hex 3a); with two tracks the id
    // is 08003a02.
    unsigned sum = 0;
    for (const std::uint32_t offset : offsets) sum += DigitSum(offset / 75);
    const std::uint32_t length = leadOut / 75 - (offsets.empty() ? 0 : offsets.front() / 75);
    return ((sum % 0xFF) << 24) | (length << 8) | static_cast<std::uint32_t>(offsets.size());
}

} // namespace

// Gives 0 to n - 1 for one draw; n must not be 0. The standard distributions may give other
// numbers from one library to the next, a plain remainder does not.
std::uint32_t EntryGenerator::Below(std::uint32_t n) { return static_cast<std::uint32_t>(random_() % n); }

std::string EntryGenerator::Words(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string word(kWords[Below(kWords.size())]);
        if (i == 0) word[0] = UpperAscii(word[0]);
        if (i > 0) out += ' ';
        out += word;
    }
    return out;
}

SyntheticEntry EntryGenerator::Next() {
    SyntheticEntry e;
    // Counted before the loop, so a disc drawn again still takes one number.
    ++made_;
    // An id is a checksum, the length and the track count: of a million discs drawn at
    // random, one in eight would repeat an earlier one's name. Such a disc is drawn again.
    for (;;) {
        const std::uint32_t category = Below(layout::kCategories.size());
        const std::uint32_t count = 10 + Below(6);
        e.offsets.clear();
        std::uint32_t at = 150;
        for (std::uint32_t t = 0; t < count; ++t) {
            e.offsets.push_back(at);
            at += 75 * (120 + Below(300)) + Below(75);  // two to seven minutes a track
        }
        // After the last track `at` is where a next one would start, which is the lead-out.
        const std::uint32_t leadOut = at;
        const std::uint32_t id = DiscIdNumber(e.offsets, leadOut);
        // The key holds the category above the id's 32 bits, so one id may appear in two
        // categories: index 1 with 7a0b4c09 is 17a0b4c09. insert says false for a name already
        // given.
        if (!names_.insert(std::uint64_t{category} << 32 | id).second) continue;
        e.category = std::string(layout::kCategories[category]);
        e.discId = Hex(id, 8);
        // Counted from frame 0, unlike the length inside the id, which leaves out the seconds
        // before the first track.
        e.seconds = leadOut / 75;
        break;
    }
    const auto tracks = static_cast<std::uint32_t>(e.offsets.size());

    std::string& t = e.text;
    t = "# xmcd\n#\n# Track frame offsets:\n";
    for (const std::uint32_t offset : e.offsets) t += "#\t" + std::to_string(offset) + "\n";
    t += "#\n# Disc length: " + std::to_string(e.seconds) + " seconds\n#\n# Revision: " + std::to_string(Below(5)) +
         "\n# Submitted via: tracklore-synthetic 1.0\n#\n";
    t += "DISCID=" + e.discId + "\n";
    t += "DTITLE=" + Words(2) + " / " + Words(1 + Below(4)) + " " + std::to_string(made_) + "\n";
    t += "DYEAR=" + std::to_string(1960 + Below(60)) + "\n";
    t += "DGENRE=" + std::string(kGenres[Below(kGenres.size())]) + "\n";
    for (std::uint32_t i = 0; i < tracks; ++i) t += "TTITLE" + std::to_string(i) + "=" + Words(2 + Below(4)) + "\n";
    t += "EXTD=\n";
    for (std::uint32_t i = 0; i < tracks; ++i) t += "EXTT" + std::to_string(i) + "=\n";
    t += "PLAYORDER=\n";
    return e;
}

ArchiveWriter::ArchiveWriter(const std::filesystem::path& file, ArchiveFormat format) : archive_(archive_write_new()) {
    Check(archive_, archive_write_set_format_pax_restricted(archive_), "tar format");
    switch (format) {
    case ArchiveFormat::Tar: break;
    case ArchiveFormat::TarGz: Check(archive_, archive_write_add_filter_gzip(archive_), "gzip"); break;
    case ArchiveFormat::TarBz2: Check(archive_, archive_write_add_filter_bzip2(archive_), "bzip2"); break;
    case ArchiveFormat::TarXz: Check(archive_, archive_write_add_filter_xz(archive_), "xz"); break;
    }
    // libarchive takes the format and filters only before the file is opened, so this comes last.
    Check(archive_, archive_write_open_filename(archive_, file.c_str()), file.c_str());
}

// Closes the archive if Close was not called, but a failure then goes unseen.
ArchiveWriter::~ArchiveWriter() { archive_write_free(archive_); }

namespace {

void AddMember(struct archive* a, std::string_view name, mode_t type, std::string_view bytes, const char* link) {
    archive_entry* entry = archive_entry_new();
    const std::string path(name);
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    // A fixed time, so that the clock does not change the member headers from run to run.
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (link) archive_entry_set_symlink(entry, link);
    const int rc = archive_write_header(a, entry);
    // Freed before Check, which may throw.
    archive_entry_free(entry);
    Check(a, rc, path.c_str());
    // A short write is a failure too, though its return value is no error code, so Check is given
    // ARCHIVE_FATAL to make it throw. Folders and links have no bytes and skip this.
    if (!bytes.empty() && archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size()))
        Check(a, ARCHIVE_FATAL, path.c_str());
}

} // namespace

void ArchiveWriter::AddFile(std::string_view name, std::string_view bytes) {
    AddMember(archive_, name, AE_IFREG, bytes, nullptr);
}

void ArchiveWriter::AddSymlink(std::string_view name, std::string_view target) {
    // libarchive reads the target up to a NUL, which a view need not have.
    const std::string link(target);
    AddMember(archive_, name, AE_IFLNK, {}, link.c_str());
}

void ArchiveWriter::AddFolder(std::string_view name) { AddMember(archive_, name, AE_IFDIR, {}, nullptr); }

void ArchiveWriter::Close() { Check(archive_, archive_write_close(archive_), "closing the archive"); }

void WriteArchive(const std::filesystem::path& file, ArchiveFormat format, EntryGenerator& generator,
                  std::size_t count) {
    ArchiveWriter writer(file, format);
    for (std::size_t i = 0; i < count; ++i) {
        const SyntheticEntry e = generator.Next();
        writer.AddFile(e.category + "/" + e.discId, e.text);
    }
    writer.Close();
}

} // namespace tracklore::synthetic
