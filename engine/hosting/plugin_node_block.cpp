// One block of a plug-in node: events at their offsets, the plug-in call and
// the guards around it. Nothing here allocates, locks (beyond the pending-slot
// spin lock) or throws.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/hosting/call_clock.h"
#include "engine/hosting/hand_off_fence.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_node_block_passes.h"
#include "engine/hosting/plugin_sandbox_host.h"

namespace zendri {

namespace {

constexpr float kHot = 1e-4f;

struct Stats {
    double sum_sq = 0.0;
    float peak = 0.0f;
    std::uint32_t nonfinite = 0;
    void add(const float* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(s[i])) {
                ++nonfinite;
                continue;
            }
            sum_sq += static_cast<double>(s[i]) * s[i];
            peak = std::max(peak, std::fabs(s[i]));
        }
    }
    float rms(std::size_t frames) const {
        return frames ? static_cast<float>(std::sqrt(sum_sq / static_cast<double>(2 * frames))) : 0.0f;
    }
};

// What a block may use of its backend without calling into the plug-in: the
// host's own event lists, output buffers and flags, and a sandboxed plug-in's
// reports, which its host keeps. The plug-in's own calls (process, flush, a
// native runtime's block) are not here: the block makes them through
// `PluginNode::call_plugin` alone, the guard that switches a throwing plug-in
// off.
class BlockSide {
public:
    explicit BlockSide(PluginBackend& backend) : b_(backend) {}
    void begin_events(std::int32_t frames) { b_.begin_events(frames); }
    std::int32_t event_room(std::int32_t offset) const { return b_.event_room(offset); }
    bool events_placed() const { return b_.events_placed(); }
    void queue_note_on(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset, std::int32_t id) {
        b_.queue_note_on(channel, key, velocity, offset, id);
    }
    void queue_note_off(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset, std::int32_t id) {
        b_.queue_note_off(channel, key, velocity, offset, id);
    }
    void queue_cc(std::int16_t channel, std::uint8_t controller, std::uint8_t value, std::int32_t offset) {
        b_.queue_cc(channel, controller, value, offset);
    }
    void queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb, std::int32_t offset) {
        b_.queue_pitch_bend(channel, lsb, msb, offset);
    }
    void queue_channel_aftertouch(std::int16_t channel, std::uint8_t value, std::int32_t offset) {
        b_.queue_channel_aftertouch(channel, value, offset);
    }
    void queue_poly_pressure(std::int16_t channel, std::int16_t key, std::uint8_t pressure, std::int32_t offset) {
        b_.queue_poly_pressure(channel, key, pressure, offset);
    }
    void queue_note_expression(std::int32_t id, std::uint32_t expression, double value, std::uint8_t data1,
                               std::int32_t offset) {
        b_.queue_note_expression(id, expression, value, data1, offset);
    }
    bool process_requested(bool clear) { return b_.process_requested(clear); }
    std::int32_t aux_output_channels(std::int32_t bus) const { return b_.aux_output_channels(bus); }
    const float* aux_output_channel(std::int32_t bus, std::int32_t channel) const {
        return b_.aux_output_channel(bus, channel);
    }
    std::uint8_t take_failure() { return b_.take_failure(); }
    PluginSandboxHost* sandbox_host() const { return b_.sandbox_host(); }
    // A sandboxed plug-in's tail, as its host last heard it (an in-process
    // plug-in's would be a call into it).
    std::int64_t sandboxed_tail() { return b_.tail(); }

private:
    PluginBackend& b_;
};

}  // namespace

void PluginNode::take_pending_lock() {
    while (pending_lock.exchange(1, std::memory_order_acquire) != 0) {
    }
}

void PluginNode::handle_event(const ScheduledEvent& event, std::int64_t offset, bool song) {
    if (backend && backend->take_event(event, offset, song)) return;
    const bool note = event.type == EventType::NoteOn || event.type == EventType::NoteOff;
    if (note && (notes_blocked.load(std::memory_order_acquire) || is_auto_bypassed.load(std::memory_order_acquire)))
        return;
    gate.poke();
    take_pending_lock();
    if (pending_count < kPendingSlots) {
        PendingEvent& slot = pending[static_cast<std::size_t>(pending_count)];
        slot.event = event;
        slot.offset = offset;
        slot.end_notes = EndNotes::None;
        slot.song = song ? 1 : 0;
        queued_since_drain = ++pending_count;
    } else if (song) {
        report_render_fault(PlugInFault::EventRefused);
    }
    release_pending_lock();
}

