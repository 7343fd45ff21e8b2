/*
 * Reads and replaces single cache entries by walking from the root to a folder to the file, each
 * step below the root opened relative to the descriptor of the one before, so a path renamed
 * meanwhile does not redirect the later steps. Read makes nothing and reports a missing root,
 * folder or file as no problem at all. Replace makes what is missing, removes old temporaries,
 * writes a new one and renames it over the entry. Problems come back as text that begins with the
 * path concerned.
 */
#include "cache_files.h"

#include "descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace tracklore::posix {
namespace {

std::string Reason(int error) { return std::system_category().message(error); }

std::string Kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISREG(mode)) return "a file";
    return "not a regular file";
}

// What is at `name` inside `at`, the link itself when it is one, for a message: "a
// symbolic link to TARGET", "a FIFO", ...
std::string WhatIsAt(int at, const std::string& name) {
    struct stat st{};
    // The entry may have gone or changed since the open that failed; the reason for that then
    // stands in for the kind.
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Reason(errno);
    std::string kind = Kind(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        // readlinkat adds no terminator, so the count it returns sets the length. A target over
        // 4096 bytes is cut there, and one that cannot be read is left out of the message.
        char target[4096];
        const ssize_t n = readlinkat(at, name.c_str(), target, sizeof target);
        if (n > 0) kind += " to " + std::string(target, static_cast<std::size_t>(n));
    }
    return kind;
}

