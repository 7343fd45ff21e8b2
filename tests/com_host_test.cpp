// A C++ host of Tracklore.ocx under Wine: creation by ProgID, interfaces and reference
// counts, dispatch through the type library, connection points, and whole lookups of a
// cue image mapped to a drive letter against the project's servers (cmake/with-server),
// over CDDBP and HTTP, with events arriving through this thread's message loop: plain
// hosts, hosts whose handlers pump messages or connect again, a server that refuses the
// client, and settings the control refuses.
#include "com/host.h"
#include "support/disc_image.h"
#include "support/scripted_server.h"
#include "support/symbolic_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using ::testing::ElementsAre;
using namespace tracklore::testing;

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


TEST(ComObject, InterfacesAndReferenceCounts) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_FALSE) << "an object is alive";
    EXPECT_EQ(control->AddRef(), 2u);
    EXPECT_EQ(control->Release(), 1u);
    for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID__CDDB, &IID_IProvideClassInfo, &IID_IProvideClassInfo2,
                           &IID_IConnectionPointContainer, &IID_ISupportErrorInfo, &IID_IPersist,
                           &IID_IPersistPropertyBag, &IID_IPersistStreamInit, &IID_IPersistStream, &IID_IOleObject,
                           &IID_IOleControl, &IID_IOleInPlaceObject, &IID_IOleWindow, &IID_IQuickActivate,
                           &IID_IViewObject, &IID_IViewObject2}) {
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

// A host's LockServer(FALSE) without its LockServer(TRUE), or one Release of the factory too
// many, does not take the count below zero: the module can still be unloaded, and a lock
// taken afterwards still holds it.
TEST(ComServer, UnbalancedUnlocksStopAtZero) {
    const auto get = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
        reinterpret_cast<void*>(GetProcAddress(Server(), "DllGetClassObject")));
    ASSERT_NE(get, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(get(CLSID_CDDB, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_FALSE) << "the factory is held";
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);  // as good as the reference held
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);  // one too many
    factory->Release();                           // and one more
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_FALSE) << "a lock after the unbalanced ones holds";
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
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


// Pointers a caller may get wrong: refused here, not passed on to the system's dispatch
// helpers, which would follow them.
TEST(ComObject, DispatchRefusesMissingArrays) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"QueryCD")};
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, nullptr, 1, LOCALE_USER_DEFAULT, &id), E_POINTER) << "no names";
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, nullptr), E_POINTER) << "nowhere for the ids";
    LPOLESTR missing[] = {const_cast<LPOLESTR>(L"QueryCD"), nullptr};
    DISPID ids[2] = {};
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, missing, 2, LOCALE_USER_DEFAULT, ids), E_POINTER) << "a name that is not there";
    EXPECT_EQ(control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 0x60030006);

    Put(control, L"E");
    VARIANT arg;
    V_VT(&arg) = VT_BSTR;
    V_BSTR(&arg) = SysAllocString(L"QZ");
    DISPPARAMS unnamed{&arg, nullptr, 1, 1};  // one named argument, its name id missing
    EXPECT_EQ(control->Invoke(0x68030000, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &unnamed, nullptr, nullptr,
                              nullptr),
              E_POINTER);
    DISPID put[2] = {DISPID_PROPERTYPUT, DISPID_PROPERTYPUT};
    DISPPARAMS tooMany{&arg, put, 1, 2};  // more names than arguments
    EXPECT_EQ(control->Invoke(0x68030000, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &tooMany, nullptr, nullptr,
                              nullptr),
              E_INVALIDARG);
    EXPECT_EQ(Letter(control), L"E") << "nothing was put";
    DISPPARAMS good{&arg, put, 1, 1};
    EXPECT_EQ(control->Invoke(0x68030000, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &good, nullptr, nullptr,
                              nullptr),
              S_OK);
    EXPECT_EQ(Letter(control), L"Q");
    VariantClear(&arg);
    EXPECT_EQ(control->Release(), 0u);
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