void PluginNode::queue_end_notes_locked(std::int32_t offset, EndNotes kind) {
    if (pending_count > 0 && pending[static_cast<std::size_t>(pending_count - 1)].end_notes != EndNotes::None) {
        PendingEvent& last = pending[static_cast<std::size_t>(pending_count - 1)];
        last.end_notes = std::max(last.end_notes, kind);
        last.offset = std::min<std::int64_t>(last.offset, offset);
        queued_since_drain = pending_count;
        return;
    }
    const std::int32_t at = pending_count < kPendingSlots ? pending_count++ : kPendingSlots - 1;
    PendingEvent& slot = pending[static_cast<std::size_t>(at)];
    slot.event = ScheduledEvent{};
    slot.offset = offset;
    slot.end_notes = kind;
    slot.song = 0;
    queued_since_drain = pending_count;
}

void PluginNode::end_sounding_notes(std::int32_t offset, EndNotes kind) {
    if (kind == EndNotes::None) return;
    if (backend && backend->take_end_of_notes(offset, static_cast<std::uint8_t>(kind))) return;
    gate.poke();
    take_pending_lock();
    queue_end_notes_locked(offset, kind);
    release_pending_lock();
}

void PluginNode::bypass_changes(bool bypassed) {
    if (bypassed && !notes_blocked.load(std::memory_order_acquire)) end_sounding_notes(0, EndNotes::AllNotes);
    notes_blocked.store(bypassed, std::memory_order_release);
}

void PluginNode::switch_bypass(bool bypassed, bool crossfade) {
    bypass_changes(bypassed);
    is_bypassed.store(bypassed, std::memory_order_release);
    const float end = bypassed ? 1.0f : 0.0f;
    bypass_mix_target.store(end, std::memory_order_release);
    if (crossfade) {
        bypass_ramp_left.store(bypass_mix.load(std::memory_order_acquire) != end ? kBypassRampSamples : 0,
                               std::memory_order_release);
    } else {
        bypass_mix.store(end, std::memory_order_release);
        bypass_ramp_left.store(0, std::memory_order_release);
    }
}

void PluginNode::going_idle() { end_sounding_notes(0, EndNotes::AllNotes); }

void PluginNode::back_in_plan() {
    take_pending_lock();
    stale_front = std::max(stale_front, queued_since_drain);
    release_pending_lock();
}

void PluginNode::passed_by() noexcept {
    // A native runtime's flush runs a block of its own, and a sandboxed
    // plug-in's worker is never waited on from here: a save hands the
    // worker what waits for it (see sandbox_points_for_save).
    if (own_block_ || is_sandboxed || !backend) return;
    // The block's own hand-off, as in process(): a control side holding the
    // node off (a restart, a bypassed node's full ring) keeps this out.
    hand_off_fence::enter(in_process);
    if (!hold_off.load(std::memory_order_seq_cst) && !is_offline_placeholder.load(std::memory_order_acquire) &&
        !is_auto_bypassed.load(std::memory_order_acquire) && backend_ready() && backend->values_wait_for_call()) {
        // As a bypassed node's block flushes, under the same guard.
        bool threw = false;
        call_plugin([](PluginBackend& plugin) { return plugin.flush_parameters(false); }, threw);
    }
    in_process.store(false, std::memory_order_release);
}

void PluginNode::set_sidechain_input(const float* samples, size_t frames, int channels) {
    if (samples && channels >= 1 && sidechain_left.size() >= frames && sidechain_right.size() >= frames) {
        const auto stride = static_cast<std::size_t>(channels);
        float peak = 0.0f;
        for (std::size_t i = 0; i < frames; ++i) {
            const float l = samples[i * stride];
            const float r = channels > 1 ? samples[i * stride + 1] : l;
            sidechain_left[i] = l;
            sidechain_right[i] = r;
            peak = std::max(peak, std::max(std::fabs(l), std::fabs(r)));
        }
        sidechain_peak_.store(peak, std::memory_order_relaxed);
        sidechain_fed_ = true;
    } else {
        sidechain_fed_ = false;
        sidechain_peak_.store(0.0f, std::memory_order_relaxed);
    }
}

void PluginNode::begin_output_watch() {
    output_watch_peak.store(0.0f, std::memory_order_relaxed);
    output_watch_on.store(true, std::memory_order_release);
}

float PluginNode::end_output_watch() {
    output_watch_on.store(false, std::memory_order_release);
    return output_watch_peak.exchange(0.0f, std::memory_order_acq_rel);
}

void PluginNode::record_note(const ScheduledEvent& e, bool song) {
    if (sounding_count < kSoundingNotes) {
        sounding[static_cast<std::size_t>(sounding_count++)] =
            SoundingNote{e.note_id, e.channel, e.data1, static_cast<std::uint8_t>(song ? 0 : 1)};
    } else if (sounding_overflow < std::numeric_limits<std::int32_t>::max()) {
        ++sounding_overflow;
    }
}

