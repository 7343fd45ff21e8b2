#pragma once
// One environment variable set (or unset, for nullopt) for a scope, and put back as it was.
#include <optional>
#include <string>

namespace tracklore::testing {

class ScopedSetting {
public:
    ScopedSetting(std::string name, const std::optional<std::string>& value);
    ~ScopedSetting();
    ScopedSetting(const ScopedSetting&) = delete;
    ScopedSetting& operator=(const ScopedSetting&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

#ifdef _WIN32
// The same in the system's wide environment alone (nullptr: unset), for a value that is
// wide text (a Windows path) and for code that reads GetEnvironmentVariableW.
class ScopedWideSetting {
public:
    ScopedWideSetting(const wchar_t* name, const wchar_t* value);
    ~ScopedWideSetting();
    ScopedWideSetting(const ScopedWideSetting&) = delete;
    ScopedWideSetting& operator=(const ScopedWideSetting&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};
#endif

} // namespace tracklore::testing
