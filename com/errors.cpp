// Errors and BSTR helpers: text between BSTRs and the core's UTF-8, and the core's
// failures reported through the system's error objects.
#include "errors.h"

#include "tracklore_h.h"

#include "platform/windows/windows_services.h"

#include <olectl.h>

namespace tracklore::com {

using windows::Utf8ToWide;
using windows::WideToUtf8;

// The length goes in explicitly, so SysAllocStringLen copies that many units without looking for a
// terminator, and empty text gives an allocated BSTR of length zero, not null.
BSTR ToBstr(std::string_view utf8) {
    const std::wstring wide = Utf8ToWide(utf8);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// A null BSTR is the customary empty string, so it reads as one.
std::string FromBstr(BSTR text) { return text ? WideToUtf8(std::wstring_view(text, SysStringLen(text))) : std::string(); }

HRESULT Report(const Failure& failure) {
    ICreateErrorInfo* create = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        const std::wstring text = Utf8ToWide(failure.description);
        create->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        create->SetGUID(IID__CDDB);
        create->SetSource(const_cast<LPOLESTR>(L"Tracklore.CDDB"));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            // SetErrorInfo takes its own reference for the thread, so both local ones are released
            // here.
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    // Returned even when no error object could be made. The number fills the low 16 bits: 13 gives
    // 0x800A000D.
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, failure.number);
}

} // namespace tracklore::com
