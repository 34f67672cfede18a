/*
 * Silences the device callback around direct graph changes with a counted lock, and records each
 * outermost hold as a window. The first lock raises the depth and a generation, then waits until
 * the callback acknowledges that generation or is found outside its block; inner locks join the
 * same window. The last unlock tries to publish a dirty graph while the lock is still held, then
 * drops the depth and files the window. Named operations sit on a per-thread stack, and locks
 * taken inside one carry its id and name.
 */
#include "engine/core/graph_lock.h"

#include <optional>

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>
#include <stdexcept>

#include "engine/core/audio_engine.h"

namespace zendri {

const char* graph_lock_reason_name(GraphLockReason reason) {
    // The table is indexed by the enum's numeric value, so its order must follow the enum and a
    // new reason needs its name at the matching place. Values past the end read as "unspecified".
    static const char* const names[] = {
        "unspecified",       "device_reconfig", "tempo_change",    "timeline_swap",        "track_setup",
        "sfz_load",          "plugin_insert",   "plugin_remove",   "plugin_routing",       "plugin_param_flush",
        "plugin_state_restore", "plugin_sandbox_block", "pdc_solve", "recording_edge",     "offline_render",
        "project_boundary",  "routing_edit",    "preset_load",     "control_explicit",     "executor_policy"};
    const auto index = static_cast<unsigned>(reason);
    return index < sizeof names / sizeof names[0] ? names[index] : "unspecified";
}

namespace {

struct GraphOperation {
    const AudioEngine* engine;
    std::uint64_t id;
    std::string name;
};

// Every thread's own stack of open graph operations.
std::vector<GraphOperation>& operation_stack() {
    thread_local std::vector<GraphOperation> stack;
    return stack;
}

// Searches from the newest entry back and skips other engines, since one thread may have
// operations open on several. The pointer goes into the stack's vector and holds only until that
// vector next changes.
const GraphOperation* innermost_operation(const AudioEngine* engine) {
    auto& stack = operation_stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->engine == engine) return &*it;
    return nullptr;
}

std::string cut(const std::string& text) { return text.substr(0, GraphLockState::kMaxNameLength); }

std::uint64_t reason_bit(GraphLockReason reason) {
    // Reason 3 gives mask 8. Shifting a 64-bit value by 64 or more is undefined, so such reasons
    // add no bit.
    const auto r = static_cast<unsigned>(reason);
    return r < 64 ? (std::uint64_t{1} << r) : 0;
}

void add_participant(GraphLockWindow& window, std::uint64_t id, const std::string& name, const std::string& site) {
    // The three lists run in parallel: index i in each describes one participant. The same id,
    // name and site together are recorded once, and past 16 entries new ones are left out while
    // acquisition_count goes on counting.
    for (std::size_t i = 0; i < window.participant_operation_ids.size(); ++i)
        if (window.participant_operation_ids[i] == id && window.participant_operation_names[i] == name &&
            window.participant_lock_sites[i] == site)
            return;
    if (window.participant_operation_ids.size() >= GraphLockState::kMaxParticipants) return;
    window.participant_operation_ids.push_back(id);
    window.participant_operation_names.push_back(name);
    window.participant_lock_sites.push_back(site);
}

}  // namespace

std::uint64_t AudioEngine::begin_graph_operation(const std::string& name, std::uint64_t correlation_id) {
    auto& stack = operation_stack();
    // An operation begun inside another on the same engine takes over the outer id and name, and
    // both arguments are ignored. end_graph_operation needs the returned id, not the requested
    // one: asking for 9 inside operation 5 returns 5.
    if (const GraphOperation* outer = innermost_operation(this)) {
        // Copied first because push_back may move the vector's storage and leave outer dangling.
        GraphOperation inherited = *outer;
        stack.push_back(std::move(inherited));
        return stack.back().id;
    }
    const std::uint64_t id = graph_.take_operation_id(correlation_id);
    stack.push_back({this, id, name.empty() ? std::string("unnamed_graph_operation") : cut(name)});
    return id;
}

void AudioEngine::end_graph_operation(std::uint64_t correlation_id) {
    auto& stack = operation_stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->engine == this && it->id == correlation_id) {
            // The base() of a reverse iterator lies one element past it, so next(it).base() is the
            // entry just matched. Nested entries share an id and the newest goes first, which
            // leaves the outer operation open.
            stack.erase(std::next(it).base());
            return;
        }
}

