#pragma once
// The in-process server's module state: its handle and the counts that decide whether it
// may be unloaded (live objects plus class-factory locks).
#include <windows.h>

namespace tracklore::com {

HINSTANCE Module();
void ObjectCreated();
void ObjectDestroyed();
void LockServer(bool lock);
bool CanUnload();

} // namespace tracklore::com
