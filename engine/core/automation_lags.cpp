/*
 * Works out how many samples late each automation target has to receive its events, and installs
 * that list in the live timeline. The control thread computes a list under a state read and, when
 * it differs from the installed one, stages it in a one-place slot. Whoever claims the slot first,
 * the audio thread at a block start or the control thread itself, copies the list in and moves the
 * affected cursors. The list carries a timeline generation, so one computed for a replaced
 * timeline is dropped. The sidechain part separately matches each plug-in's auxiliary input to the
 * graph's edges.
 */
#include "engine/core/automation_lags.h"

#include <algorithm>
#include <sched.h>

#include "engine/core/audio_engine.h"
#include "engine/core/device_sidechains.h"
#include "engine/core/graph_lock_claim.h"
#include "engine/core/plugin_node_registry.h"
#include "engine/hosting/plugin_node.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/parameter_history.h"
#include "engine/timeline/time_math.h"

namespace zendri {

namespace {

// The latency a device adds ahead of the keyed one in its chain: a bypassed
// in-process plug-in adds none, a native effect runtime keeps its latency.
std::int32_t upstream_latency(const PluginNode& node) {
    if (node.is_bypassed.load(std::memory_order_acquire) && !node.native_effect) return 0;
    return node.latency_samples();
}

// Adds the latency in front of the owner to that of the devices ahead in its chain. An owner at
// 500 accumulated with 170 of its own hears input 330 late; upstream devices of 100 and 70 make
// the lag 500. An unplaced device (owner 0) gets 0.
std::int32_t plugin_parameter_lag(AudioEngine& engine, const DeviceSidechains& sidechains, std::uint32_t node_id) {
    const DevicePlacement placement = sidechains.place(node_id);
    if (placement.owner == 0) return 0;
    std::int64_t lag = 0;
    if (const AudioNode* owner = engine.audio_graph().find_node(placement.owner))
        lag = std::max<std::int64_t>(0, std::int64_t(owner->accumulated_latency) - owner->local_latency);
    for (std::uint32_t id : placement.upstream)
        if (const PluginNode* node = engine.plugin_node(id)) lag += std::max(upstream_latency(*node), 0);
    // The sum runs in 64 bits and is capped here, so a long chain cannot wrap to a negative lag
    // when narrowed.
    return static_cast<std::int32_t>(std::min<std::int64_t>(lag, INT32_MAX));
}

}  // namespace

bool AutomationLags::store(ParameterHistory& history, const std::vector<std::int32_t>& lags) noexcept {
    if (lags.size() != history.target_lags.size()) return false;
    // Rebuilt from nothing on each store: {-4, 170} is kept as {0, 170} with the flag set, {-4} as
    // {0} with it clear.
    history.any_lag = false;
    for (std::size_t i = 0; i < lags.size(); ++i) {
        history.target_lags[i] = std::max(lags[i], 0);
        history.any_lag = history.any_lag || lags[i] > 0;
    }
    return true;
}

void AutomationLags::compute(AudioEngine& engine, const ParameterHistory& history,
                             std::vector<std::int32_t>& lags) const {
    // Targets of a type not handled below keep this 0 and play on time.
    lags.assign(history.target_keys.size(), 0);
    for (std::size_t i = 0; i < history.target_keys.size(); ++i) {
        const AutomationTargetKey& key = history.target_keys[i];
        if (key.type == static_cast<std::uint32_t>(EventType::PluginParameter))
            lags[i] = plugin_parameter_lag(engine, sidechains_, key.plugin_node_id);
        else if (key.type == static_cast<std::uint32_t>(EventType::MasterParameter))
            lags[i] = master_strip_ ? std::max(master_strip_->accumulated_latency, 0) : 0;
    }
}

void AutomationLags::prepare(AudioEngine& engine, EventScheduler& scheduler) const {
    std::vector<std::int32_t> lags;
    {
        StateReadScope read(engine);
        compute(engine, scheduler.parameter_history, lags);
    }
    // Written straight into the history, without the slot: no callback reads a scheduler that is
    // not live yet.
    store(scheduler.parameter_history, lags);
}

void AutomationLags::refresh(AudioEngine& engine) {
    if (!scheduler_) return;
    std::vector<std::int32_t> lags;
    {
        StateReadScope read(engine);
        compute(engine, scheduler_->parameter_history, lags);
        // An unchanged list ends here, so a refresh that finds nothing new takes neither the slot
        // nor the graph lock.
        if (lags == scheduler_->parameter_history.target_lags) return;
    }
    // A list still pending keeps the slot: the next refresh recomputes.
    if (!stage(std::move(lags), timeline_generation_.load(std::memory_order_acquire))) return;

    if (!engine.blocks_may_run()) {
        apply_pending();
        return;
    }
    // A stopping stream may call no block again: the graph lock waits for one in flight.
    if (engine.is_running() && graph_lock_.lock_depth() < 1) {
        const std::uint64_t started = AudioEngine::now_host_ticks();
        while (pending_.load(std::memory_order_acquire) != 0 &&
               graph_lock_.lock_depth() < 1 &&
               static_cast<std::int64_t>(AudioEngine::now_host_ticks() - started) < GraphLockState::kAckTimeoutNs)
            sched_yield();
        if (pending_.load(std::memory_order_acquire) == 0) return;
    }
    // Reached after a timeout, under a held lock or with a stopping stream. If a callback took the
    // list meanwhile, the claim in apply_pending fails and nothing is installed twice.
    GraphLockHold lock(engine, GraphLockReason::PdcSolve, "AutomationLags::refresh");
    apply_pending();
}

bool AutomationLags::stage(std::vector<std::int32_t> lags, std::uint64_t generation) {
    if (pending_.load(std::memory_order_acquire) != 0) return false;
    // List and generation go in before the flag is raised, so a thread that sees 1 sees both. The
    // swap leaves the old storage in the parameter, to be freed on the staging thread and not in
    // the callback.
    pending_lags_.swap(lags);
    pending_generation_ = generation;
    pending_.store(1, std::memory_order_seq_cst);
    return true;
}

void AutomationLags::apply_pending() {
    std::uint8_t expected = 1;
    if (!pending_.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) return;
    if (scheduler_ && pending_generation_ == timeline_generation_.load(std::memory_order_acquire)) {
        EventScheduler& live = *scheduler_;
        ParameterHistory& h = live.parameter_history;
        if (store(h, pending_lags_)) {
            const std::int64_t position = transport_ ? transport_->position_samples : 0;
            for (std::size_t t = 0; t < h.target_lags.size(); ++t) {
                const std::int32_t lag = h.target_lags[t];
                if (lag <= 0) continue;
                // The cursor moves to the first event still to come under the new lag. At position
                // 1000 with a lag of 170 the key is 830: an event at 830 is due now, one at 829
                // has passed. The search needs each target's list ordered by sample position.
                const std::int64_t key = saturating_sub(position, lag);
                const auto& list = h.target_events[t];
                const auto it = std::partition_point(list.begin(), list.end(), [&](std::uint64_t i) {
                    return live.events[i].sample_position < key;
                });
                h.target_cursors[t] = static_cast<std::uint64_t>(it - list.begin());
            }
        }
    }
    // Reached for a dropped list too, or the slot would stay taken. The release makes the new lags
    // and cursors visible to a refresh that reads 0.
    pending_.store(0, std::memory_order_release);
}

void SidechainInputs::sync(ControlEngine& engine, ControlMutex& mutex, const GraphLockClaim& claim,
                           const AudioGraph& graph, const PluginNodeRegistry& plugins) {
    std::unique_lock<ControlMutex> lock(mutex);
    if (claim.render_claimed_elsewhere()) return;
    try {
        StateReadScope read(engine);
        std::vector<std::uint32_t> keyed;
        // An edge keys the device it names as sidechain target; without one, an edge into any
        // input but 0 keys its destination node.
        for (const Connection& edge : graph.connections()) {
            if (edge.sidechain_target != 0)
                keyed.push_back(edge.sidechain_target);
            else if (edge.dest_input != 0)
                keyed.push_back(edge.dest_id);
        }
        for (const auto& node : plugins.nodes()) {
            if (!node || !node->has_aux_input()) continue;
            node->set_sidechain_input_on(std::find(keyed.begin(), keyed.end(), node->id) != keyed.end());
        }
    } catch (...) {
        // A plug-in that refuses the switch keeps its old input; the next sync retries.
    }
}

// Declared ahead of a lock hold in the same scope, this is destroyed after it and sees the lowered
// depth. Inside an outer hold the depth is still above 0 and the sync is left out.
SidechainInputs::AfterUnlock::~AfterUnlock() {
    if (engine.graph_lock_state().depth.load(std::memory_order_acquire) == 0) engine.sync_sidechain_inputs();
}

}  // namespace zendri
