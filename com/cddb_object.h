/*
 * Joins a host's COM calls to the control core and keeps the control alive while callbacks run.
 * Socket events and timer expiries pass through a guard that takes a reference on the owner, runs
 * the handler and then gives the reference back. Sinks advised on the connection point are
 * registered with the core, and their events go out as IDispatch calls unless the shared freeze
 * count is above zero. The embedding methods share the site, the user mode and the active flag,
 * and a site must be set before activation succeeds.
 */
#pragma once
// The CDDB control's COM object over the control core: one class with every interface a
// host sees, defined in parts: the object, its IDispatch and _CDDB in cddb_object.cpp,
// the connection point in connection_point.cpp, persistence in persistence.cpp, the
// embedding interfaces in embedding.cpp, the view in view.cpp.
#include "connection_point.h"
#include "tracklore_h.h"

#include "control/cddb.h"
#include "disc/mci/mci_device.h"
#include "platform/windows/cache_files.h"
#include "platform/windows/windows_services.h"
#include "platform/windows/winsock_socket.h"

#include <ocidl.h>
#include <olectl.h>

namespace tracklore::com {

// The class factory's CreateInstance.
HRESULT CreateCddb(REFIID riid, void** object);

// The socket the core uses, with the object held alive while the core handles an event:
// a handler may release the last reference to the control.
class GuardedSocket : public Socket, private SocketEvents {
public:
    // The guard puts itself in as the inner socket's event receiver, so both the owner and the
    // inner socket must outlive it.
    GuardedSocket(IUnknown& owner, Socket& inner) : owner_(owner), inner_(inner) { inner_.SetEvents(this); }
    ~GuardedSocket() override { inner_.SetEvents(nullptr); }
    // Only the guard's own target changes here; the inner socket keeps reporting to the guard, so
    // no event can go round Held.
    void SetEvents(SocketEvents* events) override { events_ = events; }
    void SetLocalPort(std::int32_t port) override { inner_.SetLocalPort(port); }
    void SetRemotePort(std::int32_t port) override { inner_.SetRemotePort(port); }
    std::string LocalIP() override { return inner_.LocalIP(); }
    std::string RemoteIP() override { return inner_.RemoteIP(); }
    std::int32_t BoundLocalPort() override { return inner_.BoundLocalPort(); }
    void Connect(const std::string& host, std::int32_t port) override { inner_.Connect(host, port); }
    void SendData(std::string_view bytes) override { inner_.SendData(bytes); }
    std::string GetData() override { return inner_.GetData(); }
    void Close() override { inner_.Close(); }

private:
    template <typename F>
    void Held(F f) {
        // The reference is taken before the handler runs and given back last, since that Release
        // may destroy the owner and this guard with it. No member may be touched after it. With no
        // receiver set, the event is dropped.
        owner_.AddRef();
        if (events_) f(*events_);
        owner_.Release();
    }
    void OnConnect() override { Held([](SocketEvents& e) { e.OnConnect(); }); }
    void OnDataArrival(std::int32_t n) override { Held([n](SocketEvents& e) { e.OnDataArrival(n); }); }
    void OnClose() override { Held([](SocketEvents& e) { e.OnClose(); }); }
    void OnError(std::int32_t number, const std::string& text) override {
        Held([&](SocketEvents& e) { e.OnError(number, text); });
    }

