#pragma once
#include <cstddef>

namespace zendri::test {

// Counts heap allocations made on the thread that created it, while it is
// alive, so a test can show that a real-time path allocates nothing. Other
// threads of the process (stream readers, writers, the test runner) may
// allocate freely meanwhile without making the count flaky: create the trap
// on the thread that runs the path under test. Link `zendri_alloc_trap`.
class AllocTrap {
public:
    AllocTrap();
    ~AllocTrap();
    AllocTrap(const AllocTrap&) = delete;
    AllocTrap& operator=(const AllocTrap&) = delete;
    // Read it on the thread that created the trap.
    size_t count() const;

private:
    size_t start_;
};

}  // namespace zendri::test
