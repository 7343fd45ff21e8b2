// A tiny Win32 form that hosts Tracklore.CDDB the way a form designer's program does:
// the control sits on the form in the system's ATL container window, its events come in
// through a connection point, and the disc's artist, album and titles fill a list box.
//
//   form_host.exe [--drive LETTER] [--snapshot FILE.png]
//
// --drive picks the CD drive (default D). --snapshot looks the disc up at once, saves a
// picture of the form when the answer is in, prints the list box's lines and exits:
// 0 found; 1 nothing found (no match, or no server: the control's events tell both
// alike); 2 the lookup did not start or never ended; 3 bad arguments or no control or
// container (an unattended run says why on stderr).
// The control must be registered (regsvr32 Tracklore.ocx); the server is the control's
// first choice (TRACKLORE_SERVER to point it elsewhere).
#include "png_file.h"

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include "tracklore_h.h"

#include <string>
#include <vector>

namespace {

enum : int { kLookUp = 100, kList = 101, kStatus = 102 };
constexpr UINT kDone = WM_APP + 1;         // wParam: exit code
constexpr UINT_PTR kGiveUpTimer = 1;
constexpr UINT kGiveUpAfterMs = 60 * 1000;  // the control's own time-out is 30 s

std::string ToUtf8(const wchar_t* text, int length = -1) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    if (length < 0 && !out.empty()) out.pop_back();  // the terminator
    return out;
}

// A BSTR's text; a null BSTR is the empty string.
std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

struct Form {
    HWND window = nullptr;
    HWND list = nullptr;
    HWND status = nullptr;
    HWND button = nullptr;
    _CDDB* control = nullptr;
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    std::wstring drive = L"D";
    std::wstring snapshot;  // empty: an ordinary interactive form
    int exitCode = 0;
    std::string lines;  // the list box's, for a snapshot run

    void Status(const std::wstring& text) const { SetWindowTextW(status, text.c_str()); }
    void Add(const std::wstring& line) const { SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str())); }
    void LookUp();
    void Show(const std::wstring& album, const std::wstring& artist, LONG highest);
    bool SaveSnapshot() const;
};

Form g_form;

// The control's events (__CDDB), delivered through IDispatch with by-reference arguments.
class Events : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID___CDDB) return E_NOINTERFACE;
        *object = static_cast<IDispatch*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives as long as the program
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        switch (id) {
        case 2: {  // CDInfo(AlbumName, ArtistName, TotalTracks): by reference, right to left
            if (!params || params->cArgs != 3) return DISP_E_BADPARAMCOUNT;
            const VARIANT* a = params->rgvarg;
            if (V_VT(&a[2]) != (VT_BSTR | VT_BYREF) || V_VT(&a[1]) != (VT_BSTR | VT_BYREF) || V_VT(&a[0]) != (VT_I4 | VT_BYREF))
                return DISP_E_TYPEMISMATCH;
            g_form.Show(Text(*V_BSTRREF(&a[2])), Text(*V_BSTRREF(&a[1])), *V_I4REF(&a[0]));
            break;
        }
        case 3: g_form.Status(L"Connected; asking the server about the disc..."); break;
        case 4: g_form.Status(L"The server closed the connection."); break;
        default: break;  // AllServerMessages: the control reads the replies itself
        }
        return S_OK;
    }
};

Events g_events;

void Form::LookUp() {
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    BSTR letter = SysAllocString(drive.c_str());
    control->put_DriveLetter(&letter);
    SysFreeString(letter);
    CDDB_Server server = Random_US_site;
    VARIANT_BOOL connected = VARIANT_FALSE;
    if (FAILED(control->Connect(&server, &connected)) || connected != VARIANT_TRUE) {
        Status(L"Could not start the lookup.");
        if (!snapshot.empty()) PostMessageW(window, kDone, 2, 0);
        return;
    }
    EnableWindow(button, FALSE);
    Status(L"Connecting...");
}

void Form::Show(const std::wstring& album, const std::wstring& artist, LONG highest) {
    EnableWindow(button, TRUE);
    if (album.empty() && artist.empty() && highest == 0) {
        Status(L"Nothing found for this disc.");
        if (!snapshot.empty()) PostMessageW(window, kDone, 1, 0);
        return;
    }
    Add(artist + L" \u2014 " + album);
    for (LONG i = 0; i <= highest; ++i) {
        LONG index = i;
        VARIANT name;
        VariantInit(&name);
        control->GetTrackName(&index, &name);
        std::wstring title = V_VT(&name) == VT_BSTR ? Text(V_BSTR(&name)) : L"";
        VariantClear(&name);
        for (wchar_t& ch : title)
            if (ch < L' ') ch = L' ';  // a title's tab or line break, on one line of the list
        Add(std::to_wstring(i + 1) + L". " + title);
    }
    Status(L"Found " + std::to_wstring(highest + 1) + L" tracks.");
    if (!snapshot.empty()) PostMessageW(window, kDone, 0, 0);
}

