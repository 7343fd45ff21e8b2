// Tracklore.ocx in containers under Wine: saving and loading DriveLetter through
// property bags and streams, the OLE object's fixed size, verbs and activation, the
// design-time picture, quick activation, and Wine's ATL container hosting the control.
#include "com/host.h"
#include "support/disc_image.h"
#include "png_file.h"

#include <shlwapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using namespace tracklore::testing;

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
    IPersistStreamInit* stream = As<IPersistStreamInit>(control, IID_IPersistStreamInit);
    EXPECT_EQ(stream->IsDirty(), S_OK) << "a failed save leaves the change unsaved";
    stream->Release();
    p->Release();
    EXPECT_EQ(control->Release(), 0u);
}

// A stream the container cannot write (a file opened for reading): the save fails and the
// control still has its change to save.
TEST(ComPersistence, FailingStreamSaveKeepsTheControlDirty) {
    const TempDir dir;
    const std::wstring path = (dir.path() / L"readonly.stream").wstring();
    if (FILE* f = _wfopen(path.c_str(), L"wb")) std::fclose(f);
    IStream* readOnly = nullptr;
    ASSERT_EQ(SHCreateStreamOnFileEx(path.c_str(), STGM_READ, FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &readOnly), S_OK);
    _CDDB* control = Create();
    IPersistStreamInit* p = As<IPersistStreamInit>(control, IID_IPersistStreamInit);
    Put(control, L"Q");
    EXPECT_EQ(p->Save(readOnly, TRUE), STG_E_WRITEFAULT);
    EXPECT_EQ(p->IsDirty(), S_OK);
    EXPECT_EQ(p->Save(nullptr, TRUE), E_POINTER);
    IStream* memory = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &memory);
    EXPECT_EQ(p->Save(memory, TRUE), S_OK);
    EXPECT_EQ(p->IsDirty(), S_FALSE);
    memory->Release();
    readOnly->Release();
    p->Release();
    EXPECT_EQ(control->Release(), 0u);
}

// A stream holding `bytes`, read from the start.
IStream* StreamOf(const std::string& bytes) {
    IStream* stream = nullptr;
    CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    ULONG written = 0;
    stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    return stream;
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
        IStream* stream = StreamOf(bytes);
        _CDDB* control = Create();
        IPersistStreamInit* p = As<IPersistStreamInit>(control, IID_IPersistStreamInit);
        EXPECT_TRUE(FAILED(p->Load(stream))) << bytes.size() << " bytes";
        EXPECT_EQ(Letter(control), L"") << "nothing loaded half";
        p->Release();
        EXPECT_EQ(control->Release(), 0u);
        stream->Release();
    }
}