void PluginNode::remove_note(const ScheduledEvent& e) {
    auto erase_first = [&](auto&& match) {
        for (std::int32_t i = 0; i < sounding_count; ++i)
            if (match(sounding[static_cast<std::size_t>(i)])) {
                std::copy(sounding.begin() + i + 1, sounding.begin() + sounding_count, sounding.begin() + i);
                --sounding_count;
                return true;
            }
        return false;
    };
    const auto same_key = [&](const SoundingNote& n) { return n.channel == e.channel && n.key == e.data1; };
    if (e.note_id >= 0 && erase_first([&](const SoundingNote& n) { return same_key(n) && n.note_id == e.note_id; }))
        return;
    if (erase_first(same_key)) return;
    if (sounding_overflow > 0) --sounding_overflow;
}

bool PluginNode::deliver_end_of_notes(EndNotes kind, std::int32_t offset) {
    BlockSide b(*backend);
    if (kind == EndNotes::Panic) {
        const std::int32_t room = b.event_room(offset);
        if (room >= 0 && room < 32 && b.events_placed()) return false;
        for (std::int16_t ch = 0; ch < 16; ++ch) {
            b.queue_cc(ch, 120, 0, offset);
            b.queue_cc(ch, 123, 0, offset);
        }
        kind = EndNotes::AllNotes;
    }
    std::int32_t room = b.event_room(offset);
    const bool bounded = room >= 0;
    std::int32_t kept = 0;
    bool unfinished = false;
    for (std::int32_t i = 0; i < sounding_count; ++i) {
        const SoundingNote n = sounding[static_cast<std::size_t>(i)];
        const bool wanted = kind == EndNotes::AllNotes || !n.keep;
        if (!wanted || (bounded && room <= 0)) {
            sounding[static_cast<std::size_t>(kept++)] = n;
            unfinished = unfinished || wanted;
            continue;
        }
        b.queue_note_off(n.channel, n.key, 0.0f, offset, n.note_id);
        if (bounded) --room;
    }
    sounding_count = kept;
    if (unfinished) return false;
    if (sounding_overflow > 0) {
        for (std::int16_t ch = 0; ch < 16; ++ch) {
            b.queue_cc(ch, 120, 0, offset);
            b.queue_cc(ch, 123, 0, offset);
        }
        sounding_overflow = 0;
    }
    return true;
}

void PluginNode::carry_events_over(const PendingEvent* events, std::int32_t count) {
    // Carried, an event plays at the next block's first frame, late: in a
    // render the file would not be the document, so a song event carried
    // fails it. Live, the next block is the earliest it can still play.
    if (render_failures)
        for (std::int32_t i = 0; i < count; ++i)
            if (events[i].song != 0 && events[i].end_notes == EndNotes::None) {
                report_render_fault(PlugInFault::EventRefused);
                break;
            }
    take_pending_lock();
    const std::int32_t b = std::min(count, kPendingSlots);
    const std::int32_t keep = std::min(pending_count, kPendingSlots - b);
    std::copy_backward(pending.begin(), pending.begin() + keep, pending.begin() + b + keep);
    for (std::int32_t i = 0; i < b; ++i) {
        pending[static_cast<std::size_t>(i)] = events[i];
        pending[static_cast<std::size_t>(i)].offset = 0;
    }
    pending_count = queued_since_drain = b + keep;
    stale_front = std::max(stale_front, b);
    release_pending_lock();
    events_carried.fetch_add(static_cast<std::uint64_t>(b), std::memory_order_relaxed);
    gate.poke();
}

void PluginNode::run_budget_watchdog(double process_us) {
    // A grant taken between the load and the decrement is kept: the count
    // only goes down by what this block used.
    if (watchdog_grace_blocks_.load(std::memory_order_acquire) >= 1) {
        watchdog_grace_blocks_.fetch_sub(1, std::memory_order_acq_rel);
        overrun_streak_ = 0;
        return;
    }
    const double budget_us = budget_us_.load(std::memory_order_relaxed);
    if (budget_us <= 0.0) {
        overrun_streak_ = 0;
        return;
    }
    const double* last_callback_us = last_callback_us_.load(std::memory_order_acquire);
    double limit;
    if (!last_callback_us)
        limit = budget_us * 0.5;
    else if (budget_us >= *last_callback_us)
        limit = std::numeric_limits<double>::infinity();
    else
        limit = *last_callback_us * 0.5;
    if (process_us > limit) {
        if (overrun_streak_++ >= 2) {
            budget_flag.store(true, std::memory_order_release);
            is_auto_bypassed.store(true, std::memory_order_release);
        }
    } else {
        overrun_streak_ = 0;
    }
}

