#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

namespace zendri {

enum class GraphLockReason : std::uint8_t {
    Unspecified = 0,
    DeviceReconfig = 1,
    TempoChange = 2,
    TimelineSwap = 3,
    TrackSetup = 4,
    SfzLoad = 5,
    PluginInsert = 6,
    PluginRemove = 7,
    PluginRouting = 8,
    PluginParamFlush = 9,
    PluginStateRestore = 10,
    PluginSandboxBlock = 11,
    PdcSolve = 12,
    RecordingEdge = 13,
    OfflineRender = 14,
    ProjectBoundary = 15,
    RoutingEdit = 16,
    PresetLoad = 17,
    ControlExplicit = 18,
    ExecutorPolicy = 19,
};

const char* graph_lock_reason_name(GraphLockReason reason);

// The counted lock that silences the device callback while the control side
// changes the graph directly. The callback reads `depth` and `generation` at
// the start of a block and acknowledges the generation at the end of a silent
// block.
struct GraphLockState {
    static constexpr std::int64_t kAckTimeoutNs = 500'000'000;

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
};

}  // namespace zendri