// One bound for DriveLetter wherever it is saved: what the stream form holds (512 UTF-16
// code units). The longest loads from a form's bag and saves to a stream and a bag; one unit
// more is refused by the bag as the stream refuses it, so no form loads that cannot be saved.
TEST(ComPersistence, DriveLetterLoadsOnlyWhatCanBeSavedAgain) {
    struct Row {
        std::wstring letter;
        bool fits;
    };
    const std::wstring pair = L"\U0001F3B5";  // one character, two code units
    const Row rows[] = {{std::wstring(512, L'Q'), true},       {std::wstring(513, L'Q'), false},
                        {std::wstring(512, L'\u00e9'), true},  // 1024 bytes of UTF-8
                        {[&] { std::wstring w; for (int i = 0; i < 256; ++i) w += pair; return w; }(), true},
                        {[&] { std::wstring w = L"Q"; for (int i = 0; i < 256; ++i) w += pair; return w; }(), false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.letter.size()) + " code units");
        MemoryBag bag;
        bag.text[L"DriveLetter"] = row.letter;
        _CDDB* control = Create();
        ASSERT_NE(control, nullptr);
        IPersistPropertyBag* persist = As<IPersistPropertyBag>(control, IID_IPersistPropertyBag);
        IPersistStreamInit* streamed = As<IPersistStreamInit>(control, IID_IPersistStreamInit);
        if (!row.fits) {
            EXPECT_EQ(persist->Load(&bag, nullptr), CTL_E_INVALIDPROPERTYVALUE);
            EXPECT_EQ(Letter(control), L"") << "nothing loaded half";
            EXPECT_EQ(streamed->InitNew(), S_OK) << "a refused load leaves the control to be initialised";
        } else {
            ASSERT_EQ(persist->Load(&bag, nullptr), S_OK);
            EXPECT_EQ(Letter(control), row.letter);
            IStream* stream = nullptr;
            ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
            EXPECT_EQ(streamed->Save(stream, TRUE), S_OK) << "loaded, but cannot be saved";
            ULARGE_INTEGER max{};
            EXPECT_EQ(streamed->GetSizeMax(&max), S_OK);
            STATSTG stat{};
            stream->Stat(&stat, STATFLAG_NONAME);
            EXPECT_LE(stat.cbSize.QuadPart, max.QuadPart);
            LARGE_INTEGER start{};
            stream->Seek(start, STREAM_SEEK_SET, nullptr);
            _CDDB* again = Create();
            IPersistStreamInit* loading = As<IPersistStreamInit>(again, IID_IPersistStreamInit);
            EXPECT_EQ(loading->Load(stream), S_OK);
            EXPECT_EQ(Letter(again), row.letter);
            loading->Release();
            again->Release();
            stream->Release();
            MemoryBag saved;
            EXPECT_EQ(persist->Save(&saved, TRUE, TRUE), S_OK);
            EXPECT_EQ(saved.text[L"DriveLetter"], row.letter);
        }
        streamed->Release();
        persist->Release();
        EXPECT_EQ(control->Release(), 0u);
    }
}

// The advise sink a container hands over; it counts the object's closes.
class ViewSink : public IAdviseSinkEx {
public:
    int closed = 0;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        *out = nullptr;
        if (riid != IID_IUnknown && riid != IID_IAdviseSink && riid != IID_IAdviseSinkEx) return E_NOINTERFACE;
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void STDMETHODCALLTYPE OnDataChange(FORMATETC*, STGMEDIUM*) override {}
    void STDMETHODCALLTYPE OnViewChange(DWORD, LONG) override {}
    void STDMETHODCALLTYPE OnRename(IMoniker*) override {}
    void STDMETHODCALLTYPE OnSave() override {}
    void STDMETHODCALLTYPE OnClose() override { ++closed; }
    void STDMETHODCALLTYPE OnViewStatusChange(DWORD) override {}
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

    ViewSink sink;
    DWORD connection = 0;
    EXPECT_EQ(ole->Advise(&sink, &connection), S_OK);
    EXPECT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_EQ(sink.closed, 1) << "the advise sink hears of the close";
    EXPECT_EQ(ole->Unadvise(connection), S_OK);
    EXPECT_EQ(ole->Unadvise(connection), OLE_E_NOCONNECTION);
    SIZEL after{};
    EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &after), S_OK) << "calls after Close still answer";
    EXPECT_EQ(ole->SetClientSite(nullptr), S_OK);
    ole->Release();
    EXPECT_EQ(control->Release(), 0u);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}

