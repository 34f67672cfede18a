/*
 * Moves state prepared on the control thread into the live engine while audio may be running. A
 * publisher fills pending members, then hand_off marks their slot published. Either the callback
 * applies it through claim_handoffs, or the control thread does: directly when no block may run,
 * otherwise under the graph lock. Both routes go through claim, so a publication lands once.
 * Publishers refuse a slot still in use before touching its pending members, since the callback
 * may be reading them. Other functions here finish running transitions and re-sort the graph under
 * that same lock.
 */
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/core/handoff_claim.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/master_strip.h"

namespace zendri {


// Polls `done`, yielding between tries, and gives up with false once kAckTimeoutNs has passed. The
// condition is tested before the clock, so one that already holds succeeds without waiting.
template <typename Done>
bool AudioEngine::wait_for_callback(Done&& done) const {
    const std::uint64_t started = now_host_ticks();
    while (!done()) {
        if (static_cast<std::int64_t>(now_host_ticks() - started) >= GraphLockState::kAckTimeoutNs) return false;
        sched_yield();
    }
    return true;
}

// Expects the pending members filled and the slot idle. A normal return means the publication was
// applied, by this thread or by the callback; when the graph lock cannot be taken, the exception
// goes on to the caller only if the publication was withdrawn first.
void AudioEngine::hand_off(std::atomic<std::uint8_t>& state, void (AudioEngine::*apply)(), GraphLockReason reason,
                           const char* site) {
    // From this store on the callback may claim the slot, so everything it will read has to be
    // written before it.
    state.store(1, std::memory_order_seq_cst);
    if (!device_.blocks_may_run()) {
        (this->*apply)();
        return;
    }
    // A stream that is stopping may call no block again: no claim is waited
    // for, the graph lock below waits for a block still in flight.
    if (device_.is_running() && graph_.lock_depth() < 1) {
        // The wait also ends when someone holds the graph lock. That counts as `claimed` although
        // the slot may still be 1, which is why the state is read again below and why a held lock
        // is not reported as a dead stream.
        const bool claimed = wait_for_callback([&] {
            return state.load(std::memory_order_acquire) == 0 || graph_.lock_depth() >= 1;
        });
        if (state.load(std::memory_order_acquire) == 0) return;
        // A callback that is not inside a block after 500 ms has stopped
        // calling; one that is inside a block is slow, and the graph lock
        // below waits for it to leave.
        if (!claimed && !callback_in_block.load(std::memory_order_seq_cst))
            device_.report_stream_died();
    }
    // An optional lets the lock be taken inside the try block and still be held for the apply
    // after it. If the callback claimed the slot in the meantime, that apply finds no 1 to
    // exchange and does nothing.
    std::optional<GraphLockHold> hold;
    try {
        hold.emplace(*this, reason, site);
    } catch (...) {
        // The callback stayed inside one block past the bound: take the
        // publication back unless the callback got to it after all.
        std::uint8_t expected = 1;
        // Going from 1 to 0 proves nobody began applying, so the error can be passed on with the
        // live state unchanged. If the exchange fails, the callback is at 2 or already done, and
        // the loop below waits for it to finish.
        if (state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) throw;
        while (state.load(std::memory_order_acquire) != 0) sched_yield();
        return;
    }
    (this->*apply)();
}

// ---------------------------------------------------------------------------
// Timeline.

// Controller lanes the new timeline drops (or moves to another channel) end at
// their default when it lands, instead of leaving a controller stuck. Read on
// the control side: the live timeline changes only through publications,
// which `control_mutex` serialises.
void AudioEngine::list_lanes_to_reset(EventScheduler& next) const {
    // The list is stored with the new timeline but holds indices into the live scheduler's events.
    // It therefore has to be used before the two timelines are swapped.
    auto& resets = next.parameter_history.reset_list;
    resets.clear();
    const auto& fresh = next.parameter_history.controller_lanes;
    for (const ControllerLane& lane : scheduler->parameter_history.controller_lanes) {
        if (lane.anchors.empty()) continue;
        const std::uint32_t first = lane.anchors.front();
        const auto match = std::find_if(fresh.begin(), fresh.end(), [&](const ControllerLane& f) {
            return f.track == lane.track && f.lane == lane.lane && !f.anchors.empty();
        });
        // A lane is matched by track and lane, then compared by the channel of its first anchor. A
        // lane moved from channel 0 to channel 3 is found but still listed, so its controller on
        // channel 0 is reset.
        if (match == fresh.end() || next.events[match->anchors.front()].channel != scheduler->events[first].channel)
            resets.push_back(first);
    }
}

// Copies each listed anchor event from the live timeline, replaces its value with the lane's
// default and dispatches it at offset 0. It must run before the swap in apply_pending_timeline,
// while the indices still fit the live events.
void AudioEngine::send_lane_resets() {
    for (const std::uint32_t index : pending_scheduler->parameter_history.reset_list) {
        if (index >= scheduler->events.size()) continue;
        ScheduledEvent reset = scheduler->events[index];
        // A negative default is sent as 0.
        const auto value = static_cast<std::uint16_t>(std::max<std::int16_t>(reset.controller_lane_default, 0));
        switch (reset.type) {
        case EventType::CC: reset.data2 = static_cast<std::uint8_t>(value & 0x7F); break;
        case EventType::ChannelAftertouch: reset.data1 = static_cast<std::uint8_t>(value & 0x7F); break;
        default:
            // The remaining types get a 14-bit value, low seven bits first: 8192 gives data1 = 0
            // and data2 = 64. Tempo changes and track parameters also pass through here but are
            // not dispatched below.
            reset.data1 = static_cast<std::uint8_t>(value & 0x7F);
            reset.data2 = static_cast<std::uint8_t>((value >> 7) & 0x7F);
            break;
        }
        reset.precise_value = -1.0;
        if (reset.type != EventType::TempoChange && reset.type != EventType::TrackParameter)
            dispatch_scheduled_event(reset, 0);
    }
}

// Either pointer may be null, and with both null nothing happens. The contents are swapped out of
// the caller's objects, so those no longer hold the prepared timeline afterwards. Throws, with
// nothing swapped, while an earlier timeline is pending.
void AudioEngine::publish_prepared_timeline(TempoMap* map, EventScheduler* events) {
    if (!map && !events) return;
    std::lock_guard<ControlMutex> lock(control_mutex_);
    refuse_if_pending(timeline_pending, "timeline");
    // A bit set: 1 for the tempo map, 2 for the events, 3 when both land together.
    pending_timeline_kinds = 0;
    if (map) {
        pending_tempo_map->swap_state(*map);
        pending_timeline_kinds |= 1;
    }
    if (events) {
        list_lanes_to_reset(*events);
        pending_scheduler->swap_timeline(*events);
        pending_timeline_kinds |= 2;
    }
    hand_off(timeline_pending, &AudioEngine::apply_pending_timeline, GraphLockReason::TimelineSwap,
             "publish_prepared_timeline");
}

// The order matters: the tempo map goes first so that positions are derived from it, then removed
// notes are released and lanes reset while the old events are still live, and only then are the
// events swapped and the scheduler reseated at the current position.
void AudioEngine::apply_pending_timeline() {
    claim(timeline_pending, [&] {
        if (pending_timeline_kinds & 1) {
            tempo_map->swap_state(*pending_tempo_map);
            transport->update_derived_positions();
        }
        if (pending_timeline_kinds & 2) {
            if (transport->is_playing)
                scheduler->release_removed_notes(*pending_scheduler, transport->position_samples, dispatch_callback);
            send_lane_resets();
            scheduler->swap_timeline(*pending_scheduler);
            scheduler->reseat_after_publication(transport->position_samples);
        }
        pending_timeline_kinds = 0;
        // Raised before claim sets the slot back to 0, so a control thread that sees the slot idle
        // also sees the new generation.
        timeline_generation.fetch_add(1, std::memory_order_release);
    });
}

void AudioEngine::cmd_set_tempo_map(const std::vector<TempoChange>& tempo_changes,
                                    const std::vector<MeterChange>& meters, double default_bpm) {
    OfflineRenderGuard guard(*this, "cmd_set_tempo_map", OfflineRenderGuard::Mode::Rejecting);
    TempoMap map(default_bpm);
    map.set_changes(tempo_changes);
    map.set_meter_changes(meters);
    publish_prepared_timeline(&map, nullptr);
}

void AudioEngine::cmd_set_scheduled_events(const std::vector<ScheduledEvent>& events) {
    OfflineRenderGuard guard(*this, "cmd_set_scheduled_events", OfflineRenderGuard::Mode::Rejecting);
    EventScheduler next;  // unbound: sorting it must not re-point the live strips
    next.add_events(events);
    next.sort();
    automation_lags.prepare(*this, next);
    publish_prepared_timeline(nullptr, &next);
}

// Publishes map and events as one hand-off, so no block runs with the new tempo and the old
// events, as could happen with two separate calls.
void AudioEngine::cmd_publish_timeline(const std::vector<TempoChange>& tempo_changes,
                                       const std::vector<MeterChange>& meters, double default_bpm,
                                       const std::vector<ScheduledEvent>& events) {
    OfflineRenderGuard guard(*this, "cmd_publish_timeline", OfflineRenderGuard::Mode::Rejecting);
    TempoMap map(default_bpm);
    map.set_changes(tempo_changes);
    map.set_meter_changes(meters);
    EventScheduler next;  // unbound: sorting it must not re-point the live strips
    next.add_events(events);
    next.sort();
    automation_lags.prepare(*this, next);
    publish_prepared_timeline(&map, &next);
}

void AudioEngine::cmd_set_tempo(double bpm) {
    OfflineRenderGuard guard(*this, "cmd_set_tempo", OfflineRenderGuard::Mode::Rejecting);
    // The live map changes only through publications, which this mutex serialises.
    TempoMap copy(*tempo_map);
    // Working on a copy of the live map keeps its other contents; only the default tempo is
    // replaced.
    copy.set_default_bpm(bpm);
    publish_prepared_timeline(&copy, nullptr);
}

// ---------------------------------------------------------------------------
// Mix and delay compensation.

bool AudioEngine::publish_prepared_plugin_bypass(PluginNode* node, bool bypass,
                                                 std::vector<std::pair<PluginNode*, std::int32_t>>& latencies) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    // A call without a node carries latencies only and gives way quietly when there are none or a
    // publication is pending. With a node, the same pending slot throws on the next line.
    if (!node && (latencies.empty() || mix_pdc_pending.load(std::memory_order_acquire) != 0)) return false;
    refuse_if_pending(mix_pdc_pending, "mix/PDC");
    pending_bypass_node = node;
    pending_bypass = bypass;
    pending_latencies.swap(latencies);
    // Cleared beforehand so that the value returned at the end belongs to this publication and not
    // to the previous one.
    mix_pdc_result.store(0, std::memory_order_relaxed);
    hand_off(mix_pdc_pending, &AudioEngine::apply_pending_mix_pdc, GraphLockReason::PdcSolve,
             "publish_prepared_plugin_bypass");
    latencies.clear();
    return mix_pdc_result.load(std::memory_order_acquire) != 0;
}

