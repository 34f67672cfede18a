// Local and insert latencies of the engine's nodes, the solve that turns them
// into edge compensation delays, and the control-thread polls that notice a
// plug-in's new latency or layout.
#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "engine/core/audio_engine.h"
#include "engine/hosting/plugin_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"

namespace zendri {

namespace {

constexpr std::uint32_t kEffectiveKeyBit = 0x80000000u;

// The latency a plug-in node reports, seen through an optional bypass change
// and latency overrides that are not installed yet.
struct LatencyInputs {
    std::uint32_t bypass_id = 0;  // 0 names no node
    bool bypassed = false;
    const std::vector<std::pair<PluginNode*, std::int32_t>>* overrides = nullptr;

    bool is_bypassed(const PluginNode& node) const {
        return bypass_id != 0 && node.id == bypass_id ? bypassed : node.is_bypassed.load(std::memory_order_acquire);
    }
    std::int32_t latency(const PluginNode& node) const {
        if (overrides)
            for (const auto& [plugin, value] : *overrides)
                if (plugin == &node) return value;
        return node.latency_samples();
    }
    // A native effect runtime keeps its latency while bypassed.
    std::int32_t effective(const PluginNode& node) const {
        return is_bypassed(node) && !node.native_effect ? 0 : latency(node);
    }
    std::int32_t slot(const PluginSlot& slot, const PluginNode* node) const {
        return slot.bypass || !node ? 0 : effective(*node);
    }
};

// Walks every node in the order whose later assignments win, handing each
// plug-in's effective latency to `effective` and every local latency to `local`.
template <typename Effective, typename Local>
void walk_local_latencies(const AudioEngine& e, const Mixer& mix, const PluginNodeRegistry& plugins,
                          const LatencyInputs& in, Effective&& effective, Local&& local) {
    for (const auto& node : plugins.nodes()) {
        if (!node) continue;
        effective(*node, in.effective(*node));
        local(node.get(), 0);
    }
    for (std::size_t i = 0; i < mix.fx_nodes().size(); ++i) {
        ChannelFxNode* fx = mix.fx_nodes()[i].get();
        if (!fx) continue;
        std::int32_t inline_sum = 0;
        if (i < mix.track_chains().size())
            for (const PluginSlot& slot : mix.track_chains()[i]) {
                PluginNode* node = plugins.find(slot.node_id);
                const std::int32_t latency = in.slot(slot, node);
                // Inline inserts run inside the effect input node, so their
                // latency is that node's; the others are graph nodes of their own.
                if (!node || (node->inline_insert & 1u) != 0)
                    inline_sum += latency;
                else
                    local(node, latency);
            }
        local(fx, inline_sum);
    }
    for (const auto& strip : mix.strips())
        if (strip) local(strip.get(), 0);
    for (PluginNode* instrument : plugins.track_instruments())
        if (instrument) local(instrument, in.is_bypassed(*instrument) ? 0 : in.latency(*instrument));
    for (std::size_t t = 0; t < e.track_sampler_count(); ++t)
        if (SfizzNode* sampler = e.track_sampler(t)) local(sampler, 0);
    for (std::size_t t = 0; t < e.effect_sampler_count(); ++t)
        if (SfizzNode* sampler = e.effect_sampler(t)) local(sampler, 0);
    for (std::size_t b = 0; b < mix.buses().size(); ++b) {
        if (!mix.buses()[b]) continue;
        local(mix.buses()[b].get(), 0);
        if (b < mix.bus_chains().size())
            for (const PluginSlot& slot : mix.bus_chains()[b])
                if (PluginNode* node = plugins.find(slot.node_id)) local(node, in.slot(slot, node));
    }
    if (MasterStrip* master = e.master_strip_node()) {
        std::int32_t sum = 0;
        for (const PluginSlot& slot : mix.master_chain()) sum += in.slot(slot, plugins.find(slot.node_id));
        local(master, sum);
    }
}

std::uint32_t as_insert_latency(std::int32_t sum) { return static_cast<std::uint32_t>(std::max(sum, 0)); }

}  // namespace

void AudioEngine::compute_local_latencies() {
    // The key taps it places (their edges, key flags and strips) are read by
    // every block: changed only by a render's own thread, or by another while
    // the stream is silent under the graph lock.
    OfflineRenderGuard guard(*this, "compute_local_latencies", OfflineRenderGuard::Mode::Rejecting);
    GraphLockScope lock(*this, GraphLockReason::RoutingEdit, "compute_local_latencies");
    walk_local_latencies(
        *this, mixer_, plugins_, LatencyInputs{}, [](PluginNode& node, std::int32_t value) { node.effective_latency = value; },
        [](AudioNode* node, std::int32_t value) { node->local_latency = value; });
    // Key taps sit where the keyed device's latency says they must.
    device_sidechains_.refresh(*this);
}

void AudioEngine::recompute_pdc() {
    const LatencyInputs in;
    auto chain_sum = [&](const std::vector<PluginSlot>& chain) {
        std::int32_t sum = 0;
        for (const PluginSlot& slot : chain)
            if (!slot.bypass)
                if (const PluginNode* node = plugins_.find(slot.node_id)) sum += in.effective(*node);
        return sum;
    };
    for (std::size_t j = 0; j < mixer_.strips().size(); ++j) {
        const PluginNode* instrument = plugins_.track_instrument(j);
        std::int32_t sum = instrument && !instrument->is_bypassed.load(std::memory_order_acquire) ? instrument->latency_samples() : 0;
        if (j < mixer_.track_chains().size()) sum += chain_sum(mixer_.track_chains()[j]);
        if (mixer_.strips()[j]) mixer_.strips()[j]->insert_latency = as_insert_latency(sum);
        if (j < mixer_.fx_nodes().size() && mixer_.fx_nodes()[j]) mixer_.fx_nodes()[j]->insert_latency = as_insert_latency(sum);
    }
    for (std::size_t b = 0; b < mixer_.buses().size(); ++b)
        if (mixer_.buses()[b]) mixer_.buses()[b]->insert_latency = as_insert_latency(b < mixer_.bus_chains().size() ? chain_sum(mixer_.bus_chains()[b]) : 0);
}

std::vector<std::pair<std::uint32_t, std::int32_t>> AudioEngine::local_latency_table_for_bypass(
    std::uint32_t node_id, bool bypassed, const std::vector<std::pair<PluginNode*, std::int32_t>>& overrides) const {
    std::unordered_map<std::uint32_t, std::int32_t> table;
    table.reserve(2 * plugins_.nodes().size() + mixer_.fx_nodes().size() + mixer_.strips().size() + mixer_.buses().size() +
                  track_samplers.size() + effect_samplers.size() + 1);
    const LatencyInputs in{node_id, bypassed, &overrides};
    walk_local_latencies(
        *this, mixer_, plugins_, in, [&](PluginNode& node, std::int32_t value) { table[node.id | kEffectiveKeyBit] = value; },
        [&](AudioNode* node, std::int32_t value) { table[node->id] = value; });
    return {table.begin(), table.end()};
}

void AudioEngine::update_pdc_edge_statistics() {
    std::int32_t largest = 0, over = 0;
    for (const auto& edge : graph->connections()) {
        largest = std::max(largest, edge.comp_delay);
        if (edge.comp_delay > kMaxPdcDelayFrames) ++over;
    }
    pdc_max_comp_delay_samples_.store(largest, std::memory_order_relaxed);
    pdc_over_budget_edge_count_.store(over, std::memory_order_relaxed);
}

bool AudioEngine::solve_latency() {
    OfflineRenderGuard guard(*this, "solve_latency", OfflineRenderGuard::Mode::Rejecting);
    GraphLockScope lock(*this, GraphLockReason::RoutingEdit, "solve_latency");
    compute_local_latencies();
    const bool solved = graph->solve_latency();
    pdc_over_budget_edge_count_.store(0, std::memory_order_relaxed);
    pdc_max_comp_delay_samples_.store(0, std::memory_order_relaxed);
    if (solved) update_pdc_edge_statistics();
    return solved;
}

void AudioEngine::solve_and_apply_pdc() {
    OfflineRenderGuard guard(*this, "solve_and_apply_pdc", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return;
    GraphLockScope lock(*this, GraphLockReason::PdcSolve, "solve_and_apply_pdc");
    graph->clear_latency_pins();
    recompute_pdc();
    const bool solved = solve_latency();
    graph->apply_edge_compensation();
    max_pipeline_latency_samples_.store(solved && master_strip ? master_strip->accumulated_latency : 0, std::memory_order_relaxed);
    pdc_refresh_pending.store(false, std::memory_order_release);
    automation_lags.refresh(*this);
}

bool AudioEngine::refresh_dirty_plugin_latencies() {
    bool any = false;
    for (const auto& node : plugins_.nodes())
        if (node && node->poll_latency_dirty()) any = true;
    return any;
}

bool AudioEngine::poll_plugin_latency_changes() {
    OfflineRenderGuard guard(*this, "poll_plugin_latency_changes", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    if (device_.blocks_may_run() &&
        (structural_commands_pending.load(std::memory_order_acquire) || graph->is_dirty()))
        service_graph_plan();

    begin_state_read();
    // A value a block took (a queued command, a scheduled event) announces
    // its latency only once the controller is handed it.
    for (const auto& node : plugins_.nodes())
        if (node) node->refresh_announcements();
    const bool any = std::any_of(plugins_.nodes().begin(), plugins_.nodes().end(),
                                 [](const auto& node) { return node && node->latency_change_pending(); });
    end_state_read();
    if (!any) return false;

    std::vector<std::pair<PluginNode*, std::int32_t>> changes;
    begin_state_read();
    for (const auto& node : plugins_.nodes()) {
        std::int32_t latency = 0;
        if (node && node->take_latency_change(latency)) changes.emplace_back(node.get(), latency);
    }
    end_state_read();
    if (changes.empty()) return false;

    settle_graph_transitions();

    // The prepared path never grows a buffer the audio thread is using, so it
    // is open only when every quarantine delay can already hold its new latency.
    bool prepared = mix_pdc_pending.load(std::memory_order_acquire) == 0;
    for (const auto& [node, latency] : changes)
        if (!node->quarantine_fits(latency)) prepared = false;
    if (prepared) {
        begin_state_read();
        const auto table = local_latency_table_for_bypass(0, false, changes);
        const bool ready = graph->prepare_edge_compensation(table);
        end_state_read();
        auto handed = changes;  // the publication takes its list over
        if (ready && publish_prepared_plugin_bypass(nullptr, false, handed)) {
            automation_lags.refresh(*this);
            return true;
        }
    }

    GraphLockHold hold(*this, GraphLockReason::PdcSolve, "poll_plugin_latency_changes");
    for (const auto& [node, latency] : changes)
        node->run_or_go_offline("sizing the delay for its latency", [&, node = node, latency = latency] {
            node->adopt_latency(latency);
        });
    solve_and_apply_pdc();
    return true;
}

namespace {
int plugin_block_frames(int block_frames) { return std::max(block_frames, 512); }
}  // namespace

bool AudioEngine::poll_plugin_io_changes() {
    OfflineRenderGuard guard(*this, "poll_plugin_io_changes", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    begin_state_read();
    const bool any = std::any_of(plugins_.nodes().begin(), plugins_.nodes().end(),
                                 [](const auto& node) { return node && node->io_change_pending(); });
    end_state_read();
    if (!any) return false;

    GraphLockHold hold(*this, GraphLockReason::PdcSolve, "poll_plugin_io_changes");
    bool restarted = false;
    for (const auto& node : plugins_.nodes()) {
        if (!node || !node->poll_io_changed()) continue;
        restarted = true;
        const std::int32_t before = node->latency_samples();
        bool active = false;
        node->run_or_go_offline("restarting", [&] {
            node->deactivate();
            active = node->activate(plugin_block_frames(block_frames()), sample_rate());
        });
        if (!active && !node->is_offline_placeholder.load(std::memory_order_acquire))
            std::fprintf(stderr,
                         "AudioEngine: '%s' failed to reactivate after a restart request, left inactive (dry "
                         "passthrough)\n",
                         node->plugin_name.c_str());
        node->note_restart_result(node->latency_samples() != before);
    }
    if (restarted) solve_and_apply_pdc();
    return restarted;
}

bool AudioEngine::refresh_plugin_after_state_restore(std::uint32_t node_id) {
    OfflineRenderGuard guard(*this, "refresh_plugin_after_state_restore", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    PluginNode* node = plugins_.find(node_id);
    if (!node) return false;
    GraphLockHold hold(*this, GraphLockReason::PluginStateRestore, "refresh_plugin_after_state_restore");
    bool active = false;
    const bool ran = node->run_or_go_offline("reactivating after a state restore", [&] {
        node->deactivate();
        active = node->activate(plugin_block_frames(block_frames()), sample_rate());
    });
    // An offline node's activation runs its placeholder, never the plug-in:
    // whether it was offline before the call or went offline in it (a count
    // past its limit), that is no reactivation, though the node stays placed
    // and keeps its reason.
    const bool offline = node->is_offline_placeholder.load(std::memory_order_acquire);
    if (offline) active = false;
    if (active || !ran || offline) solve_and_apply_pdc();
    if (!active && ran)
        std::fprintf(stderr,
                     "AudioEngine: '%s' failed to reactivate after state restore \xE2\x80\x94 left inactive (dry "
                     "passthrough)\n",
                     node->plugin_name.c_str());
    return active;
}

bool AudioEngine::flush_plugin_parameters(std::uint32_t node_id) {
    PluginNode* node = plugins_.find(node_id);
    if (!node) return false;
    if (device_.is_running()) {
        begin_state_read();
        const bool waiting = node->params_flush_pending();
        end_state_read();
        if (!waiting) return true;
    }
    GraphLockHold hold(*this, GraphLockReason::PluginParamFlush, "flush_plugin_parameters");
    bool flushed = false;
    node->run_or_go_offline("flushing parameters", [&] { flushed = node->flush_parameters(); });
    return flushed;
}

// The engine's guard is held for the whole call, so the node cannot be
// destroyed under it; a buffer longer than the node was prepared for runs in
// prepared-size pieces (whole, the node would drop it and bypass itself).
bool AudioEngine::process_plugin_block(std::uint32_t node_id, float* interleaved_stereo, std::size_t frames) {
    OfflineRenderGuard guard(*this, "process_plugin_block", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    PluginNode* node = plugins_.find(node_id);
    if (!node || !interleaved_stereo) return false;
    // A node never prepared is inactive and passes its input through whole.
    const std::size_t piece =
        node->prepared_max_frames > 0 ? static_cast<std::size_t>(node->prepared_max_frames) : frames;
    GraphLockHold hold(*this, GraphLockReason::PluginSandboxBlock, "process_plugin_block");
    for (std::size_t done = 0; done < frames; done += piece) {
        const std::size_t n = std::min(piece, frames - done);
        AudioBuffer buffer{interleaved_stereo + 2 * done, n, 2};
        node->process(buffer, n);
    }
    return true;
}

void AudioEngine::set_host_transport_snapshot_for_child(bool valid, bool playing, double rate,
                                                        std::int64_t position_samples, double ppq_position,
                                                        double tempo_bpm, std::int32_t time_sig_numerator,
                                                        std::int32_t time_sig_denominator, bool loop_active,
                                                        double loop_start_ppq, double loop_end_ppq) {
    // Every block fills this block and its plug-ins read it: written between
    // blocks only, never inside a render it does not run for.
    OfflineRenderGuard guard(*this, "set_host_transport_snapshot_for_child", OfflineRenderGuard::Mode::Rejecting);
    GraphLockScope lock(*this, GraphLockReason::ControlExplicit, "set_host_transport_snapshot_for_child");
    host_block.valid = valid;
    host_block.playing = playing;
    host_block.sample_rate = rate;
    host_block.position_samples = position_samples;
    host_block.ppq_position = ppq_position;
    host_block.tempo_bpm = tempo_bpm;
    host_block.time_sig_numerator = time_sig_numerator;
    host_block.time_sig_denominator = time_sig_denominator;
    host_block.loop_active = loop_active;
    host_block.loop_start_ppq = loop_start_ppq;
    host_block.loop_end_ppq = loop_end_ppq;
    host_block.stopped = false;
}

std::int64_t AudioEngine::input_latency_samples() const {
    return static_cast<std::int64_t>(stream_latency().input_seconds * sample_rate());
}

std::int64_t AudioEngine::output_latency_samples() const {
    return static_cast<std::int64_t>(stream_latency().output_seconds * sample_rate());
}

double AudioEngine::max_pipeline_latency_ms() const {
    return sample_rate() > 0.0 ? max_pipeline_latency_samples() * 1000.0 / sample_rate() : 0.0;
}

}  // namespace zendri
