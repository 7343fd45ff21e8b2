// The class factory: one static IClassFactory for the CDDB class, whose references and
// LockServer calls count as locks on the module, and DllGetClassObject, which hands it out.
#include "cddb_object.h"
#include "module.h"

namespace tracklore::com {
namespace {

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

} // namespace
} // namespace tracklore::com

extern "C" TRACKLORE_EXPORTED HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_CDDB) return CLASS_E_CLASSNOTAVAILABLE;
    return tracklore::com::g_factory.QueryInterface(riid, object);
}
