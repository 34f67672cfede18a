// A cheap clock for timing one plug-in call on the audio thread: the
// processor's time-stamp counter, converted with a rate measured once against
// the monotonic clock. Two reads of the monotonic clock cost about 60 ns per
// block on a virtual machine's clock source; two of the counter a few. Where
// the counter is not invariant (its rate follows the core's), the clock is the
// monotonic clock itself.
#pragma once

// The counter is read through the compiler's builtin rather than
// <x86intrin.h>: every unit that sees a plug-in node includes this header, and
// the intrinsics header alone is some 50,000 lines (about a CPU-second) of
// parsing in each of them.
#include <chrono>
#include <cstdint>

namespace zendri {

struct CallClock {
    bool counter = false;        // ticks are time-stamp counts, else nanoseconds
    double us_per_tick = 0.001;  // microseconds per tick

    std::uint64_t now() const {
        if (counter) return __builtin_ia32_rdtsc();
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    double elapsed_us(std::uint64_t from, std::uint64_t to) const {
        return to > from ? static_cast<double>(to - from) * us_per_tick : 0.0;
    }
};

// The process's clock, measured on first use (about a millisecond of
// spinning): take it once on the control side before any block needs it.
const CallClock& call_clock();

}  // namespace zendri