// Everything depends on the graph accepting the prepared compensation. If it refuses, the bypass
// switch and latencies are dropped, the generation stays put and the publisher returns false.
void AudioEngine::apply_pending_mix_pdc() {
    claim(mix_pdc_pending, [&] {
        const bool applied = graph->apply_prepared_edge_compensation();
        if (applied) {
            if (PluginNode* node = pending_bypass_node) {
                node->switch_bypass(pending_bypass, device_.is_running());
            }
            for (const auto& [plugin, latency] : pending_latencies)
                if (plugin) plugin->publish_latency(latency);
            // Comes after the bypass switch and the new latencies, so the recomputation does not
            // run on the values they replace.
            recompute_pdc();
            max_pipeline_latency_samples_.store(master_strip ? master_strip->accumulated_latency : 0, std::memory_order_relaxed);
            update_pdc_edge_statistics();
            pdc_refresh_pending.store(false, std::memory_order_release);
            mix_pdc_generation.fetch_add(1, std::memory_order_release);
        }
        pending_bypass_node = nullptr;
        // A relaxed store is enough: claim's later store of 0 to the slot makes it visible to the
        // thread that waits for that 0.
        mix_pdc_result.store(applied ? 1 : 0, std::memory_order_relaxed);
    });
}

// ---------------------------------------------------------------------------
// Graph plan and topology.

