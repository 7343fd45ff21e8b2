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

std::string LastError(const std::string& path, const char* doing) {
    return path + ": cannot be " + doing + " (error " + std::to_string(GetLastError()) + ")";
}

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
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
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

} // namespace

std::optional<std::string> WindowsCacheFiles::Read(const std::string& path, std::size_t limit) {
    // Sharing delete as well: a writer may rename a new entry over this one meanwhile.
    Handle file(CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok() || GetFileType(file.get()) != FILE_TYPE_DISK) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::nullopt;
    std::string bytes;
    char buffer[16 * 1024];
    DWORD n = 0;
    while (bytes.size() <= limit && ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) && n > 0)
        bytes.append(buffer, n);
    if (bytes.size() > limit) return std::nullopt;
    return bytes;
}

bool WindowsCacheFiles::Replace(const std::string& path, std::string_view bytes, std::string& error) {
    const std::wstring target = WidePath(path);
    if (!MakeFolders(target)) {
        error = LastError(path, "made a folder for");
        return false;
    }
    // A name no reader takes for an entry, unique to this writer. Written narrow: the wide
    // std::to_wstring goes through the C library's wide printf, 20 KB of the control.
    const std::wstring temporary =
        target + Utf8ToWide(".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetCurrentThreadId()) +
                            "-" + std::to_string(GetTickCount64()));
    {
        Handle out(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out.ok()) {
            error = LastError(path, "written");
            return false;
        }
        DWORD written = 0;
        const bool wrote = bytes.size() <= MAXDWORD &&
                           WriteFile(out.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                           written == bytes.size();
        if (!out.Close() || !wrote) {
            DeleteFileW(temporary.c_str());
            error = LastError(path, "written");
            return false;
        }
    }
    // A reader or another writer may hold the entry for a moment: a few tries.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
        Sleep(static_cast<DWORD>(2 << attempt));
    }
    error = LastError(path, "replaced");
    DeleteFileW(temporary.c_str());
    return false;
}

} // namespace tracklore::windows
