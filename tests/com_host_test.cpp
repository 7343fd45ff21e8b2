// A C++ host of Tracklore.ocx under Wine: creation by ProgID, interfaces and reference
// counts, dispatch through the type library, connection points, and a whole lookup of a
// cue image mapped to a drive letter against the project's server, with events arriving
// through this thread's message loop.
#include "support/disc_image.h"

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include "tracklore_h.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;

std::wstring OcxPath() {
    std::wstring path = L"Z:";
    for (const char c : std::string(TRACKLORE_OCX)) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
    return path;
}

HMODULE Server() {
    static HMODULE module = LoadLibraryW(OcxPath().c_str());
    return module;
}

HRESULT CallExport(const char* name) {
    const auto f = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(Server(), name)));
    return f ? f() : E_FAIL;
}

class Com : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        ASSERT_NE(Server(), nullptr);
        ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
    }
    void TearDown() override {
        EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);
        CLSID clsid;
        EXPECT_NE(CLSIDFromProgID(L"Tracklore.CDDB", &clsid), S_OK) << "unregistering left the ProgID";
        CoUninitialize();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Com);

std::wstring RegistryText(const std::wstring& key, const wchar_t* name = nullptr) {
    wchar_t value[512] = {};
    DWORD bytes = sizeof value - sizeof(wchar_t);
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return L"<missing>";
    return value;
}

TEST(ComRegistration, WritesTheClassKeys) {
    const std::wstring clsid = L"CLSID\\{F1BB7731-CFD3-41A6-8C55-BFA708CF96DB}";
    struct Row {
        std::wstring key;
        const wchar_t* name;
        std::wstring value;
    };
    for (const Row& row : {Row{clsid + L"\\InprocServer32", nullptr, OcxPath()},
                           Row{clsid + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
                           Row{clsid + L"\\ProgID", nullptr, L"Tracklore.CDDB"},
                           Row{clsid + L"\\Control", nullptr, L""},
                           Row{clsid + L"\\MiscStatus", nullptr, L"132497"},
                           Row{clsid + L"\\MiscStatus\\1", nullptr, L"132497"},
                           Row{clsid + L"\\ToolboxBitmap32", nullptr, OcxPath() + L", 30000"},
                           Row{clsid + L"\\TypeLib", nullptr, L"{B8D79087-3561-4B31-A487-951A9A965AEE}"},
                           Row{clsid + L"\\Version", nullptr, L"1.0"},
                           Row{L"Tracklore.CDDB\\CLSID", nullptr, L"{F1BB7731-CFD3-41A6-8C55-BFA708CF96DB}"}})
        EXPECT_EQ(RegistryText(row.key, row.name), row.value) << std::string(row.key.begin(), row.key.end());
    ITypeLib* library = nullptr;
    EXPECT_EQ(LoadRegTypeLib(LIBID_Tracklore, 1, 0, 1033, &library), S_OK) << "the type library is registered";
    if (library) library->Release();
    // Registering twice is no failure.
    EXPECT_EQ(CallExport("DllRegisterServer"), S_OK);
}

TEST(ComResources, VersionAndBitmaps) {
    const std::wstring path = OcxPath();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    struct Row {
        const wchar_t* name;
        const wchar_t* value;
    };
    for (const Row& row : {Row{L"ProductName", L"Tracklore"}, Row{L"InternalName", L"Tracklore"},
                           Row{L"OriginalFilename", L"Tracklore.ocx"}, Row{L"FileVersion", L"1.00"},
                           Row{L"ProductVersion", L"1.00"}, Row{L"OLESelfRegister", L""}}) {
        wchar_t* text = nullptr;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + row.name;
        ASSERT_TRUE(VerQueryValueW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &length))
            << std::string(key.begin(), key.end());
        EXPECT_EQ(std::wstring(text), row.value);
    }
    struct Picture {
        int id;
        LONG width, height;
        WORD bits;
    };
    for (const Picture& p : {Picture{30000, 16, 15, 4}, Picture{100, 58, 40, 8}}) {
        HRSRC found = FindResourceW(Server(), MAKEINTRESOURCEW(p.id), MAKEINTRESOURCEW(2));  // RT_BITMAP
        ASSERT_NE(found, nullptr) << p.id;
        const auto* info = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(Server(), found)));
        EXPECT_EQ(info->biWidth, p.width) << p.id;
        EXPECT_EQ(info->biHeight, p.height) << p.id;
        EXPECT_EQ(info->biBitCount, p.bits) << p.id;
    }
    EXPECT_NE(FindResourceW(Server(), MAKEINTRESOURCEW(1), L"TYPELIB"), nullptr);
}

