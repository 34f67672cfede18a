#pragma once
// The claim shared by every prepared hand-off between the control thread and
// the callback: state 0 idle, 1 published, 2 being applied.
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zendri {

// Claims a published hand-off (1 → 2), applies it and hands the slot back
// (→ 0). The compare-and-swap makes exactly one claimer apply a publication.
template <typename Fn>
bool claim(std::atomic<std::uint8_t>& state, Fn&& apply) {
    std::uint8_t expected = 1;
    if (!state.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return false;
    apply();
    state.store(0, std::memory_order_seq_cst);
    return true;
}

inline void refuse_if_pending(const std::atomic<std::uint8_t>& state, const char* what) {
    if (state.load(std::memory_order_acquire) != 0)
        throw std::runtime_error(std::string("AudioEngine ") + what + " publication already pending");
}

}  // namespace zendri
