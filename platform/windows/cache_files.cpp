#include "cache_files.h"

#include "windows_services.h"

#include <windows.h>

namespace tracklore::windows {
namespace {

std::wstring WidePath(const std::string& utf8) {
    std::wstring path = Utf8ToWide(utf8);
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

std::string Error(const std::string& path, const char* doing, DWORD error = GetLastError()) {
    return path + ": cannot be " + doing + " (error " + std::to_string(error) + ")";
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// Every folder above `file` that is not there yet.
bool MakeFolders(const std::wstring& file) {
    for (std::size_t at = file.find(L'\\', 3); at != std::wstring::npos; at = file.find(L'\\', at + 1)) {
        const std::wstring folder = file.substr(0, at);
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return true;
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

// ROOT\FOLDER as a folder of the cache: not a link (a reparse point), and where the
// root's own path says (Wine opens through a Unix link it shows as a reparse point).
// Held without delete sharing, so that nobody renames it, or puts a link in its place,
// while its files are read or written. Not ok without a problem: not there.
Handle OpenFolder(const std::wstring& root, const std::string& rootText, const std::string& folder,
                  std::string& problem) {
    const std::wstring path = root + L"\\" + Utf8ToWide(folder);
    const std::string shown = rootText + "/" + folder;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!Missing(GetLastError())) problem = Error(shown, "opened");
        return Handle();
    }
    const char* link = ": a link (reparse point), not a folder of the cache";
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        problem = shown + link;
        return Handle();
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        problem = shown + ": not a folder";
        return Handle();
    }
    Handle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.ok() || !GetFileInformationByHandle(handle.get(), &info)) {
        problem = Error(shown, "opened");
        return Handle();
    }
    const Handle top(CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::wstring inside = top.ok() ? FinalPath(top.get()) + L"\\" + Utf8ToWide(folder) : std::wstring();
    const std::wstring leads = FinalPath(handle.get());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || leads.empty() ||
        CompareStringOrdinal(leads.c_str(), -1, inside.c_str(), -1, TRUE) != CSTR_EQUAL) {
        problem = shown + link;
        return Handle();
    }
    return handle;
}

// Not ok without a problem: the root is not there.
bool RootIsFolder(const std::wstring& root, const std::string& rootText, std::string& problem) {
    const DWORD attributes = GetFileAttributesW(root.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!Missing(GetLastError())) problem = Error(rootText, "opened");
        return false;
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        problem = rootText + ": a file, not a folder";
        return false;
    }
    return true;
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
    const std::wstring top = WidePath(root);
    if (!RootIsFolder(top, root, result.problem)) return result;
    const Handle held = OpenFolder(top, root, folder, result.problem);
    if (!held.ok()) return result;
    const std::string shown = root + "/" + folder + "/" + file;
    const std::wstring path = top + L"\\" + Utf8ToWide(folder) + L"\\" + Utf8ToWide(file);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (!Missing(GetLastError())) result.problem = Error(shown, "read");
        return result;
    }
    if (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        result.problem = shown + (attributes & FILE_ATTRIBUTE_REPARSE_POINT ? ": a link (reparse point), not read"
                                                                            : ": a folder, not a regular file");
        return result;
    }
    // Sharing delete as well: a writer may rename a new entry over this one meanwhile.
    const Handle in(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!in.ok()) {
        if (!Missing(GetLastError())) result.problem = Error(shown, "read");
        return result;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(in.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(in.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        result.problem = shown + ": not a regular file";
        return result;
    }
    std::string bytes;
    char buffer[16 * 1024];
    DWORD n = 0;
    while (bytes.size() <= limit && ReadFile(in.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
        bytes.append(buffer, n);
    if (bytes.size() > limit) {
        result.problem = shown + ": over the " + std::to_string(limit) + " bytes it may have";
        return result;
    }
    result.bytes = std::move(bytes);
    return result;
}

bool WindowsCacheFiles::Replace(const std::string& root, const std::string& folder, const std::string& file,
                                std::string_view bytes, std::string& error) {
    const std::wstring top = WidePath(root);
    const std::wstring folderPath = top + L"\\" + Utf8ToWide(folder);
    const std::string shown = root + "/" + folder + "/" + file;
    if (!MakeFolders(top + L"\\") || !RootIsFolder(top, root, error)) {
        if (error.empty()) error = Error(root, "made");
        return false;
    }
    CreateDirectoryW(folderPath.c_str(), nullptr);  // when it is there, whatever it is, OpenFolder judges it
    const Handle held = OpenFolder(top, root, folder, error);
    if (!held.ok()) {
        if (error.empty()) error = Error(root + "/" + folder, "made");
        return false;
    }
    RemoveStaleTemporaries(folderPath);

    // A name no reader takes for an entry, unique to this writer: the process, the thread
    // and the time. Written narrow: the wide std::to_wstring goes through the C library's
    // wide printf, 20 KB of the control.
    const std::uint64_t unique = (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                                 (static_cast<std::uint64_t>(GetCurrentThreadId()) << 16) ^ GetTickCount64();
    const std::wstring target = folderPath + L"\\" + Utf8ToWide(file);
    const std::wstring temporary = folderPath + L"\\" + Utf8ToWide(TemporaryName(file, unique));
    {
        Handle out(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.ok()) {
            error = Error(shown, "written");
            return false;
        }
        DWORD written = 0;
        const bool wrote = bytes.size() <= MAXDWORD &&
                           WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                           written == bytes.size();
        const DWORD reason = GetLastError();
        if (!out.Close() || !wrote) {
            error = Error(shown, "written", wrote ? GetLastError() : reason);
            DeleteFileW(temporary.c_str());
            return false;
        }
    }
    // A reader or another writer may hold the entry for a moment: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        Sleep(static_cast<DWORD>(2 << attempt));
    }
    error = Error(shown, "replaced");
    DeleteFileW(temporary.c_str());
    return false;
}

} // namespace tracklore::windows
