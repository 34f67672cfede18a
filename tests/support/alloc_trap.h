#pragma once
#include <cstddef>

namespace zendri::test {

// Counts heap allocations made on any thread while it is alive, so a test can
// show that a real-time path allocates nothing. Link `zendri_alloc_trap`.
class AllocTrap {
public:
    AllocTrap();
    ~AllocTrap();
    AllocTrap(const AllocTrap&) = delete;
    AllocTrap& operator=(const AllocTrap&) = delete;
    size_t count() const;

private:
    size_t start_;
};

}  // namespace zendri::test
