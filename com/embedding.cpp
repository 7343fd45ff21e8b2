// The embedding interfaces: IOleObject, IOleControl, IOleInPlaceObject and IQuickActivate,
// with the client site, the container's ambient UserMode and in-place activation.
#include "cddb_object.h"

#include <cstddef>

namespace tracklore::com {

// IOleObject. The control is a fixed-size picture at design time and nothing at run
// time, so it needs no window of its own: activation only tells the site.
HRESULT STDMETHODCALLTYPE CddbObject::SetClientSite(IOleClientSite* site) {
    HoldSite(site);
    ReadUserMode();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::GetClientSite(IOleClientSite** site) {
    if (!site) return E_POINTER;
    *site = site_;
    if (site_) site_->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

HRESULT STDMETHODCALLTYPE CddbObject::Close(DWORD) {
    Deactivate();
    if (adviseHolder_) adviseHolder_->SendOnClose();  // the container's sinks hear of it
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CddbObject::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
    if (!moniker) return E_POINTER;
    *moniker = nullptr;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CddbObject::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CddbObject::GetClipboardData(DWORD, IDataObject** data) {
    if (!data) return E_POINTER;
    *data = nullptr;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CddbObject::DoVerb(LONG verb, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) {
    switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
        return Activate();
    case OLEIVERB_HIDE:
        Deactivate();
        return S_OK;
    case OLEIVERB_PROPERTIES:  // the control has no property pages
    case OLEIVERB_OPEN:
    case OLEIVERB_DISCARDUNDOSTATE:
        return E_NOTIMPL;
    default:
        return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
    }
}

HRESULT STDMETHODCALLTYPE CddbObject::EnumVerbs(IEnumOLEVERB** verbs) {
    if (!verbs) return E_POINTER;
    return OleRegEnumVerbs(CLSID_CDDB, verbs);
}

HRESULT STDMETHODCALLTYPE CddbObject::Update() { return S_OK; }

HRESULT STDMETHODCALLTYPE CddbObject::IsUpToDate() { return S_OK; }

HRESULT STDMETHODCALLTYPE CddbObject::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

HRESULT STDMETHODCALLTYPE CddbObject::GetUserType(DWORD form, LPOLESTR* type) {
    if (!type) return E_POINTER;
    return OleRegGetUserType(CLSID_CDDB, form, type);
}

// Whatever size is asked for, the control stays 870 x 600 twips.
HRESULT STDMETHODCALLTYPE CddbObject::SetExtent(DWORD aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (size->cx <= 0 || size->cy <= 0) return E_INVALIDARG;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::GetExtent(DWORD aspect, SIZEL* size) {
    if (!size) return E_POINTER;
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    *size = FixedExtent();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::Advise(IAdviseSink* sink, DWORD* connection) {
    if (!sink || !connection) return E_POINTER;
    if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
    return adviseHolder_->Advise(sink, connection);
}

HRESULT STDMETHODCALLTYPE CddbObject::Unadvise(DWORD connection) {
    return adviseHolder_ ? adviseHolder_->Unadvise(connection) : OLE_E_NOCONNECTION;
}

// Before any Advise too: an empty enumerator, as containers expect one whenever S_OK.
HRESULT STDMETHODCALLTYPE CddbObject::EnumAdvise(IEnumSTATDATA** advises) {
    if (!advises) return E_POINTER;
    *advises = nullptr;
    if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
    return adviseHolder_->EnumAdvise(advises);
}

HRESULT STDMETHODCALLTYPE CddbObject::GetMiscStatus(DWORD, DWORD* status) {
    if (!status) return E_POINTER;
    *status = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INVISIBLEATRUNTIME | OLEMISC_ACTIVATEWHENVISIBLE |
              OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// IOleControl
HRESULT STDMETHODCALLTYPE CddbObject::GetControlInfo(CONTROLINFO* info) {
    if (!info) return E_POINTER;
    if (info->cb < sizeof(CONTROLINFO)) return E_INVALIDARG;
    info->hAccel = nullptr;
    info->cAccel = 0;
    info->dwFlags = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::OnMnemonic(MSG*) { return S_OK; }

HRESULT STDMETHODCALLTYPE CddbObject::OnAmbientPropertyChange(DISPID id) {
    if (id == DISPID_AMBIENT_USERMODE || id == DISPID_UNKNOWN) ReadUserMode();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::FreezeEvents(BOOL freeze) {
    if (freeze) ++frozen_;
    else if (frozen_ > 0) --frozen_;
    return S_OK;
}

// IOleInPlaceObject. The control is windowless by design: at run time it is invisible
// (OLEMISC_INVISIBLEATRUNTIME) and at design time the container draws it through
// IViewObject2, so a window would only cost a handle and messages nobody sees. It
// is in-place active without one; GetWindow says so, and rectangles change nothing
// because the size is fixed.
HRESULT STDMETHODCALLTYPE CddbObject::GetWindow(HWND* window) {
    if (!window) return E_POINTER;
    *window = nullptr;
    return E_FAIL;
}

HRESULT STDMETHODCALLTYPE CddbObject::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }  // no help

HRESULT STDMETHODCALLTYPE CddbObject::InPlaceDeactivate() {
    Deactivate();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::UIDeactivate() { return S_OK; }  // never UI-active: no UI

HRESULT STDMETHODCALLTYPE CddbObject::SetObjectRects(LPCRECT position, LPCRECT clip) {
    return position && clip ? S_OK : E_POINTER;
}

HRESULT STDMETHODCALLTYPE CddbObject::ReactivateAndUndo() { return INPLACE_E_NOTUNDOABLE; }

// IQuickActivate: the site, the view sink, the event sink and UserMode in one call.
HRESULT STDMETHODCALLTYPE CddbObject::QuickActivate(QACONTAINER* container, QACONTROL* control) {
    if (!container || !control) return E_POINTER;
    // Older containers pass a shorter QACONTAINER; the fields read here are in every form.
    if (container->cbSize < offsetof(QACONTAINER, colorFore) || control->cbSize < sizeof(QACONTROL))
        return E_INVALIDARG;
    HoldSite(container->pClientSite);  // UserMode comes with the flags, not from the ambient
    userMode_ = (container->dwAmbientFlags & QACONTAINER_USERMODE) != 0;
    if (container->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
    control->dwEventCookie = 0;
    if (container->pUnkEventSink && FAILED(point_.Advise(container->pUnkEventSink, &control->dwEventCookie)))
        control->dwEventCookie = 0;
    GetMiscStatus(DVASPECT_CONTENT, &control->dwMiscStatus);
    control->dwViewStatus = 0;        // the picture at design time, nothing at run time
    control->dwPropNotifyCookie = 0;  // no property change notifications
    control->dwPointerActivationPolicy = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::SetContentExtent(LPSIZEL size) { return SetExtent(DVASPECT_CONTENT, size); }

HRESULT STDMETHODCALLTYPE CddbObject::GetContentExtent(LPSIZEL size) {
    return static_cast<IOleObject*>(this)->GetExtent(DVASPECT_CONTENT, size);
}

// 870 x 600 twips in HIMETRIC (1440 twips and 2540 HIMETRIC to the inch), rounded.
SIZEL CddbObject::FixedExtent() { return {MulDiv(870, 2540, 1440), MulDiv(600, 2540, 1440)}; }

// The container's window, through its in-place site, for the control's message boxes
// to belong to; none without such a site.
HWND CddbObject::ContainerWindow() const {
    HWND window = nullptr;
    IOleInPlaceSite* inPlace = nullptr;
    if (site_ && SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) {
        if (FAILED(inPlace->GetWindow(&window))) window = nullptr;
        inPlace->Release();
    }
    return window;
}

void CddbObject::HoldSite(IOleClientSite* site) {
    if (site) site->AddRef();
    if (site_) site_->Release();
    site_ = site;
}

// The container's ambient UserMode; without a site (or an answer) the control is
// running, as the ambient's default says.
void CddbObject::ReadUserMode() {
    userMode_ = true;
    IDispatch* ambient = nullptr;
    if (!site_ || FAILED(site_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient)))) return;
    VARIANT value;
    VariantInit(&value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    if (SUCCEEDED(ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                  &none, &value, nullptr, nullptr)) &&
        SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BOOL)))
        userMode_ = V_BOOL(&value) != VARIANT_FALSE;
    VariantClear(&value);
    ambient->Release();
}

HRESULT CddbObject::Activate() {
    if (!site_) return E_UNEXPECTED;  // the site comes first (OLEMISC_SETCLIENTSITEFIRST)
    if (active_) return S_OK;
    IOleInPlaceSite* inPlace = nullptr;
    if (SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) {
        if (inPlace->CanInPlaceActivate() == S_OK) {
            inPlace->OnInPlaceActivate();
            active_ = true;
        }
        inPlace->Release();
    }
    site_->ShowObject();
    return S_OK;
}

void CddbObject::Deactivate() {
    if (!active_ || !site_) return;
    active_ = false;
    IOleInPlaceSite* inPlace = nullptr;
    if (SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) {
        inPlace->OnInPlaceDeactivate();
        inPlace->Release();
    }
}

} // namespace tracklore::com
