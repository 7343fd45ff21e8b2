// Tracklore.ocx as a module that hosts load and let go of: unloaded and loaded again at
// another address, its first objects made on many threads at once, and its registration
// undone to the last key, in both registry views. This program loads the module itself
// (no test here may keep it loaded for the others), registers it where a test needs it,
// and leaves the registration as it found it.
#include "com/host.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace tracklore::testing;

const wchar_t* const kClsidKey = L"CLSID\\{F1BB7731-CFD3-41A6-8C55-BFA708CF96DB}";
const wchar_t* const kProgId = L"Tracklore.CDDB";
const wchar_t* const kTypeLibKey = L"TypeLib\\{B8D79087-3561-4B31-A487-951A9A965AEE}";
const wchar_t* const kInterfaceKeys[] = {L"Interface\\{F25A2778-4C1E-4755-A362-3E14F8219DC4}",   // _CDDB
                                         L"Interface\\{24F9B5D6-F8BB-4C14-A122-6046931C6DB4}"};  // __CDDB

// This build's registry view, and the other one beside it.
constexpr REGSAM kOwnView = sizeof(void*) == 8 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
constexpr REGSAM kOtherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;

bool TwoViews() {
    if (sizeof(void*) == 8) return true;
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

bool KeyExists(HKEY root, const std::wstring& key, REGSAM view) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
}

bool Classes(const std::wstring& key, REGSAM view) {
    return KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\" + key, view) ||
           KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\" + key, view);
}

// Every key of the module's registration still there, in either view, machine or user.
std::vector<std::string> KeysLeft() {
    std::vector<std::string> left;
    std::vector<std::wstring> keys{kClsidKey, kProgId, kTypeLibKey};
    keys.insert(keys.end(), std::begin(kInterfaceKeys), std::end(kInterfaceKeys));
    for (const REGSAM view : {REGSAM{KEY_WOW64_64KEY}, REGSAM{KEY_WOW64_32KEY}})
        for (const std::wstring& key : keys)
            if (Classes(key, view))
                left.push_back(tracklore::windows::WideToUtf8(key) + (view == KEY_WOW64_64KEY ? " (64-bit view)" : " (32-bit view)"));
    return left;
}

bool OursRegistered() { return Classes(std::wstring(kClsidKey) + L"\\InprocServer32", kOwnView); }

// The module, loaded by this program alone.
class Module {
public:
    Module() : handle_(LoadLibraryW(OcxPath().c_str())) {}
    ~Module() {
        if (handle_) FreeLibrary(handle_);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    HMODULE handle() const { return handle_; }
    HRESULT Call(const char* name) const {
        const auto f = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(handle_, name)));
        return f ? f() : E_FAIL;
    }
    _CDDB* Create() const {
        const auto get = reinterpret_cast<HRESULT(WINAPI*)(REFCLSID, REFIID, void**)>(
            reinterpret_cast<void*>(GetProcAddress(handle_, "DllGetClassObject")));
        IClassFactory* factory = nullptr;
        if (!get || FAILED(get(CLSID_CDDB, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) return nullptr;
        _CDDB* control = nullptr;
        factory->CreateInstance(nullptr, IID__CDDB, reinterpret_cast<void**>(&control));
        factory->Release();
        return control;
    }
    // Lets go first: the module is unloaded when nobody else holds it.
    void Free() {
        if (handle_) FreeLibrary(handle_);
        handle_ = nullptr;
    }

private:
    HMODULE handle_;
};

bool Loaded() { return GetModuleHandleW(OcxPath().c_str()) != nullptr; }

// The registration this program found comes back at its end: other programs of the run
// (the script hosts) may rely on it.
class Com : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
        wasRegistered_ = OursRegistered();
    }
    void TearDown() override {
        if (wasRegistered_) {
            Module m;
            EXPECT_EQ(m.Call("DllRegisterServer"), S_OK);
        }
        CoUninitialize();
    }

private:
    bool wasRegistered_ = false;
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Com);