// A container may ask for the object's advise connections before it has made any: S_OK
// comes with an enumerator (empty), never with none.
TEST(ComContainer, EnumAdviseBeforeAndAfterAnAdvise) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IOleObject* ole = As<IOleObject>(control, IID_IOleObject);
    EXPECT_EQ(ole->EnumAdvise(nullptr), E_POINTER);
    IEnumSTATDATA* advises = nullptr;
    ASSERT_EQ(ole->EnumAdvise(&advises), S_OK);
    ASSERT_NE(advises, nullptr) << "S_OK without an enumerator";
    STATDATA data{};
    ULONG fetched = 7;
    EXPECT_EQ(advises->Next(1, &data, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    advises->Release();

    ViewSink sink;
    DWORD connection = 0;
    ASSERT_EQ(ole->Advise(&sink, &connection), S_OK);
    ASSERT_EQ(ole->EnumAdvise(&advises), S_OK);
    ASSERT_NE(advises, nullptr);
    EXPECT_EQ(advises->Next(1, &data, &fetched), S_OK);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(data.pAdvSink, static_cast<IAdviseSink*>(&sink));
    EXPECT_EQ(data.dwConnection, connection);
    if (data.pAdvSink) data.pAdvSink->Release();
    CoTaskMemFree(data.formatetc.ptd);
    advises->Release();
    EXPECT_EQ(ole->Unadvise(connection), S_OK);
    ole->Release();
    EXPECT_EQ(control->Release(), 0u);
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK);
}

TEST(ComContainer, InPlaceActiveWithoutAWindow) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IOleObject* ole = As<IOleObject>(control, IID_IOleObject);
    IOleInPlaceObject* inPlace = As<IOleInPlaceObject>(control, IID_IOleInPlaceObject);
    IOleWindow* window = As<IOleWindow>(control, IID_IOleWindow);
    ASSERT_NE(inPlace, nullptr);
    EXPECT_EQ(static_cast<IOleWindow*>(inPlace), window);
    window->Release();
    HWND handle = reinterpret_cast<HWND>(1);
    EXPECT_EQ(inPlace->GetWindow(&handle), E_FAIL) << "windowless";
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(inPlace->GetWindow(nullptr), E_POINTER);

    ClientSite site;
    site.inPlace = true;
    ole->SetClientSite(&site);
    EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &site, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(ole->DoVerb(OLEIVERB_UIACTIVATE, nullptr, &site, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(site.activated, 1) << "active once";
    const RECT big{0, 0, 5000, 3000};
    EXPECT_EQ(inPlace->SetObjectRects(&big, &big), S_OK);
    EXPECT_EQ(inPlace->SetObjectRects(nullptr, &big), E_POINTER);
    SIZEL size{};
    ole->GetExtent(DVASPECT_CONTENT, &size);
    EXPECT_EQ(size.cx, 1535) << "the rectangles do not resize the control";
    EXPECT_EQ(inPlace->UIDeactivate(), S_OK);
    EXPECT_EQ(inPlace->ReactivateAndUndo(), INPLACE_E_NOTUNDOABLE);
    EXPECT_EQ(inPlace->InPlaceDeactivate(), S_OK);
    EXPECT_EQ(inPlace->InPlaceDeactivate(), S_OK);
    EXPECT_EQ(site.deactivated, 1) << "the site hears of it once";

    // Activated again, closing deactivates; a site that refuses is not told it happened.
    ole->DoVerb(OLEIVERB_SHOW, nullptr, &site, 0, nullptr, nullptr);
    EXPECT_EQ(ole->Close(OLECLOSE_NOSAVE), S_OK);
    EXPECT_EQ(site.activated, 2);
    EXPECT_EQ(site.deactivated, 2);
    ClientSite refusing;
    refusing.inPlace = refusing.refuse = true;
    ole->SetClientSite(&refusing);
    EXPECT_EQ(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, &refusing, 0, nullptr, nullptr), S_OK);
    EXPECT_EQ(refusing.activated, 0);
    EXPECT_EQ(refusing.shown, 1);

    ole->SetClientSite(nullptr);
    inPlace->Release();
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

// A 32-bit picture, top row first: what GetDIBits and CreateDIBSection are asked for.
BITMAPINFO TopDown32(int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    return info;
}

// The picture resource's pixels (0x00RRGGBB, top row first) and its size.
std::vector<std::uint32_t> PictureResource(int& width, int& height) {
    HBITMAP bitmap = static_cast<HBITMAP>(LoadImageW(Server(), MAKEINTRESOURCEW(100), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    BITMAP info{};
    GetObjectW(bitmap, sizeof info, &info);
    width = info.bmWidth;
    height = info.bmHeight;
    BITMAPINFO want = TopDown32(width, height);
    std::vector<std::uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
    HDC dc = CreateCompatibleDC(nullptr);
    GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &want, DIB_RGB_COLORS);
    DeleteDC(dc);
    DeleteObject(bitmap);
    return pixels;
}

// The README's picture of the control at design time is this drawing, four times the
// control's size: Draw fills whatever bounds it is given.
TEST(ComContainer, DesignTimePictureFillsTheBounds) {
    int width = 0, height = 0;
    const std::vector<std::uint32_t> resource = PictureResource(width, height);
    ASSERT_EQ(width, 58);
    ASSERT_EQ(height, 40);
    constexpr int kScale = 4;
    const int w = width * kScale, h = height * kScale;

    _CDDB* control = Create();
    IOleObject* ole = As<IOleObject>(control, IID_IOleObject);
    IViewObject2* view = As<IViewObject2>(control, IID_IViewObject2);
    ClientSite design;
    ole->SetClientSite(&design);
    const BITMAPINFO info = TopDown32(w, h);
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    const RECTL bounds{0, 0, w, h};
    EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), S_OK);
    GdiFlush();
    const auto* drawn = static_cast<const std::uint32_t*>(bits);
    std::vector<std::uint8_t> rgb;
    int wrong = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = drawn[y * w + x] & 0xFFFFFF;
            if (p != resource[static_cast<size_t>(y / kScale * width + x / kScale)]) ++wrong;
            rgb.insert(rgb.end(), {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                   static_cast<std::uint8_t>(p)});
        }
    EXPECT_EQ(wrong, 0) << "pixels that are not the picture's";
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ole->SetClientSite(nullptr);
    view->Release();
    ole->Release();
    EXPECT_EQ(control->Release(), 0u);

    const std::string drawnPath = std::string(TRACKLORE_SCREENSHOTS) + "/design-time-picture.png";
    ASSERT_TRUE(tracklore::examples::WritePng(WinePathUtf8(drawnPath), w, h, rgb));
    EXPECT_TRUE(ReadWholeFile(WinePath(drawnPath)) == ReadWholeFile(WinePath(TRACKLORE_SOURCE_DIR "/docs/design-time-picture.png")))
        << "docs/design-time-picture.png is not what the control draws: run scripts/screenshots";
}

