// Registration: DllRegisterServer and DllUnregisterServer, the class, its ProgID and the
// type library, machine-wide for an administrator and for the user otherwise, with the
// keys the 32-bit and 64-bit builds share left while the other build registers the class.
#include "module.h"

#include "tracklore_h.h"

#include <olectl.h>

#include <cwchar>
#include <string>

// In oleaut32 since Vista; the mingw-w64 headers here do not declare them.
extern "C" HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* library, OLECHAR* path, OLECHAR* helpDir);
extern "C" HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND kind);

namespace tracklore::com {
namespace {

constexpr const wchar_t* kProgId = L"Tracklore.CDDB";
constexpr const wchar_t* kName = L"Tracklore CDDB Control";
// OLEMISC_SETCLIENTSITEFIRST | INVISIBLEATRUNTIME | ACTIVATEWHENVISIBLE | INSIDEOUT |
// CANTLINKINSIDE | RECOMPOSEONRESIZE = 0x20591.
constexpr const wchar_t* kMiscStatus = L"132497";

std::wstring GuidText(REFGUID guid) {
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return text;
}

std::wstring ModulePath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(Module(), path, MAX_PATH);
    return std::wstring(path, n);
}

HRESULT SetValue(HKEY root, const std::wstring& key, const wchar_t* name, const wchar_t* value) {
    HKEY k = nullptr;
    LONG r = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                       static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
    return HRESULT_FROM_WIN32(r);
}

// Machine-wide for an administrator, else for this user alone.
bool ForMachine() {
    HKEY k = nullptr;
    const LONG r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Classes", 0, nullptr, 0, KEY_CREATE_SUB_KEY, nullptr,
                                   &k, nullptr);
    if (r == ERROR_SUCCESS) RegCloseKey(k);
    return r == ERROR_SUCCESS;
}

HKEY ClassesRoot(bool machine, HKEY* opened) {
    *opened = nullptr;
    RegCreateKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                    KEY_ALL_ACCESS, nullptr, opened, nullptr);
    return *opened;
}

