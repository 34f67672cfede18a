/*
 * Replaces the global operator new and delete so that tests can count heap use and make a chosen
 * allocation fail. The new forms funnel into counted_alloc and the delete forms into counted_free,
 * which update the counters while a trap has armed them. AllocTrap notes the counters when made
 * and reports the difference; AllocFailure sets a per-thread countdown that counted_alloc runs
 * down. Direct malloc calls bypass all of this.
 */
#include "tests/support/alloc_trap.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Per thread, constant-initialised: reaching them allocates nothing.
thread_local int t_armed = 0;
// Never reset: traps subtract their own starting value, so nested traps do not disturb each other.
thread_local size_t t_count = 0;
thread_local size_t t_releases = 0;
// Allocations to let through before the one that fails; negative: none fails.
thread_local long long t_fail_in = -1;
thread_local bool t_failed = false;
// Whether every allocation after the first failed one fails too.
thread_local bool t_fail_rest = false;
std::atomic<int> g_armed{0};
std::atomic<size_t> g_count{0};

void* counted_alloc(size_t n, size_t align) {
    if (t_armed > 0) ++t_count;
    if (g_armed.load(std::memory_order_relaxed) > 0) g_count.fetch_add(1, std::memory_order_relaxed);
    // With skip 2 the countdown goes 2, 1, 0 and the third allocation throws. Once then moves it
    // to -1, which disarms it; FromThenOn leaves it at 0, so later ones fail too. The failed
    // request has already been counted above.
    if (t_fail_in == 0) {
        t_failed = true;
        if (!t_fail_rest) t_fail_in = -1;
        throw std::bad_alloc();
    }
    if (t_fail_in > 0) --t_fail_in;
    // malloc(0) may return null, which would be taken below for exhausted memory.
    if (n == 0) n = 1;
    // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
    // 128. The plain forms pass align 0 and so use malloc; free() suits both.
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}

void counted_free(void* p) noexcept {
    // Deleting null releases nothing and is not counted.
    if (p && t_armed > 0) ++t_releases;
    std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n, 0); }
void* operator new[](size_t n) { return counted_alloc(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return counted_alloc(n, size_t(a)); }
void* operator new[](size_t n, std::align_val_t a) { return counted_alloc(n, size_t(a)); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n, 0);
    } catch (...) {
        return nullptr;
    }
}
// The aligned nothrow forms too: left to the library (or a sanitizer's
// interceptor) they would pair a foreign allocation with our free().
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n, size_t(a));
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n, size_t(a));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { counted_free(p); }

namespace zendri::test {

AllocTrap::AllocTrap(Scope scope)
    : start_(scope == Scope::ThisThread ? t_count : g_count.load()), released_start_(t_releases), scope_(scope) {
    if (scope_ == Scope::ThisThread)
        ++t_armed;
    else
        g_armed.fetch_add(1);
}

// Destroy a ThisThread trap on the thread that made it, as t_armed belongs to whichever thread
// runs this.
AllocTrap::~AllocTrap() {
    if (scope_ == Scope::ThisThread)
        --t_armed;
    else
        g_armed.fetch_sub(1);
}

// The state is one set per thread, not per object: a second AllocFailure on the same thread
// replaces the first, and the end of either disarms both.
AllocFailure::AllocFailure(size_t skip, Lasting lasting) {
    t_failed = false;
    t_fail_rest = lasting == Lasting::FromThenOn;
    t_fail_in = static_cast<long long>(skip);
}

AllocFailure::~AllocFailure() {
    t_fail_in = -1;
    t_fail_rest = false;
}

bool AllocFailure::fired() const { return t_failed; }

size_t AllocTrap::count() const { return scope_ == Scope::ThisThread ? t_count - start_ : g_count.load() - start_; }

size_t AllocTrap::releases() const { return t_releases - released_start_; }

}  // namespace zendri::test