_CDDB* Create() {
    CLSID clsid;
    if (FAILED(CLSIDFromProgID(L"Tracklore.CDDB", &clsid))) return nullptr;
    _CDDB* control = nullptr;
    CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__CDDB, reinterpret_cast<void**>(&control));
    return control;
}

std::wstring Text(const VARIANT& v) { return V_VT(&v) == VT_BSTR ? std::wstring(V_BSTR(&v), SysStringLen(V_BSTR(&v))) : L"<not text>"; }

TEST(ComObject, InterfacesAndReferenceCounts) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_FALSE) << "an object is alive";
    EXPECT_EQ(control->AddRef(), 2u);
    EXPECT_EQ(control->Release(), 1u);
    for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID__CDDB, &IID_IProvideClassInfo, &IID_IProvideClassInfo2,
                           &IID_IConnectionPointContainer, &IID_ISupportErrorInfo, &IID_IPersist,
                           &IID_IPersistPropertyBag, &IID_IPersistStreamInit, &IID_IPersistStream}) {
        IUnknown* other = nullptr;
        EXPECT_EQ(control->QueryInterface(*iid, reinterpret_cast<void**>(&other)), S_OK);
        if (other) {
            EXPECT_EQ(other->Release(), 1u);
        }
    }
    IUnknown* none = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(control->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(control->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    IProvideClassInfo2* info = nullptr;
    control->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info));
    GUID events{};
    EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events), S_OK);
    EXPECT_TRUE(IsEqualGUID(events, DIID___CDDB));
    info->Release();

    EXPECT_EQ(control->Release(), 0u);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}

TEST(ComObject, VtableMembers) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    BSTR letter = SysAllocString(L"e:\\");
    EXPECT_EQ(control->put_DriveLetter(&letter), S_OK);
    EXPECT_EQ(std::wstring(letter), L"e:\\") << "the argument is not changed";
    SysFreeString(letter);
    BSTR got = nullptr;
    EXPECT_EQ(control->get_DriveLetter(&got), S_OK);
    EXPECT_EQ(std::wstring(got), L"e");
    SysFreeString(got);
    LONG count = -1;
    EXPECT_EQ(control->GetTrackCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    LONG index = 0;
    VARIANT name;
    EXPECT_EQ(control->GetTrackName(&index, &name), S_OK);
    EXPECT_EQ(V_VT(&name), VT_EMPTY);
    EXPECT_EQ(control->get_DriveLetter(nullptr), E_POINTER);
    EXPECT_EQ(control->GetTrackName(nullptr, &name), E_POINTER);
    EXPECT_EQ(control->Connect(nullptr, nullptr), E_POINTER);
    control->Release();
}

