#pragma once
// A plug-in library linked with fast-math start-up code switches on
// flush-to-zero and denormals-are-zero in whichever thread loads it. The
// loading thread (the host's own, often the interpreter's) keeps its mode:
// the guard puts the control register back as it was when it goes.
#include <xmmintrin.h>

namespace zendri {

class FloatModeGuard {
public:
    FloatModeGuard() : csr_(_mm_getcsr()) {}
    ~FloatModeGuard() { _mm_setcsr(csr_); }
    FloatModeGuard(const FloatModeGuard&) = delete;
    FloatModeGuard& operator=(const FloatModeGuard&) = delete;

private:
    unsigned csr_;
};

}  // namespace zendri
