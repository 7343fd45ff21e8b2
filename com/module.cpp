// The module: DllMain, the counts of live objects and locks behind DllCanUnloadNow, the
// type library loaded once per load of the module, and what must go at unload.
#include "module.h"

#include "platform/windows/winsock_socket.h"

#include <oleauto.h>

#include <cstdlib>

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

// Loaded once per load of the module and kept: every object and registration uses the same
// one. The first objects of a process may be made on many threads (one apartment each) at
// once: one of them loads it while the others wait. A load that fails is tried again by the
// next caller.
INIT_ONCE g_libraryOnce = INIT_ONCE_STATIC_INIT;
ITypeLib* g_library = nullptr;

BOOL CALLBACK LoadTypeLibraryOnce(PINIT_ONCE, PVOID result, PVOID*) {
    HRESULT& hr = *static_cast<HRESULT*>(result);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(Module(), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        hr = E_UNEXPECTED;
        return FALSE;
    }
    ITypeLib* loaded = nullptr;
    hr = LoadTypeLibEx(path, REGKIND_NONE, &loaded);
    if (FAILED(hr)) return FALSE;
    g_library = loaded;
    return TRUE;
}

} // namespace

HINSTANCE Module() { return g_module; }
void ObjectCreated() { InterlockedIncrement(&g_objects); }
void ObjectDestroyed() { InterlockedDecrement(&g_objects); }
void LockServer(bool lock) {
    if (lock) {
        InterlockedIncrement(&g_locks);
        return;
    }
    // An unbalanced unlock (a host's LockServer(FALSE), one factory Release too many) stops
    // at zero: below it DllCanUnloadNow could never say yes again.
    for (LONG n = g_locks; n > 0;) {
        const LONG seen = InterlockedCompareExchange(&g_locks, n - 1, n);
        if (seen == n) return;
        n = seen;
    }
}
bool CanUnload() { return g_objects == 0 && g_locks == 0; }

HRESULT TypeLibrary(ITypeLib** library) {
    if (!library) return E_POINTER;
    *library = nullptr;
    HRESULT hr = S_OK;
    if (!InitOnceExecuteOnce(&g_libraryOnce, &LoadTypeLibraryOnce, &hr, nullptr)) return FAILED(hr) ? hr : E_FAIL;
    g_library->AddRef();
    *library = g_library;
    return S_OK;
}

// At unload, when no object is left and no other thread runs the module's code.
void ReleaseTypeLibrary() {
    if (g_library) g_library->Release();
    g_library = nullptr;
    InitOnceInitialize(&g_libraryOnce);
}

} // namespace tracklore::com

extern "C" {

TRACKLORE_EXPORTED BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        tracklore::com::g_module = instance;
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && !reserved) {
        // Unloaded while the process goes on (it may load the module again, elsewhere):
        // nothing of this module may outlive its code. At process exit nothing needs it.
        tracklore::com::ReleaseTypeLibrary();
        tracklore::windows::UnregisterWindowClasses();
    }
    return TRUE;
}

TRACKLORE_EXPORTED HRESULT STDAPICALLTYPE DllCanUnloadNow() { return tracklore::com::CanUnload() ? S_OK : S_FALSE; }

} // extern "C"