void PluginNode::apply_bypass_crossfade(AudioBuffer& buffer, size_t frames) {
    std::int32_t left = bypass_ramp_left.load(std::memory_order_acquire);
    if (left <= 0) return;
    const float target = bypass_mix_target.load(std::memory_order_acquire);
    if (dry_copy.size() < 2 * frames || buffer.channels < 2) {
        bypass_mix.store(target, std::memory_order_release);
        bypass_ramp_left.store(0, std::memory_order_release);
        return;
    }
    float mix = bypass_mix.load(std::memory_order_relaxed);
    const auto ch = static_cast<std::size_t>(buffer.channels);
    for (std::size_t i = 0; i < frames; ++i) {
        if (left > 0) {
            mix += (target - mix) / static_cast<float>(left);
            --left;
        }
        for (std::size_t k = 0; k < 2; ++k) {
            float& s = buffer.data[i * ch + k];
            s = std::fma(dry_copy[2 * i + k], mix, s * (1.0f - mix));
        }
    }
    if (left == 0) mix = target;
    bypass_mix.store(mix, std::memory_order_release);
    bypass_ramp_left.store(left, std::memory_order_release);
}

void PluginNode::hold_in_time_while_quarantined(AudioBuffer& buffer, size_t frames) {
    const std::int32_t capacity = static_cast<std::int32_t>(quarantine_delay.size() / 2);
    const std::int32_t l = std::min(quarantine_length, capacity);
    if (!quarantine_primed) {
        quarantine_primed = true;
        quarantine_write_ = 0;
        quarantine_filled_ = 0;
    }
    if (l <= 0 || buffer.channels != 2) return;
    if (quarantine_write_ >= l) quarantine_write_ = 0;
    float* line = quarantine_delay.data();
    for (std::size_t i = 0; i < frames; ++i) {
        float* s = buffer.data + 2 * i;
        float* cell = line + 2 * quarantine_write_;
        const float in_l = s[0], in_r = s[1];
        if (quarantine_filled_ < l) {
            s[0] = s[1] = 0.0f;
        } else {
            s[0] = cell[0];
            s[1] = cell[1];
        }
        cell[0] = in_l;
        cell[1] = in_r;
        quarantine_write_ = (quarantine_write_ + 1) % l;
        if (quarantine_filled_ < l) ++quarantine_filled_;
    }
}

void PluginNode::write_trace(TraceRecord& r) {
    const std::uint64_t w = rt_trace_written.load(std::memory_order_relaxed);
    r.block = w;
    rt_trace[w % kTraceRecords] = r;
    rt_trace_written.store(w + 1, std::memory_order_release);
}