void AudioEngine::lock_audio_graph(GraphLockReason reason, const std::string& lock_site) {
    GraphLockState& lock = graph_.lock_state();
    const std::string site = lock_site.empty() ? std::string(graph_lock_reason_name(reason)) : cut(lock_site);
    std::uint64_t op_id = 0;
    std::string op_name;
    if (const GraphOperation* op = innermost_operation(this)) {
        op_id = op->id;
        op_name = op->name;
    } else {
        // Outside any operation the lock counts as its own: a fresh id, named after the lock site.
        op_id = graph_.take_operation_id();
        op_name = site;
    }
    {
        std::lock_guard<std::mutex> guard(lock.bookkeeping);
        const std::int32_t depth = lock.depth.load(std::memory_order_acquire);
        if (depth != 0) {
            // An inner lock adds to the open window and leaves the generation alone, so one
            // acknowledgement serves the whole nest. If it has not come yet, this call goes on to
            // wait for it too.
            lock.open.nested_reason_mask |= reason_bit(reason);
            ++lock.open.acquisition_count;
            add_participant(lock.open, op_id, op_name, site);
            lock.depth.fetch_add(1, std::memory_order_seq_cst);
            if (lock.acknowledged.load(std::memory_order_acquire)) return;  // rides on the open window
        } else {
            lock.acquire_count.fetch_add(1, std::memory_order_relaxed);
            lock.reason = reason;
            GraphLockWindow& w = lock.open;
            w = GraphLockWindow{};
            w.reason = static_cast<std::uint8_t>(reason);
            // Starting values of running counters; release_graph_lock subtracts them to get this
            // window's share.
            lock.open_silence_callbacks = silence_callback_count.load(std::memory_order_acquire);
            lock.open_silence_frames = silence_frame_count.load(std::memory_order_acquire);
            lock.open_ns = now_host_ticks();
            w.operation_id = op_id;
            // A provisional number: file_window assigns the final one when the window closes.
            w.seq = lock.window_seq.load(std::memory_order_acquire) + 1;
            w.operation_name = op_name;
            w.lock_site = site;
            w.sample_rate = sample_rate();
            w.callback_seq_start = telemetry.count();
            w.nested_reason_mask = reason_bit(reason);
            w.acquisition_count = 1;
            add_participant(w, op_id, op_name, site);
            lock.operation_id.store(op_id, std::memory_order_relaxed);
            // The depth rises before the generation, so a callback that reads the new generation
            // with acquire ordering also sees the raised depth.
            lock.depth.fetch_add(1, std::memory_order_seq_cst);
            lock.generation.fetch_add(1, std::memory_order_acq_rel);
        }
    }
    // Takes back this call's depth before throwing, so the caller must not unlock after the
    // exception. It has to run with bookkeeping free, because release_graph_lock locks that
    // non-recursive mutex.
    const auto give_up = [&] {
        lock.stall_failures.fetch_add(1, std::memory_order_relaxed);
        release_graph_lock();
        std::fprintf(stderr, "AudioEngine: graph lock (%s) failed: the device callback is stuck in a block\n",
                     graph_lock_reason_name(reason));
        throw std::runtime_error("AudioEngine graph lock failed: the device callback did not leave its block");
    };
    if (device_.has_stream() && device_.is_running()) {
        // If this is generation 8, an acknowledgement of 7 left from an earlier window keeps the
        // loop waiting, and 8 or more ends it.
        const std::uint64_t wanted = lock.generation.load(std::memory_order_acquire);
        const std::uint64_t started = now_host_ticks();
        bool stalled = false;
        std::optional<BlockingWait> waiting;
        while (lock.ack_generation.load(std::memory_order_acquire) < wanted) {
            if (!waiting) waiting.emplace(BlockingWait::Peer::RealTimeThread);
            const auto waited = static_cast<std::int64_t>(now_host_ticks() - started);
            // Host ticks are compared with nanosecond limits directly. Before 500 ms only the
            // acknowledgement ends the wait; from then on each pass examines the block flag. A
            // stall limit under 500 ms therefore takes effect at 500 ms here.
            if (waited >= GraphLockState::kAckTimeoutNs) {
                // The callback raises its flag before it reads the depth, so
                // with the flag clear no block can be using what we change.
                if (!callback_in_block.load(std::memory_order_seq_cst)) {
                    // Never answered and not inside a block: a dead device.
                    if (!stalled) device_.report_stream_died();
                    // Leaving the loop still counts as getting the lock. If a stall was seen
                    // earlier, a clear flag means the slow block has ended, so the stream is not
                    // reported dead.
                    break;
                }
                if (!stalled) {
                    stalled = true;
                    lock.stalls.fetch_add(1, std::memory_order_relaxed);
                }
                if (waited >= lock.stall_limit_ns) give_up();
            }
            sched_yield();
        }
    } else if (device_.has_stream()) {
        // `running` is cleared before the device has played its last block: a
        // stop clears it before it waits for the stream, and an end reported
        // by the device watch or the stream's own end notice clears it from
        // another thread. A block may still be running then (a take's writers
        // in its hands); what the holder changes waits until it has left.
        const std::uint64_t started = now_host_ticks();
        std::optional<BlockingWait> waiting;
        // This branch waits on the flag alone, not on an acknowledgement, and the stall limit
        // applies from the start.
        while (callback_in_block.load(std::memory_order_seq_cst)) {
            if (!waiting) waiting.emplace(BlockingWait::Peer::RealTimeThread);
            if (static_cast<std::int64_t>(now_host_ticks() - started) >= lock.stall_limit_ns) give_up();
            sched_yield();
        }
    }
    // Lets later inner locks return without waiting.
    lock.acknowledged.store(true, std::memory_order_release);
}

