/*
 * Sets an environment variable for an object's span and then puts back what was there before,
 * removing the variable if it was not set. Objects for the same name must end in reverse order, or
 * an older value comes back too late.
 */
#include "scoped_setting.h"

#include <cstdlib>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tracklore::testing {
namespace {

void Set(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
    // The C library's copy, which getenv reads, and the system's, which the code under
    // test reads through GetEnvironmentVariableW.
    _putenv_s(name.c_str(), value ? value->c_str() : "");  // "" removes it
    SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
#else
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
#endif
}

} // namespace

ScopedSetting::ScopedSetting(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // Copied before Set, which may invalidate the pointer getenv gave.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    Set(name_, value);
}

ScopedSetting::~ScopedSetting() { Set(name_, old_); }

#ifdef _WIN32
ScopedWideSetting::ScopedWideSetting(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
        std::wstring old(n, L'\0');
        // The first call counts the closing zero, the second does not: for "abc" 4, then 3, so
        // this resize drops the zero.
        old.resize(GetEnvironmentVariableW(name, old.data(), n));
        old_ = std::move(old);
    }
    SetEnvironmentVariableW(name, value);
}

ScopedWideSetting::~ScopedWideSetting() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
#endif

} // namespace tracklore::testing
