#pragma once
// The control's one connection point, for the event interface __CDDB: the sinks hosts
// advise, each handed to the core as its ControlEvents.
#include <ocidl.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tracklore::com {

class CddbObject;
class Sink;

class ConnectionPoint : public IConnectionPoint {
public:
    explicit ConnectionPoint(CddbObject& owner);
    ~ConnectionPoint();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) override;

private:
    CddbObject& owner_;
    std::vector<std::unique_ptr<Sink>> sinks_;
    DWORD nextCookie_ = 1;
};

} // namespace tracklore::com
