// Writes the control's type library through the system's type library writer
// (ICreateTypeLib2), so that its types stand in the order and with the flags that hosts
// are promised: _CDDB, CDDB, __CDDB, CDDB_Server, each of version 1.0. (The IDL compiler
// orders types by first use and takes no version or nonextensible on a dispinterface.)
// Its members must stand at the slots, and with the types, that the IDL's header gives
// them: tests/com/typelib_layout_test.cpp holds the two side by side.
// Usage: typelib_writer OUT.tlb
#include <windows.h>
#include <oleauto.h>
#include <olectl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The identifiers of tracklore.idl.
constexpr GUID kLibrary{0xb8d79087, 0x3561, 0x4b31, {0xa4, 0x87, 0x95, 0x1a, 0x9a, 0x96, 0x5a, 0xee}};
constexpr GUID kInterface{0xf25a2778, 0x4c1e, 0x4755, {0xa3, 0x62, 0x3e, 0x14, 0xf8, 0x21, 0x9d, 0xc4}};
constexpr GUID kClass{0xf1bb7731, 0xcfd3, 0x41a6, {0x8c, 0x55, 0xbf, 0xa7, 0x08, 0xcf, 0x96, 0xdb}};
constexpr GUID kEvents{0x24f9b5d6, 0xf8bb, 0x4c14, {0xa1, 0x22, 0x60, 0x46, 0x93, 0x1c, 0x6d, 0xb4}};
constexpr GUID kServerEnum{0xd175feea, 0x0342, 0x4842, {0xa3, 0x57, 0x64, 0x56, 0x67, 0xb4, 0x01, 0xc3}};

// Runs the call once and treats every success code alike, S_FALSE included. A failure prints the
// call's own source text and ends the process with status 1, so no caller has to unwind. The
// do/while makes it one statement, which the unbraced for loop in main relies on.
#define CHECK(call)                                                                    \
    do {                                                                               \
        const HRESULT hr_ = (call);                                                    \
        if (FAILED(hr_)) {                                                             \
            std::fprintf(stderr, "typelib_writer: %s failed: 0x%08lx\n", #call,       \
                         static_cast<unsigned long>(hr_));                             \
            std::exit(1);                                                              \
        }                                                                              \
    } while (0)

// A VT_PTR type holds only the address of the type it points to, so that TYPEDESC has to outlive
// the AddFunction call the Param is passed to.
struct Param {
    const wchar_t* name;
    TYPEDESC type;
    USHORT flags;
};

// Enough for types that a VARTYPE describes by itself. VT_PTR and VT_USERDEFINED also need a union
// member (lptdesc, hreftype), which stays zero here and is filled in by main.
TYPEDESC Simple(VARTYPE vt) {
    TYPEDESC t{};
    t.vt = vt;
    return t;
}

// One function: a dual interface's member (HRESULT, stdcall, vtable) or a dispinterface's.
void AddFunction(ICreateTypeInfo* info, UINT index, MEMBERID id, INVOKEKIND kind, WORD flags, bool dispatch,
                 const wchar_t* name, std::vector<Param> params) {
    std::vector<ELEMDESC> elems(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        elems[i].tdesc = params[i].type;
        elems[i].paramdesc.wParamFlags = params[i].flags;
    }
    FUNCDESC fd{};
    fd.memid = id;
    // A dispinterface's function has no vtable slot and is reached by its member id through
    // Invoke. A dual member is a pure virtual whose slot follows from its index.
    fd.funckind = dispatch ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
    fd.invkind = kind;
    fd.callconv = CC_STDCALL;
    fd.cParams = static_cast<SHORT>(params.size());
    fd.lprgelemdescParam = elems.data();
    // A dual member physically returns HRESULT; the value a script sees is the parameter flagged
    // PARAMFLAG_FRETVAL.
    fd.elemdescFunc.tdesc = Simple(dispatch ? VT_VOID : VT_HRESULT);
    fd.wFuncFlags = flags;
    // The function has to be added before it can be named, since the naming call finds it by the
    // same index.
    CHECK(info->AddFuncDesc(index, &fd));
    std::vector<LPOLESTR> names{const_cast<LPOLESTR>(name)};
    // The writer expects no name for a return value or for the value of a property put.
    // GetTrackName therefore passes two names, its own and "Index", while the put of DriveLetter
    // passes one and its "Letter" is not written.
    for (const Param& p : params)
        if (!(p.flags & PARAMFLAG_FRETVAL) && kind != INVOKE_PROPERTYPUT) names.push_back(const_cast<LPOLESTR>(p.name));
    CHECK(info->SetFuncAndParamNames(index, names.data(), static_cast<UINT>(names.size())));
}

} // namespace

