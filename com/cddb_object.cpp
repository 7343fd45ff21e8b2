// The control's object: its construction over the core and the Windows services, its
// IUnknown, its IDispatch (driven by the type library), the _CDDB members,
// IProvideClassInfo2 and ISupportErrorInfo; and CreateCddb, which the class factory calls.
#include "cddb_object.h"

#include "errors.h"
#include "module.h"

#include "disc/drive_letter.h"

#include <optional>
#include <string>
#include <vector>

namespace tracklore::com {
namespace {

std::optional<std::string> DriveImageSetting(const Settings& settings, const std::string& element) {
    if (!IsDriveLetter(element)) return std::nullopt;
    return settings.Get(DriveSetting(element));
}

} // namespace

CddbObject::CddbObject(ITypeInfo* info)
    : info_(info), box_(settings_, [this] { return ContainerWindow(); }),
      device_(&mciSendCommandA, [this](const std::string& e) { return DriveImageSetting(settings_, e); }),
      socket_(*static_cast<_CDDB*>(this), winsock_), timer_(*static_cast<_CDDB*>(this), wintimer_),
      core_(Services()), point_(*this) {
    ObjectCreated();
}

// The core's services; the cache only when a setting asks for it ("on": the user's
// local application data).
ControlServices CddbObject::Services() {
    ControlServices services{socket_, timer_, device_, box_, computer_, settings_, &windows::AnsiToUtf8};
    services.cacheFolder = windows::DefaultCacheFolder();
    services.cacheFiles = &cacheFiles_;
    return services;
}

CddbObject::~CddbObject() {
    SetClientSite(nullptr);
    if (adviseHolder_) adviseHolder_->Release();
    if (viewSink_) viewSink_->Release();
    info_->Release();
    ObjectDestroyed();
}

// IUnknown
HRESULT STDMETHODCALLTYPE CddbObject::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID__CDDB) *object = static_cast<_CDDB*>(this);
    else if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) *object = static_cast<IProvideClassInfo2*>(this);
    else if (riid == IID_IConnectionPointContainer) *object = static_cast<IConnectionPointContainer*>(this);
    else if (riid == IID_ISupportErrorInfo) *object = static_cast<ISupportErrorInfo*>(this);
    else if (riid == IID_IPersistPropertyBag) *object = static_cast<IPersistPropertyBag*>(this);
    // IPersistStream is IPersistStreamInit without InitNew at its end.
    else if (riid == IID_IPersistStreamInit || riid == IID_IPersistStream || riid == IID_IPersist)
        *object = static_cast<IPersistStreamInit*>(this);
    else if (riid == IID_IOleObject) *object = static_cast<IOleObject*>(this);
    else if (riid == IID_IOleControl) *object = static_cast<IOleControl*>(this);
    else if (riid == IID_IOleInPlaceObject || riid == IID_IOleWindow) *object = static_cast<IOleInPlaceObject*>(this);
    else if (riid == IID_IQuickActivate) *object = static_cast<IQuickActivate*>(this);
    else if (riid == IID_IViewObject || riid == IID_IViewObject2) *object = static_cast<IViewObject2*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

ULONG STDMETHODCALLTYPE CddbObject::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

ULONG STDMETHODCALLTYPE CddbObject::Release() {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// IDispatch, from the type library: names, dispids and by-reference conversions are its.
HRESULT STDMETHODCALLTYPE CddbObject::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    info_->AddRef();
    *info = info_;
    return S_OK;
}

// The system's dispatch helpers take their pointers on trust: they are checked here.
HRESULT STDMETHODCALLTYPE CddbObject::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!names || !ids) return E_POINTER;
    for (UINT i = 0; i < count; ++i)
        if (!names[i]) return E_POINTER;
    return DispGetIDsOfNames(info_, names, count, ids);
}

HRESULT STDMETHODCALLTYPE CddbObject::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                             VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!params || (params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs))
        return E_POINTER;
    if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;  // each name belongs to an argument
    // Script hosts pass variables as references to VARIANTs; the control changes none
    // of its arguments, so the values they refer to serve (shallow copies, owned by
    // the caller).
    std::vector<VARIANT> args(params->rgvarg, params->rgvarg + params->cArgs);
    for (VARIANT& arg : args)
        if (V_VT(&arg) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(&arg)) arg = *V_VARIANTREF(&arg);
    DISPPARAMS values = *params;
    values.rgvarg = args.data();
    AddRef();
    const HRESULT hr = info_->Invoke(static_cast<_CDDB*>(this), id, flags, &values, result, exception, argError);
    Release();
    return hr;
}

// _CDDB
HRESULT STDMETHODCALLTYPE CddbObject::get_DriveLetter(BSTR* value) {
    if (!value) return E_POINTER;
    *value = ToBstr(core_.DriveLetter());
    return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE CddbObject::put_DriveLetter(BSTR* letter) {
    if (!letter) return E_POINTER;
    return Guarded([&] {
        core_.DriveLetter(FromBstr(*letter));
        dirty_ = true;
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CddbObject::QueryCD(BSTR* query) {
    if (!query) return E_POINTER;
    return Guarded([&] {
        *query = ToBstr(core_.QueryCD());
        return S_OK;
    });
}

HRESULT STDMETHODCALLTYPE CddbObject::Connect(::CDDB_Server* server, VARIANT_BOOL* connected) {
    if (!server || !connected) return E_POINTER;
    AddRef();
    const HRESULT hr = Guarded([&] {
        *connected = core_.Connect(static_cast<std::int32_t>(*server)) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    });
    Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE CddbObject::GetTrackName(LONG* index, VARIANT* name) {
    if (!index || !name) return E_POINTER;
    VariantInit(name);
    if (const auto title = core_.GetTrackName(*index)) {
        V_VT(name) = VT_BSTR;
        V_BSTR(name) = ToBstr(*title);
    }
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::GetTrackCount(LONG* count) {
    if (!count) return E_POINTER;
    *count = core_.GetTrackCount();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::About() {
    core_.About();
    return S_OK;
}

// IProvideClassInfo2
HRESULT STDMETHODCALLTYPE CddbObject::GetClassInfo(ITypeInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    ITypeLib* library = nullptr;
    HRESULT hr = TypeLibrary(&library);
    if (FAILED(hr)) return hr;
    hr = library->GetTypeInfoOfGuid(CLSID_CDDB, info);
    library->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE CddbObject::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = DIID___CDDB;
    return S_OK;
}

// ISupportErrorInfo
HRESULT STDMETHODCALLTYPE CddbObject::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IID__CDDB ? S_OK : S_FALSE;
}

HRESULT CreateCddb(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    ITypeLib* library = nullptr;
    HRESULT hr = TypeLibrary(&library);
    if (FAILED(hr)) return hr;
    ITypeInfo* info = nullptr;
    hr = library->GetTypeInfoOfGuid(IID__CDDB, &info);
    library->Release();
    if (FAILED(hr)) return hr;
    // The dispatch view of a dual interface; Invoke wants its vtable view.
    HREFTYPE ref = 0;
    ITypeInfo* vtable = nullptr;
    if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, &vtable))) {
        info->Release();
        info = vtable;
    }
    CddbObject* control = nullptr;
    try {
        control = new CddbObject(info);
    } catch (const std::bad_alloc&) {
        info->Release();
        return E_OUTOFMEMORY;
    }
    hr = control->QueryInterface(riid, object);
    control->Release();
    return hr;
}

} // namespace tracklore::com
