// The engine's node profiler, idle gate, plug-in sleep and executor controls.
#include <algorithm>

#include "engine/core/audio_engine.h"
#include "engine/graph/latency_test_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/plugin_sleep.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "engine/media/input_node.h"

namespace zendri {

// ---- executor ------------------------------------------------------------------

bool AudioEngine::open_graph_executor_unjoined(std::uint32_t workers) {
    // Shares control_mutex_ with the cluster probe and the wake benchmark, so a pool cannot be
    // opened while either is still measuring on the executor.
    std::lock_guard<ControlMutex> lock(control_mutex_);
    reserve_graph_executor();
    return executor.open(workers, nullptr);
}

void AudioEngine::set_parallel_graph(bool on) {
    // Refused before the switch moves: the switch and the arena rule that
    // goes with it change together or not at all.
    OfflineRenderGuard guard(*this, "set_parallel_graph", OfflineRenderGuard::Mode::Rejecting);
    // The switch has to move first: the arena policy takes no argument and reads the new state
    // back from the executor. In the other order it would settle on the rule for the old setting.
    executor.set_parallel_enabled(on);
    apply_parallel_arena_policy();
}

// A parallel run needs every node's slice to itself: the arena reuses slices
// exactly when parallel execution is not in effect.
void AudioEngine::apply_parallel_arena_policy() {
    // Asks for the mode in effect rather than the stored preference, since the two can differ.
    // With parallel runs off this gives reuse = true; switching them back on gives false, and
    // every node gets its own slice again.
    const bool reuse = !executor.parallel_effective();
    // When the graph already follows the rule it is left alone, so setting the same mode twice
    // changes nothing here.
    if (graph->arena_reuse == reuse) return;
    set_graph_arena_reuse_locked(reuse, "apply_parallel_arena_policy");
}

// Sets the arena rule directly and leaves the parallel preference as it is. The value holds only
// until apply_parallel_arena_policy next runs, which derives it from the executor again.
void AudioEngine::set_graph_arena_reuse(bool reuse) { set_graph_arena_reuse_locked(reuse, "set_graph_arena_reuse"); }

// The probes drive the executor's workers: held against a close (or reopen)
// that would take those workers away while a probe waits for one.
GraphClusterProbe AudioEngine::graph_executor_cluster_probe(std::uint32_t rounds, std::uint32_t kernel_iters) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    return executor.cluster_probe(rounds, kernel_iters);
}

GraphWakeBenchmark AudioEngine::graph_executor_wake_benchmark(std::uint32_t iterations, std::uint32_t period_us,
                                                             std::uint32_t kernel_iters) {
    // Held for the whole measurement, so a long run keeps other threads that need control_mutex_
    // waiting until it ends.
    std::lock_guard<ControlMutex> lock(control_mutex_);
    return executor.wake_benchmark(iterations, period_us, kernel_iters);
}

// ---- node profiler -------------------------------------------------------------

void AudioEngine::set_node_profiling(bool on) { set_profiling(graph->profile_control, on); }

bool AudioEngine::node_profiling_enabled() const {
    // Bit 0 alone is the on/off state. The mask drops the higher bits, so a value of 3 reads as on
    // and 2 as off.
    return (graph->profile_control.armed.load(std::memory_order_acquire) & 1) != 0;
}

// Starts a new window by moving the epoch, without clearing a counter or changing the armed bit.
// Rows stamped with an older epoch then stop counting as current until their node runs again.
void AudioEngine::reset_node_profile() { graph->profile_control.epoch.fetch_add(1); }