void PluginNode::process(AudioBuffer& buffer, size_t frames) {
    // 1. Profiler.
    const bool profiling =
        profile_control && (profile_control->armed.load(std::memory_order_acquire) & 1) != 0;
    const std::uint32_t epoch = profiling ? profile_control->epoch.load(std::memory_order_acquire) : 0;
    const std::uint64_t started = profiling ? profile_now_ticks() : 0;

    // 2. Native runtimes run the whole block themselves.
    // What it cannot process it reports itself; switched off, it plays
    // nothing of its own, like any other format.
    // The hand-off of step 4 holds it too: a bypassed runtime's full edit
    // ring is taken on the control side with this block alone kept out of
    // the runtime, playing what the bypass plays without it.
    if (own_block_) {
        if (is_auto_bypassed.load(std::memory_order_acquire)) report_render_fault(PlugInFault::SwitchedOff);
        hand_off_fence::enter(in_process);
        const bool held = hold_off.load(std::memory_order_seq_cst);
        bool threw = false, ran = false;
        const std::uint64_t block = held ? 0 : parameter_moves_.block_starts();
        call_plugin(
            [&](PluginBackend& plugin) {
                if (held)
                    plugin.run_held_off_block(*this, buffer, frames);
                else
                    ran = plugin.run_block(*this, buffer, frames);
                return true;
            },
            threw);
        if (ran && !threw) parameter_moves_.ran(block);
        in_process.store(false, std::memory_order_release);
        if (profiling) process_stats.record(profile_now_ticks() - started, epoch);
        return;
    }

    // 3.
    aux_outputs_valid_.store(false, std::memory_order_relaxed);
    const bool keyed = sidechain_fed_;
    has_sidechain_input.store(keyed, std::memory_order_relaxed);
    if (!keyed) sidechain_peak_.store(0.0f, std::memory_order_relaxed);
    sidechain_fed_ = false;

    bool drained = false;
    // 4. The restart hand-off: the in-block flag is stored before hold_off is
    // read (the control thread does the mirror image), so at most one side
    // proceeds.
    hand_off_fence::enter(in_process);
    const bool bypassed = is_bypassed.load(std::memory_order_acquire);
    const bool auto_bypassed = is_auto_bypassed.load(std::memory_order_acquire);
    const std::int32_t ramp = bypass_ramp_left.load(std::memory_order_acquire);
    // A render that plays this node learns of every block it did not process.
    const auto render_fault = [this](PlugInFault fault) { report_render_fault(fault); };
    do {
        if (hold_off.load(std::memory_order_seq_cst)) break;
        // 5.
        if (ramp > 0 && !auto_bypassed && dry_copy.size() >= 2 * frames && buffer.channels >= 2) {
            const auto ch = static_cast<std::size_t>(buffer.channels);
            for (std::size_t i = 0; i < frames; ++i) {
                dry_copy[2 * i] = buffer.data[i * ch];
                dry_copy[2 * i + 1] = buffer.data[i * ch + 1];
            }
        }
        // 6. Offline node.
        if (is_offline_placeholder.load(std::memory_order_acquire)) {
            if (bypassed) {
                quarantine_primed = false;
            } else {
                hold_in_time_while_quarantined(buffer, frames);
                render_fault(PlugInFault::Stopped);
            }
            break;
        }
        // 7. Bypassed without a crossfade, or auto-bypassed.
        if ((bypassed && ramp <= 0) || auto_bypassed) {
            // Bypassed, it still takes the edits made meanwhile; one that
            // throws taking them is switched off like one whose block threw.
            if (bypassed && !auto_bypassed && backend && backend->is_active()) {
                bool threw = false;
                call_plugin([](PluginBackend& plugin) { return plugin.flush_parameters(false); }, threw);
            }
            if (bypassed)
                quarantine_primed = false;
            else
                hold_in_time_while_quarantined(buffer, frames);
            if (auto_bypassed) render_fault(PlugInFault::SwitchedOff);
            break;
        }
        // 8.
        quarantine_primed = false;
        if (!backend_ready()) {
            // A sandboxed plug-in whose worker died since the last block is
            // as gone as one that died inside it: offline, reported, and the
            // dry signal kept in time.
            if (is_sandboxed && backend) {
                if (const std::uint8_t code = backend->take_failure()) {
                    go_offline_in_block(code);
                    hold_in_time_while_quarantined(buffer, frames);
                }
            }
            render_fault(PlugInFault::Stopped);
            break;
        }
        // 9.
        if (activated_max_frames >= 1 && frames > static_cast<size_t>(activated_max_frames)) {
            dropped_blocks.fetch_add(1, std::memory_order_relaxed);
            render_fault(PlugInFault::SkippedBlock);
            break;
        }
        // 10. Sleep. A plug-in that asked for blocks is woken for them (in
        // process only: a sandboxed plug-in's requests do not reach this
        // side); the request is read whether or not sleep is armed, as the
        // block it gets clears it.
        BlockSide b(*backend);
        const bool process_asked = !is_sandboxed && b.process_requested(false);
        // The facts are gathered only when the gate can use them: disarmed,
        // it keeps the plug-in awake without looking at them.
        if (!plugin_sleep_armed()) {
            gate.stay_awake();
        } else {
            PluginSleepFacts facts;
            facts.editor_attached = editor_in_use();
            facts.offline = offline_render_mode();
            facts.has_aux_outputs = aux_output_count.load(std::memory_order_acquire) > 0;
            facts.infinite_tail = infinite_tail();
            facts.latency = latency_samples();
            facts.tail = tail_samples();
            facts.flush_requested = process_asked ? 1 : 0;
            if (gate.should_sleep(sleep_control, transport, buffer, frames, keyed ? sidechain_left.data() : nullptr,
                                  keyed ? sidechain_right.data() : nullptr, facts)) {
                std::fill(buffer.data, buffer.data + frames * static_cast<std::size_t>(std::max(buffer.channels, 0)),
                          0.0f);
                break;
            }
        }
        // 12. Drain the pending slots. Events never reach a sandboxed plug-in:
        // its slots keep what was queued.
        std::int32_t count = 0;
        if (!is_sandboxed) {
            // The lock is taken only when something waits: a block with no
            // events spends no locked exchange on an empty queue. An event
            // queued as this flag is read goes with the next block, as one
            // queued just after the drain would.
            std::int32_t stale = 0;
            if (pending_waiting.load(std::memory_order_acquire)) {
                take_pending_lock();
                count = pending_count;
                std::copy(pending.begin(), pending.begin() + count, drained_.begin());
                pending_count = 0;
                queued_since_drain = 0;
                stale = stale_front;
                stale_front = 0;
                release_pending_lock();
            }
            drained = true;
            b.begin_events(static_cast<std::int32_t>(frames));
            const auto last_frame = static_cast<std::int64_t>(frames) - 1;
            // 13. Deliver in order.
            std::int32_t j = 0;
            for (; j < count; ++j) {
                const PendingEvent& p = drained_[static_cast<std::size_t>(j)];
                const auto stored = static_cast<std::int32_t>(p.offset);
                const std::int32_t offset =
                    j < stale || stored < 0 ? 0 : static_cast<std::int32_t>(std::min<std::int64_t>(stored, last_frame));
                if (b.event_room(offset) == 0) break;
                if (p.end_notes != EndNotes::None) {
                    if (!deliver_end_of_notes(p.end_notes, offset)) break;
                    continue;
                }
                const ScheduledEvent& e = p.event;
                switch (e.type) {
                    case EventType::NoteOn:
                        record_note(e, p.song != 0);
                        b.queue_note_on(e.channel, e.data1, static_cast<float>(e.data2) / 127.0f, offset, e.note_id);
                        break;
                    case EventType::NoteOff:
                        remove_note(e);
                        b.queue_note_off(e.channel, e.data1, static_cast<float>(e.data2) / 127.0f, offset, e.note_id);
                        break;
                    case EventType::CC: b.queue_cc(e.channel, e.data1, e.data2, offset); break;
                    case EventType::PitchBend: b.queue_pitch_bend(e.channel, e.data1, e.data2, offset); break;
                    case EventType::ChannelAftertouch: b.queue_channel_aftertouch(e.channel, e.data1, offset); break;
                    case EventType::PolyAftertouch: b.queue_poly_pressure(e.channel, e.data1, e.data2, offset); break;
                    case EventType::NoteExpression:
                        b.queue_note_expression(e.note_id, e.plugin_param_id, e.plugin_param_value, e.data1, offset);
                        break;
                    default: break;
                }
            }
            // 14. Carry what did not fit.
            if (j < count) carry_events_over(drained_.data() + j, count - j);
            if (count > 0) sounding_note_count.store(sounding_count, std::memory_order_relaxed);
        }
        // 15.
        if (frames > prepared_max_frames) {
            dropped_blocks.fetch_add(1, std::memory_order_relaxed);
            is_auto_bypassed.store(true, std::memory_order_release);
            render_fault(PlugInFault::SkippedBlock);
            break;
        }
        // 16. Split. The input peak only decides the silent-success watch,
        // which needs it only when the output is silent: it is measured then,
        // from these channels (a plug-in does not write its inputs).
        const auto ch = static_cast<std::size_t>(buffer.channels);
        if (ch >= 2) {
            block_passes::split(buffer.data, ch, input_left.data(), input_right.data(), frames);
        } else {
            for (std::size_t i = 0; i < frames; ++i) input_left[i] = input_right[i] = ch ? buffer.data[i * ch] : 0.0f;
        }
        // The output scratch is all zero here (see interleave_scrubbed); every
        // path below that hands it to the plug-in leaves it zero again.
        const auto clear_outputs = [&] {
            std::fill(output_left.begin(), output_left.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
            std::fill(output_right.begin(), output_right.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
        };
        float* key[2] = {sidechain_left.data(), sidechain_right.data()};
        TraceRecord trace;
        if (rt_trace_enabled) {
            Stats in;
            in.add(input_left.data(), frames);
            in.add(input_right.data(), frames);
            trace.frames = static_cast<std::uint32_t>(frames);
            trace.events = static_cast<std::uint8_t>(std::min(count, 255));
            trace.in_rms = in.rms(frames);
            trace.in_peak = in.peak;
            trace.in_nonfinite = in.nonfinite;
        }
        // 17. The plug-in call.
        float* ins[2] = {input_left.data(), input_right.data()};
        float* outs[2] = {output_left.data(), output_right.data()};
        const CallClock& clock = clock_;
        const std::uint64_t t0 = clock.now();
        bool threw = false;
        // The values handed before this block starts are taken by it once it
        // has run (a missed or failed block takes none).
        const std::uint64_t block = parameter_moves_.block_starts();
        const bool ok = call_plugin(
            [&](PluginBackend& plugin) {
                return plugin.process(ins, outs, static_cast<std::int32_t>(frames), keyed ? key : nullptr,
                                      keyed ? 2 : 0);
            },
            threw);
        if (ok && !threw) parameter_moves_.ran(block);
        if (threw) {
            clear_outputs();
            if (rt_trace_enabled) {
                trace.result = -1;
                write_trace(trace);
            }
            break;
        }
        const std::uint64_t t1 = clock.now();
        // The block it asked for has run: a later request wakes it again.
        if (process_asked) b.process_requested(true);
        // 18.
        if (rt_trace_enabled) {
            Stats out;
            out.add(output_left.data(), frames);
            out.add(output_right.data(), frames);
            trace.out_rms = out.rms(frames);
            trace.out_peak = out.peak;
            trace.out_nonfinite = out.nonfinite;
            trace.result = ok ? 1 : 0;
            write_trace(trace);
        }
        // 19.
        const double process_us = clock.elapsed_us(t0, t1);
        last_process_us_.store(process_us, std::memory_order_relaxed);
        run_budget_watchdog(process_us);
        if (is_sandboxed) {
            if (!ok && b.sandbox_host() && b.sandbox_host()->last_block_missed()) {
                // A control request held the worker: the block was not sent
                // (the audio thread never waits for one) and passes in time;
                // its parameter points go with the next block.
                render_fault(PlugInFault::SkippedBlock);
                gate.after_process(nullptr, frames);
                hold_in_time_while_quarantined(buffer, frames);
                break;
            }
            if (!ok) {
                // The worker is gone or broken for good: the node goes on
                // offline with its dry signal in time (the block is untouched).
                go_offline_in_block(b.take_failure());
                render_fault(PlugInFault::Stopped);
                clear_outputs();
                gate.after_process(nullptr, frames);
                silent_success_streak_ = 0;
                silent_success_active.store(false, std::memory_order_relaxed);
                hold_in_time_while_quarantined(buffer, frames);
                break;
            } else {
                // The latency stays the one the compensation was solved from
                // until the control side adopts the worker's report and
                // solves again (the node's announcement).
                set_tail(std::max<std::int64_t>(b.sandboxed_tail(), 0));
            }
        }
        // 20.
        if (!ok) {
            render_fault(PlugInFault::ProcessFailed);
            clear_outputs();
            gate.after_process(nullptr, frames);
            silent_success_streak_ = 0;
            silent_success_active.store(false, std::memory_order_relaxed);
            if (ramp > 0) apply_bypass_crossfade(buffer, frames);
            break;
        }
        block_passes::Scrubbed scrubbed;
        if (ch >= 2)
            scrubbed = block_passes::interleave_scrubbed_clearing(output_left.data(), output_right.data(), buffer.data,
                                                                  ch, frames);
        else
            clear_outputs();
        const float out_peak = scrubbed.peak;
        std::uint32_t replaced = scrubbed.replaced;
        if (output_watch_on.load(std::memory_order_acquire) &&
            out_peak > output_watch_peak.load(std::memory_order_relaxed))
            output_watch_peak.store(out_peak, std::memory_order_relaxed);
        if (!offline_render_mode()) {
            const std::int32_t fade = fade_state.load(std::memory_order_acquire);
            if (fade == 1) {
                for (std::size_t i = 0; i < frames; ++i) {
                    const float g = std::max(0.0f, 1.0f - static_cast<float>(i + 1) / static_cast<float>(frames));
                    for (std::size_t k = 0; k < ch; ++k) buffer.data[i * ch + k] *= g;
                }
                fade_state.store(2, std::memory_order_release);
            } else if (fade == 2) {
                std::fill(buffer.data, buffer.data + frames * ch, 0.0f);
            }
        }
        if (const std::int32_t taps = std::min<std::int32_t>(aux_output_count.load(std::memory_order_acquire),
                                                             static_cast<std::int32_t>(aux_taps.size()));
            taps >= 1) {
            for (std::int32_t t = 0; t < taps; ++t) {
                std::vector<float>& tap = aux_taps[static_cast<std::size_t>(t)];
                const std::int32_t n = b.aux_output_channels(t);
                if (n < 1 || tap.size() < 2 * frames) {
                    std::fill(tap.begin(), tap.end(), 0.0f);
                    continue;
                }
                const float* l = b.aux_output_channel(t, 0);
                const float* r = n > 1 ? b.aux_output_channel(t, 1) : l;
                replaced += block_passes::interleave_scrubbed(l, r, tap.data(), 2, frames).replaced;
            }
            aux_outputs_valid_.store(true, std::memory_order_release);
        }
        if (replaced) {
            scrubbed_samples.fetch_add(static_cast<std::int32_t>(replaced), std::memory_order_relaxed);
            // Live, the scrub keeps the mix playing; a render would write
            // its zeros as the plug-in's sound.
            render_fault(PlugInFault::NotFinite);
        }
        gate.after_process(&buffer, frames);
        if (out_peak == 0.0f && block_passes::finite_peak(input_left.data(), input_right.data(), frames) > kHot) {
            if (silent_success_streak_ < 64) ++silent_success_streak_;
            if (silent_success_streak_ >= 64) silent_success_active.store(true, std::memory_order_relaxed);
        } else {
            silent_success_streak_ = 0;
            silent_success_active.store(false, std::memory_order_relaxed);
        }
        // A crossfade switched on during this block starts with the next,
        // whose dry copy is taken before the plug-in runs.
        if (ramp > 0) apply_bypass_crossfade(buffer, frames);
    } while (false);

    // 24.
    in_process.store(false, std::memory_order_release);
    if (!drained) {
        take_pending_lock();
        stale_front = std::max(stale_front, queued_since_drain);
        release_pending_lock();
    }
    // Parameter points this block did not send (bypassed, asleep, refused, or
    // not sent) were for it: at their offsets they would land out of order
    // among the next block's.
    if (PluginSandboxHost* host = sandbox_host()) host->pass_points_by();
    // 25.
    if (profiling) process_stats.record(profile_now_ticks() - started, epoch);
}

void PluginNode::clear_auto_bypass() {
    end_sounding_notes(0, EndNotes::AllNotes);
    // The grace also restarts the overrun count, on the audio thread.
    grant_watchdog_grace();
    is_auto_bypassed.store(false, std::memory_order_release);
}

std::string PluginNode::consume_diagnostics() {
    if (backend && backend->runs_own_block()) return backend->own_diagnostics();
    std::string joined;
    auto add = [&](const std::string& s) { joined += (joined.empty() ? "" : "; ") + s; };
    if (const std::int32_t n = dropped_blocks.exchange(0, std::memory_order_acq_rel))
        add("dropped " + std::to_string(n) + " block(s) exceeding the activated max (Bug 21 guard)");
    if (fault_flag.exchange(false, std::memory_order_acq_rel)) {
        if (is_offline_placeholder.load(std::memory_order_acquire)) {
            // A failure the block recorded gets its words here, once.
            if (offline_fault.load(std::memory_order_acquire) != 0 && offline_reason.empty())
                last_error = offline_reason = offline_reason_text();
            add(std::string(is_sandboxed ? "sandboxed plugin went offline" : "plugin went offline") +
                (offline_reason.empty() ? "" : " (" + offline_reason + ")"));
        } else {
            add("auto-bypassed after an exception in process()");
        }
    }
    if (budget_flag.exchange(false, std::memory_order_acq_rel)) add("auto-bypassed after exceeding the callback budget");
    if (const std::uint64_t misses = controller_misses(); misses != reported_controller_misses_) {
        add("refused " + std::to_string(misses - reported_controller_misses_) +
            " parameter change(s) its controller could not take (ids it does not list, or past a full edit ring)");
        reported_controller_misses_ = misses;
    }
    if (PluginSandboxHost* host = sandbox_host()) {
        if (const std::uint64_t refused = host->take_block_points_refused())
            add("refused " + std::to_string(refused) + " in-block parameter change(s) past the " +
                std::to_string(sandbox_layout::kMaxBlockPoints) + " one block carries to the sandbox worker");
        if (const std::uint64_t missed = host->take_blocks_missed())
            add("passed " + std::to_string(missed) +
                " block(s) through unprocessed while a control request held the sandbox worker");
    }
    if (const std::uint64_t asked = state_refused_bytes_.exchange(0, std::memory_order_acq_rel))
        add("plugin state refused (" +
            plugin_limits::refusal_text(plugin_limits::Kind::StateBytes,
                                        static_cast<std::int64_t>(std::min<std::uint64_t>(asked, INT64_MAX)),
                                        state_refused_limit_.load(std::memory_order_relaxed)) +
            ")");
    if (const std::int32_t n = scrubbed_samples.exchange(0, std::memory_order_acq_rel))
        add("sanitized " + std::to_string(n) + " non-finite output sample(s) (NaN/Inf scrubbed to 0)");
    if (silent_success_active.load(std::memory_order_acquire))
        add("reports success but outputs silence on hot input (silent-success watchdog) \xE2\x80\x94 check the "
            "plugin's routing/state");
    return joined.empty() ? std::string() : "PluginNode '" + plugin_name + "': " + joined;
}

std::string PluginNode::debug_rt_trace(std::size_t count) const {
    if (!rt_trace_enabled) return {};
    const std::uint64_t written = rt_trace_written.load(std::memory_order_acquire);
    std::string out = "rt_trace '" + plugin_name + "' total_blocks=" + std::to_string(written) + "\n";
    const std::uint64_t n = std::min<std::uint64_t>({count, written, static_cast<std::uint64_t>(kTraceRecords)});
    char line[256];
    for (std::uint64_t i = written - n; i < written; ++i) {
        const TraceRecord& r = rt_trace[i % kTraceRecords];
        std::snprintf(line, sizeof line,
                      "  #%llu f=%u in(rms=%.3e pk=%.3e nf=%u) out(rms=%.3e pk=%.3e nf=%u) res=%d ev=%u\n",
                      static_cast<unsigned long long>(r.block), r.frames, r.in_rms, r.in_peak, r.in_nonfinite,
                      r.out_rms, r.out_peak, r.out_nonfinite, r.result, r.events);
        out += line;
    }
    return out;
}

}  // namespace zendri