void AudioEngine::release_graph_lock() {
    GraphLockState& lock = graph_.lock_state();
    GraphLockWindow closed;
    {
        std::lock_guard<std::mutex> guard(lock.bookkeeping);
        lock.acknowledged.store(false, std::memory_order_release);
        if (lock.depth.load(std::memory_order_acquire) <= 0) return;  // unbalanced release: nothing held
        // fetch_sub returns the depth before the decrement: 2 leaves an outer hold open, 1 closes
        // the window.
        if (lock.depth.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        closed = std::move(lock.open);
        const std::uint64_t now = now_host_ticks();
        closed.silence_callbacks = silence_callback_count.load(std::memory_order_acquire) - lock.open_silence_callbacks;
        closed.silence_frames = silence_frame_count.load(std::memory_order_acquire) - lock.open_silence_frames;
        // Covers the wait for the callback as well as the edit: 2,500,000 ticks give 2.5 ms. The
        // comparison keeps the unsigned difference from wrapping.
        closed.held_ms = now > lock.open_ns ? static_cast<double>(now - lock.open_ns) / 1e6 : 0.0;
        closed.callback_seq_end = telemetry.count();
        lock.open = GraphLockWindow{};
        lock.operation_id.store(0, std::memory_order_relaxed);
        lock.window_count.fetch_add(1, std::memory_order_relaxed);
        // Runs with bookkeeping held, and filing then takes history_mutex; code that needs both
        // must lock them in this order or risk a deadlock.
        finish_graph_lock_window(std::move(closed));
    }
}

void AudioEngine::unlock_audio_graph() noexcept {
    // Every hold releases through here, from destructors and while a failed
    // change unwinds: a sort the memory cannot hold must not throw again (that
    // ends the process) nor keep the lock. The graph stays dirty, and silent,
    // for the next unlock to publish.
    // Releasing the last lock switches plug-in key inputs to what the graph now feeds them.
    SidechainInputs::AfterUnlock sync_keys(*this);
    GraphLockState& lock = graph_.lock_state();
    // Only the last hold publishes; an inner unlock leaves the dirty graph to the outer one.
    if (lock.depth.load(std::memory_order_acquire) == 1 && graph->is_dirty()) {
        bool published = false;
        try {
            OfflineRenderGuard guard(*this, "unlock_audio_graph", OfflineRenderGuard::Mode::Deferring);
            // When the guard does not proceed, the sort is skipped and the release is not counted
            // as unpublished.
            published = !guard.proceed || !graph->is_dirty() || graph->try_sort();  // publish while still silent
        } catch (...) {
        }
        if (!published) {
            lock.unpublished_releases.fetch_add(1, std::memory_order_relaxed);
            std::fputs("AudioEngine: unlock_audio_graph could not publish the changed graph (out of memory); it stays "
                       "silent until the next unlock\n",
                       stderr);
        }
    }
    // Reached whether or not publishing worked. sync_keys outlives this call, so its destructor
    // runs after the depth has dropped.
    release_graph_lock();
}

void AudioEngine::finish_graph_lock_window(GraphLockWindow window) { graph_.file_window(std::move(window)); }

std::vector<GraphLockReasonTotal> AudioEngine::get_graph_lock_reason_totals() const { return graph_.reason_totals(); }

std::vector<GraphLockWindow> AudioEngine::get_graph_lock_windows(std::uint64_t since_seq) {
    return graph_.windows_since(since_seq);
}

GraphLockScope::GraphLockScope(AudioEngine& e, GraphLockReason reason, const std::string& site)
    : GraphLockHold(e, reason, site, e.blocks_may_run()) {}

}  // namespace zendri