TEST(ComObject, DispatchThroughTheTypeLibrary) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    struct Row {
        const wchar_t* name;
        DISPID id;
    };
    for (const Row& row : {Row{L"DriveLetter", 0x68030000}, Row{L"QueryCD", 0x60030006}, Row{L"Connect", 0x60030007},
                           Row{L"GetTrackName", 0x60030009}, Row{L"GetTrackCount", 0x6003000A},
                           Row{L"About", DISPID_ABOUTBOX}}) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(row.name)};
        DISPID id = 0;
        EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        EXPECT_EQ(id, row.id);
    }
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Frobnicate")};
    DISPID id = 0;
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);

    // A value where the member takes a reference: the type library passes a copy.
    VARIANT arg;
    V_VT(&arg) = VT_BSTR;
    V_BSTR(&arg) = SysAllocString(L"QZ");
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&arg, &put, 1, 1};
    EXPECT_EQ(control->Invoke(0x68030000, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr), S_OK);
    VariantClear(&arg);
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(control->Invoke(0x68030000, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(Text(result), L"Q");
    VariantClear(&result);

    // The wrong type is a type mismatch, not a crash.
    IUnknown* self = nullptr;
    control->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self));
    V_VT(&arg) = VT_UNKNOWN;
    V_UNKNOWN(&arg) = self;
    UINT bad = 99;
    DISPPARAMS wrong{&arg, nullptr, 1, 0};
    const HRESULT mismatch = control->Invoke(0x60030009, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &wrong, &result, nullptr, &bad);
    EXPECT_TRUE(mismatch == DISP_E_TYPEMISMATCH || mismatch == DISP_E_BADVARTYPE) << std::hex << mismatch;
    self->Release();
    EXPECT_EQ(control->Invoke(0x60030006, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, nullptr, nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(control->Invoke(0x12345, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(control->Release(), 0u);
}

// A container's property bag in memory; `failing` makes every call fail, and values
// are handed out as stored, whatever type they have.
class MemoryBag : public IPropertyBag {
public:
    std::map<std::wstring, std::wstring> text;
    std::vector<std::wstring> writes;
    bool failing = false;
    bool storesAnObject = false;  // DriveLetter holds an IUnknown, not text
    IUnknown* object = nullptr;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        *out = nullptr;
        if (riid != IID_IUnknown && riid != IID_IPropertyBag) return E_NOINTERFACE;
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        if (failing) return E_FAIL;
        if (storesAnObject) {
            V_VT(value) = VT_UNKNOWN;
            V_UNKNOWN(value) = object;
            object->AddRef();
            return S_OK;
        }
        const auto it = text.find(name);
        if (it == text.end()) return E_INVALIDARG;
        V_VT(value) = VT_BSTR;
        V_BSTR(value) = SysAllocString(it->second.c_str());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(LPCOLESTR name, VARIANT* value) override {
        if (failing) return E_FAIL;
        writes.push_back(std::wstring(name) + L"=" + V_BSTR(value));
        text[name] = V_BSTR(value);
        return S_OK;
    }
};

template <typename T>
T* As(_CDDB* control, REFIID iid) {
    T* p = nullptr;
    control->QueryInterface(iid, reinterpret_cast<void**>(&p));
    return p;
}

std::wstring Letter(_CDDB* control) {
    BSTR got = nullptr;
    control->get_DriveLetter(&got);
    std::wstring text = got ? got : L"";
    SysFreeString(got);
    return text;
}

void Put(_CDDB* control, const wchar_t* letter) {
    BSTR text = SysAllocString(letter);
    control->put_DriveLetter(&text);
    SysFreeString(text);
}

TEST(ComPersistence, PropertyBagHoldsOneValueWithDefaultD) {
    MemoryBag bag;
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IPersistPropertyBag* persist = As<IPersistPropertyBag>(control, IID_IPersistPropertyBag);
    ASSERT_NE(persist, nullptr);
    EXPECT_EQ(persist->InitNew(), S_OK);
    EXPECT_EQ(Letter(control), L"") << "a new instance is empty until set";
    EXPECT_EQ(persist->Load(&bag, nullptr), CO_E_ALREADYINITIALIZED);
    Put(control, L"D");
    EXPECT_EQ(persist->Save(&bag, TRUE, FALSE), S_OK);
    EXPECT_TRUE(bag.writes.empty()) << "the default is not written";
    Put(control, L"EF");
    EXPECT_EQ(persist->Save(&bag, TRUE, FALSE), S_OK);
    EXPECT_THAT(bag.writes, ElementsAre(L"DriveLetter=E"));
    persist->Release();
    control->Release();

    struct Row {
        const wchar_t* stored;  // null: no key
        const wchar_t* loaded;
    };
    for (const Row& row : {Row{nullptr, L"D"}, Row{L"", L""}, Row{L"EF", L"EF"}}) {
        MemoryBag store;
        if (row.stored) store.text[L"DriveLetter"] = row.stored;
        _CDDB* fresh = Create();
        IPersistPropertyBag* p = As<IPersistPropertyBag>(fresh, IID_IPersistPropertyBag);
        EXPECT_EQ(p->Load(&store, nullptr), S_OK);
        EXPECT_EQ(Letter(fresh), row.loaded);
        p->Release();
        EXPECT_EQ(fresh->Release(), 0u);
    }
}

TEST(ComPersistence, FailingOrWrongBagsAreErrors) {
    MemoryBag failing;
    failing.failing = true;
    MemoryBag object;
    object.storesAnObject = true;
    object.object = &failing;
    struct Row {
        MemoryBag* bag;
        HRESULT expected;
    };
    for (const Row& row : {Row{&failing, E_FAIL}, Row{&object, DISP_E_TYPEMISMATCH}}) {
        _CDDB* control = Create();
        IPersistPropertyBag* p = As<IPersistPropertyBag>(control, IID_IPersistPropertyBag);
        EXPECT_EQ(p->Load(row.bag, nullptr), row.expected);
        EXPECT_EQ(Letter(control), L"") << "nothing loaded half";
        EXPECT_EQ(p->Load(nullptr, nullptr), E_POINTER);
        p->Release();
        EXPECT_EQ(control->Release(), 0u);
    }
    _CDDB* control = Create();
    IPersistPropertyBag* p = As<IPersistPropertyBag>(control, IID_IPersistPropertyBag);
    Put(control, L"Q");
    EXPECT_EQ(p->Save(&failing, TRUE, FALSE), E_FAIL);
    p->Release();
    EXPECT_EQ(control->Release(), 0u);
}

TEST(ComPersistence, StreamRoundTripAndGarbage) {
    for (const wchar_t* letter : {L"Q", L"D", L"", L"\u00c9"}) {
        _CDDB* control = Create();
        Put(control, letter);
        IPersistStreamInit* p = As<IPersistStreamInit>(control, IID_IPersistStreamInit);
        EXPECT_EQ(p->IsDirty(), S_OK);
        IStream* stream = nullptr;
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        EXPECT_EQ(p->Save(stream, TRUE), S_OK);
        EXPECT_EQ(p->IsDirty(), S_FALSE);
        p->Release();
        control->Release();

        LARGE_INTEGER start{};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        _CDDB* fresh = Create();
        IPersistStreamInit* q = As<IPersistStreamInit>(fresh, IID_IPersistStreamInit);
        EXPECT_EQ(q->Load(stream), S_OK);
        EXPECT_EQ(Letter(fresh), std::wstring(letter).empty() ? L"" : letter);
        q->Release();
        fresh->Release();
        stream->Release();
    }

    const std::vector<std::string> garbage{
        "", "TLC", std::string("TLCD\x02\0\x01\0\x02\0\0\0Q\0", 14), std::string("TLCD\x01\0\x01\0\x03\0\0\0Q\0\0", 15),
        std::string("TLCD\x01\0\x01\0\x00\x10\0\0", 12), std::string("TLCD\x01\0\x01\0\x04\0\0\0Q", 13),
        std::string("XXXX\x01\0\x01\0\x02\0\0\0Q\0", 14)};
    for (const std::string& bytes : garbage) {
        IStream* stream = nullptr;
        CreateStreamOnHGlobal(nullptr, TRUE, &stream);
        ULONG written = 0;
        stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
        LARGE_INTEGER start{};
        stream->Seek(start, STREAM_SEEK_SET, nullptr);
        _CDDB* control = Create();
        IPersistStreamInit* p = As<IPersistStreamInit>(control, IID_IPersistStreamInit);
        EXPECT_TRUE(FAILED(p->Load(stream))) << bytes.size() << " bytes";
        EXPECT_EQ(Letter(control), L"") << "nothing loaded half";
        p->Release();
        EXPECT_EQ(control->Release(), 0u);
        stream->Release();
    }
}

// A container's client site with the ambient UserMode it is told to report.
class ClientSite : public IOleClientSite, public IDispatch {
public:
    bool userMode = false;
    int shown = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        *out = nullptr;
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) *out = static_cast<IOleClientSite*>(this);
        else if (riid == IID_IDispatch) *out = static_cast<IDispatch*>(this);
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
};

TEST(ComContainer, ObjectSizeVerbsAndClose) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IOleObject* ole = As<IOleObject>(control, IID_IOleObject);
    ASSERT_NE(ole, nullptr);
    DWORD misc = 0;
    EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
    EXPECT_EQ(misc, 0x20591u);
    EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, nullptr, nullptr), E_UNEXPECTED)
        << "the client site comes first";

    ClientSite site;
    EXPECT_EQ(ole->SetClientSite(&site), S_OK);
    IOleClientSite* back = nullptr;
    EXPECT_EQ(ole->GetClientSite(&back), S_OK);
    EXPECT_EQ(back, static_cast<IOleClientSite*>(&site));

    struct Size {
        LONG cx, cy;
        HRESULT hr;
    };
    for (const Size& asked : {Size{1, 1, S_OK}, Size{100000, 3, S_OK}, Size{0, 5, E_INVALIDARG}, Size{5, -1, E_INVALIDARG}}) {
        SIZEL size{asked.cx, asked.cy};
        EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &size), asked.hr) << asked.cx << " x " << asked.cy;
        SIZEL got{};
        EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &got), S_OK);
        EXPECT_EQ(got.cx, 1535) << "870 twips in HIMETRIC";
        EXPECT_EQ(got.cy, 1058) << "600 twips in HIMETRIC";
    }
    EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, nullptr), E_POINTER);
    SIZEL icon{};
    EXPECT_EQ(ole->GetExtent(DVASPECT_ICON, &icon), DV_E_DVASPECT);

    EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(site.shown, 1);
    EXPECT_EQ(ole->DoVerb(OLEIVERB_HIDE, nullptr, &site, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(ole->DoVerb(OLEIVERB_PROPERTIES, nullptr, &site, 0, nullptr, nullptr), E_NOTIMPL) << "no property pages";
    EXPECT_EQ(ole->DoVerb(42, nullptr, &site, 0, nullptr, nullptr), OLEOBJ_S_INVALIDVERB);
    EXPECT_EQ(ole->DoVerb(-42, nullptr, &site, 0, nullptr, nullptr), E_NOTIMPL);

    IOleControl* control2 = As<IOleControl>(control, IID_IOleControl);
    CONTROLINFO info{};
    info.cb = sizeof info;
    EXPECT_EQ(control2->GetControlInfo(&info), S_OK);
    EXPECT_EQ(info.cAccel, 0);
    control2->Release();

    EXPECT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);
    SIZEL after{};
    EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &after), S_OK) << "calls after Close still answer";
    EXPECT_EQ(ole->SetClientSite(nullptr), S_OK);
    ole->Release();
    EXPECT_EQ(control->Release(), 0u);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}