// One lookup of the sample disc by a control of `module`: against the project's server
// when the run has one, else against a port where nobody listens. Either way the socket
// and the timer make their windows, and the events come through them.
void ExpectALookup(const Module& module) {
    const char* server = std::getenv("TRACKLORE_SERVER");
    const std::wstring address = server ? tracklore::windows::Utf8ToWide(server) : L"127.0.0.1:9";
    ScopedWideSetting choice(L"TRACKLORE_SERVER_1", address.c_str());
    ScopedWideSetting boxes(L"TRACKLORE_MESSAGEBOX", L"file:NUL");
    Lookup l(module.Create());
    ASSERT_NE(l.control, nullptr);
    ASSERT_EQ(l.Start(L"H", San_Jose_CA_US), S_OK);
    EXPECT_EQ(l.connected, VARIANT_TRUE);
    Pump(l.sink.done);
    EXPECT_TRUE(l.sink.done) << "no CDInfo within 20 s";
    if (server) {
        EXPECT_EQ(l.sink.album, L"Harbour Lights");
        EXPECT_EQ(l.sink.total, 9);
    }
    EXPECT_EQ(l.End(), 0u);
}

// A host frees the module once DllCanUnloadNow says so, and may load it again later, at
// another address: nothing of the first load (window classes, the type library) may be
// left pointing into memory the module no longer has.
TEST(ComModule, LoadedAgainElsewhereAfterUnloadingItStillLooksUp) {
    ASSERT_FALSE(Loaded()) << "something holds the module: the test would prove nothing";
    Module first;
    ASSERT_NE(first.handle(), nullptr);
    ExpectALookup(first);
    EXPECT_EQ(first.Call("DllCanUnloadNow"), S_OK);
    const auto base = reinterpret_cast<const BYTE*>(first.handle());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const SIZE_T size = nt->OptionalHeader.SizeOfImage;
    first.Free();
    ASSERT_FALSE(Loaded()) << "the module stayed loaded";
    // The old range taken, the module must load elsewhere.
    void* held = VirtualAlloc(const_cast<BYTE*>(base), size, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_EQ(held, base) << "could not take the old address range";
    {
        Module second;
        ASSERT_NE(second.handle(), nullptr);
        EXPECT_NE(reinterpret_cast<const BYTE*>(second.handle()), base);
        ExpectALookup(second);
        EXPECT_EQ(second.Call("DllCanUnloadNow"), S_OK);
    }
    VirtualFree(held, 0, MEM_RELEASE);
    EXPECT_FALSE(Loaded());
}

struct Start {
    HANDLE ready;    // set by the last thread to get ready
    LONG* waiting;   // threads not ready yet
    HANDLE go;
    HANDLE done;     // set by the last thread to let go of its object and class object
    LONG* holding;   // threads that still hold either
    HRESULT result;
};

// One thread of a host: its own apartment and the class object, then one object, made when
// all threads are that far (so that they ask for the type library at once), and let go.
DWORD WINAPI CreateOne(void* p) {
    Start& s = *static_cast<Start*>(p);
    IClassFactory* factory = nullptr;
    const bool apartment = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    if (apartment)
        s.result = CoGetClassObject(CLSID_CDDB, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                    reinterpret_cast<void**>(&factory));
    if (InterlockedDecrement(s.waiting) == 0) SetEvent(s.ready);
    if (WaitForSingleObject(s.go, 10000) == WAIT_OBJECT_0 && factory) {
        _CDDB* control = nullptr;
        s.result = factory->CreateInstance(nullptr, IID__CDDB, reinterpret_cast<void**>(&control));
        if (control) control->Release();
    }
    if (factory) factory->Release();
    // Wine lets go of the module at an apartment's end only if it may be unloaded then:
    // no apartment ends while another still holds an object.
    if (InterlockedDecrement(s.holding) == 0) SetEvent(s.done);
    WaitForSingleObject(s.done, 10000);
    if (apartment) CoUninitialize();
    return 0;
}

// A crash on one of the threads ends the program at once, saying so, instead of waiting
// for a debugger that nobody will attach.
LONG WINAPI CrashedOnAThread(EXCEPTION_POINTERS* e) {
    std::fprintf(stderr, "exception 0x%08lx on a thread making an object\n",
                 static_cast<unsigned long>(e->ExceptionRecord->ExceptionCode));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_CONTINUE_SEARCH;
}

// The first objects of a freshly loaded module, made on 64 threads at once, one apartment
// each: all are made (the type library is loaded once, while the others wait). Several
// rounds, each with the module loaded afresh.
TEST(ComModule, FirstObjectsOnManyThreadsAtOnce) {
    {
        Module registering;
        ASSERT_EQ(registering.Call("DllRegisterServer"), S_OK);
    }
    constexpr int kThreads = 64;  // what one wait can watch
    constexpr int kRounds = 16;
    const LPTOP_LEVEL_EXCEPTION_FILTER before = SetUnhandledExceptionFilter(&CrashedOnAThread);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_FALSE(Loaded()) << "the module stayed loaded: this round would find its library loaded";
        Module module;
        ASSERT_NE(module.handle(), nullptr);
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        LONG waiting = kThreads;
        LONG holding = kThreads;
        std::vector<Start> starts(kThreads, Start{ready, &waiting, go, done, &holding, E_PENDING});
        std::vector<HANDLE> threads;
        for (Start& start : starts) {
            HANDLE t = CreateThread(nullptr, 256 * 1024, &CreateOne, &start, 0, nullptr);
            if (t) {
                threads.push_back(t);
            } else {
                ADD_FAILURE() << "no thread";
                if (InterlockedDecrement(&waiting) == 0) SetEvent(ready);
                if (InterlockedDecrement(&holding) == 0) SetEvent(done);
            }
        }
        EXPECT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "threads not ready after 30 s";
        SetEvent(go);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 60000), WAIT_OBJECT_0) << "threads still running after 60 s";
        for (HANDLE t : threads) CloseHandle(t);
        CloseHandle(go);
        CloseHandle(ready);
        CloseHandle(done);
        int failed = 0;
        HRESULT first = S_OK;
        for (const Start& s : starts)
            if (s.result != S_OK && failed++ == 0) first = s.result;
        EXPECT_EQ(failed, 0) << "objects not made, the first with 0x" << std::hex << first;
        EXPECT_EQ(module.Call("DllCanUnloadNow"), S_OK);
    }
    SetUnhandledExceptionFilter(before);
    ASSERT_FALSE(Loaded());
    Module unregistering;
    EXPECT_EQ(unregistering.Call("DllUnregisterServer"), S_OK);
}

