/*
 * Gives the cache bounded reads and whole-file replacement by passing its UTF-8 paths on to the
 * layout functions.
 */
#include "layout_files.h"

#include "protocol/freedb_layout.h"

namespace tracklore {
namespace {

// A path built from char8_t is read as UTF-8, not in the platform's narrow encoding.
std::filesystem::path FromUtf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

} // namespace

std::optional<std::string> LayoutFiles::Read(const std::string& path, std::size_t limit) {
    std::string error;
    return layout::ReadFileBounded(FromUtf8(path), limit, error);
}

bool LayoutFiles::Replace(const std::string& path, std::string_view bytes, std::string& error) {
    return layout::ReplaceFile(FromUtf8(path), bytes, error);
}

} // namespace tracklore
