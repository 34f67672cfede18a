/*
 * Measures the length of one counter tick against the steady clock, once per process. It falls
 * back to a default CallClock, which counts nanoseconds, when the counter is not invariant or did
 * not advance.
 */
#include "engine/hosting/call_clock.h"

#include <cpuid.h>
#include <x86intrin.h>

namespace zendri {

namespace {

bool invariant_counter() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000007u) return false;
    if (!__get_cpuid(0x80000007u, &a, &b, &c, &d)) return false;
    return (d & (1u << 8)) != 0;
}

CallClock measure() {
    CallClock clock;
    if (!invariant_counter()) return clock;
    using Steady = std::chrono::steady_clock;
    const auto t0 = Steady::now();
    const std::uint64_t c0 = __rdtsc();
    auto t1 = t0;
    while (t1 - t0 < std::chrono::milliseconds(1)) t1 = Steady::now();
    const std::uint64_t c1 = __rdtsc();
    if (c1 <= c0) return clock;
    clock.counter = true;
    // With 3,000,000 ticks in 1,000,000 ns this gives 1000 us / 3,000,000, about 0.00033 us per
    // tick.
    clock.us_per_tick =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) / 1000.0 /
        static_cast<double>(c1 - c0);
    return clock;
}

}  // namespace

const CallClock& call_clock() {
    static const CallClock clock = measure();
    return clock;
}

}  // namespace zendri