// Maps node ids to a kind and an index for the reports. The four single nodes come first with
// index -1, then the per-strip, per-track, per-bus and per-clip lists; the last field, the slot,
// stays -1 throughout.
std::vector<ProfileIdentity> AudioEngine::profile_identities() const {
    std::vector<ProfileIdentity> ids;
    auto add = [&](const AudioNode* node, const char* kind, int32_t index) {
        // Null entries are skipped but the others keep their place in the source list: samplers
        // {null, A} give one row with index 1, not 0. Rows must therefore be matched by index, not
        // by position in the result.
        if (node) ids.push_back(ProfileIdentity{node->id, kind, index, -1});
    };
    add(master_strip, "master", -1);
    add(metronome, "metronome", -1);
    add(input_node, "input", -1);
    add(preview_sampler, "preview_sfizz", -1);
    for (size_t i = 0; i < mixer_.strips().size(); ++i) add(mixer_.strips()[i].get(), "channel_strip", int32_t(i));
    for (size_t i = 0; i < mixer_.fx_nodes().size(); ++i) add(mixer_.fx_nodes()[i].get(), "channel_fx", int32_t(i));
    for (size_t i = 0; i < track_samplers.size(); ++i) add(track_samplers[i].get(), "track_sfizz", int32_t(i));
    for (size_t i = 0; i < effect_samplers.size(); ++i) add(effect_samplers[i].get(), "effect_sfizz", int32_t(i));
    for (size_t i = 0; i < mixer_.buses().size(); ++i) add(mixer_.buses()[i].get(), "bus", int32_t(i));
    for (size_t i = 0; i < media_.clips().size(); ++i) add(media_.clips()[i].get(), "audio_file", int32_t(i));
    for (size_t i = 0; i < media_.latency_nodes().size(); ++i)
        add(media_.latency_nodes()[i].get(), "latency_test", int32_t(i));
    return ids;
}

// Tells where each plug-in sits. An instrument has its track as index and no slot, the first
// insert on channel 2 gives index 2, slot 0, and a master insert has index -1 with its slot.
std::vector<ProfileIdentity> AudioEngine::profile_plugin_hosts() const {
    std::vector<ProfileIdentity> hosts;
    for (size_t i = 0; i < plugins_.track_instruments().size(); ++i)
        if (plugins_.track_instrument(i)) hosts.push_back(ProfileIdentity{plugins_.track_instrument(i)->id, "instrument", int32_t(i), -1});
    auto chains = [&](const std::vector<std::vector<PluginSlot>>& list, const char* kind) {
        // Chain slots carry the node id themselves, so a row is made for each slot without looking
        // the node up.
        for (size_t key = 0; key < list.size(); ++key)
            for (size_t slot = 0; slot < list[key].size(); ++slot)
                hosts.push_back(ProfileIdentity{list[key][slot].node_id, kind, int32_t(key), int32_t(slot)});
    };
    chains(mixer_.track_chains(), "channel");
    chains(mixer_.bus_chains(), "bus");
    for (size_t slot = 0; slot < mixer_.master_chain().size(); ++slot)
        hosts.push_back(ProfileIdentity{mixer_.master_chain()[slot].node_id, "master", -1, int32_t(slot)});
    return hosts;
}

NodeProfileReport AudioEngine::node_profile_report() {
    // The sources below are mostly pointers into live engine state, not copies. The report has to
    // be built before end_state_read, and a return added in between would leave the read open.
    begin_state_read();
    ProfileSources src;
    src.control = &graph->profile_control;
    src.callback = &callback_scope;
    src.graph = &graph_scope;
    src.graph_sum = &graph->graph_sum;
    src.nodes = &graph->nodes;
    for (const auto& p : plugins_.nodes()) {
        // The node list can hold empty entries, which have no stats to point at.
        if (!p) continue;
        src.plugins.push_back(
            ProfilePlugin{p->id, p->plugin_name, (p->inline_insert & 1) != 0, p->is_sandboxed, &p->process_stats});
    }
    src.identities = profile_identities();
    src.plugin_hosts = profile_plugin_hosts();
    NodeProfileReport report = build_node_profile_report(src);
    end_state_read();
    return report;
}

// ---- idle gate and plug-in sleep -----------------------------------------------------

void AudioEngine::set_idle_gating(bool on) { set_idle_gate(graph->sleep_control, on); }

bool AudioEngine::idle_gating_enabled() const {
    // Same layout as the profiler's switch: only bit 0 counts.
    return (graph->sleep_control.armed.load(std::memory_order_acquire) & 1) != 0;
}

// As with the profiler, only the epoch moves; gating stays on or off as it was.
void AudioEngine::reset_idle_report() { graph->sleep_control.epoch.fetch_add(1); }

void AudioEngine::set_plugin_sleep(bool on) { set_plugin_sleep_armed(on); }
bool AudioEngine::plugin_sleep_enabled() const { return plugin_sleep_armed(); }

// Follows node_profile_report's pattern: identities are gathered and the report built inside one
// state read, because src points at the live node list.
SleepReport AudioEngine::idle_report() {
    begin_state_read();
    SleepSources src;
    src.control = &graph->sleep_control;
    src.nodes = &graph->nodes;
    src.identities = profile_identities();
    SleepReport report = build_sleep_report(src);
    end_state_read();
    return report;
}

}  // namespace zendri