// Draws `window` into a new 32-bit top-down bitmap selected into `dc`, over what `under`
// shows at (x, y) when given. `frame`: the whole window, else its client area alone.
HBITMAP Print(HWND window, bool frame, HDC dc, int w, int h, void** bits, HDC under = nullptr, int x = 0, int y = 0) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // top row first
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, bits, nullptr, 0);
    if (bitmap) {
        SelectObject(dc, bitmap);
        if (under) BitBlt(dc, 0, 0, w, h, under, x, y, SRCCOPY);
        SendMessageW(window, WM_PRINT, reinterpret_cast<WPARAM>(dc),
                     (frame ? PRF_NONCLIENT : 0) | PRF_CLIENT | PRF_ERASEBKGND);
    }
    return bitmap;
}

// The form's client area as the screen shows it, drawn by the windows themselves. Each
// child draws into a bitmap of its own that is then put in its place: controls clip
// their drawing to their own rectangle in device units, so they cannot draw into the
// form's bitmap at an offset.
bool Form::SaveSnapshot() const {
    RECT client;
    GetClientRect(window, &client);
    const int w = client.right, h = client.bottom;
    HDC dc = CreateCompatibleDC(nullptr);
    void* bits = nullptr;
    HGDIOBJ old = GetCurrentObject(dc, OBJ_BITMAP);
    HBITMAP form = Print(window, false, dc, w, h, &bits);
    if (!form) {
        DeleteDC(dc);
        return false;
    }
    HDC childDc = CreateCompatibleDC(nullptr);
    HGDIOBJ childOld = GetCurrentObject(childDc, OBJ_BITMAP);
    for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child)) continue;
        RECT c;
        GetWindowRect(child, &c);
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&c), 2);
        // The form shows through where a child draws nothing (the control's site at run time).
        const int cw = c.right - c.left, ch = c.bottom - c.top;
        void* childBits = nullptr;
        if (HBITMAP picture = Print(child, true, childDc, cw, ch, &childBits, dc, c.left, c.top)) {
            BitBlt(dc, c.left, c.top, cw, ch, childDc, 0, 0, SRCCOPY);
            SelectObject(childDc, childOld);
            DeleteObject(picture);
        }
    }
    DeleteDC(childDc);
    GdiFlush();
    std::vector<std::uint8_t> rgb;
    rgb.reserve(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    const auto* p = static_cast<const std::uint8_t*>(bits);
    for (int i = 0; i < w * h; ++i, p += 4) rgb.insert(rgb.end(), {p[2], p[1], p[0]});
    SelectObject(dc, old);
    DeleteObject(form);
    DeleteDC(dc);
    return tracklore::examples::WritePng(ToUtf8(snapshot.c_str()), w, h, rgb);
}

HWND Child(HWND parent, const wchar_t* cls, const wchar_t* text, DWORD style, int x, int y, int w, int h, int id) {
    HWND child = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
    return child;
}

LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    Form& f = g_form;
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == kLookUp) f.LookUp();
        return 0;
    case WM_TIMER:
        f.Status(L"No answer from the server.");
        PostMessageW(window, kDone, 2, 0);
        return 0;
    case kDone:
        KillTimer(window, kGiveUpTimer);
        f.exitCode = static_cast<int>(wParam);
        if (!f.SaveSnapshot()) f.exitCode = 3;
        for (int i = 0, n = static_cast<int>(SendMessageW(f.list, LB_GETCOUNT, 0, 0)); i < n; ++i) {
            std::wstring line(static_cast<size_t>(SendMessageW(f.list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0)), L'\0');
            SendMessageW(f.list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line.data()));
            f.lines += ToUtf8(line.c_str(), static_cast<int>(line.size())) + "\n";
        }
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default: return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The system's ATL container: atl.dll's window class "AtlAxWin" creates the control named
// in its window text and holds it as a form holds a control.
_CDDB* PlaceControl(HWND form, int x, int y) {
    HMODULE atl = LoadLibraryW(L"atl.dll");
    const auto init = atl ? reinterpret_cast<BOOL(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxWinInit")))
                          : nullptr;
    const auto get = atl ? reinterpret_cast<HRESULT(WINAPI*)(HWND, IUnknown**)>(
                               reinterpret_cast<void*>(GetProcAddress(atl, "AtlAxGetControl")))
                         : nullptr;
    if (!init || !get || !init()) return nullptr;
    // 58 x 40 pixels: the control's fixed size. At run time it draws nothing.
    HWND host = CreateWindowExW(0, L"AtlAxWin", L"Tracklore.CDDB", WS_CHILD | WS_VISIBLE, x, y, 58, 40, form, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    IUnknown* unknown = nullptr;
    if (!host || FAILED(get(host, &unknown)) || !unknown) return nullptr;
    _CDDB* control = nullptr;
    unknown->QueryInterface(IID__CDDB, reinterpret_cast<void**>(&control));
    unknown->Release();
    return control;
}

bool Connect(Form& f) {
    IConnectionPointContainer* container = nullptr;
    if (FAILED(f.control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)))) return false;
    const bool ok = SUCCEEDED(container->FindConnectionPoint(DIID___CDDB, &f.point)) &&
                    SUCCEEDED(f.point->Advise(&g_events, &f.cookie));
    container->Release();
    return ok;
}

