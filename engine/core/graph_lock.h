#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/graph/graph_lock_reason.h"

namespace zendri {

// One completed outermost lock window.
struct GraphLockWindow {
    std::uint64_t seq = 0;
    std::uint8_t reason = 0;
    std::uint64_t silence_callbacks = 0;
    std::uint64_t silence_frames = 0;
    double held_ms = 0.0;
    double sample_rate = 0.0;
    std::uint64_t callback_seq_start = 0;
    std::uint64_t callback_seq_end = 0;
    std::uint64_t operation_id = 0;
    std::string operation_name;
    std::string lock_site;
    std::uint64_t nested_reason_mask = 0;
    std::uint32_t acquisition_count = 0;
    std::vector<std::uint64_t> participant_operation_ids;
    std::vector<std::string> participant_operation_names;
    std::vector<std::string> participant_lock_sites;
};

struct GraphLockReasonTotal {
    std::uint8_t reason = 0;
    std::uint64_t windows = 0;
    std::uint64_t silence_callbacks = 0;
};

// The counted lock that silences the device callback while the control side
// changes the graph directly. The callback reads `depth` and `generation` at
// the start of a block and acknowledges the generation at the end of a silent
// block.
struct GraphLockState {
    static constexpr std::int64_t kAckTimeoutNs = 500'000'000;

    // How long a holder waits for a callback that is still inside its block
    // (a slow plug-in, say) before the edit fails.
    std::int64_t stall_limit_ns = 10'000'000'000;
    std::atomic<std::uint64_t> stalls{0};          // waits that found the callback inside a block at 500 ms
    std::atomic<std::uint64_t> stall_failures{0};  // of those, the ones that gave up
    // Last releases that could not publish the dirty graph (memory ran out):
    // it stays dirty, silent, until a later unlock or sort publishes it.
    std::atomic<std::uint64_t> unpublished_releases{0};

    std::mutex bookkeeping;
    std::atomic<std::int32_t> depth{0};
    std::atomic<bool> acknowledged{false};
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> ack_generation{0};
    std::atomic<std::uint64_t> acquire_count{0};
    std::atomic<std::uint64_t> window_count{0};
    std::atomic<std::uint64_t> window_seq{0};
    std::atomic<std::uint64_t> operation_id{0};
    std::atomic<std::uint64_t> next_operation_id{0};
    GraphLockReason reason = GraphLockReason::Unspecified;

    static constexpr std::size_t kMaxParticipants = 16;
    static constexpr std::size_t kHistory = 64;
    static constexpr std::size_t kReasons = 20;
    static constexpr std::size_t kMaxNameLength = 160;
    // The open window (under `bookkeeping`).
    GraphLockWindow open;
    std::uint64_t open_silence_callbacks = 0;
    std::uint64_t open_silence_frames = 0;
    std::uint64_t open_ns = 0;
    // Closed windows, by seq mod 64 (under `history_mutex`); `window_seq` is
    // the last closed sequence.
    std::mutex history_mutex;
    std::vector<GraphLockWindow> history = std::vector<GraphLockWindow>(kHistory);
    std::atomic<std::uint64_t> reason_windows[kReasons] = {};
    std::atomic<std::uint64_t> reason_silence[kReasons] = {};
};

}  // namespace zendri