bool AudioEngine::publish_graph_plan() {
    // A deferring guard reports through `proceed`: while it is false nothing is prepared or
    // published, and the caller gets false.
    OfflineRenderGuard guard(*this, "publish_graph_plan", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    refuse_if_pending(plan_pending, "graph-plan");
    graph->prepare_plan();
    hand_off(plan_pending, &AudioEngine::apply_pending_graph_plan, GraphLockReason::TimelineSwap,
             "publish_graph_plan");
    return true;
}

void AudioEngine::apply_pending_graph_plan() {
    claim(plan_pending, [&] { graph->publish_plan(); });
}

// Returns whether the graph accepted the prepared topology. The caller's list comes back empty
// either way, so a retry has to build it again.
bool AudioEngine::publish_prepared_topology(std::vector<std::pair<ChannelFxNode*, bool>>& key_sources) {
    std::lock_guard<ControlMutex> lock(control_mutex_);
    refuse_if_pending(topology_pending, "topology");
    pending_key_sources.swap(key_sources);
    key_sources.clear();
    topology_result.store(0, std::memory_order_relaxed);
    hand_off(topology_pending, &AudioEngine::apply_pending_topology, GraphLockReason::RoutingEdit,
             "publish_prepared_topology");
    return topology_result.load(std::memory_order_acquire) != 0;
}

void AudioEngine::apply_pending_topology() {
    claim(topology_pending, [&] {
        const bool applied = graph->apply_prepared_topology();
        if (applied) {
            // Key sources change in the same claim as the topology, so no block sees one without
            // the other. Null entries are skipped.
            for (const auto& [fx, key] : pending_key_sources) {
                if (!fx) continue;
                fx->key_source = key ? 1 : 0;
                fx->key_written = 0;
            }
            max_pipeline_latency_samples_.store(master_strip ? master_strip->accumulated_latency : 0, std::memory_order_relaxed);
            pdc_over_budget_edge_count_.store(0, std::memory_order_relaxed);
            pdc_max_comp_delay_samples_.store(static_cast<std::int32_t>(graph->max_topology_delay), std::memory_order_relaxed);
        }
        topology_result.store(applied ? 1 : 0, std::memory_order_relaxed);
    });
}

// On return no transition frames are left to play: either the callback counted them down or
// finish_transitions ended them here.
void AudioEngine::settle_graph_transitions() {
    if (graph->transition_frames_left.load(std::memory_order_acquire) < 1) return;
    if (!device_.blocks_may_run()) {
        graph->finish_transitions();
        return;
    }
    // The callback counts the frames down; read them only as a hint here
    // (and not at all while the stream stops: no block may come to count).
    if (device_.is_running()) {
        const bool settled = wait_for_callback([&] {
            return graph->transition_frames_left.load(std::memory_order_acquire) < 1 ||
                   graph_.lock_depth() >= 1;
        });
        // `settled` is also true when the graph lock was held by someone, so the frame count is
        // checked again. A timeout or a held lock leads on to finishing the transitions under the
        // lock.
        if (settled && graph->transition_frames_left.load(std::memory_order_acquire) < 1) return;
    }
    GraphLockHold hold(*this, GraphLockReason::RoutingEdit, "settle_graph_transitions");
    graph->finish_transitions();
}

void AudioEngine::set_graph_arena_reuse_locked(bool reuse, const std::string& site) {
    OfflineRenderGuard guard(*this, site.c_str(), OfflineRenderGuard::Mode::Rejecting);
    // The policy change and the re-sort share one hold, so no block runs between them.
    GraphLockHold hold(*this, GraphLockReason::ExecutorPolicy, site);
    graph->arena_reuse = reuse;
    graph->dirty.store(1, std::memory_order_release);
    graph->sort();
}

// Returns true when commands were flushed or the graph was sorted, false when the guard defers or
// there was nothing to do. Retired nodes are collected on the idle path too, but not when
// deferred.
bool AudioEngine::service_graph_plan() {
    OfflineRenderGuard guard(*this, "service_graph_plan", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    const bool held = structural_commands_pending.load(std::memory_order_acquire);
    if (!held && !graph->is_dirty()) {
        collect_retired_nodes();
        return false;
    }
    if (device_.blocks_may_run()) {
        GraphLockHold hold(*this, GraphLockReason::RoutingEdit, "service_graph_plan");
        if (held)
            flush_command_queue_locked();
        else
            graph->sort();
    } else {
        if (held) flush_command_queue();
        // Checked again because the flush above may have left the graph dirty or already sorted
        // it.
        if (graph->is_dirty()) graph->sort();
    }
    // Runs after the hold's scope has closed, which keeps the collection out of the graph lock's
    // window.
    collect_retired_nodes();
    return true;
}

// ---------------------------------------------------------------------------
// The callback's claims, in their fixed order.

void AudioEngine::claim_handoffs() {
    // Several publications can land in one call, and a slot that is not at 1 is passed over by
    // claim. Plan and topology come before the mix compensation, which therefore works on the
    // graph they leave behind.
    apply_pending_graph_plan();
    apply_pending_topology();
    apply_pending_timeline();
    apply_pending_sfz_replacements();
    apply_pending_clip_warp_at_block();
    apply_pending_audio_clip_gates();
    apply_pending_mix_pdc();
    automation_lags.apply_pending();
}

}  // namespace zendri
