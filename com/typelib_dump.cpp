// Prints a type library as text, one line per library, type, member and parameter, for
// tests that compare it with the table it must match. Usage: typelib_dump FILE.tlb|FILE.ocx
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Null gives an empty string, so names and help texts a library does not have can be passed
// straight in.
std::string Narrow(const wchar_t* w) {
    if (!w) return "";
    // With a length of -1 the count includes the terminator: "long" measures 5 and the string is
    // made 4 long. The second call then writes its terminator over the one the string already
    // keeps at its end.
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}

std::string Guid(const GUID& g) {
    wchar_t text[64];
    StringFromGUID2(g, text, 64);
    return Narrow(text);
}

// Pointers are peeled off by recursion, each adding one star: VT_PTR to VT_BSTR prints "BSTR*",
// and VT_PTR to VT_DISPATCH prints "IDispatch**", since the interface's own star is in its name.
std::string TypeName(ITypeInfo* info, const TYPEDESC& t) {
    switch (t.vt) {
    case VT_PTR: return TypeName(info, *t.lptdesc) + "*";
    case VT_USERDEFINED: {
        ITypeInfo* ref = nullptr;
        std::string name = "?";
        // A reference handle has meaning only within the type info that issued it, which is why
        // `info` is passed down through the recursion. One that does not resolve prints as "?".
        if (SUCCEEDED(info->GetRefTypeInfo(t.hreftype, &ref))) {
            BSTR n = nullptr;
            ref->GetDocumentation(MEMBERID_NIL, &n, nullptr, nullptr, nullptr);
            name = Narrow(n);
            SysFreeString(n);
            ref->Release();
        }
        return name;
    }
    case VT_BSTR: return "BSTR";
    case VT_BOOL: return "VARIANT_BOOL";
    case VT_I4: return "long";
    case VT_INT: return "int";
    case VT_VARIANT: return "VARIANT";
    case VT_HRESULT: return "HRESULT";
    case VT_VOID: return "void";
    case VT_DISPATCH: return "IDispatch*";
    case VT_UNKNOWN: return "IUnknown*";
    // Other types stay distinguishable by number: VT_R8 prints "vt5".
    default: return "vt" + std::to_string(t.vt);
    }
}

const char* Kind(TYPEKIND k) {
    switch (k) {
    case TKIND_ENUM: return "enum";
    case TKIND_INTERFACE: return "interface";
    case TKIND_DISPATCH: return "dispinterface";
    case TKIND_COCLASS: return "coclass";
    default: return "other";
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: typelib_dump FILE\n");
        return 2;
    }
    // Widens char by char with no code-page conversion, which leaves ASCII paths unchanged.
    std::wstring path(argv[1], argv[1] + std::strlen(argv[1]));
    ITypeLib* lib = nullptr;
    // REGKIND_NONE loads the library without registering it, so a dump leaves the registry as it
    // was.
    if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib))) {
        std::fprintf(stderr, "typelib_dump: cannot load %s\n", argv[1]);
        return 1;
    }
    TLIBATTR* la = nullptr;
    lib->GetLibAttr(&la);
    BSTR name = nullptr, doc = nullptr;
    lib->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr);
    // The strings from Narrow and Guid are temporaries that live until the end of the whole printf
    // call, so their c_str() pointers hold while it prints.
    std::printf("library %s %s %u.%u lcid %lu flags 0x%x help \"%s\"\n", Narrow(name).c_str(), Guid(la->guid).c_str(),
                la->wMajorVerNum, la->wMinorVerNum, static_cast<unsigned long>(la->lcid), la->wLibFlags,
                Narrow(doc).c_str());
    SysFreeString(name);
    SysFreeString(doc);
    lib->ReleaseTLibAttr(la);

    // Types and their members are printed in index order, not sorted, so a changed order in the
    // library changes the output.
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        ITypeInfo* info = nullptr;
        lib->GetTypeInfo(i, &info);
        TYPEATTR* ta = nullptr;
        info->GetTypeAttr(&ta);
        BSTR tname = nullptr, tdoc = nullptr;
        info->GetDocumentation(MEMBERID_NIL, &tname, &tdoc, nullptr, nullptr);
        // For a type only the presence of help is shown; the library's line above prints its text.
        std::printf("%s %s %s %u.%u flags 0x%x%s\n", Kind(ta->typekind), Narrow(tname).c_str(), Guid(ta->guid).c_str(),
                    ta->wMajorVerNum, ta->wMinorVerNum, ta->wTypeFlags, tdoc ? " (has help)" : "");
        for (UINT f = 0; f < ta->cFuncs; ++f) {
            FUNCDESC* fd = nullptr;
            info->GetFuncDesc(f, &fd);
            BSTR names[16] = {};
            UINT count = 0;
            // The member's own name comes first and its parameters' names follow, so parameter p
            // is at names[p + 1].
            info->GetNames(fd->memid, names, 16, &count);
            std::printf("  func 0x%08lx %s invkind %d flags 0x%x returns %s\n", static_cast<unsigned long>(fd->memid),
                        Narrow(names[0]).c_str(), fd->invkind, fd->wFuncFlags,
                        TypeName(info, fd->elemdescFunc.tdesc).c_str());
            // The value parameter of a property put has no name of its own, so fewer names than
            // parameters can come back. With two parameters and a count of 2, p = 0 prints
            // names[1] and p = 1 prints "?".
            for (SHORT p = 0; p < fd->cParams; ++p)
                std::printf("    param %s %s flags 0x%x\n", p + 1 < static_cast<SHORT>(count) ? Narrow(names[p + 1]).c_str() : "?",
                            TypeName(info, fd->lprgelemdescParam[p].tdesc).c_str(),
                            fd->lprgelemdescParam[p].paramdesc.wParamFlags);
            for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
            info->ReleaseFuncDesc(fd);
        }
        for (UINT v = 0; v < ta->cVars; ++v) {
            VARDESC* vd = nullptr;
            info->GetVarDesc(v, &vd);
            BSTR vname = nullptr;
            UINT got = 0;
            info->GetNames(vd->memid, &vname, 1, &got);
            // lpvarValue shares a union with the instance offset and is a pointer only for
            // VAR_CONST; any other kind prints -1.
            std::printf("  value %s = %ld\n", Narrow(vname).c_str(), vd->varkind == VAR_CONST ? V_I4(vd->lpvarValue) : -1L);
            SysFreeString(vname);
            info->ReleaseVarDesc(vd);
        }
        // For a coclass these are its interfaces, with flags marking the default and source ones;
        // for an interface, its base.
        for (UINT t = 0; t < ta->cImplTypes; ++t) {
            HREFTYPE ref = 0;
            INT flags = 0;
            info->GetRefTypeOfImplType(t, &ref);
            info->GetImplTypeFlags(t, &flags);
            ITypeInfo* impl = nullptr;
            BSTR iname = nullptr;
            // If the reference does not resolve, iname stays null and the line is printed with an
            // empty name.
            if (SUCCEEDED(info->GetRefTypeInfo(ref, &impl))) {
                impl->GetDocumentation(MEMBERID_NIL, &iname, nullptr, nullptr, nullptr);
                impl->Release();
            }
            std::printf("  implements %s flags 0x%x\n", Narrow(iname).c_str(), flags);
            SysFreeString(iname);
        }
        SysFreeString(tname);
        SysFreeString(tdoc);
        // Released only now because its counts drive the three loops above, and before `info`,
        // which must still exist to take it back.
        info->ReleaseTypeAttr(ta);
        info->Release();
    }
    lib->Release();
    return 0;
}
