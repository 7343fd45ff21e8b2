#pragma once
// Errors and text at the COM boundary: BSTRs to and from the core's UTF-8, and the core's
// failures as the HRESULTs and error objects hosts know.
#include "disc/failure.h"

#include <windows.h>
#include <oleauto.h>

#include <new>
#include <string>
#include <string_view>

namespace tracklore::com {

// Null when out of memory.
BSTR ToBstr(std::string_view utf8);
std::string FromBstr(BSTR text);

// Failures reach hosts as the control errors they know: FACILITY_CONTROL and the number,
// with the description in the error object.
HRESULT Report(const Failure& failure);

template <typename Body>
HRESULT Guarded(Body body) {
    try {
        return body();
    } catch (const Failure& failure) {
        return Report(failure);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

} // namespace tracklore::com
