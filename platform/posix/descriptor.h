#pragma once
// A descriptor closed with its object, and the bounded read of a regular file through
// one. Header-only: the server's importer reads entry files this way too, and does not
// link the platform's library (which brings the control with it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

namespace tracklore::posix {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    bool Close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// What ReadRegularFile found: the bytes, or why there are none; each caller words it.
struct RegularFile {
    enum class Failure {
        None,
        Stat,        // fstat failed: `error`
        NotRegular,  // `mode` is not a regular file's
        Large,       // `size` (fstat's) over the limit
        Grew,        // over the limit when read, though fstat said less
        Read,        // read failed: `error`
    };
    Failure failure = Failure::None;
    int error = 0;
    mode_t mode = 0;
    std::uintmax_t size = 0;
    std::string bytes;
};

// The bytes of what `fd` has open, at most `limit` of them, judged by what was opened (a
// FIFO or a device put where a file was is refused, not read). Read to the end rather than
// to fstat's size: a writer may rename another file over the name meanwhile, and one byte
// past the limit tells a file that grew since.
inline RegularFile ReadRegularFile(int fd, std::size_t limit) {
    RegularFile file;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        file.failure = RegularFile::Failure::Stat;
        file.error = errno;
        return file;
    }
    file.mode = st.st_mode;
    file.size = static_cast<std::uintmax_t>(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        file.failure = RegularFile::Failure::NotRegular;
        return file;
    }
    if (file.size > limit) {
        file.failure = RegularFile::Failure::Large;
        return file;
    }
    char buffer[16 * 1024];
    while (file.bytes.size() <= limit) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            file.failure = RegularFile::Failure::Read;
            file.error = errno;
            file.bytes.clear();
            return file;
        }
        if (n == 0) break;
        file.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (file.bytes.size() > limit) {
        file.failure = RegularFile::Failure::Grew;
        file.bytes.clear();
    }
    return file;
}

} // namespace tracklore::posix
