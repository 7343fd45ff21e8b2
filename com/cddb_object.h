#pragma once
// The CDDB control as a COM object over the control core: the dual interface _CDDB (its
// IDispatch driven by the type library), events through a connection point for __CDDB,
// IProvideClassInfo2 and ISupportErrorInfo.
#include "tracklore_h.h"

#include <ocidl.h>

namespace tracklore::com {

HRESULT CreateCddb(REFIID riid, void** object);

// The type library of this module, loaded once (resource 1) by whichever thread asks
// first, and let go when the module is unloaded.
HRESULT TypeLibrary(ITypeLib** library);
void ReleaseTypeLibrary();

} // namespace tracklore::com
