// The module's type library against the header the control is compiled from. The IDL
// gives the header (the object's vtable); typelib_writer.cpp gives the library, and
// ITypeInfo::Invoke calls the slot the library names. Here every member of the library's
// _CDDB must sit at the header's slot, with its invocation kind, parameter types and
// return type; the identifiers and enumeration values must be the header's too.
#define CINTERFACE  // the header's C view: the vtable as a struct whose members can be measured
#include <windows.h>
#include <oleauto.h>

#include "tracklore_h.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace {

// A type as the calling convention sees it, spelled the same from the header's C types
// and from the library's type descriptions (BSTR is wchar_t*, VARIANT_BOOL short, HRESULT long).
template <typename T>
struct CType;
// CType is declared without a general definition, so a header member that uses a type with no
// specialization here stops the build instead of comparing as something vague.
template <>
struct CType<void> {
    static std::string Name() { return "void"; }
};
// VARIANT_BOOL is a typedef of short, so this covers both; a specialization of its own would be a
// redefinition.
template <>
struct CType<short> {
    static std::string Name() { return "short"; }
};
// int and long have the same size on Windows but are distinct types, and the library tells VT_INT
// from VT_I4, so the two spellings stay apart.
template <>
struct CType<int> {
    static std::string Name() { return "int"; }
};
template <>
struct CType<long> {
    static std::string Name() { return "long"; }
};
template <>
struct CType<unsigned long> {
    static std::string Name() { return "unsigned long"; }
};
template <>
struct CType<wchar_t> {
    static std::string Name() { return "wchar_t"; }
};
template <>
struct CType<VARIANT> {
    static std::string Name() { return "VARIANT"; }
};
// The spelling must equal what LibraryType builds for an enumeration: "enum " followed by the
// library's name for it.
template <>
struct CType<CDDB_Server> {
    static std::string Name() { return "enum CDDB_Server"; }
};
// Peels off one pointer at a time: BSTR* is wchar_t**, which goes through this twice and ends as
// "wchar_t**".
template <typename T>
struct CType<T*> {
    static std::string Name() { return CType<T>::Name() + "*"; }
};

struct Signature {
    std::string returns;
    std::vector<std::string> params;  // without the object itself
};

template <typename F>
struct Describe;
// Matches a vtable member's pointer type and splits it; the leading _CDDB* is matched separately
// and so stays out of Args, just as the library leaves the object out of its parameter list.
template <typename R, typename... Args>
struct Describe<R(STDMETHODCALLTYPE*)(_CDDB*, Args...)> {
    // The pack expands in declaration order, so the vector can be compared with the library's
    // parameters position by position; a member without parameters gives an empty one.
    static Signature Get() { return {CType<R>::Name(), {CType<Args>::Name()...}}; }
};

struct HeaderMember {
    // Counted in pointers from the start of the whole vtable, IDispatch's entries included, so the
    // first slot after those is 7.
    std::size_t slot;
    Signature signature;
};

