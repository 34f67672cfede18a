// Why a thread takes the audio graph lock: every window is filed under one
// reason, and objects below the engine name theirs when they ask for it.
#pragma once
#include <cstdint>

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

}  // namespace zendri