// Draws the control into a 58 x 40 memory bitmap; false when Draw fails.
bool DrawInto(IViewObject2* view, std::vector<COLORREF>& pixels) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 58, 40);
    HGDIOBJ old = SelectObject(dc, bitmap);
    RECT all{0, 0, 58, 40};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    RECTL bounds{0, 0, 58, 40};
    const HRESULT hr = view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0);
    pixels.clear();
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 58; ++x) pixels.push_back(GetPixel(dc, x, y));
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return hr == S_OK;
}

TEST(ComContainer, DrawsThePictureAtDesignTimeOnly) {
    _CDDB* control = Create();
    IOleObject* ole = As<IOleObject>(control, IID_IOleObject);
    IViewObject2* view = As<IViewObject2>(control, IID_IViewObject2);
    ASSERT_NE(view, nullptr);
    SIZEL size{};
    EXPECT_EQ(view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &size), S_OK);
    EXPECT_EQ(size.cx, 1535);

    ClientSite design;
    design.userMode = false;
    ole->SetClientSite(&design);
    std::vector<COLORREF> pixels;
    ASSERT_TRUE(DrawInto(view, pixels));
    // The picture's frame, its background and the note, as make_images.py draws them.
    EXPECT_EQ(pixels[0], RGB(64, 64, 64));
    EXPECT_EQ(pixels[2 * 58 + 2], RGB(212, 208, 200));
    EXPECT_EQ(pixels[15 * 58 + 48], RGB(0, 0, 128));
    EXPECT_EQ(pixels[20 * 58 + 20], RGB(212, 208, 200)) << "the disc's hole";

    ClientSite running;
    running.userMode = true;
    ole->SetClientSite(&running);
    ASSERT_TRUE(DrawInto(view, pixels));
    for (const COLORREF p : pixels) ASSERT_EQ(p, RGB(255, 255, 255)) << "nothing is drawn at run time";
    EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), E_INVALIDARG);
    ole->SetClientSite(nullptr);
    view->Release();
    ole->Release();
    EXPECT_EQ(control->Release(), 0u);
}