// regsvr32 /u: the class, the ProgID, the type library and its interfaces are gone from
// both views, and undoing what is not there is no failure.
TEST(ComRegistration, UnregisteringLeavesNoKeyOfOurs) {
    Module m;
    ASSERT_EQ(m.Call("DllRegisterServer"), S_OK);
    EXPECT_TRUE(Classes(kClsidKey, kOwnView));
    EXPECT_TRUE(Classes(kProgId, kOwnView));
    EXPECT_TRUE(Classes(kTypeLibKey, kOwnView));
    for (const wchar_t* key : kInterfaceKeys) EXPECT_TRUE(Classes(key, kOwnView));
    EXPECT_EQ(m.Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(KeysLeft(), std::vector<std::string>{});
    EXPECT_EQ(m.Call("DllUnregisterServer"), S_OK) << "twice";
}

// A type library that cannot be unregistered (its registered file is gone) makes /u fail,
// not report success over what it left.
TEST(ComRegistration, AFailedUnregistrationIsReported) {
    Module m;
    ASSERT_EQ(m.Call("DllRegisterServer"), S_OK);
    const std::wstring file = std::wstring(L"Software\\Classes\\") + kTypeLibKey + L"\\1.0\\409\\" +
                              (sizeof(void*) == 8 ? L"win64" : L"win32");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, file.c_str(), 0, KEY_SET_VALUE, &key), ERROR_SUCCESS)
        << "the library is registered under its locale 409";
    const auto set = [key](const std::wstring& path) {
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    };
    set(L"C:\\no\\such\\Tracklore.ocx");
    EXPECT_EQ(m.Call("DllUnregisterServer"), SELFREG_E_TYPELIB);
    set(OcxPath());
    RegCloseKey(key);
    EXPECT_EQ(m.Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(KeysLeft(), std::vector<std::string>{});
}

