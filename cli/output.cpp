// Standard output written whole or not at all: a full disk, /dev/full or a closed output
// is an error of its own, never a success with part of the text.
#include "output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tracklore::cli {

void KeepStandardDescriptorsTaken() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Read-only, so that a write to a closed output still fails as it should.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

int WriteOutput(std::string_view text, int status) {
    if (text.empty()) return status;
    const int fd = STDOUT_FILENO;
    // Where the text starts in a file of its own, so that what a full disk cut is taken
    // back. Not in a file opened to append, which others may be writing to as well.
    off_t start = -1;
    struct stat info {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && flags != -1 && !(flags & O_APPEND))
        start = lseek(fd, 0, SEEK_CUR);
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (!error) return status;
    if (start >= 0 && done > 0 && ftruncate(fd, start) == 0) lseek(fd, start, SEEK_SET);
    std::fprintf(stderr, "tracklore: cannot write to standard output: %s\n", std::strerror(error));
    return kOutputFailed;
}

std::string Format(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    const int size = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

} // namespace tracklore::cli
