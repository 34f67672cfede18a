#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/profile_report.h"
#include "engine/graph/sleep.h"

namespace zendri {

class AudioNode;

struct SleepStat {
    bool window_current = false;
    uint64_t evaluated = 0, render_skipped = 0, slept = 0;
    uint64_t holds[kSleepHoldReasons] = {};
    uint64_t scans = 0, scan_refusals = 0, wakes = 0;
    uint8_t state = 0;
};

struct SleepRow {
    std::string kind;
    uint32_t node_id = 0;
    int32_t index = -1;
    SleepStat stat;
};

struct SleepReport {
    bool enabled = false;
    uint32_t epoch = 0;
    bool consistent = false;
    uint32_t read_attempts = 0;
    uint64_t block_seq = 0;
    std::vector<SleepRow> rows;
};

struct SleepSources {
    const SleepControl* control = nullptr;
    const std::vector<AudioNode*>* nodes = nullptr;
    std::vector<ProfileIdentity> identities;
};

// "voices", "events", ... for reasons 0-13; "unknown" otherwise.
const char* sleep_hold_name(int reason);
// False only when ZENDRI_IDLE_GATING is exactly "0".
bool sleep_policy_default_armed();
// Opens a new accounting window and arms the gate, or disarms it.
void set_idle_gate(SleepControl& control, bool on);

// Accounts one idle decision: state 0 awake, 1 render skipped, 2 asleep; bit i
// of `hold_bits` when reason i held the node; scan code 0 none, 1 refused,
// anything else passed.
void record_sleep_decision(SleepCell& cell, uint32_t epoch, uint8_t state, uint32_t hold_bits, int scan_code);

SleepStat sleep_stat(const SleepCell& cell, uint32_t epoch);
SleepReport build_sleep_report(const SleepSources& sources);

}  // namespace zendri