// The cache's root (a link to it is followed), made first when `make` and missing.
// Not ok without a problem: not there.
Descriptor OpenRoot(const std::string& root, bool make, std::string& problem) {
    Descriptor fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code unmade;  // why it could not be made: the open after says only that it is not there
    if (!fd.ok() && errno == ENOENT && make) {
        std::filesystem::create_directories(std::filesystem::path(root), unmade);
        fd = Descriptor(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (fd.ok()) return fd;
    // Kept now, because lstat and WhatIsAt below may overwrite errno.
    const int error = errno;
    if (error == ENOENT && !make) return fd;
    struct stat st{};
    // lstat looks at the link itself, so a root linked to a missing /mnt/x reads "a symbolic link
    // to /mnt/x, which is not there". That wording needs `make`: without it, ENOENT has already
    // returned above.
    if (lstat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        const std::string what = WhatIsAt(AT_FDCWD, root);
        problem = root + ": " + what + (S_ISLNK(st.st_mode) && error == ENOENT ? ", which is not there" : ", not a folder");
    } else {
        problem = root + ": " + (unmade ? unmade.message() : Reason(error));
    }
    return fd;
}

// A folder below the root, never through a link; made first when `make` and missing.
// Not ok without a problem: not there.
Descriptor OpenFolder(int root, const std::string& path, const std::string& folder, bool make, std::string& problem) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor fd(openat(root, folder.c_str(), kFlags));
    if (!fd.ok() && errno == ENOENT && make) {
        // EEXIST is no failure: another process may have made the folder since the first open. The
        // second open judges whatever is there now, with the same flags.
        if (mkdirat(root, folder.c_str(), 0777) != 0 && errno != EEXIST) {
            problem = path + ": " + Reason(errno);
            return fd;
        }
        fd = Descriptor(openat(root, folder.c_str(), kFlags));
    }
    if (fd.ok()) return fd;
    const int error = errno;
    // With `make`, ENOENT here means the folder went away again after mkdirat, which is a problem
    // and not a plain miss.
    if (error == ENOENT) {
        if (make) problem = path + ": " + Reason(error);
        return fd;
    }
    // O_NOFOLLOW with O_DIRECTORY says ENOTDIR for a link: tell a link from a file.
    problem = path + ": " + (error == ENOTDIR || error == ELOOP ? WhatIsAt(root, folder) + ", not a folder of the cache"
                                                                 : Reason(error));
    return fd;
}

// Temporary files of stores that were killed midway. Younger ones may be another
// process's store under way: they stay.
void RemoveStaleTemporaries(int folder) {
    // A second descriptor, since closedir closes the one fdopendir was given and the caller still
    // needs `folder`.
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* dir = fdopendir(listing);  // closedir closes `listing`
    if (!dir) {
        close(listing);
        return;
    }
    // Names are collected first and removed after the listing is closed, so the folder does not
    // change under readdir.
    std::vector<std::string> stale;
    const std::time_t now = std::time(nullptr);
    while (const dirent* entry = readdir(dir)) {
        struct stat st{};
        // The name is tested first, which spares other entries the fstatat. A modification time in
        // the future gives a negative age, so that file stays.
        if (IsTemporaryName(entry->d_name) && fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && now - st.st_mtime > kStaleTemporarySeconds)
            stale.emplace_back(entry->d_name);
    }
    closedir(dir);
    for (const std::string& name : stale) unlinkat(folder, name.c_str(), 0);
}

// Each thread seeds its own generator once, with no lock needed. The clock is mixed in so that
// seeds still differ where random_device repeats itself.
std::uint64_t Unique() {
    thread_local std::mt19937_64 random{std::random_device{}() ^
                                        static_cast<std::uint64_t>(
                                            std::chrono::steady_clock::now().time_since_epoch().count())};
    return random();
}

// write may take only part: of 10 bytes with 4 taken, the next turn offers the remaining 6. Empty
// input succeeds without a call. On false, the caller reads errno for the reason.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

CachedFile PosixCacheFiles::Read(const std::string& root, const std::string& folderName, const std::string& fileName,
                                 std::size_t limit) {
    CachedFile result;
    const std::string folderPath = root + "/" + folderName, path = folderPath + "/" + fileName;
    const Descriptor top = OpenRoot(root, false, result.problem);
    if (!top.ok()) return result;
    const Descriptor folder = OpenFolder(top.get(), folderPath, folderName, false, result.problem);
    if (!folder.ok()) return result;

    // Non-blocking: a FIFO put where the entry was opens at once, and is refused below.
    const Descriptor file(openat(folder.get(), fileName.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.ok()) {
        const int error = errno;
        // ELOOP is how O_NOFOLLOW refuses a link in the last component, so the message tells where
        // the link leads.
        if (error != ENOENT)
            result.problem = path + ": " + (error == ELOOP ? WhatIsAt(folder.get(), fileName) + ", not read" : Reason(error));
        return result;
    }
    RegularFile read = ReadRegularFile(file.get(), limit);
    // NotRegular is worded from the mode of what was opened, not from a second look at the name,
    // which may hold something else by now.
    switch (read.failure) {
    case RegularFile::Failure::None: result.bytes = std::move(read.bytes); break;
    case RegularFile::Failure::Stat:
    case RegularFile::Failure::Read: result.problem = path + ": " + Reason(read.error); break;
    case RegularFile::Failure::NotRegular: result.problem = path + ": " + Kind(read.mode) + ", not a regular file"; break;
    case RegularFile::Failure::Large:
    case RegularFile::Failure::Grew: result.problem = path + ": over the " + std::to_string(limit) + " bytes it may have"; break;
    }
    return result;
}

bool PosixCacheFiles::Replace(const std::string& root, const std::string& folderName, const std::string& fileName,
                              std::string_view bytes, std::string& error) {
    const std::string folderPath = root + "/" + folderName, path = folderPath + "/" + fileName;
    const Descriptor top = OpenRoot(root, true, error);
    if (!top.ok()) return false;
    const Descriptor folder = OpenFolder(top.get(), folderPath, folderName, true, error);
    if (!folder.ok()) return false;
    RemoveStaleTemporaries(folder.get());

    const std::string temporary = TemporaryName(fileName, Unique());
    // O_EXCL makes the open fail if the name is already taken, so two writers never share one
    // temporary.
    Descriptor out(openat(folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!out.ok()) {
        error = folderPath + "/" + temporary + ": " + Reason(errno);
        return false;
    }
    const bool written = WriteAll(out.get(), bytes);
    // Saved before Close, which may set errno itself. Close is called explicitly because some file
    // systems report a failed write only there, and its result must be known before the rename.
    const int writeError = errno;
    const bool closed = out.Close();
    if (!written || !closed) {
        const int reason = !written ? writeError : errno;
        unlinkat(folder.get(), temporary.c_str(), 0);
        error = path + ": cannot be written: " + Reason(reason);
        return false;
    }
    // Renaming within one folder is atomic: a reader opens either the old entry or the complete
    // new one.
    if (renameat(folder.get(), temporary.c_str(), folder.get(), fileName.c_str()) != 0) {
        // The message is built before unlinkat can change errno.
        error = path + ": " + Reason(errno);
        unlinkat(folder.get(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

} // namespace tracklore::posix