int main(int argc, char** argv) {
    // Status 2 tells a wrong command line from a failed call, which gives 1.
    if (argc != 2) {
        std::fprintf(stderr, "usage: typelib_writer OUT.tlb\n");
        return 2;
    }
    const std::wstring out(argv[1], argv[1] + std::strlen(argv[1]));
    ICreateTypeLib2* lib = nullptr;
    // The target system follows the pointer size of this program's own build, so a 64-bit build
    // writes a library with 8-byte slots and a 32-bit build one with 4-byte slots.
    CHECK(CreateTypeLib2(sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32, out.c_str(), &lib));
    CHECK(lib->SetName(const_cast<LPOLESTR>(L"Tracklore")));
    CHECK(lib->SetGuid(kLibrary));
    CHECK(lib->SetVersion(1, 0));
    CHECK(lib->SetLcid(1033));
    CHECK(lib->SetLibFlags(LIBFLAG_FCONTROL | LIBFLAG_FHASDISKIMAGE));
    CHECK(lib->SetDocString(const_cast<LPOLESTR>(L"Tracklore 1.0.0 CD lookup control")));

    ITypeLib* stdole = nullptr;
    CHECK(LoadTypeLib(L"stdole2.tlb", &stdole));
    ITypeInfo* dispatchInfo = nullptr;
    // IDispatch is referred to in the standard library, not described again; it becomes the base
    // of both _CDDB and __CDDB.
    CHECK(stdole->GetTypeInfoOfGuid(IID_IDispatch, &dispatchInfo));

    // All four first, in their order; their contents refer to each other.
    ICreateTypeInfo *iface = nullptr, *coclass = nullptr, *events = nullptr, *server = nullptr;
    // The order of creation gives each type its index in the library: _CDDB 0, CDDB 1, __CDDB 2,
    // CDDB_Server 3. The order in which they are filled below does not change it.
    CHECK(lib->CreateTypeInfo(const_cast<LPOLESTR>(L"_CDDB"), TKIND_INTERFACE, &iface));
    CHECK(lib->CreateTypeInfo(const_cast<LPOLESTR>(L"CDDB"), TKIND_COCLASS, &coclass));
    CHECK(lib->CreateTypeInfo(const_cast<LPOLESTR>(L"__CDDB"), TKIND_DISPATCH, &events));
    CHECK(lib->CreateTypeInfo(const_cast<LPOLESTR>(L"CDDB_Server"), TKIND_ENUM, &server));

    // The object being built also answers as ITypeInfo, the form in which another type can refer
    // to it.
    const auto typeInfo = [](ICreateTypeInfo* c) {
        ITypeInfo* t = nullptr;
        CHECK(c->QueryInterface(IID_ITypeInfo, reinterpret_cast<void**>(&t)));
        return t;
    };
    // An HREFTYPE has meaning only inside the type info that issued it, so _CDDB and __CDDB each
    // ask for their own reference to IDispatch.
    const auto reference = [](ICreateTypeInfo* from, ITypeInfo* to) {
        HREFTYPE ref = 0;
        CHECK(from->AddRefTypeInfo(to, &ref));
        return ref;
    };

    // CDDB_Server
    CHECK(server->SetGuid(kServerEnum));
    CHECK(server->SetVersion(1, 0));
    const wchar_t* values[] = {L"Random_US_site", L"San_Jose_CA_US", L"Santa_Clara_CA_US"};
    for (UINT i = 0; i < 3; ++i) {
        VARIANT v;
        V_VT(&v) = VT_I4;
        V_I4(&v) = static_cast<LONG>(i);
        VARDESC vd{};
        // Id and value rise together: Santa_Clara_CA_US gets id 0x40000002 and value 2.
        vd.memid = static_cast<MEMBERID>(0x40000000 + i);
        vd.lpvarValue = &v;
        vd.elemdescVar.tdesc = Simple(VT_I4);
        vd.varkind = VAR_CONST;
        CHECK(server->AddVarDesc(i, &vd));
        CHECK(server->SetVarName(i, const_cast<LPOLESTR>(values[i])));
    }

    // _CDDB, dual.
    CHECK(iface->SetGuid(kInterface));
    CHECK(iface->SetVersion(1, 0));
    CHECK(iface->SetTypeFlags(TYPEFLAG_FHIDDEN | TYPEFLAG_FDUAL | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FOLEAUTOMATION));
    // With IDispatch as base, a member's index counts from slot 7, after the three methods of
    // IUnknown and four of IDispatch. About, at index 6, thus stands at slot 13.
    CHECK(iface->AddImplType(0, reference(iface, dispatchInfo)));
    // These are named variables because the pointer types below keep their addresses; they have to
    // live until the last AddFunction call.
    TYPEDESC bstr = Simple(VT_BSTR), boolType = Simple(VT_BOOL), i4 = Simple(VT_I4), variant = Simple(VT_VARIANT);
    TYPEDESC serverType{};
    serverType.vt = VT_USERDEFINED;
    serverType.hreftype = reference(iface, typeInfo(server));
    const auto pointer = [](TYPEDESC* to) {
        TYPEDESC t{};
        t.vt = VT_PTR;
        t.lptdesc = to;
        return t;
    };
    const USHORT inOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
    const USHORT retval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
    // Get and put share one id and one name, which makes them a single property, yet each takes an
    // index and a vtable slot of its own.
    AddFunction(iface, 0, 0x68030000, INVOKE_PROPERTYGET, 0, false, L"DriveLetter", {{L"DriveLetter", pointer(&bstr), retval}});
    AddFunction(iface, 1, 0x68030000, INVOKE_PROPERTYPUT, 0, false, L"DriveLetter", {{L"Letter", pointer(&bstr), inOut}});
    // Ids are written out, not counted from the index: they pass from 0x60030007 to 0x60030009.
    // Renumbering them by position would break callers that bind by id.
    AddFunction(iface, 2, 0x60030006, INVOKE_FUNC, 0, false, L"QueryCD", {{L"QueryCD", pointer(&bstr), retval}});
    AddFunction(iface, 3, 0x60030007, INVOKE_FUNC, 0, false, L"Connect",
                {{L"Server", pointer(&serverType), inOut}, {L"Connect", pointer(&boolType), retval}});
    AddFunction(iface, 4, 0x60030009, INVOKE_FUNC, 0, false, L"GetTrackName",
                {{L"Index", pointer(&i4), inOut}, {L"GetTrackName", pointer(&variant), retval}});
    AddFunction(iface, 5, 0x6003000a, INVOKE_FUNC, 0, false, L"GetTrackCount", {{L"GetTrackCount", pointer(&i4), retval}});
    // DISPID_ABOUTBOX is the standard id under which hosts look for a control's About box.
    AddFunction(iface, 6, DISPID_ABOUTBOX, INVOKE_FUNC, FUNCFLAG_FHIDDEN, false, L"About", {});

    // __CDDB
    CHECK(events->SetGuid(kEvents));
    CHECK(events->SetVersion(1, 0));
    CHECK(events->SetTypeFlags(TYPEFLAG_FHIDDEN | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE));
    // Event ids start at 1, one above the index. Arguments go by reference, so a handler can write
    // to them.
    AddFunction(events, 0, 1, INVOKE_FUNC, 0, true, L"AllServerMessages", {{L"Text", pointer(&bstr), inOut}});
    AddFunction(events, 1, 2, INVOKE_FUNC, 0, true, L"CDInfo",
                {{L"AlbumName", pointer(&bstr), inOut}, {L"ArtistName", pointer(&bstr), inOut}, {L"TotalTracks", pointer(&i4), inOut}});
    AddFunction(events, 2, 3, INVOKE_FUNC, 0, true, L"Connected", {});
    AddFunction(events, 3, 4, INVOKE_FUNC, 0, true, L"Disconnected", {});
    // Wine's writer lists IDispatch's own (restricted) members in the dispinterface too.
    CHECK(events->AddImplType(0, reference(events, dispatchInfo)));

    // CDDB
    CHECK(coclass->SetGuid(kClass));
    CHECK(coclass->SetVersion(1, 0));
    CHECK(coclass->SetTypeFlags(TYPEFLAG_FCONTROL));
    // Flags are set by implementation index, so each type is added before its flags.
    CHECK(coclass->AddImplType(0, reference(coclass, typeInfo(iface))));
    CHECK(coclass->SetImplTypeFlags(0, IMPLTYPEFLAG_FDEFAULT));
    CHECK(coclass->AddImplType(1, reference(coclass, typeInfo(events))));
    // FSOURCE marks the interface as one the control calls and the host implements.
    CHECK(coclass->SetImplTypeFlags(1, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE));

    // Layout comes after all members and references are in place, and before the save.
    for (ICreateTypeInfo* c : {iface, coclass, events, server}) CHECK(c->LayOut());
    // Laying the class out marks it dispatchable; a control's class carries the control
    // flag alone.
    CHECK(coclass->SetTypeFlags(TYPEFLAG_FCONTROL));
    CHECK(lib->SaveAllChanges());
    return 0;
}
