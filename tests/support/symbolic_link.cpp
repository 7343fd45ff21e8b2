#include "symbolic_link.h"

#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tracklore::testing {
namespace {

bool IsLink(const std::filesystem::path& link) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(link.wstring().c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
    std::error_code ec;
    return std::filesystem::is_symlink(std::filesystem::symlink_status(link, ec));
#endif
}

} // namespace

bool MakeSymbolicLink(const std::string& target, const std::filesystem::path& link, std::string& why) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link, ec);
    if (IsLink(link)) return true;
#ifdef _WIN32
    // Under Wine a Unix program runs as a process of its own: ln, in the link's folder.
    std::wstring command = L"ln -s " + std::filesystem::path(target).wstring() + L" " + link.filename().wstring();
    for (wchar_t& c : command)
        if (c == L'\\') c = L'/';
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring folder = link.parent_path().wstring();
    if (CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    if (IsLink(link)) return true;
    why = "no symbolic link could be made here (CreateSymbolicLinkW, or ln under Wine)";
#else
    why = "no symbolic link could be made: " + ec.message();
#endif
    return false;
}

} // namespace tracklore::testing