// Tells the user; a snapshot run (unattended) writes to stderr instead of waiting on a box.
void Tell(const std::wstring& text, bool unattended) {
    if (unattended) {
        const std::string line = ToUtf8(text.c_str()) + "\n";
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
        MessageBoxW(nullptr, text.c_str(), L"Tracklore sample form", MB_ICONINFORMATION);
    }
}

constexpr const wchar_t* kUsage = L"Usage: form_host [--drive LETTER] [--snapshot FILE.png]\n"
                                  L"  --drive LETTER      the CD drive to look up (default D)\n"
                                  L"  --snapshot FILE     look up at once, save a picture of the form, print the list, exit";

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    Form& f = g_form;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    bool help = false;
    std::wstring problem;
    for (int i = 1; i < argc && problem.empty(); ++i) {
        const std::wstring arg = argv[i];
        if ((arg == L"--drive" || arg == L"--snapshot") && i + 1 < argc) (arg == L"--drive" ? f.drive : f.snapshot) = argv[++i];
        else if (arg == L"--help" || arg == L"-h") help = true;
        else problem = arg == L"--drive" || arg == L"--snapshot" ? arg + L" needs a value." : L"Unknown argument: " + arg;
    }
    LocalFree(argv);
    if (problem.empty() && f.drive.empty()) problem = L"--drive needs a letter.";
    const bool unattended = !f.snapshot.empty();
    if (help) {
        Tell(std::wstring(L"A form holding the Tracklore CD lookup control.\n\n") + kUsage, unattended);
        return 0;
    }
    if (!problem.empty()) {
        Tell(problem + L"\n\n" + kUsage, unattended);
        return 3;
    }

    // Unattended, the control's message boxes ("Drive not ready. Try again.") would wait
    // for a click nobody gives: they go to a file, shown on stderr at the end.
    std::wstring boxes;
    wchar_t chosen[2] = {};
    if (unattended && GetEnvironmentVariableW(L"TRACKLORE_MESSAGEBOX", chosen, 2) == 0) {  // unset or empty
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        boxes = std::wstring(dir) + L"form_host-" + std::to_wstring(GetCurrentProcessId()) + L"-boxes.txt";
        SetEnvironmentVariableW(L"TRACKLORE_MESSAGEBOX", (L"file:" + boxes).c_str());
    }

    if (FAILED(OleInitialize(nullptr))) return 3;
    WNDCLASSW cls{};
    cls.lpfnWndProc = FormProc;
    cls.hInstance = instance;
    cls.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    cls.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    cls.lpszClassName = L"TrackloreSampleForm";
    RegisterClassW(&cls);
    RECT size{0, 0, 380, 252};
    AdjustWindowRect(&size, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, FALSE);
    f.window = CreateWindowExW(0, cls.lpszClassName, L"Tracklore sample form",
                               WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT, CW_USEDEFAULT,
                               size.right - size.left, size.bottom - size.top, nullptr, nullptr, instance, nullptr);
    if (!f.window) return 3;
    const std::wstring label = L"Look up drive " + f.drive.substr(0, 1) + L":";
    f.button = Child(f.window, L"BUTTON", label.c_str(), BS_PUSHBUTTON, 12, 12, 140, 26, kLookUp);
    f.status = Child(f.window, L"STATIC", L"Press the button to look the disc up.", SS_LEFT, 12, 50, 356, 18, kStatus);
    f.list = Child(f.window, L"LISTBOX", nullptr, WS_BORDER | WS_VSCROLL | LBS_NOINTEGRALHEIGHT, 12, 72, 356, 168, kList);
    f.control = PlaceControl(f.window, 310, 4);
    if (!f.control || !Connect(f)) {
        Tell(L"The Tracklore.CDDB control could not be placed: is Tracklore.ocx registered (regsvr32 Tracklore.ocx)?",
             unattended);
        return 3;
    }
    ShowWindow(f.window, show);
    UpdateWindow(f.window);
    if (!f.snapshot.empty()) {
        SetTimer(f.window, kGiveUpTimer, kGiveUpAfterMs, nullptr);
        PostMessageW(f.window, WM_COMMAND, kLookUp, 0);
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (!f.snapshot.empty()) {  // the list, for whoever started the snapshot run
        DWORD written = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), f.lines.data(), static_cast<DWORD>(f.lines.size()), &written, nullptr);
    }
    if (!boxes.empty()) {
        HANDLE file = CreateFileW(boxes.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            char buffer[4096];
            DWORD got = 0, written = 0;
            while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
                WriteFile(GetStdHandle(STD_ERROR_HANDLE), buffer, got, &written, nullptr);
            CloseHandle(file);
            DeleteFileW(boxes.c_str());
        }
    }
    f.point->Unadvise(f.cookie);
    f.point->Release();
    f.control->Release();
    OleUninitialize();
    return f.exitCode;
}
