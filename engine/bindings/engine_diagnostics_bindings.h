#pragma once
// Bodies of the AudioEngine members that report on the callback, the graph
// lock, the graph's plan and chain and the parallel executor: forwards to the
// engine's graph and executor, and the dictionaries and derived values built
// from them, kept apart from their registration so they can be tested and
// reused.
#include <pybind11/pybind11.h>

#include "engine/bindings/node_exposure.h"

#include <cstdint>

#include "engine/graph/audio_graph.h"
#include "engine/graph/graph_executor.h"

namespace zendri {
class AudioEngine;
}

namespace zendri::bindings {

// Graph reports: copies of the records of the engine's graph.
GraphPlanReport audio_engine_graph_plan_report(const AudioEngine& engine);
BufferArenaReport audio_engine_buffer_arena_report(const AudioEngine& engine);
GraphChainReport audio_engine_graph_chain_report(const AudioEngine& engine);
// The number of chain rows that carry a timing sample.
std::uint64_t audio_engine_refresh_graph_chain_weights(AudioEngine& engine);
// The live chain as {"rows", "downstream", "terminal_slots", "root_order",
// "sched_order", "valid", "generation", "topology_generation"}, keys in that
// order; each row {"slot", "node_id", "init_refcount", "first_downstream",
// "downstream_count", "terminal", "weight_us", "weight_blocks", "bottom_us"}.
pybind11::dict audio_engine_graph_chain_rows(const AudioEngine& engine);

// The executor's report, probes and policy switches.
GraphExecutorReport audio_engine_graph_executor_report(const AudioEngine& engine);
void audio_engine_reset_graph_executor_counters(AudioEngine& engine);
void audio_engine_arm_graph_executor_wake_probe(AudioEngine& engine, bool on);
GraphWakeProbe audio_engine_graph_executor_wake_probe(const AudioEngine& engine);
// Whether the pool hands out scratch set `set` sized for `floats`; a refusal
// is counted by the pool.
bool audio_engine_graph_executor_scratch(AudioEngine& engine, std::uint32_t set, unsigned long floats);
void audio_engine_set_parallel_graph_threshold_us(AudioEngine& engine, double us);
void audio_engine_set_parallel_graph_fractions(AudioEngine& engine, double enter, double exit);
void audio_engine_set_parallel_graph_session_veto(AudioEngine& engine, bool on);
bool audio_engine_parallel_graph_session_veto(const AudioEngine& engine);
// What the executor honours: the environment override when it is 0 (off) or
// 1 (on), the runtime preference for any other value.
bool parallel_graph_effective(std::int32_t environment_override, bool preference);

// {reason name: {"windows", "silence_callbacks"}} in ascending reason order;
// reasons with neither are left out.
pybind11::dict audio_engine_graph_lock_reason_totals(const AudioEngine& engine);

}  // namespace zendri::bindings
