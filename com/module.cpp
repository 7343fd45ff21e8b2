// The in-process server: exports, class factory, unloading and (self-)registration.
#include "module.h"

#include "cddb_object.h"

#include <olectl.h>

#include <cstdlib>
#include <string>

// In oleaut32 since Vista; the mingw-w64 headers here do not declare them.
extern "C" HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* library, OLECHAR* path, OLECHAR* helpDir);
extern "C" HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND kind);

// An exception that escapes reaches terminate; the toolchain's default handler prints
// its demangled type to a console an in-process server does not have, and links the
// demangler (a seventh of the module) to do it. This one only ends the process.
namespace __gnu_cxx {
void __verbose_terminate_handler();
void __verbose_terminate_handler() { std::abort(); }
} // namespace __gnu_cxx

namespace tracklore::com {
namespace {

HINSTANCE g_module = nullptr;
LONG g_objects = 0;
LONG g_locks = 0;

constexpr const wchar_t* kProgId = L"Tracklore.CDDB";
constexpr const wchar_t* kName = L"Tracklore CDDB Control";
// OLEMISC_SETCLIENTSITEFIRST | INVISIBLEATRUNTIME | ACTIVATEWHENVISIBLE | INSIDEOUT |
// CANTLINKINSIDE | RECOMPOSEONRESIZE = 0x20591.
constexpr const wchar_t* kMiscStatus = L"132497";

class ClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // One static factory: its references count as locks on the server.
    ULONG STDMETHODCALLTYPE AddRef() override {
        LockServer(TRUE);
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        LockServer(FALSE);
        return 1;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return CreateCddb(riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        com::LockServer(lock != FALSE);
        return S_OK;
    }
};

ClassFactory g_factory;

std::wstring GuidText(REFGUID guid) {
    wchar_t text[64];
    StringFromGUID2(guid, text, 64);
    return text;
}

std::wstring ModulePath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
    return std::wstring(path, n);
}

HRESULT SetValue(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY k = nullptr;
    LONG r = RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr);
    if (r != ERROR_SUCCESS) return HRESULT_FROM_WIN32(r);
    r = RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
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

} // namespace

HINSTANCE Module() { return g_module; }
void ObjectCreated() { InterlockedIncrement(&g_objects); }
void ObjectDestroyed() { InterlockedDecrement(&g_objects); }
void LockServer(bool lock) {
    if (lock) InterlockedIncrement(&g_locks);
    else InterlockedDecrement(&g_locks);
}
bool CanUnload() { return g_objects == 0 && g_locks == 0; }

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
    const std::wstring clsid = L"CLSID\\" + GuidText(CLSID_CDDB);
    const auto set = [&](const std::wstring& key, const wchar_t* name, const std::wstring& value) {
        if (SUCCEEDED(hr)) hr = SetValue(root, key, name, value);
    };
    set(clsid, nullptr, kName);
    set(clsid + L"\\InprocServer32", nullptr, path);
    set(clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment");
    set(clsid + L"\\ProgID", nullptr, kProgId);
    set(clsid + L"\\Control", nullptr, L"");
    set(clsid + L"\\MiscStatus", nullptr, kMiscStatus);
    set(clsid + L"\\MiscStatus\\1", nullptr, kMiscStatus);
    set(clsid + L"\\ToolboxBitmap32", nullptr, path + L", 30000");
    set(clsid + L"\\TypeLib", nullptr, GuidText(LIBID_Tracklore));
    set(clsid + L"\\Version", nullptr, L"1.0");
    set(kProgId, nullptr, kName);
    set(std::wstring(kProgId) + L"\\CLSID", nullptr, GuidText(CLSID_CDDB));
    RegCloseKey(root);
    return FAILED(hr) ? SELFREG_E_CLASS : S_OK;
}

HRESULT Unregister() {
    const bool machine = ForMachine();
    HKEY root = nullptr;
    if (!ClassesRoot(machine, &root)) return SELFREG_E_CLASS;
    RegDeleteTreeW(root, (L"CLSID\\" + GuidText(CLSID_CDDB)).c_str());
    RegDeleteTreeW(root, kProgId);
    RegCloseKey(root);
    const SYSKIND kind = sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32;
    // What is not registered is no failure: /u twice must not complain.
    if (machine) UnRegisterTypeLib(LIBID_Tracklore, 1, 0, LOCALE_NEUTRAL, kind);
    else UnRegisterTypeLibForUser(LIBID_Tracklore, 1, 0, LOCALE_NEUTRAL, kind);
    return S_OK;
}

} // namespace tracklore::com

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        tracklore::com::g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_CDDB) return CLASS_E_CLASSNOTAVAILABLE;
    return tracklore::com::g_factory.QueryInterface(riid, object);
}

HRESULT STDAPICALLTYPE DllCanUnloadNow() { return tracklore::com::CanUnload() ? S_OK : S_FALSE; }

HRESULT STDAPICALLTYPE DllRegisterServer() { return tracklore::com::Register(); }

HRESULT STDAPICALLTYPE DllUnregisterServer() { return tracklore::com::Unregister(); }

} // extern "C"