TEST(ComEvents, ConnectionPointsAndConnectionsEnumerate) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IConnectionPointContainer* container = nullptr;
    control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* got[2] = {};
    ULONG fetched = 0;
    EXPECT_EQ(points->Next(2, got, &fetched), S_FALSE) << "one point only";
    ASSERT_EQ(fetched, 1u);
    IID iid{};
    got[0]->GetConnectionInterface(&iid);
    EXPECT_TRUE(IsEqualGUID(iid, DIID___CDDB));
    got[0]->Release();
    EXPECT_EQ(points->Next(1, got, nullptr), S_FALSE) << "at the end";
    EXPECT_EQ(points->Next(2, got, nullptr), E_INVALIDARG) << "more than one needs a count";
    EXPECT_EQ(points->Reset(), S_OK);
    EXPECT_EQ(points->Skip(2), S_FALSE);
    points->Release();
    container->Release();

    IConnectionPoint* point = PointOf(control);
    Events first, second;
    DWORD a = 0, b = 0;
    point->Advise(&first, &a);
    point->Advise(&second, &b);
    IEnumConnections* connections = nullptr;
    ASSERT_EQ(point->EnumConnections(&connections), S_OK);
    point->Unadvise(a);  // the snapshot keeps what it saw, and holds it
    EXPECT_EQ(first.refs, 2) << "held by the snapshot";
    IEnumConnections* clone = nullptr;
    ASSERT_EQ(connections->Skip(1), S_OK);
    ASSERT_EQ(connections->Clone(&clone), S_OK);
    CONNECTDATA data[3] = {};
    fetched = 0;
    EXPECT_EQ(connections->Reset(), S_OK);
    EXPECT_EQ(connections->Next(3, data, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(data[0].dwCookie, a);
    EXPECT_EQ(data[1].dwCookie, b);
    EXPECT_EQ(data[1].pUnk, static_cast<IUnknown*>(&second));
    for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
    EXPECT_EQ(clone->Next(1, data, nullptr), S_OK) << "the clone goes on from where it was made";
    EXPECT_EQ(data[0].dwCookie, b);
    data[0].pUnk->Release();
    clone->Release();
    connections->Release();
    EXPECT_EQ(first.refs, 1) << "the snapshot let go";
    point->Unadvise(b);
    EXPECT_EQ(second.refs, 1);
    point->Release();
    EXPECT_EQ(control->Release(), 0u);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}


// --- Lookups over each protocol, and hosts that re-enter ------------------------------------

std::wstring Variable(const wchar_t* name) {
    wchar_t value[1024] = {};
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    return n < 1024 ? std::wstring(value, n) : std::wstring();
}

std::wstring Joined(const std::vector<std::wstring>& texts) {
    std::wstring all;
    for (const std::wstring& t : texts) all += t;
    return all;
}

long Count(const std::vector<std::wstring>& log, const wchar_t* name) {
    return static_cast<long>(std::count(log.begin(), log.end(), std::wstring(name)));
}

// The server's replies to the sample disc's query and read, as the host's events carry them.
const std::wstring kQueryReply = L"200 rock 6809320a The Tracklore Ensemble / Harbour Lights\r\n";
std::wstring EntryReply() {
    const std::string file = ReadWholeFile(FixturePath("examples/cddb/rock/6809320a"));
    std::string reply = "210 rock 6809320a CD database entry follows (until terminating `.')\r\n";
    for (const char c : file) {
        if (c == '\n') reply += "\r\n";
        else if (c != '\r') reply += c;
    }
    return tracklore::windows::Utf8ToWide(reply + ".\r\n");
}

// What the sample disc's lookup leaves: its CDInfo (the last one) and every title.
void ExpectTheSampleDisc(_CDDB* control, const Events& sink) {
    EXPECT_EQ(sink.album, L"Harbour Lights");
    EXPECT_EQ(sink.artist, L"The Tracklore Ensemble");
    EXPECT_EQ(sink.total, 9);
    LONG count = 0;
    control->GetTrackCount(&count);
    EXPECT_EQ(count, 9);
    const wchar_t* const titles[] = {L"Lanterns at Low Tide",
                                     L"Caf\u00e9 M\u00fcller",
                                     L"Rope and Anchor",
                                     L"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac Nights",
                                     L"A Very Long Title That Goes On and On Across Two Lines",
                                     L"Tab\tand Newline\nEscapes",
                                     L"Salt",
                                     L"Foghorn Waltz",
                                     L"Breakwater",
                                     L"Last Ferry Home"};
    for (LONG i = 0; i < 10; ++i) {
        LONG index = i;
        VARIANT name;
        VariantInit(&name);
        control->GetTrackName(&index, &name);
        EXPECT_EQ(Text(name), titles[i]) << "title " << i;
        VariantClear(&name);
    }
}

// One lookup's events as a host sees them: Connected first and once, server text, then
// Disconnected and CDInfo last, once each.
void ExpectOneLookupsEvents(const std::vector<std::wstring>& log) {
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log.front(), L"Connected");
    EXPECT_THAT(std::vector<std::wstring>(log.end() - 2, log.end()), ElementsAre(L"Disconnected", L"CDInfo"));
    EXPECT_EQ(Count(log, L"Connected"), 1);
    EXPECT_EQ(Count(log, L"Disconnected"), 1);
    EXPECT_EQ(Count(log, L"CDInfo"), 1);
    EXPECT_EQ(Count(log, L"AllServerMessages"), static_cast<long>(log.size()) - 3);
}

// One lookup of the sample disc on server choice 1, whole, as the host sees it.
void LookUpTheSampleDisc() {
    Lookup l;
    ASSERT_EQ(l.Start(L"H", San_Jose_CA_US), S_OK);
    Pump(l.sink.done);
    ASSERT_TRUE(l.sink.done) << "no CDInfo within 20 s";
    ExpectOneLookupsEvents(l.sink.log);
    ExpectTheSampleDisc(l.control, l.sink);
    EXPECT_EQ(l.End(), 0u);
}

