#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/profile.h"

namespace zendri {

class AudioNode;

// Who an engine-owned node is, for reports ("master", "channel_strip", ...).
struct ProfileIdentity {
    uint32_t node_id = 0;
    const char* kind = "";
    int32_t index = -1;
    int32_t slot = -1;
};

struct NodeProfileRow {
    std::string scope, kind, name, host;
    uint32_t node_id = 0;
    int32_t index = -1;
    int32_t slot = -1;
    bool inline_insert = false;
    bool sandboxed = false;
    ProfileStat stat;
};

struct NodeProfileReport {
    bool enabled = false;
    uint32_t epoch = 0;
    double tick_ns = 0;
    bool consistent = false;
    uint32_t read_attempts = 0;
    uint64_t block_seq = 0;
    std::vector<NodeProfileRow> rows;
};

// What a report reads of one hosted plug-in node.
struct ProfilePlugin {
    uint32_t node_id = 0;
    std::string name;
    bool inline_insert = false;
    bool sandboxed = false;
    const ProfileCell* cell = nullptr;
};

struct ProfileSources {
    const ProfileControl* control = nullptr;
    const ProfileCell* callback = nullptr;
    const ProfileCell* graph = nullptr;
    const ProfileCell* graph_sum = nullptr;
    const std::vector<AudioNode*>* nodes = nullptr;
    std::vector<ProfilePlugin> plugins;
    std::vector<ProfileIdentity> identities;
    std::vector<ProfileIdentity> plugin_hosts;  // kind is the host ("instrument", "channel", ...)
};

struct ProfileClockBenchmark {
    uint64_t iterations = 0;
    double clock_ns_per_read = 0;
    double record_ns_per_call = 0;
    double tick_ns = 0;
};

// Reads every cell under the control's block sequence, retrying for up to 50 ms.
NodeProfileReport build_node_profile_report(const ProfileSources& sources);
ProfileClockBenchmark profile_clock_benchmark(uint64_t iterations);

// Opens a new profiling window and arms or disarms recording.
void set_profiling(ProfileControl& control, bool on);
// True when ZENDRI_NODE_PROFILER begins with "1".
bool profiler_default_armed();

}  // namespace zendri
