// Parameters, gestures and state of a plug-in node, over whichever backend it holds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_sandbox_host.h"

namespace zendri {

namespace {
// How long a save waits for the block that takes the edits made before it,
// before it holds the graph and hands them over itself: far more than a block.
constexpr auto kSaveWaitForBlock = std::chrono::milliseconds(250);
}  // namespace

std::int32_t PluginNode::get_parameter_count() {
    if (!backend || is_sandboxed) return 0;
    // Callers ask the plug-in for each parameter up to this count: one grown
    // past the limit since activation is handed on as none, and takes the
    // node offline as activation would.
    const std::int64_t count = backend->parameter_count();
    if (plugin_limits::within(plugin_limits::Kind::Parameters, count)) return static_cast<std::int32_t>(count);
    if (!is_offline_placeholder.load(std::memory_order_acquire))
        go_offline_past_limit(plugin_limits::Kind::Parameters, count);
    return 0;
}

ParameterInfoResult PluginNode::get_parameter_info(std::int32_t index) {
    ParameterInfoResult info;
    if (backend && !is_sandboxed) backend->parameter_info(index, info);
    return info;
}

std::int32_t PluginNode::parameter_row(std::uint32_t id) {
    return backend && !is_sandboxed ? backend->parameter_row(id) : -1;
}

double PluginNode::get_parameter(std::uint32_t id) {
    if (PluginSandboxHost* host = sandbox_host()) {
        // A value handed over that no block has taken yet is what the
        // parameter holds, as an in-process controller already answers: the
        // worker has it only with that block.
        double waiting = 0.0;
        if (parameter_moves_.waiting(id, waiting)) return waiting;
        return host->get_parameter(id);
    }
    const double value = backend && !is_sandboxed ? backend->parameter(id) : 0.0;
    // A native runtime's values also change from its own editor: the watched
    // copy follows whenever the value is read.
    if (format == PluginFormat::Native) update_watched(id, value);
    return value;
}

void PluginNode::update_watched(std::uint32_t id, double value) {
    const std::int32_t n = parameter_value_count.load(std::memory_order_acquire);
    for (std::int32_t i = 0; i < n && i < kParameterValues; ++i)
        if (parameter_values[static_cast<std::size_t>(i)].id == id) {
            parameter_values[static_cast<std::size_t>(i)].value.store(value, std::memory_order_relaxed);
            break;
        }
}

bool PluginNode::set_parameter(std::uint32_t id, double value, bool from_audio_thread, std::int32_t offset,
                               bool automation) {
    return set_parameter_as(FieldWrite::move_or_plain(moves), id, value, from_audio_thread, offset, automation);
}

PluginNode::ParameterMark PluginNode::mark_parameter(std::uint32_t id) {
    const std::uint64_t move = parameter_moves_.number(id);
    // A value handed over that no block has taken yet is what the parameter
    // holds: the plug-in may still answer the one before it.
    double value = 0.0;
    if (!parameter_moves_.waiting(id, value)) value = get_parameter(id);
    return {id, value, move};
}

bool PluginNode::put_back_parameter(const ParameterMark& mark) {
    return set_parameter_as(FieldWrite::put_back(mark.move), mark.id, mark.value, false, 0, false);
}

bool PluginNode::set_parameter_as(const FieldWrite& write, std::uint32_t id, double value, bool from_audio_thread,
                                  std::int32_t offset, bool automation) {
    gate.poke();
    // Normalized, as both sides of the plug-in hold it: what is handed over,
    // recorded and read back is the value the plug-in keeps.
    value = std::clamp(value, 0.0, 1.0);
    if (!from_audio_thread) {
        std::unique_lock<ControlMutex> lock;
        if (render_blocks_edit(lock, "set_parameter")) return false;
    }
    if (!backend || is_offline_placeholder.load(std::memory_order_acquire)) return false;
    // Read before the plug-in has the value: a block that takes a queued
    // value from here on, or another move the plug-in takes while it takes
    // this one, may put it in after this one (see `accepted`).
    const ParameterMoves::Before before = from_audio_thread ? ParameterMoves::Before{} : parameter_moves_.before(id);
    PluginSandboxHost* const host = sandbox_host();
    // A control-side value the plug-in accepted is numbered as a move (a
    // refused one is none: a value queued before it still lands). A block
    // that took a queued value meanwhile, or another move numbered while the
    // plug-in took this one, may have put its value in after this one: this
    // one, numbered after it, goes again, as the newer action.
    const auto accepted = [&] {
        if (from_audio_thread || !parameter_moves_.move(write, id, value, before)) return;
        if (host)
            host->set_parameter(id, value, offset);
        else
            backend->set_parameter_from(id, value, false, offset, automation);
    };
    if (host) {
        // The audio thread never waits for the worker: its changes ride with
        // the next block's audio request, applied there at their offsets.
        const bool sent = from_audio_thread ? host->queue_block_point(id, value, offset)
                                            : host->set_parameter(id, value, offset);
        if (!sent && host->faulted()) {
            // The audio thread records only the code, as a failed block does;
            // the control side puts it into words.
            if (from_audio_thread)
                go_offline_in_block(static_cast<std::uint8_t>(host->fault()));
            else
                mark_sandbox_offline(host->fault_text());
            return false;
        }
        // The block asks the worker again after each block; only the control
        // side asks here.
        if (!from_audio_thread) ask_sandbox_reports();
        if (!sent) return false;
        accepted();
    } else {
        if (!from_audio_thread && !is_sandboxed) take_full_edit_ring();
        if (is_sandboxed || !backend->set_parameter_from(id, value, from_audio_thread, offset, automation))
            return false;
        // An in-block value with no block that could be running: a pass of
        // queued commands on the control side placed it (a render's blocks
        // and the stream's own take theirs).
        if (from_audio_thread && !blocks_may_run_node() &&
            !(render_in_progress && render_in_progress->load(std::memory_order_acquire)))
            backend->note_placed_by_control_pass();
        accepted();
    }
    parameter_moves_.handed(id, value);
    update_watched(id, value);
    return true;
}

bool PluginNode::take_queued_parameter(std::uint32_t id, double value, std::uint64_t stamp) {
    if (!parameter_moves_.lands(id, stamp)) return false;
    const bool set = set_parameter(id, value, true, 0, false);
    if (!set) return false;
    // A move the plug-in took while this was placed, numbered since, may have
    // reached the plug-in's queue ahead of it: its value goes again, after.
    // One numbered later sees the count and sends its value again itself.
    parameter_moves_.took();
    double newer = 0.0;
    if (parameter_moves_.moved_after(id, stamp, newer)) set_parameter(id, newer, true, 0, false);
    return true;
}

bool PluginNode::watch_parameter(std::uint32_t id) {
    const std::int32_t n = parameter_value_count.load(std::memory_order_relaxed);
    for (std::int32_t i = 0; i < n; ++i)
        if (parameter_values[static_cast<std::size_t>(i)].id == id) return true;
    if (n >= kParameterValues) return false;
    parameter_values[static_cast<std::size_t>(n)].id = id;
    parameter_values[static_cast<std::size_t>(n)].value.store(get_parameter(id), std::memory_order_relaxed);
    parameter_value_count.store(n + 1, std::memory_order_release);
    return true;
}

double PluginNode::param_normalized_to_plain(std::uint32_t id, double value) {
    return backend && !is_sandboxed ? backend->normalized_to_plain(id, value) : 0.0;
}

double PluginNode::param_plain_to_normalized(std::uint32_t id, double value) {
    return backend && !is_sandboxed ? backend->plain_to_normalized(id, value) : 0.0;
}

std::string PluginNode::param_display_for_normalized(std::uint32_t id, double value) {
    return backend && !is_sandboxed ? backend->display_for_normalized(id, value) : std::string();
}

bool PluginNode::param_normalized_for_display(std::uint32_t id, const std::string& text, double& value) {
    return backend && !is_sandboxed && backend->normalized_for_display(id, text, value);
}

bool PluginNode::supports_note_expression() { return backend && !is_sandboxed && backend->supports_note_expression(); }

bool PluginNode::flush_parameters() {
    std::unique_lock<ControlMutex> lock;
    if (render_blocks_edit(lock, "flush_parameters")) return false;
    if (is_offline_placeholder.load(std::memory_order_acquire)) return true;
    // The worker is always asked: its own plug-in may hold changes the flag does not know of.
    return backend && backend->flush_parameters(is_sandboxed);
}

bool PluginNode::begin_parameter_gesture(std::uint32_t id) {
    const std::uint64_t tag = static_cast<std::uint64_t>(id) + 1;
    for (const auto& slot : gesture_slots)
        if (slot.load(std::memory_order_acquire) == tag) return false;
    for (auto& slot : gesture_slots) {
        std::uint64_t expected = 0;
        if (slot.compare_exchange_strong(expected, tag, std::memory_order_acq_rel)) return true;
    }
    return false;
}

void PluginNode::resume_parameter_automation(std::uint32_t id) {
    const std::uint64_t tag = static_cast<std::uint64_t>(id) + 1;
    for (auto& slot : gesture_slots) {
        std::uint64_t expected = tag;
        slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
}

void PluginNode::note_state_refusal() {
    if (const std::uint64_t asked = backend ? backend->take_state_refusal() : 0)
        note_state_refusal(asked, plugin_limits::kMaxStateBytes);
}

void PluginNode::note_state_refusal(std::uint64_t asked, std::uint64_t limit) {
    state_refused_limit_.store(limit, std::memory_order_relaxed);
    state_refused_bytes_.store(asked, std::memory_order_release);
}

std::vector<std::uint8_t> PluginNode::last_good_state_after_failed_save() {
    if (last_good_component_state.empty()) {
        std::fprintf(stderr,
                     "PluginNode: '%s' failed to save its state and has no earlier good state to keep; the project "
                     "stores none for it\n",
                     plugin_name.c_str());
        return {};
    }
    std::fprintf(stderr,
                 "PluginNode: '%s' failed to save its state; keeping its last good state (%zu bytes) so its settings "
                 "survive the save\n",
                 plugin_name.c_str(), last_good_component_state.size());
    return last_good_component_state;
}

namespace {

// A sandboxed plug-in's saved state becomes the last good one; a worker that
// has failed gives the last good one instead of nothing.
std::vector<std::uint8_t> keep_sandbox_state(std::vector<std::uint8_t> bytes, const PluginSandboxHost& host,
                                             std::vector<std::uint8_t>& last_good) {
    if (!bytes.empty())
        last_good = bytes;
    else if (host.faulted())
        return last_good;
    return bytes;
}

}  // namespace

bool PluginNode::sandbox_points_for_save(PluginSandboxHost& host, std::uint64_t& queued) {
    // A node outside an engine has no control-side pass to queue points for
    // its next block: only its own blocks do, and they take them.
    if (!graph_hold) return false;
    // Points queued before the save were set before it. As with edits (see
    // read_state), the next block takes them where one will come; what none
    // took in time, or where none comes, the save hands over itself. Those
    // queued after the save began stay for their block.
    queued = host.points_queued();
    // Only a block that runs the plug-in hands its points over: a bypassed
    // node's (past its crossfade) or a switched-off one's passes them by.
    const bool block_hands_over = block_reaches_node() && !is_auto_bypassed.load(std::memory_order_acquire) &&
                                  !(is_bypassed.load(std::memory_order_acquire) &&
                                    bypass_ramp_left.load(std::memory_order_acquire) <= 0);
    if (!host.points_taken(queued) && (block_hands_over || render_runs_elsewhere())) {
        const auto until = std::chrono::steady_clock::now() + kSaveWaitForBlock;
        gate.poke();
        BlockingWait waiting(BlockingWait::Peer::RealTimeThread);
        while (!host.points_taken(queued) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::vector<std::uint8_t> PluginNode::get_component_state() {
    if (is_offline_placeholder.load(std::memory_order_acquire)) return last_good_component_state;
    if (PluginSandboxHost* host = sandbox_host()) {
        std::uint64_t queued = 0;
        const bool hand_over = sandbox_points_for_save(*host, queued);
        std::vector<std::uint8_t> bytes = host->get_component_state(hand_over, queued);
        // A state the payload area could not carry is a failed save, not an empty state.
        if (const std::uint64_t asked = host->take_state_refusal()) {
            host->take_state_failure();
            note_state_refusal(asked, sandbox_layout::kPayloadBytes);
            return last_good_state_after_failed_save();
        }
        // So is one the worker could not be handed the values set before it
        // for, or did not answer: the bytes that came back are no state.
        if (host->take_state_failure()) return last_good_state_after_failed_save();
        // The values the save had the plug-in take may move its latency, and
        // a bypassed node's blocks, which send the worker nothing, never ask.
        if (host->take_save_flushed()) ask_sandbox_reports();
        return keep_sandbox_state(std::move(bytes), *host, last_good_component_state);
    }
    if (!backend || is_sandboxed) return {};
    std::vector<std::uint8_t> bytes;
    if (!read_state("get_component_state", [&](bool drive) {
            return drive ? backend->save_component_state_driven(bytes) : backend->save_component_state(bytes);
        })) {
        note_state_refusal();
        return last_good_state_after_failed_save();
    }
    last_good_component_state = bytes;
    return bytes;
}

namespace {

// Keeps the graph's blocks out of an in-process plug-in while the control
// side restores it: a plug-in (or a native runtime, which deactivates and
// reactivates) must not take a state while its block runs. A sandboxed
// plug-in needs none (its requests are serialised with its blocks), and a
// node outside the graph has no link.
class InPlaceRestore {
public:
    InPlaceRestore(GraphHoldLink* link, const char* site) : link_(link) {
        if (link_) link_->hold(site);
    }
    ~InPlaceRestore() {
        if (link_) link_->release();
    }
    InPlaceRestore(const InPlaceRestore&) = delete;
    InPlaceRestore& operator=(const InPlaceRestore&) = delete;

private:
    GraphHoldLink* link_;
};

}  // namespace

void PluginNode::take_full_edit_ring() {
    // A node the stream's blocks reach keeps its ring for them: taking it
    // here would hold every block off for a flush, a dropout per full ring
    // of a fast drag, so past its room an edit is refused and counted. A
    // bypassed one is the exception: its block only passes the dry signal.
    if (!backend->control_edits_full()) return;
    if (block_reaches_node()) {
        take_full_edit_ring_of_bypassed();
        return;
    }
    // As the engine's own command ring does without a stream: the control
    // side takes what no block will, under the lock every other control-side
    // flush holds, instead of refusing the edit. While the stream runs the
    // graph is held for it, as the engine's own flush does: no block can be
    // in the plug-in then, whatever plan it runs.
    std::unique_lock<ControlMutex> lock;
    if (render_guard_mutex) lock = std::unique_lock<ControlMutex>(*render_guard_mutex);
    // A render that began since the edit was let through runs the plug-in on
    // its own thread, which no hold keeps out.
    if (render_runs_elsewhere()) return;
    InPlaceRestore held(blocks_may_run_node() ? graph_hold : nullptr, "set_parameter");
    backend->flush_parameters(false);
}

void PluginNode::take_full_edit_ring_of_bypassed() {
    // A bypassed plug-in's sound is not in the mix, but the graph would be:
    // only this node's block is kept out while its ring is taken, and that
    // block passes the dry signal, as a bypassed one does anyway. The node's
    // own hand-off (the one a restart uses) orders the two sides, so a
    // bypass lifted while this runs finds the ring taken here, never both
    // sides in the plug-in.
    const auto at_rest = [this] {
        return is_bypassed.load(std::memory_order_acquire) &&
               bypass_ramp_left.load(std::memory_order_acquire) <= 0 &&
               !is_auto_bypassed.load(std::memory_order_acquire);
    };
    // A native runtime's block enters the same hand-off, and one held off
    // stays out of the runtime, so its ring keeps one reader at a time.
    if (!at_rest()) return;
    std::unique_lock<ControlMutex> lock;
    if (render_guard_mutex) lock = std::unique_lock<ControlMutex>(*render_guard_mutex);
    if (render_runs_elsewhere() || !at_rest() || !backend_ready()) return;
    if (!hold_backend_off()) return;
    // In place of the block, and under its guard: a plug-in that throws is
    // switched off as its block would have it, and the block is let back in.
    bool threw = false;
    call_plugin([](PluginBackend& plugin) { return plugin.flush_parameters(false); }, threw);
    hold_off.store(false, std::memory_order_seq_cst);
}

bool PluginNode::read_state(const char* operation, const std::function<bool(bool drive)>& read) {
    // The render's own callback runs on the thread that must finish the
    // render's block: no block can answer a save there, and a driven one
    // would enter the plug-in between two of the render's blocks. Refused
    // as an edit is there.
    if (render_in_progress && callout_thread &&
        callout_thread->load(std::memory_order_acquire) == std::this_thread::get_id() &&
        (backend->edits_unprocessed() || backend->save_needs_block())) {
        std::unique_lock<ControlMutex> refused;
        render_guard_or_throw(refused, operation);
    }
    // A plug-in switched off for a fault is entered by no block and no
    // flush: what waits for it stays out of its state (its blocks would not
    // take it either), and the save neither waits nor holds the graph for it.
    const auto edits_waiting = [this] {
        return backend->edits_unprocessed() && !is_auto_bypassed.load(std::memory_order_acquire);
    };
    if (edits_waiting() && (block_reaches_node() || render_runs_elsewhere())) {
        // The next block takes them: the stream's, or a render's on its own
        // thread. A node the stream does not run now (asleep, or in no
        // chain) leaves them waiting, and the graph is held for the flush
        // below instead. The audio thread never waits on this thread, so the
        // wait is bounded by blocks alone.
        const auto until = std::chrono::steady_clock::now() + kSaveWaitForBlock;
        gate.poke();
        // Marked as a wait on the real-time thread: the interpreter lock is
        // given up meanwhile, and the control mutex may stay held.
        BlockingWait waiting(BlockingWait::Peer::RealTimeThread);
        while (edits_waiting() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A save that a block must answer waits for one where one will come;
    // where none will, it is driven here with the blocks held off.
    const auto must_drive = [this] { return backend->save_needs_block() && !block_reaches_node(); };
    // Whether a node in a chain is reached is a hint only: a muted track's
    // chain runs none of its inserts. A save the blocks did not answer is
    // driven here with them held off, which is sound whichever runs it.
    bool answered_by_none = false;
    if (!edits_waiting() && !must_drive()) {
        if (read(false)) return true;
        if (!backend->save_needs_block()) return false;
        answered_by_none = true;
    }
    std::unique_lock<ControlMutex> lock;
    if (render_guard_mutex) lock = std::unique_lock<ControlMutex>(*render_guard_mutex);
    // A render runs its blocks on its own thread and holds no lock this
    // thread could take while it is inside the plug-in: a flush or a driven
    // block from here would be a second thread in it. What the render has
    // not taken in time cannot be in the state, so the save is refused, as
    // a restore is; a read the render's blocks answer waits for them.
    if (render_runs_elsewhere()) {
        if (edits_waiting()) render_guard_or_throw(lock, operation);
        if (lock.owns_lock()) lock.unlock();
        if (read(false)) return true;
        // No block of the render answered (it does not play the node, or
        // not in time): an empty or older state is no save, so it is refused
        // as the render refuses any other entry into the plug-in.
        render_guard_or_throw(lock, operation);
        // The render ended meanwhile: read as on an engine without one.
    }
    const bool drive = answered_by_none || must_drive();
    {
        InPlaceRestore held(drive || blocks_may_run_node() ? graph_hold : nullptr, operation);
        // A call without samples: a save must not move the plug-in's sound.
        // (A plug-in that takes changes only in a block with samples gets
        // them in the next one, as after any flush.)
        // Under the block's guard: a plug-in that throws taking them is
        // switched off as its block would have it, and the save reads on.
        if (edits_waiting()) {
            bool threw = false;
            call_plugin([](PluginBackend& plugin) { return plugin.flush_parameters(false); }, threw);
        }
        if (drive) return read(true);
    }
    if (lock.owns_lock()) lock.unlock();
    if (read(false)) return true;
    if (!backend->save_needs_block()) return false;
    // The flushed edits' block did not answer either: as above.
    lock = std::unique_lock<ControlMutex>();
    if (render_guard_mutex) lock = std::unique_lock<ControlMutex>(*render_guard_mutex);
    if (render_runs_elsewhere()) render_guard_or_throw(lock, operation);
    InPlaceRestore held(graph_hold, operation);
    return read(true);
}

bool PluginNode::set_component_state(const std::vector<std::uint8_t>& bytes) {
    gate.poke();
    std::unique_lock<ControlMutex> lock;
    render_guard_or_throw(lock, "set_component_state");
    const bool offline = is_offline_placeholder.load(std::memory_order_acquire);
    PluginSandboxHost* host = offline ? nullptr : sandbox_host();
    bool accepted;
    if (host) {
        grant_watchdog_grace();
        accepted = host->set_component_state(bytes);
        if (!accepted && host->faulted()) mark_sandbox_offline(host->fault_text());
        if (accepted) parameter_moves_.restore(moves);
    } else if (is_sandboxed || offline || !backend) {
        grant_watchdog_grace();
        accepted = is_sandboxed && offline;
        if (accepted) parameter_moves_.restore(moves);
    } else {
        InPlaceRestore held(graph_hold, "set_component_state");
        grant_watchdog_grace();
        accepted = backend->set_component_state(bytes);
        // No value queued before an accepted state lands after it; marked
        // while the blocks are still held off, so none takes one meanwhile.
        // A refused state is no restore: the queued values still land.
        if (accepted) parameter_moves_.restore(moves);
    }
    if (accepted && &bytes != &last_good_component_state) last_good_component_state = bytes;
    if (host && !host->faulted()) ask_sandbox_reports();
    return accepted;
}

std::vector<std::uint8_t> PluginNode::get_controller_state() {
    if (is_offline_placeholder.load(std::memory_order_acquire)) return last_good_controller_state;
    if (PluginSandboxHost* host = sandbox_host()) {
        std::vector<std::uint8_t> bytes = host->get_controller_state();
        if (const std::uint64_t asked = host->take_state_refusal()) {
            note_state_refusal(asked, sandbox_layout::kPayloadBytes);
            return last_good_controller_state;
        }
        return keep_sandbox_state(std::move(bytes), *host, last_good_controller_state);
    }
    if (!backend || is_sandboxed || !backend->has_controller_state()) return {};
    std::vector<std::uint8_t> bytes;
    if (backend->save_controller_state(bytes)) {
        last_good_controller_state = bytes;
        return bytes;
    }
    note_state_refusal();
    if (last_good_controller_state.empty()) return {};
    std::fprintf(stderr,
                 "PluginNode: '%s' failed to save its controller state; keeping its last good one (%zu bytes)\n",
                 plugin_name.c_str(), last_good_controller_state.size());
    return last_good_controller_state;
}

bool PluginNode::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    gate.poke();
    // A native runtime has no controller state: it takes only none.
    if (backend && backend->format() == PluginFormat::Native) return bytes.empty();
    std::unique_lock<ControlMutex> lock;
    render_guard_or_throw(lock, "set_controller_state");
    const bool offline = is_offline_placeholder.load(std::memory_order_acquire);
    PluginSandboxHost* host = offline ? nullptr : sandbox_host();
    bool accepted;
    if (host) {
        accepted = host->set_controller_state(bytes);
        if (!accepted && host->faulted()) mark_sandbox_offline(host->fault_text());
    } else if (is_sandboxed) {
        accepted = offline;
    } else if (!backend || !backend->has_controller_state()) {
        accepted = false;
    } else {
        InPlaceRestore held(graph_hold, "set_controller_state");
        accepted = backend->set_controller_state(bytes);
    }
    if (accepted && &bytes != &last_good_controller_state) last_good_controller_state = bytes;
    return accepted;
}

PluginNode::RestoreResult restore_component_state_with_retry(PluginNode& node, const std::vector<std::uint8_t>& bytes,
                                                             std::int32_t attempts, std::int64_t first_wait_ms) {
    const std::int32_t limit = attempts < 2 ? 1 : attempts;
    if (bytes.empty()) return {0, 0};
    long long waited = 0;
    std::int64_t wait = first_wait_ms;
    for (std::int32_t k = 1;; ++k) {
        if (node.set_component_state(bytes)) {
            if (k > 1)
                std::fprintf(stderr, "PluginNode: '%s' accepted its saved state on attempt %d of %d, after %lld ms\n",
                             node.plugin_name.c_str(), k, limit, waited);
            return {1, k};
        }
        if (k >= limit) {
            std::fprintf(stderr,
                         "PluginNode: '%s' refused its saved state %d times over %lld ms; giving up, so it comes back "
                         "from its saved control values or its own defaults instead\n",
                         node.plugin_name.c_str(), limit, waited);
            return {2, limit};
        }
        if (wait > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            waited += wait;
        }
        wait *= 2;
    }
}

}  // namespace zendri