TEST(ComContainer, QuickActivation) {
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IQuickActivate* quick = As<IQuickActivate>(control, IID_IQuickActivate);
    ASSERT_NE(quick, nullptr);
    ClientSite site;
    site.userMode = true;  // what the ambient property says; the flags below say design time
    ViewSink view;
    Events events;
    QACONTAINER container{};
    container.cbSize = sizeof container;
    container.pClientSite = &site;
    container.pAdviseSink = &view;
    container.pUnkEventSink = &events;
    QACONTROL answer{};
    answer.cbSize = sizeof answer;
    EXPECT_EQ(quick->QuickActivate(nullptr, &answer), E_POINTER);
    EXPECT_EQ(quick->QuickActivate(&container, nullptr), E_POINTER);
    QACONTROL small{};
    small.cbSize = sizeof small - 4;
    EXPECT_EQ(quick->QuickActivate(&container, &small), E_INVALIDARG);

    ASSERT_EQ(quick->QuickActivate(&container, &answer), S_OK);
    EXPECT_EQ(answer.dwMiscStatus, 0x20591u);
    EXPECT_NE(answer.dwEventCookie, 0u);
    EXPECT_EQ(events.refs, 2) << "the event sink is connected";
    IOleObject* ole = As<IOleObject>(control, IID_IOleObject);
    IOleClientSite* given = nullptr;
    ole->GetClientSite(&given);
    EXPECT_EQ(given, static_cast<IOleClientSite*>(&site));
    IViewObject2* viewObject = As<IViewObject2>(control, IID_IViewObject2);
    IAdviseSink* advised = nullptr;
    viewObject->GetAdvise(nullptr, nullptr, &advised);
    EXPECT_EQ(advised, static_cast<IAdviseSink*>(&view));
    std::vector<COLORREF> pixels;
    ASSERT_TRUE(DrawInto(viewObject, pixels));
    EXPECT_EQ(pixels[0], RGB(64, 64, 64)) << "design time, as the flags said";
    // The container then reports a change of UserMode; the control asks the ambient.
    IOleControl* oleControl = As<IOleControl>(control, IID_IOleControl);
    EXPECT_EQ(oleControl->OnAmbientPropertyChange(DISPID_AMBIENT_USERMODE), S_OK);
    ASSERT_TRUE(DrawInto(viewObject, pixels));
    EXPECT_EQ(pixels[0], RGB(255, 255, 255)) << "run time: nothing drawn";
    oleControl->Release();

    SIZEL asked{10, 10};
    EXPECT_EQ(quick->SetContentExtent(&asked), S_OK);
    SIZEL size{};
    EXPECT_EQ(quick->GetContentExtent(&size), S_OK);
    EXPECT_EQ(size.cx, 1535);
    EXPECT_EQ(size.cy, 1058);
    SIZEL zero{0, 0};
    EXPECT_EQ(quick->SetContentExtent(&zero), E_INVALIDARG);

    IConnectionPoint* point = PointOf(control);
    EXPECT_EQ(point->Unadvise(answer.dwEventCookie), S_OK);
    EXPECT_EQ(events.refs, 1);
    point->Release();
    viewObject->SetAdvise(DVASPECT_CONTENT, 0, nullptr);
    ole->SetClientSite(nullptr);
    viewObject->Release();
    ole->Release();
    quick->Release();
    EXPECT_EQ(control->Release(), 0u);
}

