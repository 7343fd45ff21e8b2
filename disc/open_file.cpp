/*
 * Opens a regular file for binary reading and tells its size. The kind is checked before the open,
 * since opening a FIFO could block until a writer comes. A null return leaves the reason in
 * `error` and `bytes` untouched; otherwise the caller must close the FILE.
 */
#include "image_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace tracklore {

std::FILE* OpenWithCLibrary(const std::string& utf8Path, std::uint64_t& bytes, std::string& error) {
    using std::filesystem::file_type;
    // A char8_t string is taken as UTF-8 everywhere; a char string in the code page.
    std::u8string text(utf8Path.size(), u8'\0');
    std::transform(utf8Path.begin(), utf8Path.end(), text.begin(), [](char c) { return static_cast<char8_t>(c); });
    const std::filesystem::path path(text);
    std::error_code failure;
    const std::filesystem::file_status status = std::filesystem::status(path, failure);
    switch (status.type()) {
    case file_type::regular: break;
    case file_type::not_found: error = kNoSuchFile; return nullptr;
    case file_type::directory: error = "a directory, not a regular file"; return nullptr;
    case file_type::fifo: error = "a FIFO, not a regular file"; return nullptr;
    case file_type::block:
    case file_type::character: error = "a device, not a regular file"; return nullptr;
    case file_type::socket: error = "a socket, not a regular file"; return nullptr;
    // `failure` is set when the status query itself failed; a kind not listed above leaves it
    // clear and gets the general text.
    default: error = failure ? failure.message() : "not a regular file"; return nullptr;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, failure);
    if (failure) {
        error = "cannot tell its size: " + failure.message();
        return nullptr;
    }
    // Cleared so that a failure which sets no errno is not reported with an older code.
    errno = 0;
    std::FILE* file = std::fopen(utf8Path.c_str(), "rb");
    if (!file) {
        error = CannotOpen(errno);
        return nullptr;
    }
    bytes = size;
    return file;
}

} // namespace tracklore
