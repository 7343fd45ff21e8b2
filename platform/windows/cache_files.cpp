#include "cache_files.h"

#include "windows_services.h"

#include "protocol/text.h"

#include <windows.h>

namespace tracklore::windows {
namespace {

std::string Error(std::string_view path, const char* doing, DWORD error = GetLastError()) {
    return Message("{}: cannot be {} (error {})", path, doing, error);
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// ROOT, ROOT\FOLDER and ROOT\FOLDER\FILE as the system takes them, and the last two as
// messages name them.
struct Place {
    std::wstring root, folder, file;
    const std::string& rootText;
    std::string folderText, fileText;
};

Place PlaceOf(const std::string& root, const std::string& folder, const std::string& file) {
    Place place{Utf8ToWide(root), {}, {}, root, Message("{}/{}", root, folder), {}};
    for (wchar_t& c : place.root)
        if (c == L'/') c = L'\\';
    place.folder = place.root + L"\\" + Utf8ToWide(folder);
    place.file = place.folder + L"\\" + Utf8ToWide(file);
    place.fileText = Message("{}/{}", place.folderText, file);
    return place;
}

// Every folder above `file` that is not there yet. ERROR_SUCCESS, or the code of the
// first that could not be made.
DWORD MakeFolders(const std::wstring& file) {
    for (std::size_t at = file.find(L'\\', 3); at != std::wstring::npos; at = file.find(L'\\', at + 1)) {
        const std::wstring folder = file.substr(0, at);
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return GetLastError();
    }
    return ERROR_SUCCESS;
}

class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = INVALID_HANDLE_VALUE; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return h_; }
    bool ok() const { return h_ != INVALID_HANDLE_VALUE; }
    bool Close() {
        const bool closed = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE h_;
};

std::wstring FinalPath(HANDLE h) {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetFinalPathNameByHandleW(h, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(path, n) : std::wstring();
}

// Opens `path` (FILE_FLAG_OPEN_REPARSE_POINT: a link itself, not where it leads) and
// tells whether what was opened is that name in the folder `in` has open, not a link
// (Wine opens through a Unix link all the same, which the final path shows), and a folder
// just when `folder` says. Not ok without a problem: not there.
Handle OpenInside(HANDLE in, const std::wstring& path, const std::string& shown, bool folder, DWORD access, DWORD share,
                  std::string& problem) {
    Handle handle(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.ok() || !GetFileInformationByHandle(handle.get(), &info)) {
        if (!Missing(GetLastError())) problem = Error(shown, "opened");
        return Handle();
    }
    const std::wstring at = FinalPath(handle.get()), inside = FinalPath(in) + path.substr(path.rfind(L'\\'));
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || at.empty() ||
        CompareStringOrdinal(at.c_str(), -1, inside.c_str(), -1, TRUE) != CSTR_EQUAL) {
        problem = Message("{}: a link (reparse point), not {}", shown, folder ? "a folder of the cache" : "read");
        return Handle();
    }
    const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (isFolder != folder || GetFileType(handle.get()) != FILE_TYPE_DISK) {
        problem = Message("{}: {}", shown,
                          folder ? "not a folder" : isFolder ? "a folder, not a regular file" : "not a regular file");
        return Handle();
    }
    return handle;
}

// ROOT\FOLDER as a folder of the cache, held without delete sharing so that nobody
// renames it, or puts a link in its place, while its files are read or written.
Handle OpenFolder(const Place& place, std::string& problem) {
    const DWORD attributes = GetFileAttributesW(place.root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (attributes != INVALID_FILE_ATTRIBUTES) problem = Message("{}: a file, not a folder", place.rootText);
        else if (!Missing(GetLastError())) problem = Error(place.rootText, "opened");
        return Handle();
    }
    const Handle root(CreateFileW(place.root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return OpenInside(root.get(), place.folder, place.folderText, true, FILE_READ_ATTRIBUTES,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, problem);
}

// Temporary files of stores that were killed midway; younger ones may be another
// process's store under way.
void RemoveStaleTemporaries(const std::wstring& folder) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW((folder + L"\\.*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const auto ticks = [](const FILETIME& t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    constexpr ULONGLONG kTicksPerSecond = 10'000'000;
    do {
        const ULONGLONG written = ticks(found.ftLastWriteTime);
        if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            IsTemporaryName(WideToUtf8(found.cFileName)) && ticks(now) > written &&
            ticks(now) - written > static_cast<ULONGLONG>(kStaleTemporarySeconds) * kTicksPerSecond)
            DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

CachedFile WindowsCacheFiles::Read(const std::string& root, const std::string& folder, const std::string& file,
                                   std::size_t limit) {
    CachedFile result;
    const Place place = PlaceOf(root, folder, file);
    const Handle held = OpenFolder(place, result.problem);
    if (!held.ok()) return result;
    // Sharing delete as well: a writer may rename a new entry over this one meanwhile.
    const Handle in = OpenInside(held.get(), place.file, place.fileText, false, GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, result.problem);
    if (!in.ok()) return result;
    std::string bytes;
    char buffer[16 * 1024];
    DWORD n = 0;
    while (bytes.size() <= limit && ReadFile(in.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
        bytes.append(buffer, n);
    if (bytes.size() > limit) {
        result.problem = Message("{}: over the {} bytes it may have", place.fileText, limit);
        return result;
    }
    result.bytes = std::move(bytes);
    return result;
}

bool WindowsCacheFiles::Replace(const std::string& root, const std::string& folder, const std::string& file,
                                std::string_view bytes, std::string& error) {
    const Place place = PlaceOf(root, folder, file);
    // When one is there, whatever it is, OpenFolder judges it; when it is not, the reason
    // is why it could not be made, not the "not there" of the open that follows.
    const DWORD unmade = MakeFolders(place.folder + L"\\");
    const Handle held = OpenFolder(place, error);
    if (!held.ok()) {
        if (error.empty()) error = Error(place.folderText, "made", unmade != ERROR_SUCCESS ? unmade : GetLastError());
        return false;
    }
    RemoveStaleTemporaries(place.folder);

    // A name no reader takes for an entry, unique to this writer: the process, the thread
    // and the time. Written narrow: the wide std::to_wstring goes through the C library's
    // wide printf, which the control otherwise does without (docs/control-size.md).
    const std::uint64_t unique = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                                 (static_cast<std::uint64_t>(GetCurrentThreadId()) << 16) ^ GetTickCount64();
    const std::wstring temporary = place.folder + L"\\" + Utf8ToWide(TemporaryName(file, unique));
    {
        Handle out(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.ok()) {
            error = Error(place.fileText, "written");
            return false;
        }
        DWORD written = 0;
        const bool wrote = bytes.size() <= MAXDWORD &&
                           WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                           written == bytes.size();
        const DWORD reason = GetLastError();
        if (!out.Close() || !wrote) {
            error = Error(place.fileText, "written", wrote ? GetLastError() : reason);
            DeleteFileW(temporary.c_str());
            return false;
        }
    }
    // A reader or another writer may hold the entry for a moment: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (MoveFileExW(temporary.c_str(), place.file.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        Sleep(static_cast<DWORD>(2 << attempt));
    }
    error = Error(place.fileText, "replaced");
    DeleteFileW(temporary.c_str());
    return false;
}

} // namespace tracklore::windows