// The control on a form of Wine's ATL container (AtlAxWin100), as a form designer or a
// dialog holds it.
TEST(ComContainer, HostedByTheAtlContainer) {
    HMODULE atl = LoadLibraryW(L"atl100.dll");
    if (!atl) GTEST_SKIP() << "no atl100.dll";
    const auto init = reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxWinInit")));
    const auto getControl = reinterpret_cast<HRESULT(WINAPI*)(HWND, IUnknown**)>(
        reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxGetControl")));
    ASSERT_TRUE(init && getControl && init());

    WNDCLASSW form{};
    form.lpfnWndProc = DefWindowProcW;
    form.hInstance = GetModuleHandleW(nullptr);
    form.lpszClassName = L"TrackloreTestForm";
    RegisterClassW(&form);
    HWND parent = CreateWindowExW(0, form.lpszClassName, L"form", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                  form.hInstance, nullptr);
    ASSERT_NE(parent, nullptr) << "no top-level window: is the null display driver set?";
    HWND host = CreateWindowExW(0, L"AtlAxWin100", L"Tracklore.CDDB", WS_CHILD | WS_VISIBLE, 10, 10, 300, 200, parent,
                                nullptr, form.hInstance, nullptr);
    ASSERT_NE(host, nullptr);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(getControl(host, &unknown), S_OK);
    ASSERT_NE(unknown, nullptr);

    IOleObject* ole = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole)), S_OK);
    IOleClientSite* site = nullptr;
    EXPECT_EQ(ole->GetClientSite(&site), S_OK);
    EXPECT_NE(site, nullptr) << "the container gave its site";
    if (site) site->Release();

    // The container asks for other sizes; the control keeps its own.
    MoveWindow(host, 0, 0, 640, 480, TRUE);
    SIZEL size{};
    EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &size), S_OK);
    EXPECT_EQ(size.cx, 1535);
    EXPECT_EQ(size.cy, 1058);
    // Running (the container's UserMode): the control shows nothing, not even a window.
    EXPECT_EQ(GetWindow(host, GW_CHILD), nullptr);

    _CDDB* control = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID__CDDB, reinterpret_cast<void**>(&control)), S_OK);
    Put(control, L"e:\\");
    EXPECT_EQ(Letter(control), L"e");
    control->Release();
    ole->Release();
    unknown->Release();
    DestroyWindow(parent);
}

