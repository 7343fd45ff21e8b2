// What the tests of Tracklore.ocx share: loading and registering the module, creating
// the control by ProgID, reading and setting DriveLetter, a client site with its
// ambient UserMode, an event sink and the message loop that delivers socket events,
// settings for a test's span, and a lookup of the sample disc.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include "tracklore_h.h"

#include "platform/windows/windows_services.h"
#include "support/disc_image.h"
#include "support/scoped_setting.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tracklore::testing {

// A path of the Linux side (UTF-8) as Wine's Z: drive shows it.
inline std::string WinePathUtf8(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return "Z:" + path;
}
inline std::wstring WinePath(const std::string& path) { return windows::Utf8ToWide(WinePathUtf8(path)); }

inline std::wstring OcxPath() { return WinePath(TRACKLORE_OCX); }

inline HMODULE Server() {
    static HMODULE module = LoadLibraryW(OcxPath().c_str());
    return module;
}

inline HRESULT CallExport(const char* name) {
    const auto f = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(Server(), name)));
    return f ? f() : E_FAIL;
}

inline _CDDB* Create() {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(L"Tracklore.CDDB", &clsid))) return nullptr;
    _CDDB* control = nullptr;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__CDDB, reinterpret_cast<void**>(&control));
    return control;
}

inline std::wstring Text(const VARIANT& v) { return V_VT(&v) == VT_BSTR ? std::wstring(V_BSTR(&v), SysStringLen(V_BSTR(&v))) : L"<not text>"; }

template <typename T>
inline T* As(_CDDB* control, REFIID iid) {
    T* p = nullptr;
    control->QueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
}

inline std::wstring Letter(_CDDB* control) {
    BSTR got = nullptr;
    control->get_DriveLetter(&got);
    std::wstring text = got ? got : L"";
    SysFreeString(got);
    return text;
}

inline void Put(_CDDB* control, const wchar_t* letter) {
    BSTR text = SysAllocString(letter);
    control->put_DriveLetter(&text);
    SysFreeString(text);
}

