// The C++ runtime's throw helpers, for the control alone. The runtime's own build of these
// (one object for all of them) constructs std::logic_error and its kin, whose message is a
// copy-on-write string: linking it brings in the runtime's whole old string, its new string
// and std::random_device with them, which the linker cannot drop (its unwind tables keep
// every function of an object it takes; docs/control-size.md has the figures). The helpers here throw
// the same standard classes where those are light, and one light class derived from
// std::exception for the rest: the control catches these as std::exception or not at all
// (each COM entry point turns any exception into an HRESULT), so behaviour stays the same.
// A helper the runtime has and this file lacks brings the runtime's object back, and the
// link fails on the ones defined twice.
#include <exception>
#include <new>
#include <typeinfo>

namespace {

// What the runtime reports, kept as the literal it gives (a format is not expanded).
class RuntimeFault : public std::exception {
public:
    explicit RuntimeFault(const char* what) noexcept : what_(what ? what : "runtime fault") {}
    const char* what() const noexcept override { return what_; }

private:
    const char* what_;
};

} // namespace

namespace std {

void __throw_bad_exception() { throw std::bad_exception(); }
void __throw_bad_alloc() { throw std::bad_alloc(); }
void __throw_bad_array_new_length() { throw std::bad_array_new_length(); }
void __throw_bad_cast() { throw std::bad_cast(); }
void __throw_bad_typeid() { throw std::bad_typeid(); }
void __throw_logic_error(const char* what) { throw RuntimeFault(what); }
void __throw_domain_error(const char* what) { throw RuntimeFault(what); }
void __throw_invalid_argument(const char* what) { throw RuntimeFault(what); }
void __throw_length_error(const char* what) { throw RuntimeFault(what); }
void __throw_out_of_range(const char* what) { throw RuntimeFault(what); }
void __throw_out_of_range_fmt(const char* format, ...) { throw RuntimeFault(format); }
void __throw_runtime_error(const char* what) { throw RuntimeFault(what); }
void __throw_range_error(const char* what) { throw RuntimeFault(what); }
void __throw_overflow_error(const char* what) { throw RuntimeFault(what); }
void __throw_underflow_error(const char* what) { throw RuntimeFault(what); }

} // namespace std
