// Persistence: the one property DriveLetter saved and loaded through the container's
// property bag (IPersistPropertyBag) or stream (IPersistStreamInit, IPersistStream), and
// IPersist's class id.
#include "cddb_object.h"
#include "errors.h"

#include "control/saved_state.h"

#include <optional>
#include <string>

namespace tracklore::com {
namespace {

using windows::Utf8ToWide;

// The container's property bag as the core's: a missing key reads as absent, any other
// failure of the bag (or a value that is not text) is the load's failure.
class BagAdapter : public PropertyBag {
public:
    BagAdapter(IPropertyBag* bag, IErrorLog* log) : bag_(bag), log_(log) {}
    HRESULT failure = S_OK;

    std::optional<std::string> Read(std::string_view name) override {
        const std::wstring key = Utf8ToWide(name);
        VARIANT value;
        VariantInit(&value);
        V_VT(&value) = VT_BSTR;
        const HRESULT hr = bag_->Read(key.c_str(), &value, log_);
        if (hr == E_INVALIDARG) return std::nullopt;
        if (SUCCEEDED(hr) && V_VT(&value) != VT_BSTR && FAILED(VariantChangeType(&value, &value, 0, VT_BSTR))) {
            VariantClear(&value);
            Fail(DISP_E_TYPEMISMATCH);
        }
        if (FAILED(hr)) Fail(hr);
        std::string text = FromBstr(V_BSTR(&value));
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
        VariantClear(&value);
        if (FAILED(hr)) Fail(hr);
    }

private:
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

} // namespace

// IPersist, IPersistPropertyBag, IPersistStreamInit: the one property DriveLetter.
HRESULT STDMETHODCALLTYPE CddbObject::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = CLSID_CDDB;
    return S_OK;
}

// A new instance keeps its initial state: DriveLetter stays empty.
HRESULT STDMETHODCALLTYPE CddbObject::InitNew() {
    if (initialized_) return CO_E_ALREADYINITIALIZED;
    initialized_ = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::Load(IPropertyBag* bag, IErrorLog* log) {
    if (!bag) return E_POINTER;
    if (initialized_) return CO_E_ALREADYINITIALIZED;
    BagAdapter adapter(bag, log);
    try {
        core_.Load(adapter);
    } catch (const Failure&) {
        return FAILED(adapter.failure) ? adapter.failure : E_FAIL;
    }
    initialized_ = true;
    dirty_ = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::Save(IPropertyBag* bag, BOOL clearDirty, BOOL) {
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

HRESULT STDMETHODCALLTYPE CddbObject::IsDirty() { return dirty_ ? S_OK : S_FALSE; }

HRESULT STDMETHODCALLTYPE CddbObject::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    if (initialized_) return CO_E_ALREADYINITIALIZED;
    char header[kStreamHeader];
    ULONG got = 0;
    if (FAILED(stream->Read(header, kStreamHeader, &got)) || got != kStreamHeader) return STG_E_READFAULT;
    const std::optional<SavedStateHeader> saved = ParseSavedStateHeader(std::string_view(header, kStreamHeader));
    if (!saved) return E_FAIL;
    const std::uint32_t bytes = saved->textBytes;
    std::string text(bytes, '\0');
    if (bytes && (FAILED(stream->Read(text.data(), bytes, &got)) || got != bytes)) return STG_E_READFAULT;
    // The same rules as the property bag: absent means "D", present is taken whole.
    class Stored : public PropertyBag {
    public:
        std::optional<std::string> value;
        std::optional<std::string> Read(std::string_view) override { return value; }
        void Write(std::string_view, std::string_view) override {}
    } stored;
    if (saved->stored) stored.value = SavedTextToUtf8(text);
    core_.Load(stored);
    initialized_ = true;
    dirty_ = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::Save(IStream* stream, BOOL clearDirty) {
    if (!stream) return E_POINTER;
    class Collect : public PropertyBag {
    public:
        std::optional<std::string> value;
        std::optional<std::string> Read(std::string_view) override { return std::nullopt; }
        void Write(std::string_view, std::string_view text) override { value = std::string(text); }
    } collect;
    core_.Save(collect);
    const std::wstring text = collect.value ? Utf8ToWide(*collect.value) : std::wstring();
    const auto bytes = static_cast<std::uint32_t>(text.size() * 2);
    if (bytes > kMaxStreamText) return E_FAIL;
    unsigned char header[kStreamHeader] = {'T', 'L', 'C', 'D', 1, 0, static_cast<unsigned char>(collect.value ? 1 : 0), 0,
                                           static_cast<unsigned char>(bytes), static_cast<unsigned char>(bytes >> 8), 0, 0};
    ULONG written = 0;
    HRESULT hr = stream->Write(header, kStreamHeader, &written);
    if (SUCCEEDED(hr) && bytes) hr = stream->Write(text.data(), bytes, &written);
    if (FAILED(hr)) return STG_E_WRITEFAULT;
    if (clearDirty) dirty_ = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CddbObject::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    size->QuadPart = kStreamHeader + kMaxStreamText;
    return S_OK;
}

} // namespace tracklore::com