    IUnknown& owner_;
    Socket& inner_;
    SocketEvents* events_ = nullptr;
};

class GuardedTimer : public Timer {
public:
    GuardedTimer(IUnknown& owner, Timer& inner) : owner_(owner), inner_(inner) {}
    void Start(std::chrono::milliseconds after, std::function<void()> then) override {
        // The reference is taken when the timer fires, not when it starts, so a waiting timer does
        // not keep the control alive. The callback captures this, so the guard must still exist
        // when it runs.
        inner_.Start(after, [this, then = std::move(then)] {
            owner_.AddRef();
            then();
            owner_.Release();
        });
    }
    void Stop() override { inner_.Stop(); }
    std::chrono::milliseconds Now() override { return inner_.Now(); }

private:
    IUnknown& owner_;
    Timer& inner_;
};

// All the bases share one reference count and one QueryInterface. IUnknown is reachable through
// several of them, so a conversion to it has to go by way of a chosen base.
class CddbObject final : public _CDDB,
                         public IProvideClassInfo2,
                         public IConnectionPointContainer,
                         public ISupportErrorInfo,
                         public IPersistPropertyBag,
                         public IPersistStreamInit,
                         public IOleObject,
                         public IOleControl,
                         public IOleInPlaceObject,
                         public IQuickActivate,
                         public IViewObject2 {
public:
    explicit CddbObject(ITypeInfo* info);
    ~CddbObject();
    CddbObject(const CddbObject&) = delete;
    CddbObject& operator=(const CddbObject&) = delete;

    // The connection point registers and removes its sinks here, keeping the core's cookie apart
    // from the one the host gets.
    CDDB& core() { return core_; }
    // Returned by reference because each sink keeps it and reads the current count at every event;
    // a copy would stay at its value from the time of Advise.
    const LONG& frozen() const { return frozen_; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override;

    // _CDDB
    HRESULT STDMETHODCALLTYPE get_DriveLetter(BSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_DriveLetter(BSTR* letter) override;
    HRESULT STDMETHODCALLTYPE QueryCD(BSTR* query) override;
    HRESULT STDMETHODCALLTYPE Connect(::CDDB_Server* server, VARIANT_BOOL* connected) override;
    HRESULT STDMETHODCALLTYPE GetTrackName(LONG* index, VARIANT* name) override;
    HRESULT STDMETHODCALLTYPE GetTrackCount(LONG* count) override;
    HRESULT STDMETHODCALLTYPE About() override;

    // IProvideClassInfo2
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override;

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

    // IConnectionPointContainer (connection_point.cpp)
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) override;
    // The reference handed out with the point is counted on the control itself, so a host holding
    // only the point keeps the whole object alive.
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    // IPersist, IPersistPropertyBag, IPersistStreamInit (persistence.cpp)
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;
    HRESULT STDMETHODCALLTYPE InitNew() override;
    HRESULT STDMETHODCALLTYPE Load(IPropertyBag* bag, IErrorLog* log) override;
    HRESULT STDMETHODCALLTYPE Save(IPropertyBag* bag, BOOL clearDirty, BOOL) override;
    HRESULT STDMETHODCALLTYPE IsDirty() override;
    HRESULT STDMETHODCALLTYPE Load(IStream* stream) override;
    HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clearDirty) override;
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override;

    // IOleObject (embedding.cpp)
    HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override;
    HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override;
    HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override;
    HRESULT STDMETHODCALLTYPE Close(DWORD) override;
    HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override;
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override;
    HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override;
    HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject** data) override;
    // Show, primary and both activate verbs all lead to Activate. An unknown positive verb such as
    // 1 gives OLEOBJ_S_INVALIDVERB, which is a success code, while an unknown negative one gives
    // E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) override;
    HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** verbs) override;
    HRESULT STDMETHODCALLTYPE Update() override;
    HRESULT STDMETHODCALLTYPE IsUpToDate() override;
    HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* clsid) override;
    HRESULT STDMETHODCALLTYPE GetUserType(DWORD form, LPOLESTR* type) override;
    // Checks the aspect and that both sides are positive, then reports success without storing
    // anything, so GetExtent still returns the fixed size.
    HRESULT STDMETHODCALLTYPE SetExtent(DWORD aspect, SIZEL* size) override;
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, SIZEL* size) override;
    // The advise holder is created on the first Advise or EnumAdvise; until then Unadvise answers
    // OLE_E_NOCONNECTION.
    HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* sink, DWORD* connection) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD connection) override;
    HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** advises) override;
    HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD, DWORD* status) override;
    HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override;

    // IOleControl (embedding.cpp)
    HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* info) override;
    HRESULT STDMETHODCALLTYPE OnMnemonic(MSG*) override;
    // DISPID_UNKNOWN does not say which property changed, so it also causes UserMode to be read
    // again.
    HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID id) override;
    // Calls nest: two freezes and one thaw leave the count at 1, and events are still dropped, not
    // queued. A thaw at 0 leaves it at 0.
    HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL freeze) override;

    // IOleInPlaceObject (embedding.cpp)
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override;
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override;
    HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override;
    HRESULT STDMETHODCALLTYPE UIDeactivate() override;
    HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT position, LPCRECT clip) override;
    HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override;

    // IQuickActivate (embedding.cpp)
    HRESULT STDMETHODCALLTYPE QuickActivate(QACONTAINER* container, QACONTROL* control) override;
    HRESULT STDMETHODCALLTYPE SetContentExtent(LPSIZEL size) override;
    HRESULT STDMETHODCALLTYPE GetContentExtent(LPSIZEL size) override;

    // IViewObject2 (view.cpp)
    HRESULT STDMETHODCALLTYPE Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds,
                                   LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) override;
    HRESULT STDMETHODCALLTYPE GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** set) override;
    HRESULT STDMETHODCALLTYPE Freeze(DWORD, LONG, void*, DWORD* freeze) override;
    HRESULT STDMETHODCALLTYPE Unfreeze(DWORD) override;
    HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
    HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) override;

private:
    ControlServices Services();

    // The site and activation (embedding.cpp).
    static SIZEL FixedExtent();
    HWND ContainerWindow() const;
    // The new site is referenced before the old one is released, so passing the site already held
    // cannot drop its last reference.
    void HoldSite(IOleClientSite* site);
    // Starts from true and changes it only if the site answers and the value converts to a
    // boolean.
    void ReadUserMode();
    // The active flag is set only if the site agrees to in-place activation, yet ShowObject is
    // called and S_OK returned either way. When already active it returns at once.
    HRESULT Activate();
    // Clears the active flag before telling the site, so a nested call from the site returns
    // early.
    void Deactivate();

    // Starts at 1, so the object is born with a reference that its creator must release.
    LONG refs_ = 1;
    IOleClientSite* site_ = nullptr;
    IOleAdviseHolder* adviseHolder_ = nullptr;
    IAdviseSink* viewSink_ = nullptr;
    DWORD viewAspects_ = 0;
    DWORD viewFlags_ = 0;
    bool userMode_ = true;
    bool active_ = false;
    LONG frozen_ = 0;           // FreezeEvents nesting
    bool initialized_ = false;  // by Load or InitNew, once
    bool dirty_ = false;
    ITypeInfo* info_;
    windows::WindowsSettings settings_;
    windows::WindowsMessageBox box_;
    windows::WindowsComputerName computer_;
    MciDevice device_;
    windows::WinsockSocket winsock_;
    windows::WindowsTimer wintimer_;
    // Members are destroyed in reverse order, so the guards go before the socket and timer
    // declared above them. This matters because the socket guard's destructor still calls the
    // socket it wraps.
    GuardedSocket socket_;
    GuardedTimer timer_;
    windows::WindowsCacheFiles cacheFiles_;
    CDDB core_;
    ConnectionPoint point_;
};

} // namespace tracklore::com
