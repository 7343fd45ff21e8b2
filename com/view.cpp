// The view: IViewObject2, the design-time picture drawn from the module's bitmap.
#include "cddb_object.h"

#include "module.h"

namespace tracklore::com {

// IViewObject2: the picture fills the bounds at design time; at run time the control
// is invisible and draws nothing.
HRESULT STDMETHODCALLTYPE CddbObject::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds,
                                           LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) {
    // The arguments are checked before the mode, so a bad call gets the same error at run time as
    // at design time.
    if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
    if (!dc || !bounds) return E_INVALIDARG;
    if (userMode_) return S_OK;
    // A bitmap resource has no file header: its data begins at the BITMAPINFO. Locked resource
    // data needs no unlocking or freeing here.
    HRSRC found = FindResourceW(Module(), MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(2));  // RT_BITMAP
    const auto* info = found ? static_cast<const BITMAPINFO*>(LockResource(LoadResource(Module(), found))) : nullptr;
    if (!info) return E_UNEXPECTED;
    // A biClrUsed of zero means the full palette of an indexed bitmap. With 8 bits that is 256
    // colours, so after a 40-byte header the pixels begin at 40 + 256 * 4 = 1064.
    const DWORD colours = info->bmiHeader.biClrUsed ? info->bmiHeader.biClrUsed : 1u << info->bmiHeader.biBitCount;
    const auto* bits = reinterpret_cast<const BYTE*>(info) + info->bmiHeader.biSize + colours * sizeof(RGBQUAD);
    StretchDIBits(dc, bounds->left, bounds->top, bounds->right - bounds->left, bounds->bottom - bounds->top, 0, 0,
                  info->bmiHeader.biWidth, info->bmiHeader.biHeight, bits, info, DIB_RGB_COLORS, SRCCOPY);
    return S_OK;
}

// S_FALSE with a null set tells the host that there is no palette to honour.
HRESULT STDMETHODCALLTYPE CddbObject::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** set) {
    if (!set) return E_POINTER;
    *set = nullptr;
    return S_FALSE;
}

HRESULT STDMETHODCALLTYPE CddbObject::Freeze(DWORD, LONG, void*, DWORD* freeze) {
    if (!freeze) return E_POINTER;
    *freeze = 0;
    return E_NOTIMPL;
}

HRESULT STDMETHODCALLTYPE CddbObject::Unfreeze(DWORD) { return E_NOTIMPL; }

// One sink is held at a time, and null removes it. AddRef comes before Release so that setting the
// same sink again cannot destroy it in between.
HRESULT STDMETHODCALLTYPE CddbObject::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
    if (sink) sink->AddRef();
    if (viewSink_) viewSink_->Release();
    viewSink_ = sink;
    viewAspects_ = aspects;
    viewFlags_ = flags;
    return S_OK;
}

// Each output is optional; a sink handed out carries a reference the caller must release.
HRESULT STDMETHODCALLTYPE CddbObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
    if (aspects) *aspects = viewAspects_;
    if (flags) *flags = viewFlags_;
    if (sink) {
        *sink = viewSink_;
        if (viewSink_) viewSink_->AddRef();
    }
    return S_OK;
}

// The cast picks IOleObject's two-argument GetExtent, so both interfaces report one size.
HRESULT STDMETHODCALLTYPE CddbObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
    return static_cast<IOleObject*>(this)->GetExtent(aspect, size);
}

} // namespace tracklore::com