// The members _CDDB adds to IDispatch, by their names in the header's vtable.
#define TRACKLORE_MEMBER(name) \
    {#name, {offsetof(_CDDBVtbl, name) / sizeof(void*), Describe<decltype(_CDDBVtbl::name)>::Get()}}
const std::map<std::string, HeaderMember>& Header() {
    // Built on the first call and sorted by name; the order of the entries is irrelevant because
    // each slot comes from offsetof. A member added to the interface needs an entry here, or the
    // slot count in the first test no longer adds up.
    static const std::map<std::string, HeaderMember> members = {
        TRACKLORE_MEMBER(get_DriveLetter), TRACKLORE_MEMBER(put_DriveLetter), TRACKLORE_MEMBER(QueryCD),
        TRACKLORE_MEMBER(Connect),         TRACKLORE_MEMBER(GetTrackName),    TRACKLORE_MEMBER(GetTrackCount),
        TRACKLORE_MEMBER(About),
    };
    return members;
}
#undef TRACKLORE_MEMBER

// Three slots of IUnknown and four of IDispatch itself: 7.
constexpr std::size_t kDispatchSlots = sizeof(IDispatchVtbl) / sizeof(void*);

std::string Narrow(const wchar_t* w) {
    std::string s;
    // A null string gives an empty one, and characters outside ASCII become '?'.
    for (; w && *w; ++w) s += static_cast<char>(*w < 128 ? *w : '?');
    return s;
}

std::string Name(ITypeInfo* info, MEMBERID id) {
    BSTR name = nullptr;
    // MEMBERID_NIL asks for the name of the type itself. The "?" of a failure cannot be an
    // identifier, so it shows up as a mismatch in the comparisons.
    if (FAILED(info->lpVtbl->GetDocumentation(info, id, &name, nullptr, nullptr, nullptr))) return "?";
    std::string text = Narrow(name);
    SysFreeString(name);
    return text;
}

// The C type the library's description stands for.
std::string LibraryType(ITypeInfo* info, const TYPEDESC& t) {
    switch (t.vt) {
    // A BSTR* parameter arrives as VT_PTR to VT_BSTR and becomes "wchar_t*" + "*", the same text
    // CType gives.
    case VT_PTR: return LibraryType(info, *t.lptdesc) + "*";
    case VT_VOID: return "void";
    case VT_HRESULT: return "long";
    case VT_I2:
    case VT_BOOL: return "short";
    case VT_INT: return "int";
    case VT_I4: return "long";
    case VT_UI4: return "unsigned long";
    case VT_BSTR: return "wchar_t*";
    case VT_VARIANT: return "VARIANT";
    case VT_USERDEFINED: {
        ITypeInfo* ref = nullptr;
        // An hreftype has meaning only within the type info it was read from, so info must be the
        // one that owns t.
        if (FAILED(info->lpVtbl->GetRefTypeInfo(info, t.hreftype, &ref))) return "?";
        TYPEATTR* attr = nullptr;
        std::string name = "?";
        if (SUCCEEDED(ref->lpVtbl->GetTypeAttr(ref, &attr))) {
            // An alias is followed to the type it names, with ref as the new owner of the
            // references, because typedefs vanish on the header's side too.
            name = attr->typekind == TKIND_ALIAS  ? LibraryType(ref, attr->tdescAlias)
                   : attr->typekind == TKIND_ENUM ? "enum " + Name(ref, MEMBERID_NIL)
                                                  : Name(ref, MEMBERID_NIL);
            ref->lpVtbl->ReleaseTypeAttr(ref, attr);
        }
        ref->lpVtbl->Release(ref);
        return name;
    }
    // The number makes an unexpected type readable in the failure message, and no CType has such a
    // name.
    default: return "vt" + std::to_string(t.vt);
    }
}

// The header's name for a member of the library: accessors carry their kind.
std::string HeaderName(const std::string& name, INVOKEKIND kind) {
    // The library lists a property's accessors under one name and tells them apart by kind:
    // DriveLetter with INVOKE_PROPERTYGET becomes get_DriveLetter.
    switch (kind) {
    case INVOKE_PROPERTYGET: return "get_" + name;
    case INVOKE_PROPERTYPUT: return "put_" + name;
    case INVOKE_PROPERTYPUTREF: return "putref_" + name;
    default: return name;
    }
}

std::wstring OcxPath() {
    // Wine maps drive Z: to the Unix root by default, so /a/b.ocx becomes Z:\a\b.ocx.
    std::wstring path = L"Z:";
    for (const char* c = TRACKLORE_OCX; *c; ++c) path += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return path;
}

class TypeLibraryLayout : public ::testing::Test {
protected:
    void SetUp() override {
        // REGKIND_NONE loads the library without registering it, so the test leaves the registry
        // alone.
        ASSERT_HRESULT_SUCCEEDED(LoadTypeLibEx(OcxPath().c_str(), REGKIND_NONE, &library_));
    }
    void TearDown() override {
        // TearDown also runs after SetUp has failed, when there is no library to release.
        if (library_) library_->lpVtbl->Release(library_);
    }

    // The type with this identifier; for a dual interface, its vtable view.
    ITypeInfo* Type(REFGUID guid, TYPEKIND kind) {
        ITypeInfo* info = nullptr;
        if (FAILED(library_->lpVtbl->GetTypeInfoOfGuid(library_, guid, &info))) return nullptr;
        HREFTYPE ref = 0;
        ITypeInfo* vtable = nullptr;
        // Looking up a dual interface gives its dispatch view. Index -1 leads to the partner that
        // describes the vtable, where functions return HRESULT and results are trailing pointer
        // parameters, as in the header. If there is no partner, info stays and the kind check
        // below decides.
        if (kind == TKIND_INTERFACE &&
            SUCCEEDED(info->lpVtbl->GetRefTypeOfImplType(info, static_cast<UINT>(-1), &ref)) &&
            SUCCEEDED(info->lpVtbl->GetRefTypeInfo(info, ref, &vtable))) {
            info->lpVtbl->Release(info);
            info = vtable;
        }
        TYPEATTR* attr = nullptr;
        if (FAILED(info->lpVtbl->GetTypeAttr(info, &attr))) {
            info->lpVtbl->Release(info);
            return nullptr;
        }
        // Kept in a variable because attr is invalid once released. The caller must release the
        // info returned; one of the wrong kind is released here and reported as null.
        const bool right = attr->typekind == kind;
        info->lpVtbl->ReleaseTypeAttr(info, attr);
        if (right) return info;
        info->lpVtbl->Release(info);
        return nullptr;
    }

    ITypeLib* library_ = nullptr;
};

TEST_F(TypeLibraryLayout, EveryMemberOfTheInterfaceSitsAtTheHeadersSlotWithItsSignature) {
    ITypeInfo* info = Type(IID__CDDB, TKIND_INTERFACE);
    ASSERT_NE(info, nullptr) << "no vtable view of _CDDB";
    TYPEATTR* attr = nullptr;
    ASSERT_HRESULT_SUCCEEDED(info->lpVtbl->GetTypeAttr(info, &attr));
    // As many slots as the header's vtable: none missing, none added on either side.
    EXPECT_EQ(attr->cbSizeVft, sizeof(_CDDBVtbl));
    // cFuncs counts the interface's own functions, while cbSizeVft above spans the inherited slots
    // as well.
    EXPECT_EQ(attr->cFuncs, Header().size());
    // Checks the hand-written list against the header itself: 7 inherited slots and 7 listed
    // members must make up the whole vtable.
    EXPECT_EQ(kDispatchSlots + Header().size(), sizeof(_CDDBVtbl) / sizeof(void*));

    // Counts by header name, so that a member described twice is noticed as well as one left out.
    std::map<std::string, int> seen;
    for (UINT i = 0; i < attr->cFuncs; ++i) {
        FUNCDESC* f = nullptr;
        ASSERT_HRESULT_SUCCEEDED(info->lpVtbl->GetFuncDesc(info, i, &f));
        const std::string name = HeaderName(Name(info, f->memid), f->invkind);
        SCOPED_TRACE("library member " + std::to_string(i) + ": " + name);
        ++seen[name];
        const auto member = Header().find(name);
        if (member == Header().end()) {
            ADD_FAILURE() << name << " (invkind " << f->invkind << ") is not a member of the header's _CDDB";
        } else {
            // oVft is in bytes, not slots: slot 7 is offset 28 with 4-byte pointers.
            EXPECT_EQ(f->oVft, static_cast<SHORT>(member->second.slot * sizeof(void*))) << "vtable offset";
            // Called through the vtable; a function of the dispatch view would be FUNC_DISPATCH.
            EXPECT_EQ(f->funckind, FUNC_PUREVIRTUAL);
            EXPECT_EQ(f->callconv, CC_STDCALL);
            EXPECT_EQ(f->cParamsOpt, 0);
            EXPECT_EQ(LibraryType(info, f->elemdescFunc.tdesc), member->second.signature.returns) << "return type";
            std::vector<std::string> params;
            for (SHORT p = 0; p < f->cParams; ++p) params.push_back(LibraryType(info, f->lprgelemdescParam[p].tdesc));
            EXPECT_EQ(params, member->second.signature.params) << "parameters";
        }
        info->lpVtbl->ReleaseFuncDesc(info, f);
    }
    // The loop above starts from the library and cannot notice an absent member; here seen[name]
    // yields 0 for it.
    for (const auto& [name, member] : Header()) EXPECT_EQ(seen[name], 1) << name << " in the library";
    info->lpVtbl->ReleaseTypeAttr(info, attr);
    info->lpVtbl->Release(info);
}

TEST_F(TypeLibraryLayout, HasTheHeadersIdentifiers) {
    TLIBATTR* attr = nullptr;
    ASSERT_HRESULT_SUCCEEDED(library_->lpVtbl->GetLibAttr(library_, &attr));
    EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_Tracklore));
    library_->lpVtbl->ReleaseTLibAttr(library_, attr);
    const struct {
        const char* name;
        const GUID& guid;
        TYPEKIND kind;
    } types[] = {
        {"_CDDB", IID__CDDB, TKIND_INTERFACE},
        {"__CDDB", DIID___CDDB, TKIND_DISPATCH},
        {"CDDB", CLSID_CDDB, TKIND_COCLASS},
    };
    for (const auto& t : types) {
        ITypeInfo* info = Type(t.guid, t.kind);
        EXPECT_NE(info, nullptr) << t.name << ": no type of its kind with the header's identifier";
        // The failure is already recorded, so the remaining types are still checked.
        if (!info) continue;
        EXPECT_EQ(Name(info, MEMBERID_NIL), t.name);
        info->lpVtbl->Release(info);
    }
}

