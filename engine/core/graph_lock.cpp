#include "engine/core/graph_lock.h"

#include <sched.h>

#include "engine/core/audio_engine.h"

namespace zendri {

const char* graph_lock_reason_name(GraphLockReason reason) {
    static const char* const names[] = {
        "unspecified",       "device_reconfig", "tempo_change",    "timeline_swap",        "track_setup",
        "sfz_load",          "plugin_insert",   "plugin_remove",   "plugin_routing",       "plugin_param_flush",
        "plugin_state_restore", "plugin_sandbox_block", "pdc_solve", "recording_edge",     "offline_render",
        "project_boundary",  "routing_edit",    "preset_load",     "control_explicit",     "executor_policy"};
    const auto index = static_cast<unsigned>(reason);
    return index < sizeof names / sizeof names[0] ? names[index] : "unspecified";
}

void AudioEngine::lock_audio_graph(GraphLockReason reason, const std::string&) {
    GraphLockState& lock = graph_lock;
    {
        std::lock_guard<std::mutex> guard(lock.bookkeeping);
        const std::int32_t depth = lock.depth.load(std::memory_order_acquire);
        if (depth != 0) {
            lock.depth.fetch_add(1, std::memory_order_acq_rel);
            if (lock.acknowledged.load(std::memory_order_acquire)) return;  // rides on the open window
        } else {
            lock.acquire_count.fetch_add(1, std::memory_order_relaxed);
            lock.reason = reason;
            lock.operation_id.store(lock.next_operation_id.fetch_add(1) + 1, std::memory_order_relaxed);
            lock.depth.fetch_add(1, std::memory_order_acq_rel);
            lock.generation.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    if (stream && running.load(std::memory_order_acquire)) {
        const std::uint64_t wanted = lock.generation.load(std::memory_order_acquire);
        const std::uint64_t started = now_host_ticks();
        while (lock.ack_generation.load(std::memory_order_acquire) < wanted) {
            if (static_cast<std::int64_t>(now_host_ticks() - started) >= GraphLockState::kAckTimeoutNs) {
                // A callback that never answers is a dead or stalled device.
                stream_died.store(true, std::memory_order_release);
                break;
            }
            sched_yield();
        }
    }
    lock.acknowledged.store(true, std::memory_order_release);
}

void AudioEngine::unlock_audio_graph() {
    GraphLockState& lock = graph_lock;
    if (lock.depth.load(std::memory_order_acquire) == 1 && graph->is_dirty()) {
        OfflineRenderGuard guard(*this, "unlock_audio_graph", OfflineRenderGuard::Mode::Deferring);
        if (guard.proceed && graph->is_dirty()) graph->sort();  // publish while still silent
    }
    std::lock_guard<std::mutex> guard(lock.bookkeeping);
    lock.acknowledged.store(false, std::memory_order_release);
    if (lock.depth.load(std::memory_order_acquire) <= 0) return;  // unbalanced release: nothing held
    if (lock.depth.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        lock.window_count.fetch_add(1, std::memory_order_relaxed);
        lock.window_seq.fetch_add(1, std::memory_order_relaxed);
    }
}

GraphLockScope::GraphLockScope(AudioEngine& e, GraphLockReason reason, const std::string& site) : engine(e) {
    if (engine.has_stream() && engine.is_running()) {
        engine.lock_audio_graph(reason, site);
        took = true;
    }
}

GraphLockScope::~GraphLockScope() {
    if (took) engine.unlock_audio_graph();
}

}  // namespace zendri