// Whether the other registry view (the 32-bit one beside a 64-bit build, the 64-bit one
// beside a 32-bit build on a 64-bit system) has an in-process server for the class.
bool OtherViewRegisters(bool machine, const std::wstring& clsid) {
    REGSAM other = KEY_WOW64_32KEY;
    if (sizeof(void*) == 4) {
        BOOL wow64 = FALSE;
        if (!IsWow64Process(GetCurrentProcess(), &wow64) || !wow64) return false;  // a 32-bit system has one view
        other = KEY_WOW64_64KEY;
    }
    const std::wstring key = L"Software\\Classes\\" + clsid + L"\\InprocServer32";
    HKEY k = nullptr;
    if (RegOpenKeyExW(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key.c_str(), 0, KEY_QUERY_VALUE | other, &k) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// `value` in lower-case hexadecimal, then `after`.
void AppendHex(std::wstring& to, unsigned long value, wchar_t after) {
    wchar_t digits[sizeof value * 2];
    wchar_t* p = digits + sizeof value * 2;
    do {
        *--p = L"0123456789abcdef"[value % 16];
        value /= 16;
    } while (value);
    to.append(p, digits + sizeof value * 2);
    to += after;
}

// The library's key for its locale and kind, as RegisterTypeLib writes it (under
// Software\Classes: TypeLib\{libid}\major.minor\lcid\win64, in hexadecimal). Appended
// piece by piece: each `+` held a temporary and its clean-up.
std::wstring TypeLibPathKey(const TLIBATTR& a) {
    std::wstring key = L"Software\\Classes\\TypeLib\\";
    key += GuidText(a.guid);
    key += L'\\';
    AppendHex(key, a.wMajorVerNum, L'.');
    AppendHex(key, a.wMinorVerNum, L'\\');
    AppendHex(key, a.lcid, L'\\');
    key += a.syskind == SYS_WIN64 ? L"win64" : a.syskind == SYS_WIN32 ? L"win32" : L"win16";
    return key;
}


HRESULT Register() {
    const bool machine = ForMachine();
    const std::wstring path = ModulePath();

    // The type library first: a class whose library cannot be registered is not
    // registered either.
    ITypeLib* library = nullptr;
    if (FAILED(TypeLibrary(&library))) return SELFREG_E_TYPELIB;
    std::wstring file = path;
    std::wstring dir = path.substr(0, path.find_last_of(L'\\'));
    HRESULT hr = machine ? RegisterTypeLib(library, file.data(), dir.data())
                         : RegisterTypeLibForUser(library, file.data(), dir.data());
    library->Release();
    if (FAILED(hr)) return SELFREG_E_TYPELIB;

    HKEY root = nullptr;
    if (!ClassesRoot(machine, &root)) return SELFREG_E_CLASS;
    const std::wstring guid = GuidText(CLSID_CDDB), clsid = L"CLSID\\" + guid, progId = kProgId;
    const std::wstring bitmap = path + L", 30000", libraryGuid = GuidText(LIBID_Tracklore);
    // Keys as a key and a part below it, values as pointers: one call each, with no
    // temporaries of its own to clean up.
    const auto set = [&](const std::wstring& key, const wchar_t* below, const wchar_t* name, const wchar_t* value) {
        if (SUCCEEDED(hr)) hr = SetValue(root, key + below, name, value);
    };
    set(clsid, L"", nullptr, kName);
    set(clsid, L"\\InprocServer32", nullptr, path.c_str());
    set(clsid, L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    set(clsid, L"\\ProgID", nullptr, kProgId);
    set(clsid, L"\\Control", nullptr, L"");
    set(clsid, L"\\MiscStatus", nullptr, kMiscStatus);
    set(clsid, L"\\MiscStatus\\1", nullptr, kMiscStatus);
    set(clsid, L"\\ToolboxBitmap32", nullptr, bitmap.c_str());
    set(clsid, L"\\TypeLib", nullptr, libraryGuid.c_str());
    set(clsid, L"\\Version", nullptr, L"1.0");
    set(progId, L"", nullptr, kName);
    set(progId, L"\\CLSID", nullptr, guid.c_str());
    RegCloseKey(root);
    return FAILED(hr) ? SELFREG_E_CLASS : S_OK;
}

HRESULT Unregister() {
    const bool machine = ForMachine();
    const HKEY base = machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY root = nullptr;
    if (!ClassesRoot(machine, &root)) return SELFREG_E_CLASS;
    // What is not registered is no failure: /u twice must not complain.
    const auto gone = [](LONG r) { return r == ERROR_SUCCESS || r == ERROR_FILE_NOT_FOUND; };
    const std::wstring clsid = L"CLSID\\" + GuidText(CLSID_CDDB);
    bool removed = gone(RegDeleteTreeW(root, clsid.c_str()));
    // The class keys are one per registry view; the ProgID, the library's keys and (as the
    // system's library writer keeps them) the interfaces' serve both builds. While the
    // other build still registers the class, they stay.
    const bool shared = OtherViewRegisters(machine, clsid);
    if (!shared) removed = gone(RegDeleteTreeW(root, kProgId)) && removed;
    RegCloseKey(root);
    if (!removed) return SELFREG_E_CLASS;

    // The library as it was registered: its own locale, version and kind.
    ITypeLib* library = nullptr;
    if (FAILED(TypeLibrary(&library))) return SELFREG_E_TYPELIB;
    TLIBATTR* attr = nullptr;
    HRESULT hr = library->GetLibAttr(&attr);
    if (FAILED(hr)) {
        library->Release();
        return SELFREG_E_TYPELIB;
    }
    const TLIBATTR a = *attr;
    library->ReleaseTLibAttr(attr);
    library->Release();
    const std::wstring file = TypeLibPathKey(a);
    HKEY k = nullptr;
    if (RegOpenKeyExW(base, file.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return S_OK;
    RegCloseKey(k);
    // Beside the other build, only this build's file goes: the system's unregistering would
    // take the interfaces from both views.
    if (shared) return gone(RegDeleteKeyW(base, file.c_str())) ? S_OK : SELFREG_E_TYPELIB;
    hr = machine ? UnRegisterTypeLib(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind)
                 : UnRegisterTypeLibForUser(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
    return FAILED(hr) ? SELFREG_E_TYPELIB : S_OK;
}

} // namespace
} // namespace tracklore::com

extern "C" {

TRACKLORE_EXPORTED HRESULT STDAPICALLTYPE DllRegisterServer() { return tracklore::com::Register(); }

TRACKLORE_EXPORTED HRESULT STDAPICALLTYPE DllUnregisterServer() { return tracklore::com::Unregister(); }

} // extern "C"
