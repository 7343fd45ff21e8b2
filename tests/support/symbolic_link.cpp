#include "symbolic_link.h"

#include <system_error>
#include <utility>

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

#ifdef _WIN32
// Under Wine a Unix program runs as a process of its own, one Wine gives no handle for:
// `command` through sh in `folder`, then a file that says it is done. False when it did
// not finish.
bool RunUnix(const std::filesystem::path& folder, std::wstring command) {
    const std::filesystem::path made = folder / L"tracklore-command.made";
    command = L"sh -c \"" + command + L" && : > tracklore-command.made\"";
    for (wchar_t& c : command)
        if (c == L'\\') c = L'/';
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    std::error_code ec;
    if (CreateProcessW(L"Z:\\bin\\sh", command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.wstring().c_str(),
                       &startup, &process)) {
        for (int i = 0; i < 100 && !std::filesystem::exists(made, ec); ++i) Sleep(50);
        if (process.hThread) CloseHandle(process.hThread);
        if (process.hProcess) CloseHandle(process.hProcess);
    }
    return std::filesystem::remove(made, ec);
}
#endif

} // namespace

SymbolicLink::SymbolicLink(const std::string& target, std::filesystem::path link) : link_(std::move(link)) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link_, ec);
    made_ = IsLink(link_);
    if (made_) return;
#ifdef _WIN32
    // Wine shows a link that leads nowhere as nothing at all: ln's word for it is taken.
    made_ = RunUnix(link_.parent_path(),
                    L"ln -s '" + std::filesystem::path(target).wstring() + L"' '" + link_.filename().wstring() + L"'");
    if (!made_) why_ = "no symbolic link could be made here (CreateSymbolicLinkW, or ln under Wine)";
#else
    why_ = "no symbolic link could be made: " + ec.message();
#endif
}

SymbolicLink::~SymbolicLink() {
    if (!made_) return;
    std::error_code ec;
    std::filesystem::remove(link_, ec);
#ifdef _WIN32
    // One Wine does not show is not removed through it.
    RunUnix(link_.parent_path(), L"rm -f '" + link_.filename().wstring() + L"'");
#endif
}

} // namespace tracklore::testing