// A form of Wine's ATL container (AtlAxWin100), as a form designer or a dialog holds
// controls: a top-level window and the container's functions.
struct AtlForm {
    HMODULE atl = LoadLibraryW(L"atl100.dll");
    HWND window = nullptr;
    HRESULT(WINAPI* getControl)(HWND, IUnknown**) = nullptr;
    HRESULT(WINAPI* createControl)(LPCOLESTR, HWND, IStream*, IUnknown**, IUnknown**, REFIID, IUnknown*) = nullptr;
    HRESULT(WINAPI* attachControl)(IUnknown*, HWND, IUnknown**) = nullptr;

    // Empty when the form is up; else why not.
    std::string Open() {
        const auto init = reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxWinInit")));
        getControl = reinterpret_cast<decltype(getControl)>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxGetControl")));
        createControl = reinterpret_cast<decltype(createControl)>(
            reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxCreateControlEx")));
        attachControl = reinterpret_cast<decltype(attachControl)>(
            reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxAttachControl")));
        if (!init || !getControl || !createControl || !attachControl) return "atl100.dll lacks the container functions";
        static const BOOL registered = init();  // the window classes, once per process
        if (!registered) return "AtlAxWinInit failed";
        WNDCLASSW form{};
        form.lpfnWndProc = DefWindowProcW;
        form.hInstance = GetModuleHandleW(nullptr);
        form.lpszClassName = L"TrackloreTestForm";
        static const ATOM formClass = RegisterClassW(&form);
        if (!formClass) return "no form window class";
        window = CreateWindowExW(0, form.lpszClassName, L"form", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                 form.hInstance, nullptr);
        return window ? "" : "no top-level window: is the null display driver set?";
    }
    // A host window on the form holding a new control that loads `stream` (or InitNew
    // without one), as ATL does for a dialog's saved controls.
    _CDDB* Place(IStream* stream, HWND* host = nullptr) {
        HWND child = CreateWindowExW(0, L"AtlAxWin100", nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 100, 80, window, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
        if (host) *host = child;
        IUnknown* unknown = nullptr;
        if (!child || FAILED(createControl(L"Tracklore.CDDB", child, stream, nullptr, &unknown, IID_NULL, nullptr)) ||
            !unknown)
            return nullptr;
        _CDDB* control = nullptr;
        unknown->QueryInterface(IID__CDDB, reinterpret_cast<void**>(&control));
        unknown->Release();
        return control;
    }
    ~AtlForm() {
        if (window) DestroyWindow(window);
    }
};

TEST(ComContainer, HostedByTheAtlContainer) {
    AtlForm form;
    if (!form.atl) GTEST_SKIP() << "no atl100.dll";
    ASSERT_EQ(form.Open(), "");
    HWND host = CreateWindowExW(0, L"AtlAxWin100", L"Tracklore.CDDB", WS_CHILD | WS_VISIBLE, 10, 10, 300, 200, form.window,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(host, nullptr);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(form.getControl(host, &unknown), S_OK);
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
}

// A dialog's controls come back from the streams the container saved them into.
TEST(ComContainer, AtlContainerLoadsWhatWasSaved) {
    AtlForm form;
    if (!form.atl) GTEST_SKIP() << "no atl100.dll";
    ASSERT_EQ(form.Open(), "");
    struct Case {
        std::string stream;  // empty: a new control (InitNew)
        const wchar_t* letter;
    };
    const Case cases[] = {
        {"", L""},                                                   // a new control stays empty
        {std::string("TLCD\x01\0\0\0\0\0\0\0", 12), L"D"},           // nothing stored: the default
        {std::string("TLCD\x01\0\x01\0\x04\0\0\0E\0F\0", 16), L"EF"},  // stored text loads whole
        {std::string("TLCD\x01\0\x01\0\0\0\0\0", 12), L""},          // stored empty stays empty
    };
    for (const Case& c : cases) {
        IStream* stream = c.stream.empty() ? nullptr : StreamOf(c.stream);
        _CDDB* control = form.Place(stream);
        if (stream) stream->Release();
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(Letter(control), c.letter);
        IPersistStreamInit* persist = As<IPersistStreamInit>(control, IID_IPersistStreamInit);
        EXPECT_EQ(persist->InitNew(), CO_E_ALREADYINITIALIZED) << "the container initialised it";

        // What the container saves from this control, a second control loads the same.
        IStream* saved = nullptr;
        CreateStreamOnHGlobal(nullptr, TRUE, &saved);
        EXPECT_EQ(persist->Save(saved, TRUE), S_OK);
        persist->Release();
        control->Release();
        LARGE_INTEGER start{};
        saved->Seek(start, STREAM_SEEK_SET, nullptr);
        _CDDB* again = form.Place(saved);
        saved->Release();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(Letter(again), c.letter);
        again->Release();
    }
    // A broken stream: nothing of it is loaded. (Wine's ATL drops the error and keeps the
    // control; a container that passes errors on gets none.)
    IStream* broken = StreamOf(std::string("TLCD\x01\0\x01\0\x04\0\0\0E", 13));
    if (_CDDB* control = form.Place(broken)) {
        EXPECT_EQ(Letter(control), L"");
        control->Release();
    }
    broken->Release();
    // The form goes, and with it every control the container held.
    DestroyWindow(form.window);
    form.window = nullptr;
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK) << "a control outlived its form";
}

// The control's message boxes sent to a file in a folder of their own instead of the
// screen, for the object's span.
struct MessageBoxLog {
    TempDir dir;
    std::wstring path = (dir.path() / L"boxes.txt").wstring();
    ScopedWideSetting setting{L"TRACKLORE_MESSAGEBOX", (L"file:" + path).c_str()};

    // What reached the file, one line per box.
    std::string Read() const { return ReadWholeFile(path); }
};

// A form whose controls were saved in property bags (a form file's text): the container
// makes each control, loads it from its bag and places it; saving goes the other way.
TEST(ComContainer, AtlContainerHoldsControlsLoadedFromPropertyBags) {
    AtlForm form;
    if (!form.atl) GTEST_SKIP() << "no atl100.dll";
    ASSERT_EQ(form.Open(), "");
    struct Row {
        const wchar_t* stored;  // null: the form file has no DriveLetter
        const wchar_t* loaded;
        const wchar_t* put;     // then set by the form's code, or null
        const wchar_t* saved;   // what the bag holds after saving; null: nothing written
    };
    const Row rows[] = {
        {nullptr, L"D", nullptr, nullptr},  // missing key: "D", and "D" is not written back
        {L"", L"", nullptr, L""},           // empty stays empty
        {L"EF", L"EF", nullptr, L"EF"},     // stored text loads whole
        {L"Q", L"Q", L"EF", L"E"},          // a put keeps the first character
    };
    for (const Row& row : rows) {
        MemoryBag bag;
        if (row.stored) bag.text[L"DriveLetter"] = row.stored;
        _CDDB* made = Create();
        ASSERT_NE(made, nullptr);
        IPersistPropertyBag* loading = As<IPersistPropertyBag>(made, IID_IPersistPropertyBag);
        ASSERT_EQ(loading->Load(&bag, nullptr), S_OK);
        loading->Release();
        // A plain window of the form; attaching makes it the control's host.
        HWND host = CreateWindowExW(0, L"TrackloreTestForm", nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 58, 40, form.window,
                                    nullptr, GetModuleHandleW(nullptr), nullptr);
        IUnknown* site = nullptr;  // Wine's ATL refuses to attach without asking for it
        ASSERT_EQ(form.attachControl(made, host, &site), S_OK);
        if (site) site->Release();
        made->Release();  // the container holds it now

        IUnknown* unknown = nullptr;
        ASSERT_EQ(form.getControl(host, &unknown), S_OK);
        _CDDB* control = nullptr;
        unknown->QueryInterface(IID__CDDB, reinterpret_cast<void**>(&control));
        unknown->Release();
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(Letter(control), row.loaded) << (row.stored ? row.stored : L"(none)");
        if (row.put) Put(control, row.put);
        MemoryBag saved;
        IPersistPropertyBag* saving = As<IPersistPropertyBag>(control, IID_IPersistPropertyBag);
        EXPECT_EQ(saving->Save(&saved, TRUE, TRUE), S_OK);
        saving->Release();
        if (row.saved) EXPECT_EQ(saved.text[L"DriveLetter"], row.saved);
        else EXPECT_TRUE(saved.writes.empty()) << "the default is not written";
        control->Release();
        DestroyWindow(host);
    }
    DestroyWindow(form.window);
    form.window = nullptr;
    EXPECT_EQ(CallExport("DllCanUnloadNow"), S_OK) << "a control outlived its form";
}

// What a box of the control saw while it showed.
struct ShownBox {
    HWND box = nullptr;
    HWND owner = nullptr;
    HWND form = nullptr;
    BOOL formEnabled = TRUE;
    int ticks = 0;
};
ShownBox g_shown;

BOOL CALLBACK CloseOneBox(HWND window, LPARAM) {
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (std::wstring(name) != L"#32770") return TRUE;
    g_shown.box = window;
    g_shown.owner = GetWindow(window, GW_OWNER);
    g_shown.formEnabled = IsWindowEnabled(g_shown.form);
    PostMessageW(window, WM_COMMAND, IDOK, 0);  // as if OK were pressed
    return FALSE;
}

// Runs inside the box's own message loop: looks, then presses OK. Should no box be found,
// the loop is ended after a few seconds all the same.
void CALLBACK LookAtTheBox(HWND, UINT, UINT_PTR, DWORD) {
    if (++g_shown.ticks > 100) PostQuitMessage(0);
    EnumThreadWindows(GetCurrentThreadId(), &CloseOneBox, 0);
}

// Shows the control's About box (a real one, modal) and closes it; what it saw.
ShownBox ShowAbout(_CDDB* control, HWND form) {
    g_shown = ShownBox{};
    g_shown.form = form;
    const UINT_PTR timer = SetTimer(nullptr, 0, 50, &LookAtTheBox);
    EXPECT_EQ(control->About(), S_OK);
    KillTimer(nullptr, timer);
    return g_shown;
}

// A modal box belongs to the host's form: it is the box's owner, disabled while the box
// shows, so that the form takes no input meanwhile. The container's window comes from the
// in-place site; without one, the thread's active window serves.
TEST(ComContainer, MessageBoxesBelongToTheContainersForm) {
    const ScopedWideSetting realBoxes(L"TRACKLORE_MESSAGEBOX", nullptr);
    WNDCLASSW formClass{};
    formClass.lpfnWndProc = DefWindowProcW;
    formClass.hInstance = GetModuleHandleW(nullptr);
    formClass.lpszClassName = L"TrackloreOwnerTestForm";
    static const ATOM registered = RegisterClassW(&formClass);
    ASSERT_NE(registered, 0);
    HWND form = CreateWindowExW(0, formClass.lpszClassName, L"form", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                                nullptr, formClass.hInstance, nullptr);
    ASSERT_NE(form, nullptr) << "no top-level window: is the null display driver set?";
    HWND host = CreateWindowExW(0, formClass.lpszClassName, nullptr, WS_CHILD | WS_VISIBLE, 10, 10, 58, 40, form, nullptr,
                                formClass.hInstance, nullptr);
    _CDDB* control = Create();
    ASSERT_NE(control, nullptr);
    IOleObject* ole = As<IOleObject>(control, IID_IOleObject);
    ClientSite site;
    site.inPlace = true;
    site.window = host;
    ole->SetClientSite(&site);

    ShownBox shown = ShowAbout(control, form);
    ASSERT_NE(shown.box, nullptr) << "no box appeared";
    EXPECT_EQ(shown.owner, form) << "the box does not belong to the site's form";
    EXPECT_FALSE(shown.formEnabled) << "the form took input under a modal box";
    EXPECT_TRUE(IsWindowEnabled(form)) << "the form stays disabled after the box";

    site.window = nullptr;
    ShowWindow(form, SW_SHOW);
    SetActiveWindow(form);
    ASSERT_EQ(GetActiveWindow(), form);
    shown = ShowAbout(control, form);
    ASSERT_NE(shown.box, nullptr) << "no box appeared";
    EXPECT_EQ(shown.owner, form) << "without the site's window, the active window owns the box";
    EXPECT_FALSE(shown.formEnabled);

    ole->SetClientSite(nullptr);
    ole->Release();
    EXPECT_EQ(control->Release(), 0u);
    DestroyWindow(form);
}

// Containers offer DISPID_ABOUTBOX as the control's About entry and invoke it by id.
TEST(ComContainer, AboutBoxFromTheContainer) {
    AtlForm form;
    if (!form.atl) GTEST_SKIP() << "no atl100.dll";
    ASSERT_EQ(form.Open(), "");
    _CDDB* control = form.Place(nullptr);
    ASSERT_NE(control, nullptr);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(control->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info), S_OK);
    MEMBERID about = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"About");
    EXPECT_EQ(info->GetIDsOfNames(&name, 1, &about), S_OK);
    EXPECT_EQ(about, DISPID_ABOUTBOX);
    info->Release();

    const MessageBoxLog boxes;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(control->Invoke(DISPID_ABOUTBOX, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr,
                              nullptr),
              S_OK);
    EXPECT_EQ(boxes.Read(), "Version 1.0.0\\r\\nJune 24, 2000\r\n");
    control->Release();
}

} // namespace