// A container's client site with the ambient UserMode it is told to report; with
// `inPlace` it is an in-place site too, which counts activations, lets `refuse` say no and
// gives `window` as its own.
class ClientSite : public IOleClientSite, public IDispatch, public IOleInPlaceSite {
public:
    bool userMode = false;
    bool inPlace = false;
    bool refuse = false;
    HWND window = nullptr;  // the in-place site's window (a form's), or none
    int shown = 0;
    int activated = 0;
    int deactivated = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        *out = nullptr;
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) *out = static_cast<IOleClientSite*>(this);
        else if (riid == IID_IDispatch) *out = static_cast<IDispatch*>(this);
        else if (inPlace && (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow)) *out = static_cast<IOleInPlaceSite*>(this);
        else return E_NOINTERFACE;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE SaveObject() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
    HRESULT STDMETHODCALLTYPE ShowObject() override {
        ++shown;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnShowWindow(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE RequestNewObjectLayout() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
        if (id != DISPID_AMBIENT_USERMODE || !result) return DISP_E_MEMBERNOTFOUND;
        V_VT(result) = VT_BOOL;
        V_BOOL(result) = userMode ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* out) override {
        *out = window;
        return window ? S_OK : E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CanInPlaceActivate() override { return refuse ? S_FALSE : S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceActivate() override {
        ++activated;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnUIActivate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetWindowContext(IOleInPlaceFrame**, IOleInPlaceUIWindow**, LPRECT, LPRECT,
                                               LPOLEINPLACEFRAMEINFO) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnInPlaceDeactivate() override {
        ++deactivated;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE DiscardUndoState() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE DeactivateAndUndo() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPosRectChange(LPCRECT) override { return S_OK; }
};

// A host's event sink: __CDDB through IDispatch, recording what arrives. The on...
// handlers run inside the event, as a host's code would (pumping messages, connecting again).
class Events : public IDispatch {
public:
    struct Info {
        std::wstring album, artist;
        LONG total;
    };
    std::vector<std::wstring> log;
    std::vector<std::wstring> texts;  // each AllServerMessages' text
    std::vector<Info> infos;          // each CDInfo
    std::wstring album, artist;       // the last CDInfo's
    LONG total = -1;
    bool done = false;
    IUnknown* releaseOnInfo = nullptr;  // a host that lets go of the control in CDInfo
    bool emptyTheText = false;          // a host that hides every chunk from the control
    // A host that changes what the control examines: the text it leaves for each chunk.
    std::function<std::wstring(const std::wstring&)> rewrite;
    LONG refs = 1;
    std::function<void()> onConnected, onDisconnected;
    std::function<void(const std::wstring&)> onMessage;
    // Events raised while another handler of this sink ran, as "Inner in Outer".
    std::vector<std::wstring> nested;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID___CDDB) return E_NOINTERFACE;
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
        const wchar_t* name = NameOf(id);
        if (!running_.empty()) nested.push_back(std::wstring(name) + L" in " + running_.back());
        running_.push_back(name);
        log.push_back(name);
        // Handlers are called through copies: one may replace itself.
        switch (id) {
        case 1: {
            const BSTR text = *V_BSTRREF(&p->rgvarg[0]);
            texts.emplace_back(text ? text : L"", SysStringLen(text));
            if (emptyTheText || rewrite) {
                const std::wstring left = rewrite ? rewrite(texts.back()) : std::wstring();
                SysFreeString(*V_BSTRREF(&p->rgvarg[0]));
                *V_BSTRREF(&p->rgvarg[0]) = SysAllocStringLen(left.data(), static_cast<UINT>(left.size()));
            }
            if (auto handler = onMessage) handler(texts.back());
            break;
        }
        case 2:
            album = *V_BSTRREF(&p->rgvarg[2]);
            artist = *V_BSTRREF(&p->rgvarg[1]);
            total = *V_I4REF(&p->rgvarg[0]);
            infos.push_back({album, artist, total});
            done = true;
            if (releaseOnInfo) {
                releaseOnInfo->Release();
                releaseOnInfo = nullptr;
            }
            break;
        case 3:
            if (auto handler = onConnected) handler();
            break;
        case 4:
            if (auto handler = onDisconnected) handler();
            break;
        default: break;
        }
        running_.pop_back();
        return S_OK;
    }

private:
    static const wchar_t* NameOf(DISPID id) {
        switch (id) {
        case 1: return L"AllServerMessages";
        case 2: return L"CDInfo";
        case 3: return L"Connected";
        case 4: return L"Disconnected";
        default: return L"?";
        }
    }
    std::vector<const wchar_t*> running_;  // the handlers under way, innermost last
};

class Nothing : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        if (riid == IID_IUnknown) {
            *object = this;
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

inline IConnectionPoint* PointOf(_CDDB* control) {
    IConnectionPointContainer* container = nullptr;
    control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    IConnectionPoint* point = nullptr;
    container->FindConnectionPoint(DIID___CDDB, &point);
    IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, &other), CONNECT_E_NOCONNECTION);
    container->Release();
    return point;
}

// The message loop until `done` (at most `limitMs`): socket events and timers arrive here.
inline void PumpUntil(const std::function<bool()>& done, DWORD limitMs = 20000) {
    const ULONGLONG end = GetTickCount64() + limitMs;
    while (!done() && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
}

inline void Pump(const bool& done) { PumpUntil([&done] { return done; }); }

// What a host's modal loop (a dialog box, a progress window) does inside an event: it
// dispatches every message for `ms` milliseconds, then returns to the event.
inline void PumpFor(DWORD ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
}

// The sample disc's image, made once for the program.
inline const DiscImage& SampleDisc() {
    static const DiscImage image("examples/discs/harbour-lights.cue");
    return image;
}

// One control with a connected sink, looking up the sample disc image that `letter` is
// mapped to (for the object's span), on server `choice`.
struct Lookup {
    _CDDB* control;
    Events sink;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    VARIANT_BOOL connected = VARIANT_FALSE;
    ::CDDB_Server choice = Random_US_site;
    std::optional<ScopedWideSetting> drive;

    explicit Lookup(_CDDB* made = Create()) : control(made) {}
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    HRESULT Start(const wchar_t* letter, ::CDDB_Server server = Random_US_site) {
        if (!control) return E_FAIL;
        const std::wstring setting = std::wstring(L"TRACKLORE_DRIVE_") + letter;
        drive.emplace(setting.c_str(), SampleDisc().path().wstring().c_str());
        point = PointOf(control);
        const HRESULT hr = point->Advise(&sink, &cookie);
        if (FAILED(hr)) return hr;
        Put(control, letter);
        choice = server;
        return control->Connect(&server, &connected);
    }
    // The host lets go: the sink, then the control; the control's references left.
    ULONG End() {
        if (point) {
            point->Unadvise(cookie);
            point->Release();
            point = nullptr;
        }
        return control ? control->Release() : 0;
    }
};

} // namespace tracklore::testing