// A host's event sink: __CDDB through IDispatch, recording what arrives.
class Events : public IDispatch {
public:
    std::vector<std::wstring> log;
    std::wstring album, artist;
    LONG total = -1;
    bool done = false;
    IUnknown* releaseOnInfo = nullptr;  // a host that lets go of the control in CDInfo
    bool emptyTheText = false;          // a host that hides every chunk from the control
    LONG refs = 1;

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
        switch (id) {
        case 1:
            log.push_back(L"AllServerMessages");
            if (emptyTheText) {
                SysFreeString(*V_BSTRREF(&p->rgvarg[0]));
                *V_BSTRREF(&p->rgvarg[0]) = SysAllocString(L"");
            }
            break;
        case 2:
            log.push_back(L"CDInfo");
            album = *V_BSTRREF(&p->rgvarg[2]);
            artist = *V_BSTRREF(&p->rgvarg[1]);
            total = *V_I4REF(&p->rgvarg[0]);
            done = true;
            if (releaseOnInfo) {
                releaseOnInfo->Release();
                releaseOnInfo = nullptr;
            }
            break;
        case 3: log.push_back(L"Connected"); break;
        case 4: log.push_back(L"Disconnected"); break;
        default: log.push_back(L"?"); break;
        }
        return S_OK;
    }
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

