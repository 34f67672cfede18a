#pragma once
#include <cstddef>

namespace zendri::test {

// Counts heap allocations made on any thread while it is alive, so a test can
// show that a real-time path allocates nothing. Link `zendri_alloc_trap`.
// A trap of scope ThisThread counts only the creating thread's allocations,
// for a path that hands work to background threads which may allocate.
class AllocTrap {
public:
    enum class Scope { AnyThread, ThisThread };
    explicit AllocTrap(Scope scope = Scope::AnyThread);
    ~AllocTrap();
    AllocTrap(const AllocTrap&) = delete;
    AllocTrap& operator=(const AllocTrap&) = delete;
    size_t count() const;

private:
    size_t start_;
    Scope scope_;
};

}  // namespace zendri::test
