#include "freedb_layout.h"

#include "text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <system_error>
#include <tuple>

namespace tracklore::layout {
namespace fs = std::filesystem;
namespace {

// Paths in messages and for OpenFile: UTF-8 on every platform.
std::string Utf8Path(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string PathText(const fs::path& path) { return Utf8Path(path); }

// C streams rather than iostreams: they are all the layout needs, and lighter to link.
std::FILE* Open(const fs::path& file, const char* mode) {
    try {
        return std::fopen(file.string().c_str(), mode);
    } catch (const std::exception&) {  // a name the narrow encoding cannot hold
        return nullptr;
    }
}

} // namespace

std::optional<fs::path> EntryPath(const fs::path& root, std::string_view category, std::string_view discId) {
    if (!IsCategory(category) || !IsDiscId(discId)) return std::nullopt;
    return root / std::string(category) / LowerAscii(discId);
}

std::optional<std::string> ReadFileBounded(const fs::path& file, std::size_t limit, std::string& error,
                                           std::string_view what) {
    const auto tooLarge = [&](const std::string& size) {
        error = PathText(file) + ": " + size + "over the " + std::to_string(limit) + " " + std::string(what) +
                " may have";
    };
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    if (ec) {
        error = PathText(file) + ": " + ec.message();
        return std::nullopt;
    }
    if (!fs::is_regular_file(status)) {
        error = PathText(file) + ": not a regular file";
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(file, ec);
    if (!ec && size > limit) {
        tooLarge(std::to_string(size) + " bytes, ");
        return std::nullopt;
    }
    std::FILE* in = Open(file, "rb");
    if (!in) {
        error = PathText(file) + ": cannot be opened";
        return std::nullopt;
    }
    // One byte past the limit tells a file that grew too large since.
    std::string bytes;
    char buffer[16 * 1024];
    for (std::size_t n; bytes.size() <= limit && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
        bytes.append(buffer, n);
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed) {
        error = PathText(file) + ": read error";
        return std::nullopt;
    }
    if (bytes.size() > limit) {
        tooLarge("");
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> ReadEntryFile(const fs::path& file, std::string& error) {
    auto text = ReadFileBounded(file, kMaxEntryBytes, error, "an entry");
    if (text) *text = EntryTextAsUtf8(*text);
    return text;
}

std::vector<EntryFile> ListEntries(const fs::path& root, std::vector<std::string>& problems) {
    std::vector<EntryFile> found;
    std::error_code ec;
    fs::directory_iterator folders(root, ec);
    if (ec) {
        problems.push_back(PathText(root) + ": " + ec.message());
        return found;
    }
    for (; folders != fs::directory_iterator(); folders.increment(ec)) {
        const fs::directory_entry& folder = *folders;
        std::error_code kind;
        if (!folder.is_directory(kind)) continue;  // a README beside the categories
        const std::string category = folder.path().filename().string();
        if (category.empty() || category.front() == '.') continue;
        if (!IsCategory(category)) {
            problems.push_back(PathText(folder.path()) + ": not one of freedb's eleven categories");
            continue;
        }
        std::error_code listing;
        fs::directory_iterator files(folder.path(), listing);
        for (; !listing && files != fs::directory_iterator(); files.increment(listing)) {
            const fs::directory_entry& file = *files;
            const std::string name = file.path().filename().string();
            std::error_code fileKind;
            if (!IsDiscId(name) || !file.is_regular_file(fileKind)) continue;
            found.push_back({category, LowerAscii(name), file.path()});
        }
        if (listing) problems.push_back(PathText(folder.path()) + ": " + listing.message());
    }
    if (ec) problems.push_back(PathText(root) + ": " + ec.message());

    // One order for every run, and one entry per id: "6809320A" beside "6809320a" is the
    // same entry on a file system that tells case.
    std::sort(found.begin(), found.end(), [](const EntryFile& a, const EntryFile& b) {
        return std::tie(a.category, a.discId, a.path) < std::tie(b.category, b.discId, b.path);
    });
    std::vector<EntryFile> unique;
    for (EntryFile& e : found) {
        if (!unique.empty() && unique.back().category == e.category && unique.back().discId == e.discId) {
            problems.push_back(PathText(e.path) + ": the same entry as " + PathText(unique.back().path));
            continue;
        }
        unique.push_back(std::move(e));
    }
    return unique;
}

} // namespace tracklore::layout
