#pragma once
#include <cstddef>

namespace zendri::test {

// Counts heap allocations while it is alive, so a test can show that a
// real-time path allocates nothing. By default only the thread that created it
// counts: other threads of the process (sampler loaders, stream readers,
// writers) may allocate meanwhile without making the check flaky, so create
// the trap on the thread that runs the path under test. Scope AnyThread counts
// every thread of the process. Link `zendri_alloc_trap`.
class AllocTrap {
public:
    enum class Scope { AnyThread, ThisThread };
    explicit AllocTrap(Scope scope = Scope::ThisThread);
    ~AllocTrap();
    AllocTrap(const AllocTrap&) = delete;
    AllocTrap& operator=(const AllocTrap&) = delete;
    // For a ThisThread trap, read it on the thread that created it.
    size_t count() const;
    // Heap blocks the creating thread released while a ThisThread trap
    // lives: freeing is no more real-time safe than allocating.
    size_t releases() const;

private:
    size_t start_;
    size_t released_start_;
    Scope scope_;
};

// While alive, makes one heap allocation of the creating thread throw
// std::bad_alloc (a nothrow form returns null instead): the one `skip`
// allocations after the trap was made. A test walks `skip` up from 0 until a
// call no longer meets the failure, which shows how the call answers a
// failure at each of its allocations. FromThenOn fails that one and every
// later one, as memory that has run out stays out: what a call does on its
// way out (unwinding, releasing) must then take nothing. Link `zendri_alloc_trap`.
class AllocFailure {
public:
    enum class Lasting { Once, FromThenOn };
    explicit AllocFailure(size_t skip, Lasting lasting = Lasting::Once);
    ~AllocFailure();
    AllocFailure(const AllocFailure&) = delete;
    AllocFailure& operator=(const AllocFailure&) = delete;
    // Whether the failure was handed out.
    bool fired() const;
};

}  // namespace zendri::test
