#pragma once
// One soft resource limit of this process lowered while the object lives, and put back
// after: for the children a test starts, which inherit it, or for the test itself.
#include <sys/resource.h>

#include <algorithm>

namespace tracklore::testing {

class SoftLimit {
public:
    using Resource = decltype(RLIMIT_NOFILE);  // an enumeration in glibc's C++ headers

    SoftLimit(Resource resource, rlim_t limit) : resource_(resource) {
        if (getrlimit(resource_, &saved_) != 0) return;
        rlimit lower = saved_;
        lower.rlim_cur = std::min(limit, saved_.rlim_cur);
        lowered_ = setrlimit(resource_, &lower) == 0;
    }
    ~SoftLimit() {
        if (lowered_) setrlimit(resource_, &saved_);
    }
    SoftLimit(const SoftLimit&) = delete;
    SoftLimit& operator=(const SoftLimit&) = delete;

    bool lowered() const { return lowered_; }

private:
    Resource resource_;
    rlimit saved_{};
    bool lowered_ = false;
};

} // namespace tracklore::testing
