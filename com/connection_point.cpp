// The connection point and enumerators: the control's one connection point for __CDDB,
// its sinks (each an IDispatch the core calls through ControlEvents), the snapshot
// enumerators of points and connections, and the object's IConnectionPointContainer.
#include "connection_point.h"

#include "cddb_object.h"
#include "errors.h"
#include "module.h"

#include <cstddef>

namespace tracklore::com {

// One host sink of __CDDB, as the core's ControlEvents: each event is an IDispatch::Invoke
// with by-reference arguments, so that what AllServerMessages' handler writes comes back.
class Sink : public ControlEvents {
public:
    Sink(IDispatch* sink, DWORD pointCookie, const LONG& frozen)
        : cookie(pointCookie), sink_(sink), frozen_(frozen) {
        sink_->AddRef();
    }
    ~Sink() override { sink_->Release(); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    IDispatch* dispatch() const { return sink_; }
    const DWORD cookie;
    std::uint32_t coreCookie = 0;

    void AllServerMessages(std::string& Text) override {
        BSTR text = ToBstr(Text);
        VARIANT arg;
        V_VT(&arg) = VT_BSTR | VT_BYREF;
        V_BSTRREF(&arg) = &text;
        Call(1, &arg, 1);
        Text = FromBstr(text);
        SysFreeString(text);
    }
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
    void Call(DISPID id, VARIANT* args, UINT count) {
        if (frozen_ > 0) return;  // the container froze events: they are not delivered
        DISPPARAMS params{args, nullptr, count, 0};
        IDispatch* sink = sink_;
        sink->AddRef();  // the handler may unadvise itself
        sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        sink->Release();
    }

    IDispatch* sink_;
    const LONG& frozen_;
};

namespace {

// A snapshot enumerator (IEnumConnectionPoints, IEnumConnections) over items that hold
// an interface: the snapshot keeps a reference to each, clones share it, and every item
// handed out carries a reference of its own for the caller to release.
template <typename Enum, typename Item, IUnknown* (*UnknownOf)(const Item&), const IID& kIid>
class Snapshot final : public Enum {
public:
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
        try {
            *out = new Snapshot(held_, at_);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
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

    LONG refs_ = 1;
    std::shared_ptr<const Held> held_;
    std::size_t at_;
};

IUnknown* PointUnknown(IConnectionPoint* const& point) { return point; }
IUnknown* ConnectionUnknown(const CONNECTDATA& connection) { return connection.pUnk; }
using PointSnapshot = Snapshot<IEnumConnectionPoints, IConnectionPoint*, &PointUnknown, IID_IEnumConnectionPoints>;
using ConnectionSnapshot = Snapshot<IEnumConnections, CONNECTDATA, &ConnectionUnknown, IID_IEnumConnections>;

} // namespace

ConnectionPoint::ConnectionPoint(CddbObject& owner) : owner_(owner) {}
ConnectionPoint::~ConnectionPoint() { sinks_.clear(); }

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

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = DIID___CDDB;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    return owner_.QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(container));
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    IDispatch* dispatch = nullptr;
    if (FAILED(sink->QueryInterface(DIID___CDDB, reinterpret_cast<void**>(&dispatch))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
        return CONNECT_E_CANNOTCONNECT;
    HRESULT hr = S_OK;
    try {
        auto entry = std::make_unique<Sink>(dispatch, nextCookie_, owner_.frozen());
        // Room first: once the core holds the sink, nothing may fail before the point holds
        // it too, or the core would be left calling a sink that is gone.
        sinks_.reserve(sinks_.size() + 1);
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
        for (const auto& sink : sinks_) all.push_back({sink->dispatch(), sink->cookie});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return ConnectionSnapshot::Create(std::move(all), connections);
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Unadvise(DWORD cookie) {
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if ((*it)->cookie != cookie) continue;
        owner_.core().Unadvise((*it)->coreCookie);
        sinks_.erase(it);
        return S_OK;
    }
    return CONNECT_E_NOCONNECTION;
}

// IConnectionPointContainer
HRESULT STDMETHODCALLTYPE CddbObject::EnumConnectionPoints(IEnumConnectionPoints** points) {
    return PointSnapshot::Create({&point_}, points);
}

HRESULT STDMETHODCALLTYPE CddbObject::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    if (riid != DIID___CDDB) return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *point = &point_;
    return S_OK;
}

} // namespace tracklore::com
