#pragma once
// The in-process server's module state: its handle, the counts that decide whether it
// may be unloaded (live objects plus class-factory locks), and its type library.
#include <windows.h>
#include <oaidl.h>

// On the functions the module exports (tracklore.def): the linker does not tell link-time
// optimisation about the names a .def file exports, and under -fwhole-program (see
// CMakeLists.txt) everything else is the module's own.
#define TRACKLORE_EXPORTED __attribute__((externally_visible))

namespace tracklore::com {

HINSTANCE Module();
void ObjectCreated();
void ObjectDestroyed();
void LockServer(bool lock);
bool CanUnload();

// The type library of this module, loaded once (resource 1) by whichever thread asks
// first, and let go when the module is unloaded.
HRESULT TypeLibrary(ITypeLib** library);
void ReleaseTypeLibrary();

} // namespace tracklore::com