// The ProgID is one key for both views: while the other view's build registers the class
// (its keys written here as that build writes them), unregistering this one leaves it.
TEST(ComRegistration, TheProgIdStaysWhileTheOtherViewRegistersTheClass) {
    if (!TwoViews()) GTEST_SKIP() << "a 32-bit system: one registry view";
    const std::wstring other = std::wstring(L"Software\\Classes\\") + kClsidKey;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (other + L"\\InprocServer32").c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | kOtherView, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_FALSE(Classes(std::wstring(kClsidKey) + L"\\InprocServer32", kOwnView)) << "the views are not apart";
    {
        Module m;
        ASSERT_EQ(m.Call("DllRegisterServer"), S_OK);
        EXPECT_EQ(m.Call("DllUnregisterServer"), S_OK);
        EXPECT_TRUE(Classes(std::wstring(kProgId) + L"\\CLSID", kOwnView)) << "the other build's ProgID went";
        EXPECT_FALSE(Classes(kClsidKey, kOwnView));
        EXPECT_TRUE(Classes(kClsidKey, kOtherView));
        for (const wchar_t* face : kInterfaceKeys) EXPECT_TRUE(Classes(face, kOtherView)) << "the interfaces serve the other build";
    }
    // Key by key, deepest first: a tree deleted through a handle of the other view is looked
    // for in this one (Wine, from a 32-bit program).
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, (other + L"\\InprocServer32").c_str(), kOtherView, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, other.c_str(), kOtherView, 0);
    ASSERT_FALSE(Classes(kClsidKey, kOtherView));
    Module m;
    ASSERT_EQ(m.Call("DllRegisterServer"), S_OK);
    EXPECT_EQ(m.Call("DllUnregisterServer"), S_OK);
    EXPECT_EQ(KeysLeft(), std::vector<std::string>{}) << "alone, the ProgID goes with the class";
}

#ifdef TRACKLORE_OTHER_OCX
// Runs the system's 32-bit regsvr32 on `args`; its exit code.
DWORD Regsvr32(const std::wstring& args) {
    wchar_t dir[MAX_PATH] = {};
    if (!GetSystemWow64DirectoryW(dir, MAX_PATH)) return ~0u;
    std::wstring command = L"\"" + std::wstring(dir) + L"\\regsvr32.exe\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return ~0u;
    DWORD code = ~0u;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    else TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

bool CreatableByName() {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(kProgId, &clsid))) return false;
    _CDDB* control = nullptr;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID__CDDB, reinterpret_cast<void**>(&control))))
        return false;
    control->Release();
    return true;
}

// Both builds registered in one prefix, the 32-bit one by its own regsvr32: each can be
// unregistered without taking the other's name, and the last takes every key.
TEST(ComRegistration, BothBuildsRegisteredSideBySide) {
    const std::wstring other = WinePath(TRACKLORE_OTHER_OCX);
    if (GetFileAttributesW(other.c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "no 32-bit build at " << TRACKLORE_OTHER_OCX << " (build the win32 preset, or set TRACKLORE_WIN32_OCX)";
    const std::wstring quoted = L"\"" + other + L"\"";
    {
        Module m;
        ASSERT_EQ(m.Call("DllRegisterServer"), S_OK);
        ASSERT_EQ(Regsvr32(L"/s " + quoted), 0u);
        ASSERT_TRUE(Classes(std::wstring(kClsidKey) + L"\\InprocServer32", kOtherView));
        EXPECT_EQ(Regsvr32(L"/u /s " + quoted), 0u);
        EXPECT_TRUE(CreatableByName()) << "unregistering the 32-bit build took the 64-bit one's ProgID";
        EXPECT_TRUE(Classes(std::wstring(kTypeLibKey) + L"\\1.0\\409\\win64", kOwnView)) << "the 64-bit library went";
        for (const wchar_t* key : kInterfaceKeys) EXPECT_TRUE(Classes(key, kOwnView)) << "the 64-bit interface keys went";
        CoFreeUnusedLibraries();
        ASSERT_EQ(Regsvr32(L"/s " + quoted), 0u);
        EXPECT_EQ(m.Call("DllUnregisterServer"), S_OK);
        EXPECT_TRUE(Classes(std::wstring(kProgId) + L"\\CLSID", kOwnView)) << "unregistering the 64-bit build took the ProgID";
        EXPECT_FALSE(Classes(std::wstring(kTypeLibKey) + L"\\1.0\\409\\win64", kOwnView));
        EXPECT_TRUE(Classes(std::wstring(kTypeLibKey) + L"\\1.0\\409\\win32", kOtherView)) << "the 32-bit library went";
        for (const wchar_t* key : kInterfaceKeys) EXPECT_TRUE(Classes(key, kOtherView)) << "the 32-bit interface keys went";
        EXPECT_EQ(Regsvr32(L"/u /s " + quoted), 0u);
    }
    EXPECT_EQ(KeysLeft(), std::vector<std::string>{});
}
#endif

} // namespace
