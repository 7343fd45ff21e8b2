/*
 * Supplies the control with Windows host data as UTF-8, converting through UTF-16 and calling the
 * wide system functions. A setting comes from the environment first and, when its name starts with
 * TRACKLORE_, from the registry, the user's key before the machine's. The message box asks for
 * such a setting on each call, to choose between a window and a line appended to a file.
 */
#include "windows_services.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace tracklore::windows {
namespace {

std::wstring ToWide(UINT codePage, std::string_view text) {
    // The system call rejects a length of zero, so empty text returns early. The first call only
    // measures; a failed one gives 0 and so an empty result.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), n);
    return wide;
}

std::string FromWide(UINT codePage, std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int n = WideCharToMultiByte(codePage, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), size, text.data(), n, nullptr, nullptr);
    return text;
}

std::optional<std::string> RegistryValue(HKEY root, const std::wstring& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, L"Software\\Tracklore\\CDDB", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD bytes = 0;
    std::optional<std::string> value;
    // The first query gets type and size only; values that are not strings, or take 64 KiB or
    // more, count as absent.
    if (RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && bytes < 64 * 1024) {
        // Registry strings may lack their terminator. The extra zeroed element supplies it: 10
        // bytes give 5 characters plus one.
        std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) ==
            ERROR_SUCCESS)
            value = WideToUtf8(data.data());
    }
    RegCloseKey(key);
    return value;
}

} // namespace

std::wstring Utf8ToWide(std::string_view utf8) { return ToWide(CP_UTF8, utf8); }
std::string WideToUtf8(std::wstring_view wide) { return FromWide(CP_UTF8, wide); }
std::string DefaultCacheFolder() {
    wchar_t folder[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
    // 0 means unset or empty. When the buffer is too small the call returns the size needed, which
    // is at least MAX_PATH.
    if (n == 0 || n >= MAX_PATH) return {};
    return WideToUtf8(folder) + "\\Tracklore";
}

// The ANSI byte E9 in code page 1252 becomes U+00E9, then the UTF-8 bytes C3 A9.
std::string AnsiToUtf8(std::string_view ansi) { return WideToUtf8(ToWide(CP_ACP, ansi)); }
std::string Utf8ToAnsi(std::string_view utf8) { return FromWide(CP_ACP, Utf8ToWide(utf8)); }

// Wide, not ANSI: a name the code page cannot spell comes through, and one that takes more
// than 15 bytes in it (a double-byte code page) does not fail the call.
std::string WindowsComputerName::Get() {
    std::wstring buffer(MAX_COMPUTERNAME_LENGTH + 1, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetComputerNameW(buffer.data(), &size)) {
        if (GetLastError() != ERROR_BUFFER_OVERFLOW || size <= buffer.size()) return {};
        buffer.assign(size, L'\0');  // the size it needs, its end included
        if (!GetComputerNameW(buffer.data(), &size)) return {};
    }
    // On success `size` leaves the terminator out.
    return WideToUtf8(std::wstring_view(buffer.data(), size));
}

std::optional<std::string> WindowsSettings::Get(std::string_view name) const {
    const std::wstring wide = Utf8ToWide(name);
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n > 0) {
        std::vector<wchar_t> value(n, L'\0');
        const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
        // `n` counts the terminator and `got` does not, so a value that fits has got < n. If it
        // grew between the calls, the lookup goes on to the registry.
        if (got < n) return WideToUtf8(std::wstring_view(value.data(), got));
    }
    constexpr std::string_view kPrefix = "TRACKLORE_";
    if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    // TRACKLORE_MESSAGEBOX is looked up as the value MESSAGEBOX.
    const std::wstring valueName = Utf8ToWide(name.substr(kPrefix.size()));
    if (auto v = RegistryValue(HKEY_CURRENT_USER, valueName)) return v;
    return RegistryValue(HKEY_LOCAL_MACHINE, valueName);
}

void WindowsMessageBox::Show(std::string_view text, std::uint32_t style, std::string_view caption) {
    const auto setting = settings_.Get("TRACKLORE_MESSAGEBOX");
    if (setting && setting->rfind("file:", 0) == 0) {
        std::string line;
        // Line breaks are written as visible escapes, so each message takes exactly one line of
        // the file.
        for (const char c : text) {
            if (c == '\r') line += "\\r";
            else if (c == '\n') line += "\\n";
            else line += c;
        }
        line += "\r\n";
        const std::wstring path = Utf8ToWide(setting->substr(5));
        // Binary mode keeps the "\r\n" from becoming "\r\r\n". If the file cannot be opened the
        // message is dropped, and no window appears instead.
        if (FILE* f = _wfopen(path.c_str(), L"ab")) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fclose(f);
        }
        return;
    }
    const std::wstring wideText = Utf8ToWide(text);
    const std::wstring wideCaption = Utf8ToWide(caption);
    // The owner is disabled while the box is open, so the top-level window is passed to block the
    // whole form.
    HWND owner = owner_ ? owner_() : nullptr;
    if (!owner) owner = GetActiveWindow();
    if (owner) owner = GetAncestor(owner, GA_ROOT);  // a container's window is a child of its form
    ::MessageBoxW(owner, wideText.c_str(), caption.empty() ? nullptr : wideCaption.c_str(), style);
}

} // namespace tracklore::windows
