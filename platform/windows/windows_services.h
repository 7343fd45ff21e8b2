#pragma once
// Windows host services: text conversions at the platform boundary, the computer name,
// settings from the environment and the registry, and message boxes.
#include "control/services.h"
#include "disc/message_box.h"

#include <functional>
#include <string>
#include <string_view>

struct HWND__;  // the system's window handle type, without its header (which renames MessageBox)

namespace tracklore::windows {

std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);
// The ANSI code page, both ways (what 8-bit Windows interfaces speak).
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);

// Where the user's cached entries go: %LOCALAPPDATA%\Tracklore, as UTF-8; empty when the
// folder cannot be told.
std::string DefaultCacheFolder();

// The computer's NetBIOS name as UTF-8, whole (GetComputerNameW): the hello command cuts it
// to what it sends, between characters.
class WindowsComputerName : public ComputerName {
public:
    std::string Get() override;
};

// TRACKLORE_<NAME> from the environment, else the value <NAME> under
// Software\Tracklore\CDDB in HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE.
class WindowsSettings : public Settings {
public:
    std::optional<std::string> Get(std::string_view name) const override;
};

// Modal MessageBoxW, owned by the top-level window of `owner`'s answer (a container's), else
// of the thread's active window: the owner is disabled while the box shows, as a modal box
// must. With TRACKLORE_MESSAGEBOX=file:PATH every box answers OK at once and appends its
// text to PATH as one line (CR and LF written as \r and \n), for test runs and services
// where nobody could press OK.
class WindowsMessageBox : public MessageBox {
public:
    using Owner = std::function<HWND__*()>;
    explicit WindowsMessageBox(const Settings& settings, Owner owner = {})
        : settings_(settings), owner_(std::move(owner)) {}
    void Show(std::string_view text, std::uint32_t style, std::string_view caption) override;

private:
    const Settings& settings_;
    Owner owner_;
};

} // namespace tracklore::windows
