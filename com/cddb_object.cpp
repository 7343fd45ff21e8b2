/*
 * Wraps the portable core in a COM control that script hosts and form containers can create, call,
 * save and draw. CreateCddb makes a CddbObject around type information from one shared type
 * library; host calls arrive through Invoke or the vtable and go to the core, whose failures come
 * back as HRESULTs. Events travel the other way, from the core through a Sink for each host
 * connection. Socket and timer callbacks pass through guards that hold a reference to the object
 * meanwhile. The connection point shares the object's reference count, and ReleaseTypeLibrary must
 * wait until no object is left.
 */
#include "cddb_object.h"

#include "module.h"

#include "control/cddb.h"
#include "control/saved_state.h"
#include "disc/drive_letter.h"
#include "disc/failure.h"
#include "disc/mci/mci_device.h"
#include "platform/windows/cache_files.h"
#include "platform/windows/windows_services.h"
#include "platform/windows/winsock_socket.h"

#include <olectl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace tracklore::com {
namespace {

using windows::Utf8ToWide;
using windows::WideToUtf8;

// Passes the length explicitly, so a zero character inside the text survives. Empty text still
// gives an allocated BSTR, which lets get_DriveLetter read a null result as lack of memory. The
// caller owns the string.
BSTR ToBstr(std::string_view utf8) {
    const std::wstring wide = Utf8ToWide(utf8);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// A null BSTR is by convention an empty string and is read as one. The length comes from the BSTR
// itself, not from a terminating zero, and the caller keeps ownership.
std::string FromBstr(BSTR text) { return text ? WideToUtf8(std::wstring_view(text, SysStringLen(text))) : std::string(); }

// Failures reach hosts as the control errors they know: FACILITY_CONTROL and the number,
// with the description in the error object.
HRESULT Report(const Failure& failure) {
    // The error object is an extra: if any step of making it fails, the host still gets the error
    // number below and loses just the description.
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        const std::wstring text = Utf8ToWide(failure.description);
        create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        create->SetGUID(IID__CDDB);
        create->SetSource(const_cast<LPOLESTR>(L"Tracklore.CDDB"));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            // The thread's error slot takes a reference of its own, so the one from QueryInterface
            // is given back right after.
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    // The number lands in the low 16 bits under the control facility: 13, for example, becomes
    // 0x800A000D, which Basic hosts show as their error 13.
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, failure.number);
}

// Keeps C++ exceptions from crossing the COM boundary, where a caller in another language could
// not handle them. A Failure keeps its number and description through Report; lack of memory and
// anything else become plain HRESULTs. The body returns its own HRESULT when nothing is thrown.
template <typename Body>
HRESULT Guarded(Body body) {
    try {
        return body();
    } catch (const Failure& failure) {
        return Report(failure);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// Named early because ConnectionPoint refers to its owner; the ConnectionPoint members that call
// into the owner are defined after the full class.
class CddbObject;

// One host sink of __CDDB, as the core's ControlEvents: each event is an IDispatch::Invoke
// with by-reference arguments, so that what AllServerMessages' handler writes comes back.
class Sink : public ControlEvents {
public:
    // Takes its own reference to the host's sink, so the caller still has to release the one it
    // holds. The freeze counter is held by reference to the object's own, so FreezeEvents acts on
    // existing connections at once.
    Sink(IDispatch* sink, DWORD pointCookie, const LONG& frozen)
        : cookie(pointCookie), sink_(sink), frozen_(frozen) {
        sink_->AddRef();
    }
    ~Sink() override { sink_->Release(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    IDispatch* dispatch() const { return sink_; }
    // Two numberings meet here: cookie is what the host passes to Unadvise, coreCookie is what the
    // core gave for the same sink and wants back when it is removed.
    const DWORD cookie;
    std::uint32_t coreCookie = 0;

    void AllServerMessages(std::string& Text) override {
        // The handler receives the address of this variable and may free the string and put
        // another in its place. So whatever the variable holds after the call is what is converted
        // back and freed, not the string that went in; a handler that leaves null gives empty
        // text.
        BSTR text = ToBstr(Text);
        VARIANT arg;
        // A by-reference VARIANT does not own what it points to, so it needs no VariantClear; the
        // string is freed through the local variable.
        V_VT(&arg) = VT_BSTR | VT_BYREF;
        V_BSTRREF(&arg) = &text;
        Call(1, &arg, 1);
        Text = FromBstr(text);
        SysFreeString(text);
    }
    // Unlike AllServerMessages, nothing is copied back: a handler may write to its arguments, but
    // the core's values stay as they were. The strings are freed through the locals, so a
    // replacement made by the handler is freed too.
    void CDInfo(std::string& AlbumName, std::string& ArtistName, std::int32_t& TotalTracks) override {
        BSTR album = ToBstr(AlbumName);
        BSTR artist = ToBstr(ArtistName);
        LONG total = TotalTracks;
        VARIANT args[3];  // right to left
        V_VT(&args[2]) = VT_BSTR | VT_BYREF;
        V_BSTRREF(&args[2]) = &album;
        V_VT(&args[1]) = VT_BSTR | VT_BYREF;
        V_BSTRREF(&args[1]) = &artist;
        V_VT(&args[0]) = VT_I4 | VT_BYREF;
        V_I4REF(&args[0]) = &total;
        Call(2, args, 3);
        SysFreeString(album);
        SysFreeString(artist);
    }
    void Connected() override { Call(3, nullptr, 0); }
    void Disconnected() override { Call(4, nullptr, 0); }

private:
    // The result of the handler is dropped, so a sink that fails neither stops the core nor
    // reports anything to it.
    void Call(DISPID id, VARIANT* args, UINT count) {
        if (frozen_ > 0) return;  // the container froze events: they are not delivered
        DISPPARAMS params{args, nullptr, count, 0};
        // A copy in a local, because a handler that unadvises makes the connection point destroy
        // this Sink during the call. After Invoke returns, no member may be touched, and the extra
        // reference keeps the host's object alive until then.
        IDispatch* sink = sink_;
        sink->AddRef();  // the handler may unadvise itself
        sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        sink->Release();
    }

    IDispatch* sink_;
    const LONG& frozen_;
};

// A snapshot enumerator (IEnumConnectionPoints, IEnumConnections) over items that hold
// an interface: the snapshot keeps a reference to each, clones share it, and every item
// handed out carries a reference of its own for the caller to release.
template <typename Enum, typename Item, IUnknown* (*UnknownOf)(const Item&), const IID& kIid>
class Snapshot final : public Enum {
public:
    // The items come in as bare pointers, so the caller must keep them alive until this returns;
    // by then the snapshot has its own references. If either allocation fails, the references
    // already taken are given back and *out stays null.
    static HRESULT Create(std::vector<Item> items, Enum** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        try {
            // Not make_shared: built without RTTI it needs the runtime's shared_ptr.o.
            *out = new Snapshot(std::shared_ptr<const Held>(new Held(std::move(items))), 0);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != kIid) return E_NOINTERFACE;
        AddRef();
        *object = static_cast<Enum*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    // Hands out up to count items and moves on. With three items and two already read, asking for
    // 2 gives one item, *fetched = 1 and S_FALSE; asking for 0 gives S_OK.
    HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* items, ULONG* fetched) override {
        if (!items) return E_POINTER;
        if (count != 1 && !fetched) return E_INVALIDARG;  // only a single item may go uncounted
        ULONG n = 0;
        for (; n < count && at_ < held_->items.size(); ++n, ++at_) {
            items[n] = held_->items[at_];
            UnknownOf(items[n])->AddRef();
        }
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        // Clamps the move to what is left, so the position cannot pass the end. With one item
        // left, Skip(3) stops at the end and returns S_FALSE; Skip(1) reaches the same place with
        // S_OK.
        const std::size_t left = held_->items.size() - at_;
        at_ += count < left ? count : left;
        return count <= left ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        at_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(Enum** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // The copy starts at the present position and moves independently from there; the items
        // are shared, not copied, and are released when the last enumerator using them goes.
        try {
            *out = new Snapshot(held_, at_);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // Ties the references to one lifetime: taken in the constructor, given back in the destructor.
    // A copy would release them twice, so copying is deleted, and the list is const so that both
    // loops see the same items.
    struct Held {
        explicit Held(std::vector<Item> all) : items(std::move(all)) {
            for (const Item& i : items) UnknownOf(i)->AddRef();
        }
        ~Held() {
            for (const Item& i : items) UnknownOf(i)->Release();
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        const std::vector<Item> items;
    };
    // The module's code runs for as long as an enumerator lives.
    Snapshot(std::shared_ptr<const Held> held, std::size_t at) : held_(std::move(held)), at_(at) { ObjectCreated(); }
    ~Snapshot() { ObjectDestroyed(); }

    // Starts at one, the reference handed to whoever receives the new enumerator.
    LONG refs_ = 1;
    std::shared_ptr<const Held> held_;
    std::size_t at_;
};

// These two tell Snapshot where its item type keeps the interface to count: the item itself for
// connection points, the pUnk field for connections.
IUnknown* PointUnknown(IConnectionPoint* const& point) { return point; }
IUnknown* ConnectionUnknown(const CONNECTDATA& connection) { return connection.pUnk; }
using PointSnapshot = Snapshot<IEnumConnectionPoints, IConnectionPoint*, &PointUnknown, IID_IEnumConnectionPoints>;
using ConnectionSnapshot = Snapshot<IEnumConnections, CONNECTDATA, &ConnectionUnknown, IID_IEnumConnections>;

// The place where hosts subscribe to the control's events. It owns the Sinks and registers each
// with the core, and its references are counted on the control, so a host holding just this
// interface still keeps the whole control alive.
class ConnectionPoint : public IConnectionPoint {
public:
    explicit ConnectionPoint(CddbObject& owner) : owner_(owner) {}
    ~ConnectionPoint() { sinks_.clear(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = DIID___CDDB;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) override;

private:
    CddbObject& owner_;
    // Held by pointer because the core keeps the address of each Sink: growing the vector moves
    // the pointers, not the Sinks.
    std::vector<std::unique_ptr<Sink>> sinks_;
    // Begins at 1 so that 0 can stand for "not connected", as Advise and QuickActivate use it on
    // failure.
    DWORD nextCookie_ = 1;
};

// The socket the core uses, with the object held alive while the core handles an event:
// a handler may release the last reference to the control.
class GuardedSocket : public Socket, private SocketEvents {
public:
    // Sits between the real socket and the core: it registers itself with the inner socket, and
    // SetEvents stores the core's handler without passing it on. On destruction it unhooks itself,
    // since the inner socket is declared earlier in the object and lives a little longer.
    GuardedSocket(IUnknown& owner, Socket& inner) : owner_(owner), inner_(inner) { inner_.SetEvents(this); }
    ~GuardedSocket() override { inner_.SetEvents(nullptr); }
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
    // The reference is taken before the handler runs and dropped as the very last step, because
    // that Release may delete the control and this guard with it. With no handler set, the event
    // is dropped.
    template <typename F>
    void Held(F f) {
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

// Gives timer callbacks the same protection as socket events. The reference is taken when the
// timer fires, not when it starts, so a pending timer does not keep a released control alive.
class GuardedTimer : public Timer {
public:
    GuardedTimer(IUnknown& owner, Timer& inner) : owner_(owner), inner_(inner) {}
    void Start(std::chrono::milliseconds after, std::function<void()> then) override {
        inner_.Start(after, [this, then = std::move(then)] {
            owner_.AddRef();
            then();
            owner_.Release();
        });
    }
    void Restart() override { inner_.Restart(); }
    void Stop() override { inner_.Stop(); }

private:
    IUnknown& owner_;
    Timer& inner_;
};

// Lets the disc device look up a setting for a drive. Anything that is not a drive letter gets no
// answer and never reaches the settings.
std::optional<std::string> DriveImageSetting(const Settings& settings, const std::string& element) {
    if (!IsDriveLetter(element)) return std::nullopt;
    return settings.Get(DriveSetting(element));
}

// The container's property bag as the core's: a missing key reads as absent, any other
// failure of the bag (or a value that is not text) is the load's failure.
class BagAdapter : public PropertyBag {
public:
    BagAdapter(IPropertyBag* bag, IErrorLog* log) : bag_(bag), log_(log) {}
    // The exact HRESULT of the container. The exception that unwinds the core cannot carry it, so
    // Load and Save read it here after catching.
    HRESULT failure = S_OK;

    std::optional<std::string> Read(std::string_view name) override {
        const std::wstring key = Utf8ToWide(name);
        VARIANT value;
        VariantInit(&value);
        // Asks the bag for text. A bag that answers with another type, a number say, has its value
        // converted, and a value that cannot become text fails the load.
        V_VT(&value) = VT_BSTR;
        const HRESULT hr = bag_->Read(key.c_str(), &value, log_);
        // The code by which a bag says it has no such property, so it counts as absence and leaves
        // the default to the core.
        if (hr == E_INVALIDARG) return std::nullopt;
        if (SUCCEEDED(hr) && V_VT(&value) != VT_BSTR && FAILED(VariantChangeType(&value, &value, 0, VT_BSTR))) {
            VariantClear(&value);
            Fail(DISP_E_TYPEMISMATCH);
        }
        if (FAILED(hr)) Fail(hr);
        std::string text = FromBstr(V_BSTR(&value));
        // Counted in UTF-16 units, two bytes each in the stream form, which is why the limit below
        // is halved. Both text and length are taken before VariantClear frees the string they come
        // from.
        const UINT units = SysStringLen(V_BSTR(&value));
        VariantClear(&value);
        // No more than the stream form holds: a form that loads must save again.
        if (units > kMaxSavedTextBytes / 2) Fail(CTL_E_INVALIDPROPERTYVALUE);
        return text;
    }
    void Write(std::string_view name, std::string_view text) override {
        const std::wstring key = Utf8ToWide(name);
        VARIANT value;
        V_VT(&value) = VT_BSTR;
        V_BSTR(&value) = ToBstr(text);
        const HRESULT hr = bag_->Write(key.c_str(), &value);
        // Frees the string made by ToBstr, whether the bag accepted it or not, before a failure
        // can throw.
        VariantClear(&value);
        if (FAILED(hr)) Fail(hr);
    }

private:
    // Records the code first and then throws, so the catch in the object's Load or Save finds it.
    // Not returning is part of the contract: Read goes on to use the value after its checks.
    [[noreturn]] void Fail(HRESULT hr) {
        failure = hr;
        throw kTypeMismatch;  // unwinds the core; `failure` is what the container hears
    }
    IPropertyBag* bag_;
    IErrorLog* log_;
};

// The stream form of the saved state: see control/saved_state.h.
constexpr std::uint32_t kStreamHeader = kSavedStateHeaderBytes;
constexpr std::uint32_t kMaxStreamText = kMaxSavedTextBytes;

// One object behind many interfaces. The bases bring separate IUnknowns, but the single AddRef and
// Release here serve them all, so a reference through any interface counts for the whole. Loading
// or InitNew may happen once, and events, activation and drawing depend on state the container
// sets through the site, UserMode and FreezeEvents.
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
    // Takes over the caller's reference to info, which the destructor releases. The casts to _CDDB
    // pick one IUnknown among the several bases; without them the conversion would be ambiguous.
    // The box and device get callbacks, so they ask for the window and the settings when needed,
    // not now.
    explicit CddbObject(ITypeInfo* info)
        : info_(info), box_(settings_, [this] { return ContainerWindow(); }),
          device_(&mciSendCommandA, [this](const std::string& e) { return DriveImageSetting(settings_, e); }),
          socket_(*static_cast<_CDDB*>(this), winsock_), timer_(*static_cast<_CDDB*>(this), wintimer_),
          core_(Services()), point_(*this) {
        ObjectCreated();
    }
    // The core's services; the cache only when a setting asks for it ("on": the user's
    // local application data).
    ControlServices Services() {
        // Runs while core_ is being initialised and hands out references to other members, so
        // those have to be declared, and thus built, before core_.
        ControlServices services{socket_, timer_, device_, box_, computer_, settings_, &windows::AnsiToUtf8};
        services.cacheFolder = windows::DefaultCacheFolder();
        services.cacheFiles = &cacheFiles_;
        return services;
    }
    ~CddbObject() {
        // Releases the site through the usual setter. With no site left, the UserMode query in it
        // returns at once and calls no container.
        SetClientSite(nullptr);
        if (adviseHolder_) adviseHolder_->Release();
        if (viewSink_) viewSink_->Release();
        info_->Release();
        ObjectDestroyed();
    }
    CddbObject(const CddbObject&) = delete;
    CddbObject& operator=(const CddbObject&) = delete;

    CDDB& core() { return core_; }
    const LONG& frozen() const { return frozen_; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // These three identifiers share one pointer because COM compares objects by their
        // IUnknown: the same object must give the same address whenever it is asked.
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
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The new count is kept in a local, since the member no longer exists once the object has
        // deleted itself.
        const LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // IDispatch, from the type library: names, dispids and by-reference conversions are its.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        info_->AddRef();
        *info = info_;
        return S_OK;
    }
    // The system's dispatch helpers take their pointers on trust: they are checked here.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!names || !ids) return E_POINTER;
        for (UINT i = 0; i < count; ++i)
            if (!names[i]) return E_POINTER;
        return DispGetIDsOfNames(info_, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override {
        if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        if (!params || (params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs))
            return E_POINTER;
        if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;  // each name belongs to an argument
        // Script hosts pass variables as references to VARIANTs; the control changes none
        // of its arguments, so the values they refer to serve (shallow copies, owned by
        // the caller).
        std::vector<VARIANT> args(params->rgvarg, params->rgvarg + params->cArgs);
        // Replaces a reference to a VARIANT by the value it refers to, in the copied array and one
        // level deep. The copies are not cleared afterwards, as that would free strings the caller
        // still owns.
        for (VARIANT& arg : args)
            if (V_VT(&arg) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(&arg)) arg = *V_VARIANTREF(&arg);
        // A copy, so that pointing rgvarg at the unwrapped arguments leaves the caller's structure
        // as it was.
        DISPPARAMS values = *params;
        values.rgvarg = args.data();
        // A call such as Connect can raise events, and a handler may release the host's last
        // reference. Holding one here keeps the object until the result has been taken.
        AddRef();
        const HRESULT hr = info_->Invoke(static_cast<_CDDB*>(this), id, flags, &values, result, exception, argError);
        Release();
        return hr;
    }

    // _CDDB
    HRESULT STDMETHODCALLTYPE get_DriveLetter(BSTR* value) override {
        if (!value) return E_POINTER;
        *value = ToBstr(core_.DriveLetter());
        return *value ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE put_DriveLetter(BSTR* letter) override {
        if (!letter) return E_POINTER;
        return Guarded([&] {
            // The object is marked changed after the core has accepted the letter. If the core
            // throws, the flag is untouched and the host gets the reported error.
            core_.DriveLetter(FromBstr(*letter));
            dirty_ = true;
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE QueryCD(BSTR* query) override {
        if (!query) return E_POINTER;
        return Guarded([&] {
            *query = ToBstr(core_.QueryCD());
            return S_OK;
        });
    }
    HRESULT STDMETHODCALLTYPE Connect(::CDDB_Server* server, VARIANT_BOOL* connected) override {
        if (!server || !connected) return E_POINTER;
        // The same protection as in Invoke, needed again because a host may call through the
        // vtable and never pass there.
        AddRef();
        const HRESULT hr = Guarded([&] {
            *connected = core_.Connect(static_cast<std::int32_t>(*server)) ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
        Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetTrackName(LONG* index, VARIANT* name) override {
        if (!index || !name) return E_POINTER;
        // A track without a title leaves the result VT_EMPTY and still succeeds, so a script sees
        // an empty value and no error.
        VariantInit(name);
        if (const auto title = core_.GetTrackName(*index)) {
            V_VT(name) = VT_BSTR;
            V_BSTR(name) = ToBstr(*title);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTrackCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = core_.GetTrackCount();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE About() override {
        core_.About();
        return S_OK;
    }

    // IProvideClassInfo2
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        ITypeLib* library = nullptr;
        HRESULT hr = TypeLibrary(&library);
        if (FAILED(hr)) return hr;
        // Describes the control's class, looked up by its CLSID; it is the class entry that lists
        // the event interface. The member info_ describes the _CDDB interface instead and would
        // not do here.
        hr = library->GetTypeInfoOfGuid(CLSID_CDDB, info);
        library->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override {
        if (!guid) return E_POINTER;
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
            *guid = GUID_NULL;
            return E_INVALIDARG;
        }
        *guid = DIID___CDDB;
        return S_OK;
    }

    // IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) override {
        // The snapshot's reference to the point is counted on this object, so an enumerator that
        // outlives the host's other pointers keeps the control alive.
        return PointSnapshot::Create({&point_}, points);
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
        if (!point) return E_POINTER;
        *point = nullptr;
        if (riid != DIID___CDDB) return CONNECT_E_NOCONNECTION;
        point_.AddRef();
        *point = &point_;
        return S_OK;
    }

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        // Tells hosts that a failure from _CDDB may come with the description set in Report;
        // without this answer they would not look for it.
        return riid == IID__CDDB ? S_OK : S_FALSE;
    }

    // IPersist, IPersistPropertyBag, IPersistStreamInit: the one property DriveLetter.
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override {
        if (!clsid) return E_POINTER;
        *clsid = CLSID_CDDB;
        return S_OK;
    }
    // A new instance keeps its initial state: DriveLetter stays empty.
    HRESULT STDMETHODCALLTYPE InitNew() override {
        // InitNew and the two Loads exclude one another through this flag: whichever succeeds
        // first settles the state, and a later call is refused.
        if (initialized_) return CO_E_ALREADYINITIALIZED;
        initialized_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Load(IPropertyBag* bag, IErrorLog* log) override {
        if (!bag) return E_POINTER;
        if (initialized_) return CO_E_ALREADYINITIALIZED;
        BagAdapter adapter(bag, log);
        try {
            core_.Load(adapter);
        } catch (const Failure&) {
            // The catch covers two cases: the bag failed, and its own code is passed on, or the
            // core refused the value, which becomes E_FAIL. The object then stays uninitialised,
            // so the container may load it again.
            return FAILED(adapter.failure) ? adapter.failure : E_FAIL;
        }
        initialized_ = true;
        dirty_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Save(IPropertyBag* bag, BOOL clearDirty, BOOL) override {
        if (!bag) return E_POINTER;
        BagAdapter adapter(bag, nullptr);
        try {
            core_.Save(adapter);
        } catch (const Failure&) {
            return FAILED(adapter.failure) ? adapter.failure : E_FAIL;
        }
        if (clearDirty) dirty_ = false;
        return S_OK;
    }
    // S_OK means there are changes to save and S_FALSE that there are none; both are success
    // codes, so the caller has to compare.
    HRESULT STDMETHODCALLTYPE IsDirty() override { return dirty_ ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE Load(IStream* stream) override {
        if (!stream) return E_POINTER;
        if (initialized_) return CO_E_ALREADYINITIALIZED;
        char header[kStreamHeader];
        ULONG got = 0;
        // A stream may succeed and still deliver fewer bytes, so the count is checked too: a
        // header cut short is a read failure, not a header to parse.
        if (FAILED(stream->Read(header, kStreamHeader, &got)) || got != kStreamHeader) return STG_E_READFAULT;
        const std::optional<SavedStateHeader> saved = ParseSavedStateHeader(std::string_view(header, kStreamHeader));
        if (!saved) return E_FAIL;
        const std::uint32_t bytes = saved->textBytes;
        std::string text(bytes, '\0');
        // A length of zero skips the second read, and text that ends early is refused in the same
        // way as a short header.
        if (bytes && (FAILED(stream->Read(text.data(), bytes, &got)) || got != bytes)) return STG_E_READFAULT;
        // The same rules as the property bag: absent means "D", present is taken whole.
        class Stored : public PropertyBag {
        public:
            std::optional<std::string> value;
            std::optional<std::string> Read(std::string_view) override { return value; }
            void Write(std::string_view, std::string_view) override {}
        } stored;
        // The flag separates "never stored" from "stored as empty": the first leaves value absent,
        // the second gives the core an empty string to take as it is.
        if (saved->stored) stored.value = SavedTextToUtf8(text);
        core_.Load(stored);
        initialized_ = true;
        dirty_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Save(IStream* stream, BOOL clearDirty) override {
        if (!stream) return E_POINTER;
        // Catches what the core writes, so the stream form can be built from the same Save call
        // that serves the property bag. If the core writes nothing, value stays absent and the
        // header's flag becomes 0.
        class Collect : public PropertyBag {
        public:
            std::optional<std::string> value;
            std::optional<std::string> Read(std::string_view) override { return std::nullopt; }
            void Write(std::string_view, std::string_view text) override { value = std::string(text); }
        } collect;
        core_.Save(collect);
        const std::wstring text = collect.value ? Utf8ToWide(*collect.value) : std::wstring();
        // Two bytes for each UTF-16 unit, so "D" takes 2 bytes after the header and an absent
        // value takes none.
        const auto bytes = static_cast<std::uint32_t>(text.size() * 2);
        if (bytes > kMaxStreamText) return E_FAIL;
        // Four letters as a mark, the flag for a stored value at offset 6 and the length from
        // offset 8, low byte first: 300 bytes is 0x012C, written as 0x2C, 0x01. The two bytes
        // above are fixed zeros, so the limit checked before has to stay below 65536.
        unsigned char header[kStreamHeader] = {'T', 'L', 'C', 'D', 1, 0, static_cast<unsigned char>(collect.value ? 1 : 0), 0,
                                               static_cast<unsigned char>(bytes), static_cast<unsigned char>(bytes >> 8), 0, 0};
        ULONG written = 0;
        HRESULT hr = stream->Write(header, kStreamHeader, &written);
        if (SUCCEEDED(hr) && bytes) hr = stream->Write(text.data(), bytes, &written);
        if (FAILED(hr)) return STG_E_WRITEFAULT;
        // Reached after both writes succeeded; a failed save leaves the object marked as changed.
        if (clearDirty) dirty_ = false;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER* size) override {
        if (!size) return E_POINTER;
        size->QuadPart = kStreamHeader + kMaxStreamText;
        return S_OK;
    }

    // IOleObject. The control is a fixed-size picture at design time and nothing at run
    // time, so it needs no window of its own: activation only tells the site.
    HRESULT STDMETHODCALLTYPE SetClientSite(IOleClientSite* site) override {
        // The new site is stored before UserMode is read, because the answer comes from that site.
        // A null site is accepted and puts UserMode back to running.
        HoldSite(site);
        ReadUserMode();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetClientSite(IOleClientSite** site) override {
        if (!site) return E_POINTER;
        *site = site_;
        if (site_) site_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Close(DWORD) override {
        Deactivate();
        if (adviseHolder_) adviseHolder_->SendOnClose();  // the container's sinks hear of it
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetMoniker(DWORD, DWORD, IMoniker** moniker) override {
        if (!moniker) return E_POINTER;
        *moniker = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetClipboardData(DWORD, IDataObject** data) override {
        if (!data) return E_POINTER;
        *data = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DoVerb(LONG verb, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) override {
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
            // Verb numbers above zero belong to the control's own verbs and it has none, so they
            // get a success code that says "not valid"; an unknown negative one, a standard verb,
            // gets E_NOTIMPL.
            return verb > 0 ? OLEOBJ_S_INVALIDVERB : E_NOTIMPL;
        }
    }
    HRESULT STDMETHODCALLTYPE EnumVerbs(IEnumOLEVERB** verbs) override {
        if (!verbs) return E_POINTER;
        // The list comes from the class's registry entry, so what the container sees depends on
        // how the control was registered, not on the switch in DoVerb.
        return OleRegEnumVerbs(CLSID_CDDB, verbs);
    }
    HRESULT STDMETHODCALLTYPE Update() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE IsUpToDate() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetUserClassID(CLSID* clsid) override { return GetClassID(clsid); }
    HRESULT STDMETHODCALLTYPE GetUserType(DWORD form, LPOLESTR* type) override {
        if (!type) return E_POINTER;
        return OleRegGetUserType(CLSID_CDDB, form, type);
    }
    // Whatever size is asked for, the control stays 870 x 600 twips.
    HRESULT STDMETHODCALLTYPE SetExtent(DWORD aspect, SIZEL* size) override {
        if (!size) return E_POINTER;
        if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (size->cx <= 0 || size->cy <= 0) return E_INVALIDARG;
        return S_OK;
    }
    // Reports 1535 x 1058 HIMETRIC: 870 x 2540 / 1440 is 1534.58 and 600 x 2540 / 1440 is 1058.33,
    // rounded by MulDiv.
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, SIZEL* size) override {
        if (!size) return E_POINTER;
        if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        *size = FixedExtent();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Advise(IAdviseSink* sink, DWORD* connection) override {
        if (!sink || !connection) return E_POINTER;
        // The holder is made on first use and kept until the destructor, so a control nobody
        // watches does without one.
        if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
        return adviseHolder_->Advise(sink, connection);
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD connection) override {
        return adviseHolder_ ? adviseHolder_->Unadvise(connection) : OLE_E_NOCONNECTION;
    }
    // Before any Advise too: an empty enumerator, as containers expect one whenever S_OK.
    HRESULT STDMETHODCALLTYPE EnumAdvise(IEnumSTATDATA** advises) override {
        if (!advises) return E_POINTER;
        *advises = nullptr;
        if (!adviseHolder_ && FAILED(CreateOleAdviseHolder(&adviseHolder_))) return E_OUTOFMEMORY;
        return adviseHolder_->EnumAdvise(advises);
    }
    HRESULT STDMETHODCALLTYPE GetMiscStatus(DWORD, DWORD* status) override {
        if (!status) return E_POINTER;
        *status = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INVISIBLEATRUNTIME | OLEMISC_ACTIVATEWHENVISIBLE |
                  OLEMISC_INSIDEOUT | OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleControl
    HRESULT STDMETHODCALLTYPE GetControlInfo(CONTROLINFO* info) override {
        if (!info) return E_POINTER;
        if (info->cb < sizeof(CONTROLINFO)) return E_INVALIDARG;
        info->hAccel = nullptr;
        info->cAccel = 0;
        info->dwFlags = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnMnemonic(MSG*) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnAmbientPropertyChange(DISPID id) override {
        // DISPID_UNKNOWN says that several ambients changed without naming them, so UserMode may
        // be among them and is read again.
        if (id == DISPID_AMBIENT_USERMODE || id == DISPID_UNKNOWN) ReadUserMode();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE FreezeEvents(BOOL freeze) override {
        // A count, not a switch: two freezes need two thaws before events flow again. A thaw too
        // many leaves it at zero, so it cannot cancel a later freeze.
        if (freeze) ++frozen_;
        else if (frozen_ > 0) --frozen_;
        return S_OK;
    }

    // IOleInPlaceObject. The control is windowless by design: at run time it is invisible
    // (OLEMISC_INVISIBLEATRUNTIME) and at design time the container draws it through
    // IViewObject2, so a window would only cost a handle and messages nobody sees. It
    // is in-place active without one; GetWindow says so, and rectangles change nothing
    // because the size is fixed.
    HRESULT STDMETHODCALLTYPE GetWindow(HWND* window) override {
        if (!window) return E_POINTER;
        *window = nullptr;
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }  // no help
    HRESULT STDMETHODCALLTYPE InPlaceDeactivate() override {
        Deactivate();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UIDeactivate() override { return S_OK; }  // never UI-active: no UI
    HRESULT STDMETHODCALLTYPE SetObjectRects(LPCRECT position, LPCRECT clip) override {
        return position && clip ? S_OK : E_POINTER;
    }
    HRESULT STDMETHODCALLTYPE ReactivateAndUndo() override { return INPLACE_E_NOTUNDOABLE; }

    // IQuickActivate: the site, the view sink, the event sink and UserMode in one call.
    HRESULT STDMETHODCALLTYPE QuickActivate(QACONTAINER* container, QACONTROL* control) override {
        if (!container || !control) return E_POINTER;
        // Older containers pass a shorter QACONTAINER; the fields read here are in every form.
        if (container->cbSize < offsetof(QACONTAINER, colorFore) || control->cbSize < sizeof(QACONTROL))
            return E_INVALIDARG;
        HoldSite(container->pClientSite);  // UserMode comes with the flags, not from the ambient
        userMode_ = (container->dwAmbientFlags & QACONTAINER_USERMODE) != 0;
        if (container->pAdviseSink) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
        control->dwEventCookie = 0;
        // A sink that cannot be connected does not fail the activation; the container learns it
        // from the cookie being 0.
        if (container->pUnkEventSink && FAILED(point_.Advise(container->pUnkEventSink, &control->dwEventCookie)))
            control->dwEventCookie = 0;
        GetMiscStatus(DVASPECT_CONTENT, &control->dwMiscStatus);
        control->dwViewStatus = 0;        // the picture at design time, nothing at run time
        control->dwPropNotifyCookie = 0;  // no property change notifications
        control->dwPointerActivationPolicy = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetContentExtent(LPSIZEL size) override { return SetExtent(DVASPECT_CONTENT, size); }
    HRESULT STDMETHODCALLTYPE GetContentExtent(LPSIZEL size) override {
        return static_cast<IOleObject*>(this)->GetExtent(DVASPECT_CONTENT, size);
    }

    // IViewObject2: the picture fills the bounds at design time; at run time the control
    // is invisible and draws nothing.
    HRESULT STDMETHODCALLTYPE Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC dc, LPCRECTL bounds,
                                   LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) override {
        if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (!dc || !bounds) return E_INVALIDARG;
        // Success without drawing: a failure code would tell the container that something went
        // wrong, while an invisible control has simply nothing to show.
        if (userMode_) return S_OK;
        HRSRC found = FindResourceW(Module(), MAKEINTRESOURCEW(100), MAKEINTRESOURCEW(2));  // RT_BITMAP
        // A bitmap resource is the DIB without its file header, so it can be read where it lies.
        // Resource memory belongs to the module and needs no release.
        const auto* info = found ? static_cast<const BITMAPINFO*>(LockResource(LoadResource(Module(), found))) : nullptr;
        if (!info) return E_UNEXPECTED;
        // A colour count of 0 means a full palette for the depth: 4 bits a pixel give 16 entries,
        // 8 bits 256. This holds for bitmaps with a palette, so the picture must stay at 8 bits a
        // pixel or fewer.
        const DWORD colours = info->bmiHeader.biClrUsed ? info->bmiHeader.biClrUsed : 1u << info->bmiHeader.biBitCount;
        // The pixels follow the header and the palette. With a 40-byte header and 16 colours of 4
        // bytes they begin at 40 + 64 = 104.
        const auto* bits = reinterpret_cast<const BYTE*>(info) + info->bmiHeader.biSize + colours * sizeof(RGBQUAD);
        StretchDIBits(dc, bounds->left, bounds->top, bounds->right - bounds->left, bounds->bottom - bounds->top, 0, 0,
                      info->bmiHeader.biWidth, info->bmiHeader.biHeight, bits, info, DIB_RGB_COLORS, SRCCOPY);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** set) override {
        if (!set) return E_POINTER;
        *set = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Freeze(DWORD, LONG, void*, DWORD* freeze) override {
        if (!freeze) return E_POINTER;
        *freeze = 0;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Unfreeze(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override {
        // The new sink gains its reference before the old one loses its own. If both are the same
        // object, the other order could destroy it in between.
        if (sink) sink->AddRef();
        if (viewSink_) viewSink_->Release();
        viewSink_ = sink;
        viewAspects_ = aspects;
        viewFlags_ = flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override {
        // Each of the three results is optional and filled where asked for; a sink handed out
        // carries a reference for the caller to release.
        if (aspects) *aspects = viewAspects_;
        if (flags) *flags = viewFlags_;
        if (sink) {
            *sink = viewSink_;
            if (viewSink_) viewSink_->AddRef();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) override {
        return static_cast<IOleObject*>(this)->GetExtent(aspect, size);
    }

private:
    // 870 x 600 twips in HIMETRIC (1440 twips and 2540 HIMETRIC to the inch), rounded.
    static SIZEL FixedExtent() { return {MulDiv(870, 2540, 1440), MulDiv(600, 2540, 1440)}; }

    // The container's window, through its in-place site, for the control's message boxes
    // to belong to; none without such a site.
    HWND ContainerWindow() const {
        // Asked each time a message box needs an owner, through the callback given in the
        // constructor, so a site set or changed later is respected.
        HWND window = nullptr;
        IOleInPlaceSite* inPlace = nullptr;
        if (site_ && SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) {
            if (FAILED(inPlace->GetWindow(&window))) window = nullptr;
            inPlace->Release();
        }
        return window;
    }

    void HoldSite(IOleClientSite* site) {
        // AddRef before Release, as in SetAdvise, so that setting the same site again cannot drop
        // its last reference.
        if (site) site->AddRef();
        if (site_) site_->Release();
        site_ = site;
    }

    // The container's ambient UserMode; without a site (or an answer) the control is
    // running, as the ambient's default says.
    void ReadUserMode() {
        // Set first, so that a missing site, a site without IDispatch or a failed query all leave
        // the default in place.
        userMode_ = true;
        IDispatch* ambient = nullptr;
        if (!site_ || FAILED(site_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&ambient)))) return;
        VARIANT value;
        VariantInit(&value);
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        // The answer is converted to a boolean, as a container may give it in another type. If the
        // query or the conversion fails, the control stays in run mode.
        if (SUCCEEDED(ambient->Invoke(DISPID_AMBIENT_USERMODE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                      &none, &value, nullptr, nullptr)) &&
            SUCCEEDED(VariantChangeType(&value, &value, 0, VT_BOOL)))
            userMode_ = V_BOOL(&value) != VARIANT_FALSE;
        VariantClear(&value);
        ambient->Release();
    }

    HRESULT Activate() {
        if (!site_) return E_UNEXPECTED;  // the site comes first (OLEMISC_SETCLIENTSITEFIRST)
        // A second show verb on an active control succeeds without notifying the site again, which
        // keeps activations and deactivations paired.
        if (active_) return S_OK;
        IOleInPlaceSite* inPlace = nullptr;
        if (SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) {
            // Compared with S_OK, not tested with SUCCEEDED: a site refuses with S_FALSE, which is
            // a success code. After a refusal the control stays inactive but still asks to be
            // shown below.
            if (inPlace->CanInPlaceActivate() == S_OK) {
                inPlace->OnInPlaceActivate();
                active_ = true;
            }
            inPlace->Release();
        }
        site_->ShowObject();
        return S_OK;
    }

    void Deactivate() {
        if (!active_ || !site_) return;
        // Cleared before the site is told, so if the container closes or deactivates the control
        // again from inside the notification, that call returns at once.
        active_ = false;
        IOleInPlaceSite* inPlace = nullptr;
        if (SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)))) {
            inPlace->OnInPlaceDeactivate();
            inPlace->Release();
        }
    }

    // The creator's reference. CreateCddb drops it after its QueryInterface.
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
    // From here on the order of the members matters. They are built top to bottom and destroyed
    // bottom to top: the settings precede the box and device that use them, the real socket and
    // timer precede their guards, and core_ follows its services. On destruction the connection
    // point goes first, then the core, then what the core used.
    windows::WindowsSettings settings_;
    windows::WindowsMessageBox box_;
    windows::WindowsComputerName computer_;
    MciDevice device_;
    windows::WinsockSocket winsock_;
    windows::WindowsTimer wintimer_;
    GuardedSocket socket_;
    GuardedTimer timer_;
    windows::WindowsCacheFiles cacheFiles_;
    CDDB core_;
    ConnectionPoint point_;
};

// Answers for its own two interfaces and none of the control's: a connection point is a separate
// COM object in identity, though it shares the control's count.
HRESULT STDMETHODCALLTYPE ConnectionPoint::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IConnectionPoint*>(this);
    return S_OK;
}

// The point lives and dies with its control.
ULONG STDMETHODCALLTYPE ConnectionPoint::AddRef() { return owner_.AddRef(); }
ULONG STDMETHODCALLTYPE ConnectionPoint::Release() { return owner_.Release(); }

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    return owner_.QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IDispatch* dispatch = nullptr;
    // Asks for the event interface first and settles for plain IDispatch, which many script hosts
    // offer instead. Events are sent by number through Invoke, so either one works.
    if (FAILED(sink->QueryInterface(DIID___CDDB, reinterpret_cast<void**>(&dispatch))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
        return CONNECT_E_CANNOTCONNECT;
    HRESULT hr = S_OK;
    try {
        auto entry = std::make_unique<Sink>(dispatch, nextCookie_, owner_.frozen());
        // Room first: once the core holds the sink, nothing may fail before the point holds
        // it too, or the core would be left calling a sink that is gone.
        sinks_.reserve(sinks_.size() + 1);
        // The entry goes to the core by address and then into the vector. Thanks to the reserved
        // room push_back cannot throw, and the cookie number moves on after that, so a failed
        // attempt uses none up.
        entry->coreCookie = owner_.core().Advise(entry.get());
        *cookie = entry->cookie;
        sinks_.push_back(std::move(entry));
        ++nextCookie_;
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    dispatch->Release();  // the sink holds its own reference
    return hr;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::EnumConnections(IEnumConnections** connections) {
    if (!connections) return E_POINTER;
    *connections = nullptr;
    std::vector<CONNECTDATA> all;
    try {
        // Copies bare pointers, which the Sinks keep alive while the list is built; the snapshot
        // then takes its own references, so a later Unadvise does not disturb an enumeration in
        // progress.
        for (const auto& sink : sinks_) all.push_back({sink->dispatch(), sink->cookie});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return ConnectionSnapshot::Create(std::move(all), connections);
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Unadvise(DWORD cookie) {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if ((*it)->cookie != cookie) continue;
        // The core lets go before the Sink is destroyed; the other way round it would hold the
        // address of a deleted object. Erasing invalidates the iterator, which is fine because the
        // function returns straight after.
        owner_.core().Unadvise((*it)->coreCookie);
        sinks_.erase(it);
        return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
}

} // namespace

namespace {

// Loaded once per load of the module and kept: every object and registration uses the same
// one. The first objects of a process may be made on many threads (one apartment each) at
// once: one of them loads it while the others wait. A load that fails is tried again by the
// next caller.
INIT_ONCE g_libraryOnce = INIT_ONCE_STATIC_INIT;
// Holds the module's own reference, set once by the callback below and dropped in
// ReleaseTypeLibrary. Callers of TypeLibrary get references of their own.
ITypeLib* g_library = nullptr;

// The one-time initialiser run by InitOnceExecuteOnce. The reason for a failure leaves through
// result, since the return value says no more than done or not done; FALSE keeps the step open for
// another try.
BOOL CALLBACK LoadTypeLibraryOnce(PINIT_ONCE, PVOID result, PVOID*) {
    HRESULT& hr = *static_cast<HRESULT*>(result);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(Module(), path, MAX_PATH);
    // A result equal to the buffer size means the path was cut short, and loading from a truncated
    // path could open the wrong file or none.
    if (n == 0 || n >= MAX_PATH) {
        hr = E_UNEXPECTED;
        return FALSE;
    }
    ITypeLib* loaded = nullptr;
    // REGKIND_NONE loads the library from the module's own file without writing to the registry,
    // so creating an object changes nothing on the machine.
    hr = LoadTypeLibEx(path, REGKIND_NONE, &loaded);
    if (FAILED(hr)) return FALSE;
    g_library = loaded;
    return TRUE;
}

} // namespace

HRESULT TypeLibrary(ITypeLib** library) {
    if (!library) return E_POINTER;
    *library = nullptr;
    HRESULT hr = S_OK;
    // Prefers the callback's error. E_FAIL covers the case where the one-time mechanism itself
    // failed and hr still says success.
    if (!InitOnceExecuteOnce(&g_libraryOnce, &LoadTypeLibraryOnce, &hr, nullptr)) return FAILED(hr) ? hr : E_FAIL;
    g_library->AddRef();
    *library = g_library;
    return S_OK;
}

// At unload, when no object is left and no other thread runs the module's code.
void ReleaseTypeLibrary() {
    // Nothing to release if no object or registration ever asked for the library. Resetting the
    // once-flag along with the pointer keeps the two in step: a flag left at "done" beside a null
    // pointer would make the next TypeLibrary call use null.
    if (g_library) g_library->Release();
    g_library = nullptr;
    InitOnceInitialize(&g_libraryOnce);
}

// Makes a control and returns the interface asked for. The type library is needed just long enough
// to fetch the interface's description, which the new object then keeps.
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
    // Index -1 asks a dual interface for its other description. The old one is released after the
    // new one has been obtained from it; if there is no such view, the first one stays in use.
    if (SUCCEEDED(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) && SUCCEEDED(info->GetRefTypeInfo(ref, &vtable))) {
        info->Release();
        info = vtable;
    }
    CddbObject* control = nullptr;
    try {
        control = new CddbObject(info);
    } catch (const std::bad_alloc&) {
        // When the allocation fails no object exists to take over the reference, so it is released
        // here; otherwise the control's destructor does it.
        info->Release();
        return E_OUTOFMEMORY;
    }
    // The object starts with one reference and a successful query adds the caller's, so the
    // Release leaves exactly that one. For an unsupported interface the Release brings the count
    // to zero and deletes the control, so nothing leaks.
    hr = control->QueryInterface(riid, object);
    control->Release();
    return hr;
}

} // namespace tracklore::com