IConnectionPoint* PointOf(_CDDB* control) {
    IConnectionPointContainer* container = nullptr;
    control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    IConnectionPoint* point = nullptr;
    container->FindConnectionPoint(DIID___CDDB, &point);
    IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(1);
    EXPECT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, &other), CONNECT_E_NOCONNECTION);
    container->Release();
    return point;
}

TEST(ComEvents, AdviseAndUnadviseMisuse) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IConnectionPoint* point = PointOf(control);
    ASSERT_NE(point, nullptr);
    DWORD cookie = 0;
    EXPECT_EQ(point->Advise(nullptr, &cookie), E_POINTER);
    Nothing nothing;
    EXPECT_EQ(point->Advise(&nothing, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(point->Unadvise(12345), CONNECT_E_NOCONNECTION);
    Events sink;
    EXPECT_EQ(point->Advise(&sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(sink.refs, 2) << "the point holds the sink";
    EXPECT_EQ(point->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 1);
    EXPECT_EQ(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    point->Release();
    EXPECT_EQ(control->Release(), 0u);
}

void Pump(const bool& done) {
    const ULONGLONG end = GetTickCount64() + 20000;
    while (!done && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
}

// One control with a connected sink, looking up the sample disc image that `letter` is
// mapped to, on server choice 0.
struct Lookup {
    _CDDB* control = Create();
    Events sink;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    VARIANT_BOOL connected = VARIANT_FALSE;

    HRESULT Start(const wchar_t* letter) {
        static const tracklore::testing::DiscImage image("examples/discs/harbour-lights.cue");
        if (!control) return E_FAIL;
        const std::wstring setting = std::wstring(L"TRACKLORE_DRIVE_") + letter;
        SetEnvironmentVariableW(setting.c_str(), image.path().wstring().c_str());
        point = PointOf(control);
        const HRESULT hr = point->Advise(&sink, &cookie);
        if (FAILED(hr)) return hr;
        Put(control, letter);
        ::CDDB_Server server = Random_US_site;
        return control->Connect(&server, &connected);
    }
};

TEST(ComLookup, WholeLookupOfAnImageMappedToADriveLetter) {
    if (!std::getenv("TRACKLORE_SERVER")) GTEST_SKIP() << "no TRACKLORE_SERVER";
    Lookup l;
    ASSERT_EQ(l.Start(L"Q"), S_OK);
    _CDDB* control = l.control;
    Events& sink = l.sink;
    IConnectionPoint* point = l.point;
    const DWORD cookie = l.cookie;
    EXPECT_EQ(l.connected, VARIANT_TRUE);
    Pump(sink.done);

    ASSERT_TRUE(sink.done);
    ASSERT_GE(sink.log.size(), 4u);
    EXPECT_EQ(sink.log.front(), L"Connected");
    EXPECT_THAT(std::vector<std::wstring>(sink.log.end() - 2, sink.log.end()), ElementsAre(L"Disconnected", L"CDInfo"));
    EXPECT_EQ(sink.album, L"Harbour Lights");
    EXPECT_EQ(sink.artist, L"The Tracklore Ensemble");
    EXPECT_EQ(sink.total, 9);
    LONG count = 0;
    control->GetTrackCount(&count);
    EXPECT_EQ(count, 9);
    for (const auto& [i, title] : {std::pair<LONG, const wchar_t*>{1, L"Caf\u00e9 M\u00fcller"},
                                   {3, L"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac Nights"}}) {
        LONG index = i;
        VARIANT name;
        control->GetTrackName(&index, &name);
        EXPECT_EQ(Text(name), title);
        VariantClear(&name);
    }
    point->Unadvise(cookie);
    point->Release();
    EXPECT_EQ(control->Release(), 0u);
}

TEST(ComLookup, TextTheHandlerWritesIsWhatTheControlExamines) {
    if (!std::getenv("TRACKLORE_SERVER")) GTEST_SKIP() << "no TRACKLORE_SERVER";
    SetEnvironmentVariableW(L"TRACKLORE_TIMEOUT", L"1");
    Lookup l;
    l.sink.emptyTheText = true;  // nothing the server says reaches the dialogue
    ASSERT_EQ(l.Start(L"S"), S_OK);
    _CDDB* control = l.control;
    Events& sink = l.sink;
    IConnectionPoint* point = l.point;
    const DWORD cookie = l.cookie;
    Pump(sink.done);
    SetEnvironmentVariableW(L"TRACKLORE_TIMEOUT", nullptr);
    EXPECT_TRUE(sink.done) << "the time-out ends the lookup";
    EXPECT_EQ(sink.album, L"");
    EXPECT_EQ(sink.total, 0);
    point->Unadvise(cookie);
    point->Release();
    EXPECT_EQ(control->Release(), 0u);
}

TEST(ComLookup, FrozenEventsAreNotDelivered) {
    if (!std::getenv("TRACKLORE_SERVER")) GTEST_SKIP() << "no TRACKLORE_SERVER";
    Lookup l;
    ASSERT_NE(l.control, nullptr);
    IOleControl* ole = As<IOleControl>(l.control, IID_IOleControl);
    EXPECT_EQ(ole->FreezeEvents(TRUE), S_OK);
    ASSERT_EQ(l.Start(L"T"), S_OK);
    _CDDB* control = l.control;
    Events& sink = l.sink;
    IConnectionPoint* point = l.point;
    const DWORD cookie = l.cookie;
    // No event says when it is over: wait for the titles.
    const ULONGLONG end = GetTickCount64() + 20000;
    LONG count = 0;
    while (count != 9 && GetTickCount64() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        control->GetTrackCount(&count);
    }
    EXPECT_EQ(count, 9);
    EXPECT_TRUE(sink.log.empty()) << "events reached a frozen container";
    EXPECT_EQ(ole->FreezeEvents(FALSE), S_OK);
    ole->Release();
    point->Unadvise(cookie);
    point->Release();
    EXPECT_EQ(control->Release(), 0u);
}

TEST(ComLookup, HostThatReleasesTheControlInsideAnEvent) {
    if (!std::getenv("TRACKLORE_SERVER")) GTEST_SKIP() << "no TRACKLORE_SERVER";
    Lookup l;
    ASSERT_EQ(l.Start(L"R"), S_OK);
    l.point->Release();
    l.sink.releaseOnInfo = l.control;  // the only reference goes in CDInfo
    Pump(l.sink.done);
    EXPECT_TRUE(l.sink.done);
    EXPECT_EQ(l.sink.refs, 1) << "the control let go of the sink when it went";
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}

} // namespace
