/*
 * Answers diagnostic questions about an AudioEngine and passes on a few executor settings. Most
 * functions forward to the engine's audio graph or graph executor and return the record they get,
 * while the dictionary builders copy such records into Python objects and so need the interpreter
 * lock. parallel_graph_effective works on its two arguments alone. None of the functions takes an
 * engine lock itself.
 */
#include "engine/bindings/engine_diagnostics_bindings.h"

#include "engine/core/audio_engine.h"
#include "engine/core/graph_lock.h"

namespace py = pybind11;

namespace zendri::bindings {

namespace {

// A py::list made with a size starts with unset items, so the loop has to fill every index before
// the list is handed out. An empty vector gives an empty list.
py::list int_list(const std::vector<std::uint32_t>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) out[i] = py::int_(values[i]);
    return out;
}

}  // namespace

GraphPlanReport audio_engine_graph_plan_report(const AudioEngine& engine) { return engine.audio_graph().plan_report(); }

BufferArenaReport audio_engine_buffer_arena_report(const AudioEngine& engine) {
    return engine.audio_graph().buffer_arena_report();
}

GraphChainReport audio_engine_graph_chain_report(const AudioEngine& engine) {
    return engine.audio_graph().chain_report();
}

std::uint64_t audio_engine_refresh_graph_chain_weights(AudioEngine& engine) {
    return engine.audio_graph().refresh_chain_weights();
}

py::dict audio_engine_graph_chain_rows(const AudioEngine& engine) {
    // A reference to the graph's own chain, not a copy: the rows, the lists and the generation
    // numbers describe one state only if the chain does not change while they are read.
    const GraphChain& chain = engine.audio_graph().chain;
    py::list rows(chain.nodes.size());
    for (std::size_t i = 0; i < chain.nodes.size(); ++i) {
        const ChainNode& n = chain.nodes[i];
        py::dict row;
        // Several keys differ from the field names, such as init_refcount for dependencies and
        // downstream_count for successor_count. Python callers read the keys, so renaming a field
        // must leave them as they are.
        row["slot"] = n.slot;
        row["node_id"] = n.id;
        row["init_refcount"] = n.dependencies;
        row["first_downstream"] = n.first_successor;
        row["downstream_count"] = n.successor_count;
        row["terminal"] = n.terminal != 0;
        row["weight_us"] = n.weight_us;
        row["weight_blocks"] = n.weight_blocks;
        row["bottom_us"] = n.bottom_level_us;
        rows[i] = std::move(row);
    }
    py::dict out;
    out["rows"] = std::move(rows);
    out["downstream"] = int_list(chain.successors);
    out["terminal_slots"] = int_list(chain.terminals);
    out["root_order"] = int_list(chain.sources);
    out["sched_order"] = int_list(chain.ordered_successors);
    out["valid"] = chain.valid;
    out["generation"] = chain.build_number;
    out["topology_generation"] = chain.topology_generation;
    return out;
}

GraphExecutorReport audio_engine_graph_executor_report(const AudioEngine& engine) {
    return engine.graph_executor().report();
}

void audio_engine_reset_graph_executor_counters(AudioEngine& engine) { engine.graph_executor().reset_counters(); }

void audio_engine_arm_graph_executor_wake_probe(AudioEngine& engine, bool on) {
    engine.graph_executor().arm_wake_probe(on);
}

GraphWakeProbe audio_engine_graph_executor_wake_probe(const AudioEngine& engine) {
    return engine.graph_executor().wake_probe_report();
}

// Only the null test leaves this function; the scratch pointer itself is not passed on.
bool audio_engine_graph_executor_scratch(AudioEngine& engine, std::uint32_t set, unsigned long floats) {
    return engine.graph_executor().scratch(set, floats) != nullptr;
}

void audio_engine_set_parallel_graph_threshold_us(AudioEngine& engine, double us) {
    engine.graph_executor().set_parallel_threshold_us(us);
}

void audio_engine_set_parallel_graph_fractions(AudioEngine& engine, double enter, double exit) {
    engine.graph_executor().set_parallel_fractions(enter, exit);
}

void audio_engine_set_parallel_graph_session_veto(AudioEngine& engine, bool on) {
    engine.graph_executor().set_parallel_session_veto(on);
}

bool audio_engine_parallel_graph_session_veto(const AudioEngine& engine) {
    // The policy's own veto flag is reachable only through its report.
    return engine.graph_executor().report().parallel_session_veto;
}

// The preference counts only when the override is neither 0 nor 1: (0, true) gives false, (1,
// false) gives true and (-1, true) gives true.
bool parallel_graph_effective(std::int32_t environment_override, bool preference) {
    if (environment_override == 0) return false;
    if (environment_override == 1) return true;
    return preference;
}

py::dict audio_engine_graph_lock_reason_totals(const AudioEngine& engine) {
    py::dict out;
    for (const GraphLockReasonTotal& total : engine.get_graph_lock_reason_totals()) {
        // One nonzero count is enough to keep a reason: 0 windows with 3 silence callbacks is
        // still listed.
        if (total.windows == 0 && total.silence_callbacks == 0) continue;
        py::dict entry;
        entry["windows"] = total.windows;
        entry["silence_callbacks"] = total.silence_callbacks;
        // The name is the key, so reason names must differ from each other or a later entry
        // replaces an earlier one.
        out[py::str(graph_lock_reason_name(static_cast<GraphLockReason>(total.reason)))] = std::move(entry);
    }
    return out;
}

}  // namespace zendri::bindings