TEST_F(TypeLibraryLayout, EnumerationValuesAreTheHeaders) {
    const std::map<std::string, long> header = {
        {"Random_US_site", Random_US_site},
        {"San_Jose_CA_US", San_Jose_CA_US},
        {"Santa_Clara_CA_US", Santa_Clara_CA_US},
    };
    ITypeInfo* info = nullptr;
    // The search goes by name and stops at the first match, whose reference passes to info; the
    // other candidates are released at once.
    for (UINT i = 0; i < library_->lpVtbl->GetTypeInfoCount(library_) && !info; ++i) {
        ITypeInfo* candidate = nullptr;
        if (FAILED(library_->lpVtbl->GetTypeInfo(library_, i, &candidate))) continue;
        if (Name(candidate, MEMBERID_NIL) == "CDDB_Server") info = candidate;
        else candidate->lpVtbl->Release(candidate);
    }
    ASSERT_NE(info, nullptr) << "no CDDB_Server in the library";
    TYPEATTR* attr = nullptr;
    ASSERT_HRESULT_SUCCEEDED(info->lpVtbl->GetTypeAttr(info, &attr));
    EXPECT_EQ(attr->typekind, TKIND_ENUM);
    std::map<std::string, long> library;
    for (UINT v = 0; v < attr->cVars; ++v) {
        VARDESC* d = nullptr;
        ASSERT_HRESULT_SUCCEEDED(info->lpVtbl->GetVarDesc(info, v, &d));
        // lpvarValue is valid only for VAR_CONST, so varkind must be tested first. Anything but a
        // VT_I4 constant is recorded as -1.
        library[Name(info, d->memid)] = d->varkind == VAR_CONST && V_VT(d->lpvarValue) == VT_I4 ? V_I4(d->lpvarValue) : -1;
        info->lpVtbl->ReleaseVarDesc(info, d);
    }
    // Comparing whole maps catches missing and extra enumerators as well as changed values.
    EXPECT_EQ(library, header);
    info->lpVtbl->ReleaseTypeAttr(info, attr);
    info->lpVtbl->Release(info);
}

} // namespace