TEST(ComLookup, WholeLookupOfAnImageMappedToADriveLetter) {
    if (!std::getenv("TRACKLORE_SERVER")) GTEST_SKIP() << "no TRACKLORE_SERVER";
    Lookup l;
    ASSERT_EQ(l.Start(L"Q"), S_OK);
    EXPECT_EQ(l.connected, VARIANT_TRUE);
    Pump(l.sink.done);
    ASSERT_TRUE(l.sink.done);
    ExpectOneLookupsEvents(l.sink.log);
    ExpectTheSampleDisc(l.control, l.sink);
    EXPECT_EQ(l.End(), 0u);
}

TEST(ComLookup, TextTheHandlerWritesIsWhatTheControlExamines) {
    if (!std::getenv("TRACKLORE_SERVER")) GTEST_SKIP() << "no TRACKLORE_SERVER";
    ScopedWideSetting timeout(L"TRACKLORE_TIMEOUT", L"1");
    Lookup l;
    l.sink.emptyTheText = true;  // nothing the server says reaches the dialogue
    ASSERT_EQ(l.Start(L"S"), S_OK);
    Pump(l.sink.done);
    EXPECT_TRUE(l.sink.done) << "the time-out ends the lookup";
    EXPECT_EQ(l.sink.album, L"");
    EXPECT_EQ(l.sink.total, 0);
    EXPECT_EQ(l.End(), 0u);
}

