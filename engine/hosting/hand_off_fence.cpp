#include "engine/hosting/hand_off_fence.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zendri::hand_off_fence {

namespace {

bool register_barrier() {
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
    return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace

// Read as false before this initialiser has run, which keeps both sides on
// full fences: the safe form.
const bool asymmetric = register_barrier();

bool order_against_blocks() {
    if (!asymmetric) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return true;
    }
    return syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

}  // namespace zendri::hand_off_fence