TEST(ComLookup, FrozenEventsAreNotDelivered) {
    if (!std::getenv("TRACKLORE_SERVER")) GTEST_SKIP() << "no TRACKLORE_SERVER";
    Lookup l;
    ASSERT_NE(l.control, nullptr);
    IOleControl* ole = As<IOleControl>(l.control, IID_IOleControl);
    EXPECT_EQ(ole->FreezeEvents(TRUE), S_OK);
    ASSERT_EQ(l.Start(L"T"), S_OK);
    // No event says when it is over: wait for the titles.
    LONG count = 0;
    PumpUntil([&] {
        l.control->GetTrackCount(&count);
        return count == 9;
    });
    EXPECT_EQ(count, 9);
    EXPECT_TRUE(l.sink.log.empty()) << "events reached a frozen container";
    EXPECT_EQ(ole->FreezeEvents(FALSE), S_OK);
    ole->Release();
    EXPECT_EQ(l.End(), 0u);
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

// A server of cmake/with-server, named by the variable it exports.
struct Served {
    const char* name;
    const wchar_t* variable;
    bool http;
    friend std::ostream& operator<<(std::ostream& out, const Served& s) { return out << s.name; }
};
const Served kCddbp{"Cddbp", L"TRACKLORE_SERVER", false};
const Served kHttp{"Http", L"TRACKLORE_TEST_HTTP_SERVER", true};
// Replies in 7-byte writes, 2 ms apart (HTTP: chunked): every event carries a little.
const Served kSplitCddbp{"SplitCddbp", L"TRACKLORE_TEST_SPLIT_SERVER", false};
const Served kSplitHttp{"SplitHttp", L"TRACKLORE_TEST_SPLIT_HTTP_SERVER", true};
// Welcomes the client name SOMEAPP only.
const Served kRefusingCddbp{"RefusingCddbp", L"TRACKLORE_TEST_REFUSING_SERVER", false};
const Served kRefusingHttp{"RefusingHttp", L"TRACKLORE_TEST_REFUSING_HTTP_SERVER", true};

std::string NameOf(const ::testing::TestParamInfo<Served>& info) { return info.param.name; }

// Server choice 1 names the parameter's server, as a host's setting would; the others
// keep what the run gives them. The client and the time-out are the defaults.
class ComServed : public ::testing::TestWithParam<Served> {
protected:
    void SetUp() override {
        const std::wstring address = Variable(GetParam().variable);
        if (address.empty()) GTEST_SKIP() << "this run has no server in " << GetParam().name;
        server_.emplace(L"TRACKLORE_SERVER_1", address.c_str());
    }
    static constexpr ::CDDB_Server kChoice = San_Jose_CA_US;

private:
    std::optional<ScopedWideSetting> server_;
    ScopedWideSetting client_{L"TRACKLORE_CLIENT", nullptr};
    ScopedWideSetting timeout_{L"TRACKLORE_TIMEOUT", nullptr};
    ScopedWideSetting email_{L"TRACKLORE_EMAIL", nullptr};
};

// A host that only listens: the events in order, the server's replies and nothing of the
// transport (over HTTP no status line, header or chunk size), the disc and its titles.
class ComPlainHost : public ComServed {};

TEST_P(ComPlainHost, WholeEventDrivenLookup) {
    Lookup l;
    ASSERT_EQ(l.Start(L"H", kChoice), S_OK);
    EXPECT_EQ(l.connected, VARIANT_TRUE);
    Pump(l.sink.done);
    ASSERT_TRUE(l.sink.done) << "no CDInfo within 20 s";
    ExpectOneLookupsEvents(l.sink.log);
    ExpectTheSampleDisc(l.control, l.sink);
    EXPECT_THAT(l.sink.nested, ::testing::IsEmpty());
    const std::wstring all = Joined(l.sink.texts);
    if (GetParam().http) {
        // No greeting, hello or quit over HTTP: the query's reply and the read's.
        EXPECT_EQ(all, kQueryReply + EntryReply());
        for (const std::wstring& t : l.sink.texts) {
            EXPECT_EQ(t.find(L"HTTP/"), std::wstring::npos) << t;
            EXPECT_EQ(t.find(L"Content-"), std::wstring::npos);
            EXPECT_EQ(t.find(L"Transfer-Encoding"), std::wstring::npos);
        }
    } else {
        EXPECT_EQ(all.rfind(L"201 ", 0), 0u) << "the greeting comes first";
        EXPECT_NE(all.find(kQueryReply + EntryReply()), std::wstring::npos);
    }
    EXPECT_EQ(l.End(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ComPlainHost, ::testing::Values(kCddbp, kHttp, kSplitCddbp, kSplitHttp), NameOf);

// Hosts whose handlers run code that pumps messages (a modal box, a progress window) or
// start the next lookup: socket events come inside their handlers.
class ComReentrantHost : public ComServed {};

// A Connected handler with a modal loop of 300 ms: over CDDBP the greeting arrives inside
// it (and is raised there, the dialogue being ready for it), over HTTP nothing does, the
// first request going out after it.
TEST_P(ComReentrantHost, ConnectedHandlerThatRunsAModalLoop) {
    Lookup l;
    int calls = 0;
    l.sink.onConnected = [&calls] {
        ++calls;
        PumpFor(300);
    };
    ASSERT_EQ(l.Start(L"H", kChoice), S_OK);
    ASSERT_EQ(l.connected, VARIANT_TRUE);
    Pump(l.sink.done);
    ASSERT_TRUE(l.sink.done) << "no CDInfo within 20 s";
    EXPECT_EQ(calls, 1);
    ExpectOneLookupsEvents(l.sink.log);
    ExpectTheSampleDisc(l.control, l.sink);
    if (GetParam().http) {
        EXPECT_THAT(l.sink.nested, ::testing::IsEmpty());
    } else {
        // The greeting alone: the hello goes out once the handler has returned.
        EXPECT_THAT(l.sink.nested, ElementsAre(L"AllServerMessages in Connected"))
            << "(none: the modal loop dispatched no socket event, and this test proves nothing)";
        ASSERT_FALSE(l.sink.texts.empty());
        EXPECT_EQ(l.sink.texts.front().rfind(L"201 ", 0), 0u);
    }
    EXPECT_NE(Joined(l.sink.texts).find(kQueryReply + EntryReply()), std::wstring::npos);
    EXPECT_EQ(l.End(), 0u);
}

// An AllServerMessages handler that pumps each time: what arrives meanwhile waits until the
// handler has returned, so events never nest, each carries whole lines, and together they
// are the server's text in order.
TEST_P(ComReentrantHost, AllServerMessagesHandlerThatPumpsEachTime) {
    Lookup l;
    l.sink.onMessage = [](const std::wstring&) { PumpFor(15); };
    ASSERT_EQ(l.Start(L"H", kChoice), S_OK);
    ASSERT_EQ(l.connected, VARIANT_TRUE);
    Pump(l.sink.done);
    ASSERT_TRUE(l.sink.done) << "no CDInfo within 20 s";
    ExpectOneLookupsEvents(l.sink.log);
    ExpectTheSampleDisc(l.control, l.sink);
    EXPECT_THAT(l.sink.nested, ::testing::IsEmpty());
    for (const std::wstring& t : l.sink.texts) {
        EXPECT_FALSE(t.empty());
        EXPECT_EQ(t.back(), L'\n') << "a part of a line: " << t;
    }
    const std::wstring all = Joined(l.sink.texts);
    if (GetParam().http) {
        EXPECT_EQ(all, kQueryReply + EntryReply());
    } else {
        EXPECT_NE(all.find(kQueryReply + EntryReply()), std::wstring::npos);
    }
    EXPECT_EQ(l.End(), 0u);
}

// A Disconnected handler that connects again: the CDInfo that follows still carries the
// disc just found, and the second lookup runs to its own end.
TEST_P(ComReentrantHost, DisconnectedHandlerThatConnectsAgain) {
    Lookup l;
    VARIANT_BOOL again = VARIANT_FALSE;
    HRESULT hr = E_FAIL;
    l.sink.onDisconnected = [&] {
        l.sink.onDisconnected = nullptr;
        ::CDDB_Server server = kChoice;
        hr = l.control->Connect(&server, &again);
    };
    ASSERT_EQ(l.Start(L"H", kChoice), S_OK);
    ASSERT_EQ(l.connected, VARIANT_TRUE);
    PumpUntil([&l] { return l.sink.infos.size() >= 2; });
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(again, VARIANT_TRUE);
    ASSERT_EQ(l.sink.infos.size(), 2u) << "the second lookup did not end within 20 s";
    for (std::size_t i = 0; i < l.sink.infos.size(); ++i) {
        EXPECT_EQ(l.sink.infos[i].album, L"Harbour Lights") << "CDInfo " << i + 1;
        EXPECT_EQ(l.sink.infos[i].artist, L"The Tracklore Ensemble") << "CDInfo " << i + 1;
        EXPECT_EQ(l.sink.infos[i].total, 9) << "CDInfo " << i + 1;
    }
    const std::vector<std::wstring>& log = l.sink.log;
    const auto first = std::find(log.begin(), log.end(), L"CDInfo");
    ASSERT_NE(first, log.end());
    ExpectOneLookupsEvents(std::vector<std::wstring>(log.begin(), first + 1));
    ExpectOneLookupsEvents(std::vector<std::wstring>(first + 1, log.end()));
    ExpectTheSampleDisc(l.control, l.sink);
    EXPECT_EQ(l.End(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ComReentrantHost, ::testing::Values(kCddbp, kHttp, kSplitCddbp, kSplitHttp),
                         NameOf);

// A server that does not know the client: the lookup ends at its refusal, at once rather
// than after the 30 s time-out, with an empty CDInfo.
class ComRefusedClient : public ComServed {};

TEST_P(ComRefusedClient, LookupEndsAtTheRefusal) {
    Lookup l;
    const ULONGLONG start = GetTickCount64();
    ASSERT_EQ(l.Start(L"H", kChoice), S_OK);
    ASSERT_EQ(l.connected, VARIANT_TRUE);
    Pump(l.sink.done);
    const ULONGLONG took = GetTickCount64() - start;
    ASSERT_TRUE(l.sink.done) << "no CDInfo within 20 s";
    EXPECT_LT(took, 5000u) << "the lookup waited for the time-out";
    ExpectOneLookupsEvents(l.sink.log);
    EXPECT_NE(Joined(l.sink.texts).find(L"500 Unknown developer email\r\n"), std::wstring::npos);
    EXPECT_EQ(l.sink.album, L"");
    EXPECT_EQ(l.sink.artist, L"");
    EXPECT_EQ(l.sink.total, 0);
    LONG count = -1;
    l.control->GetTrackCount(&count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(l.End(), 0u);
}

// ... and the name it knows, from TRACKLORE_CLIENT, is welcome.
TEST_P(ComRefusedClient, TheClientNameItKnowsIsWelcome) {
    ScopedWideSetting client(L"TRACKLORE_CLIENT", L"SOMEAPP 2.0");
    LookUpTheSampleDisc();  // choice 1: the parameter's server
}

INSTANTIATE_TEST_SUITE_P(Servers, ComRefusedClient, ::testing::Values(kRefusingCddbp, kRefusingHttp), NameOf);

// --- Servers that answer a command with another command's reply, hosts that edit the text -----

using tracklore::testing::Answer;
using tracklore::testing::Asked;
using tracklore::testing::ScriptedServer;

// A lookup of the sample disc against `server` (choice 1), to its CDInfo.
void LookUp(Lookup& l, const ScriptedServer& server) {
    ASSERT_TRUE(server.listening());
    const ScopedWideSetting choice(L"TRACKLORE_SERVER_1", tracklore::windows::Utf8ToWide(server.Address()).c_str());
    const ScopedWideSetting timeout(L"TRACKLORE_TIMEOUT", L"5");
    const ScopedWideSetting client(L"TRACKLORE_CLIENT", nullptr);
    ASSERT_EQ(l.Start(L"H", San_Jose_CA_US), S_OK);
    Pump(l.sink.done);
    ASSERT_TRUE(l.sink.done) << "no CDInfo within 20 s";
}

// The control judges each reply as the answer to its command, over CDDBP and HTTP as the
// core does: a reply that does not fit ends the lookup at once with an empty CDInfo, the
// four events in their order, and no more than one query and one read go out.
TEST(ComMisbehaving, CommandsAnsweredWithOtherCommandsReplies) {
    const std::string list = tracklore::testing::ListReply();
    struct Row {
        const char* name;
        bool http;
        Asked asked;  // Other: the greeting
        std::string reply;
        bool fits;
    };
    const std::vector<Row> rows{
        {"ReadAnsweredWithAMatch", false, Asked::Read, tracklore::testing::MatchReply(), false},
        {"ReadAnsweredWithAMatchOverHttp", true, Asked::Read, tracklore::testing::MatchReply(), false},
        {"ReadAnsweredWithAList", false, Asked::Read, list, false},
        {"ReadAnsweredWithAListOverHttp", true, Asked::Read, list, false},
        {"QueryAnsweredWithAnEntryOverHttp", true, Asked::Query, tracklore::testing::EntryReply(), false},
        {"HelloAnsweredWithAList", false, Asked::Hello, list, false},
        {"ProtoAnsweredWithAnEntry", false, Asked::Proto, tracklore::testing::EntryReply(), false},
        {"EntryUnaskedAfterTheGreeting", false, Asked::Other, "201 ready\r\n" + tracklore::testing::EntryReply(), false},
        {"GreetingThatLooksLikeAMatch", false, Asked::Other, tracklore::testing::MatchReply(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedServer::Options options;
        options.http = row.http;
        if (row.asked == Asked::Other) options.greeting = row.reply;
        else
            options.script = tracklore::testing::Answering(row.asked, {row.reply});
        ScriptedServer server(options);
        Lookup l;
        LookUp(l, server);
        ExpectOneLookupsEvents(l.sink.log);
        if (row.fits) {
            ExpectTheSampleDisc(l.control, l.sink);
        } else {
            EXPECT_EQ(l.sink.album, L"");
            EXPECT_EQ(l.sink.total, 0);
        }
        EXPECT_LE(server.Count(Asked::Query), 1u);
        EXPECT_LE(server.Count(Asked::Read), 1u);
        EXPECT_EQ(l.End(), 0u);
    }
}

// What the host's AllServerMessages handler leaves is examined as the reply the server's
// text was: a line it adds to the greeting is the greeting's, and a proto reply it empties
// answers proto with nothing, so that the next reply answers the query.
TEST(ComMisbehaving, HostsThatEditTheText) {
    {
        ScriptedServer server({});
        Lookup l;
        l.sink.rewrite = [](const std::wstring& text) {
            return text.rfind(L"201 scripted", 0) == 0 ? text + L"201 note\r\n" : text;
        };
        LookUp(l, server);
        ExpectOneLookupsEvents(l.sink.log);
        ExpectTheSampleDisc(l.control, l.sink);
        EXPECT_EQ(server.Count(Asked::Read), 1u);
        EXPECT_EQ(l.End(), 0u);
    }
    ScriptedServer::Options options;
    options.script = tracklore::testing::Answering(Asked::Query, {"202 No match found.\r\n"});
    ScriptedServer server(options);
    Lookup l;
    l.sink.rewrite = [](const std::wstring& text) { return text.rfind(L"201 OK", 0) == 0 ? std::wstring() : text; };
    LookUp(l, server);
    ExpectOneLookupsEvents(l.sink.log);
    EXPECT_EQ(l.sink.album, L"");
    EXPECT_EQ(l.sink.total, 0);
    EXPECT_EQ(server.Count(Asked::Quit), 1u) << "the 202 answered the query, and quit went out";
    EXPECT_EQ(l.End(), 0u);
}

// Over HTTP the last text of a response that closed its connection, without its line end,
// is raised once the socket has closed: a Connect the host calls there is refused, and the
// lookup under way ends once, with both events.
TEST(ComMisbehaving, ConnectInsideTheLastTextOfAClosedConnection) {
    const std::string match = "200 rock 6809320a The Tracklore Ensemble / Harbour Lights";
    ScriptedServer::Options options;
    options.http = true;
    options.script = tracklore::testing::Answering(
        Asked::Query, {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(match.size()) +
                           "\r\n\r\n" + match,
                       true, Answer::Then::Close});
    ScriptedServer server(options);
    Lookup l;
    std::vector<VARIANT_BOOL> inner;
    l.sink.onMessage = [&](const std::wstring& text) {
        if (text.rfind(L"200 rock", 0) != 0) return;
        ::CDDB_Server choice = San_Jose_CA_US;
        VARIANT_BOOL again = VARIANT_TRUE;
        l.control->Connect(&choice, &again);
        inner.push_back(again);
    };
    LookUp(l, server);
    EXPECT_THAT(inner, ElementsAre(VARIANT_FALSE));
    PumpFor(300);  // nothing more comes of the refused Connect
    ExpectOneLookupsEvents(l.sink.log);
    ExpectTheSampleDisc(l.control, l.sink);
    EXPECT_EQ(server.Count(Asked::Query), 1u);
    EXPECT_EQ(l.End(), 0u);
}

// A hello setting that could not be sent as one word: Connect says False before it
// connects anywhere, one box names the setting, and no event follows.
TEST(ComSettings, HelloSettingsThatConnectRefuses) {
    struct Row {
        const wchar_t* setting;
        const wchar_t* value;
    };
    for (const Row& row : {Row{L"TRACKLORE_EMAIL", L"tracks fan@example.org"}, Row{L"TRACKLORE_CLIENT", L"SOMEAPP"}}) {
        const std::string name = tracklore::windows::WideToUtf8(row.setting);
        SCOPED_TRACE(name);
        const TempDir dir;
        const std::wstring path = (dir.path() / L"boxes.txt").wstring();
        ScopedWideSetting boxes(L"TRACKLORE_MESSAGEBOX", (L"file:" + path).c_str());
        ScopedWideSetting email(L"TRACKLORE_EMAIL", nullptr), client(L"TRACKLORE_CLIENT", nullptr);
        ScopedWideSetting bad(row.setting, row.value);
        ScopedWideSetting server(L"TRACKLORE_SERVER_1", L"127.0.0.1:9");  // nobody listens: nothing must connect
        Lookup l;
        ASSERT_EQ(l.Start(L"H", San_Jose_CA_US), S_OK);
        EXPECT_EQ(l.connected, VARIANT_FALSE);
        PumpFor(300);
        EXPECT_THAT(l.sink.log, ::testing::IsEmpty());
        const std::string shown = ReadWholeFile(path);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 1) << "one box: " << shown;
        EXPECT_NE(shown.find(name), std::string::npos) << shown;
        EXPECT_EQ(l.End(), 0u);
    }
}

// One lookup of the sample disc against the server at `address`, whole, as the host sees it.
void LookUpTheSampleDiscAt(const char* address) {
    ScopedWideSetting server(L"TRACKLORE_SERVER_1", tracklore::windows::Utf8ToWide(address).c_str());
    LookUpTheSampleDisc();
}

// With TRACKLORE_CACHE set, a disc looked up once is answered without the server: the
// host sees Disconnected and CDInfo only, from the message loop, nothing inside Connect.
// Without the setting the control keeps no cache.
TEST(ComCache, ADiscLookedUpOnceIsAnsweredWithoutTheServer) {
    const char* plain = std::getenv("TRACKLORE_SERVER");
    if (!plain) GTEST_SKIP() << "no TRACKLORE_SERVER";
    const TempDir dir;
    const std::wstring folder = (dir.path() / L"cache").wstring();
    {
        ScopedWideSetting cache(L"TRACKLORE_CACHE", folder.c_str());
        LookUpTheSampleDiscAt(plain);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(folder) / L"rock" / L"6809320a"))
            << "the entry read is stored";
        ScopedWideSetting server(L"TRACKLORE_SERVER_1", L"127.0.0.1:9");  // nobody listens
        Lookup l;
        ASSERT_EQ(l.Start(L"H", San_Jose_CA_US), S_OK);
        EXPECT_EQ(l.connected, VARIANT_TRUE);
        EXPECT_THAT(l.sink.log, ::testing::IsEmpty()) << "nothing raised inside Connect";
        Pump(l.sink.done);
        EXPECT_THAT(l.sink.log, ElementsAre(L"Disconnected", L"CDInfo"));
        ExpectTheSampleDisc(l.control, l.sink);
        EXPECT_EQ(l.End(), 0u);
    }
    ScopedWideSetting cache(L"TRACKLORE_CACHE", nullptr);
    ScopedWideSetting server(L"TRACKLORE_SERVER_1", L"127.0.0.1:9");
    Lookup l;
    ASSERT_EQ(l.Start(L"H", San_Jose_CA_US), S_OK);
    Pump(l.sink.done);
    EXPECT_EQ(l.sink.album, L"") << "no cache without the setting";
    EXPECT_EQ(l.sink.total, 0);
    EXPECT_EQ(l.End(), 0u);
}

// A category folder of the cache that is a link (a reparse point; under Wine a Unix link,
// which Wine shows as one) is not written through: the lookup's answer stands, and
// nothing lands where the link leads.
TEST(ComCache, AFolderThatIsALinkIsNotWrittenThrough) {
    const char* plain = std::getenv("TRACKLORE_SERVER");
    if (!plain) GTEST_SKIP() << "no TRACKLORE_SERVER";
    const TempDir dir;
    const std::filesystem::path root = dir.path() / "one" / "two" / "cache", outside = dir.path() / "one" / "x";
    std::filesystem::create_directories(root);
    std::filesystem::create_directories(outside);
    const SymbolicLink rock("../../x", root / "rock");
    if (!rock.made()) GTEST_SKIP() << rock.why();
    ScopedWideSetting cache(L"TRACKLORE_CACHE", root.wstring().c_str());
    LookUpTheSampleDiscAt(plain);
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing where the link leads";
    EXPECT_TRUE(std::filesystem::is_regular_file(root / ".matches" / "6809320a")) << "the server's list is kept";
}

// Makes one allocation of the module fail: while this lives, the module's malloc (the C
// library's, under its operator new) is replaced in its import table, and the `n`th call
// from then on returns nothing.
class FailingAllocation {
public:
    FailingAllocation(HMODULE module, int n) : slot_(MallocSlot(module)) {
        if (!slot_) return;
        real_ = reinterpret_cast<Malloc>(*slot_);
        left_ = n;
        Write(reinterpret_cast<void*>(&Failing));
    }
    ~FailingAllocation() {
        if (slot_) Write(reinterpret_cast<void*>(real_));
    }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    bool armed() const { return slot_ != nullptr; }
    // Whether the `n`th allocation came while this lived.
    bool fired() const { return left_ <= 0; }

private:
    using Malloc = void*(__cdecl*)(std::size_t);
    static void* __cdecl Failing(std::size_t size) { return --left_ == 0 ? nullptr : real_(size); }

    static void** MallocSlot(HMODULE module) {
        auto* base = reinterpret_cast<BYTE*>(module);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name; ++d) {
            if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "msvcrt.dll") != 0) continue;
            auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
            auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
            for (; names->u1.AddressOfData; ++names, ++slots) {
                if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
                const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
                if (std::string_view(reinterpret_cast<const char*>(byName->Name)) == "malloc")
                    return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
        return nullptr;
    }
    void Write(void* f) {
        DWORD old = 0;
        VirtualProtect(slot_, sizeof *slot_, PAGE_READWRITE, &old);
        *slot_ = f;
        VirtualProtect(slot_, sizeof *slot_, old, &old);
        FlushInstructionCache(GetCurrentProcess(), slot_, sizeof *slot_);
    }

    void** slot_;
    static inline Malloc real_ = nullptr;
    static inline int left_ = 0;
};

// An Advise that runs out of memory at any of its allocations fails whole: the sink is
// neither held nor told of a lookup (the core must not keep a sink the point dropped), and
// a sink connected afterwards hears the lookup's events once each.
TEST(ComEvents, AnAdviseThatRunsOutOfMemoryLeavesNoSinkBehind) {
    ScopedWideSetting drive(L"TRACKLORE_DRIVE_H", SampleDisc().path().wstring().c_str());
    ScopedWideSetting server(L"TRACKLORE_SERVER_1", L"127.0.0.1:9");  // refused: the lookup ends at once
    int failed = 0;
    bool succeeded = false;
    for (int n = 1; n <= 8 && !succeeded; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        _CDDB* control = Create();
        ASSERT_NE(control, nullptr);
        IConnectionPoint* point = PointOf(control);
        Events lost;
        DWORD cookie = 0;
        HRESULT hr = E_FAIL;
        {
            FailingAllocation failing(Server(), n);
            ASSERT_TRUE(failing.armed()) << "the module's malloc import was not found";
            hr = point->Advise(&lost, &cookie);
        }
        if (hr == S_OK) {
            succeeded = true;  // Advise makes fewer allocations: each has failed once
            point->Unadvise(cookie);
        } else {
            ++failed;
            EXPECT_EQ(hr, E_OUTOFMEMORY);
            EXPECT_EQ(cookie, 0u);
            EXPECT_EQ(lost.refs, 1) << "the failed Advise holds the sink";
            IEnumConnections* connections = nullptr;
            ASSERT_EQ(point->EnumConnections(&connections), S_OK);
            CONNECTDATA data{};
            EXPECT_EQ(connections->Next(1, &data, nullptr), S_FALSE) << "a connection is listed";
            connections->Release();
            Events sink;
            DWORD good = 0;
            ASSERT_EQ(point->Advise(&sink, &good), S_OK);
            Put(control, L"H");
            ::CDDB_Server choice = San_Jose_CA_US;
            VARIANT_BOOL connected = VARIANT_FALSE;
            EXPECT_EQ(control->Connect(&choice, &connected), S_OK);
            PumpUntil([&sink] { return sink.done; }, 10000);
            EXPECT_THAT(sink.log, ElementsAre(L"Disconnected", L"CDInfo"));
            EXPECT_THAT(lost.log, ::testing::IsEmpty());
            point->Unadvise(good);
        }
        point->Release();
        EXPECT_EQ(control->Release(), 0u);
    }
    EXPECT_TRUE(succeeded) << "Advise failed at every allocation tried";
    EXPECT_GE(failed, 2) << "the sink's and the connection's allocations at least";
}

// An allocation that fails anywhere in a QueryCD (the core reading the image, its copy of
// the answer, the BSTR made of it) comes back from the call as an HRESULT: E_OUTOFMEMORY,
// or S_OK with what the core made of the failure; no exception leaves the module, and the
// control answers the same query once memory is there again.
TEST(ComErrors, AnAllocationFailingInsideTheCoreComesBackAsAnHresult) {
    ScopedWideSetting drive(L"TRACKLORE_DRIVE_H", SampleDisc().path().wstring().c_str());
    const TempDir dir;
    const std::wstring boxes = (dir.path() / L"boxes.txt").wstring();
    ScopedWideSetting answered(L"TRACKLORE_MESSAGEBOX", (L"file:" + boxes).c_str());  // OK at once
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    Put(control, L"H");
    BSTR whole = nullptr;
    ASSERT_EQ(control->QueryCD(&whole), S_OK);
    const std::wstring expected = whole ? whole : L"";
    SysFreeString(whole);
    ASSERT_EQ(expected.rfind(L"cddb query ", 0), 0u) << std::string(expected.begin(), expected.end());

    int outOfMemory = 0;
    bool past = false;  // n beyond the call's allocations: nothing failed
    for (int n = 1; n <= 400 && !past; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        BSTR query = nullptr;
        HRESULT hr = E_FAIL;
        {
            FailingAllocation failing(Server(), n);
            ASSERT_TRUE(failing.armed()) << "the module's malloc import was not found";
            hr = control->QueryCD(&query);
            past = !failing.fired();
        }
        if (past) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(query ? std::wstring(query) : L"", expected);
        } else if (hr == E_OUTOFMEMORY) {
            ++outOfMemory;
        } else {
            EXPECT_EQ(hr, S_OK) << "neither E_OUTOFMEMORY nor the core's own answer";
        }
        SysFreeString(query);
    }
    EXPECT_TRUE(past) << "QueryCD still allocated after 400 allocations";
    EXPECT_GE(outOfMemory, 1) << "no failure reached the entry point";
    BSTR again = nullptr;
    EXPECT_EQ(control->QueryCD(&again), S_OK);
    EXPECT_EQ(again ? std::wstring(again) : L"", expected);
    SysFreeString(again);
    EXPECT_EQ(control->Release(), 0u);
}

} // namespace
