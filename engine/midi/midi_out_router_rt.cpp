// Routed MIDI output, audio-thread side: no lock, allocation or system call
// besides reading the clock and posting the output thread's semaphore.
#include <cmath>

#include "engine/midi/midi_out_router.h"
#include "engine/midi/midi_out_shared.h"

namespace zendri {

namespace {

// Turns track events into queue entries for the output thread and decides when to wake it. The
// caller brackets a block with begin_block and end_block; in between, route_event and
// route_program stamp entries with the block clock and set `pending`, so end_block posts at most
// one wake for them. Live events, releases and program chases wake the thread themselves and clear
// `pending`, since that wake also covers entries queued earlier in the block. The route word
// supplies slot, channel and hand-over count.
std::uint64_t round_ticks(double v) { return static_cast<std::uint64_t>(std::llround(v)); }

// The slot's hand-over count from a route word, placed where a queue entry
// carries it (channel bits 8-15).
std::uint16_t entry_epoch(std::uint32_t route) { return static_cast<std::uint16_t>(route >> 24 << 8); }

}  // namespace

// A time of 0 or less means no clock: block_start stays 0 and time_of then yields 0, which the
// output thread sends without scheduling. With 1 ns ticks at 48000 Hz a sample is 20833.33 ticks,
// so offset 480 lands 10000000 ticks after the block start.
void MidiOutRouter::begin_block(double t, double rate) {
    if (rate > 0.0 && seconds_per_tick > 0.0) {
        ticks_per_sample = 1.0 / (seconds_per_tick * rate);
        block_start = t > 0.0 ? static_cast<std::uint64_t>(t / seconds_per_tick) : 0;
    } else {
        block_start = 0;
        ticks_per_sample = 0.0;
    }
}

std::uint64_t MidiOutRouter::time_of(std::size_t offset) const {
    if (block_start == 0) return 0;
    return block_start + round_ticks(ticks_per_sample * static_cast<double>(offset));
}

void MidiOutRouter::wake_now() {
    Shared& s = *shared_;
    std::uint64_t expected = 0;
    // Only the first wake since the thread last took the stamp is recorded, so the measured delay
    // runs from the oldest unanswered wake.
    s.wake_stamp.compare_exchange_strong(expected, s.now(), std::memory_order_acq_rel);
    s.signal();
}

void MidiOutRouter::end_block(std::size_t frames) {
    if (block_start != 0) block_start += round_ticks(ticks_per_sample * static_cast<double>(frames));
    if (shared_->pending.exchange(0, std::memory_order_acq_rel)) wake_now();
}

// Single-producer ring: `write` and `read` run freely and wrap, so w - r is the fill level even
// across the 32-bit wrap. A full queue refuses the entry and raises `overflow`, which makes the
// output thread release held notes after draining.
bool MidiOutRouter::push(std::uint64_t time, std::uint32_t word, std::uint8_t slot, std::uint8_t kind,
                         std::uint16_t channel) {
    Shared& s = *shared_;
    MidiOutQueueEntry* q = s.queue_view.load(std::memory_order_acquire);
    const std::uint32_t w = s.write.load(std::memory_order_acquire);
    const std::uint32_t r = s.read.load(std::memory_order_acquire);
    if (!q || w - r >= Shared::kQueueSize) {
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        s.overflow.store(1, std::memory_order_release);
        return false;
    }
    q[w & (Shared::kQueueSize - 1)] = MidiOutQueueEntry{time, word, slot, kind, channel};
    // Published after the entry is written; the release store pairs with the acquire load in
    // drain_queue.
    s.write.store(w + 1, std::memory_order_release);
    s.queued.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool MidiOutRouter::route_event(int track, const ScheduledEvent& event, std::size_t offset) {
    if (track < 0 || track >= kTracks) return false;
    const std::uint32_t route = route_words[static_cast<std::size_t>(track)].load(std::memory_order_acquire);
    if (!(route & kRouteOn)) return false;
    const std::uint32_t word = midi_out_word(event, route >> 8 & 0xF, false);
    if (word && push(time_of(offset), word, static_cast<std::uint8_t>(route >> 16), 0, entry_epoch(route)))
        shared_->pending.store(1, std::memory_order_release);
    // The result says whether the route replaces the track's own sound, whether or not a message
    // was queued.
    return (route & kRouteReplace) != 0;
}

bool MidiOutRouter::route_live_event(int track, const ScheduledEvent& event) {
    if (track < 0 || track >= kTracks) return false;
    const std::uint32_t route = route_words[static_cast<std::size_t>(track)].load(std::memory_order_acquire);
    if (!(route & kRouteOn)) return false;
    const std::uint32_t word = midi_out_word(event, route >> 8 & 0xF, true);
    if (word && push(0, word, static_cast<std::uint8_t>(route >> 16), 0, entry_epoch(route))) {
        live[static_cast<std::size_t>(track)] = 1;
        any_live = 1;
        shared_->pending.store(0, std::memory_order_release);
        wake_now();
    }
    return (route & kRouteReplace) != 0;
}

void MidiOutRouter::end_live(int track) {
    if (track < 0 || track >= kTracks || !live[static_cast<std::size_t>(track)]) return;
    // Cleared before the route is checked, so a second call queues no further release.
    live[static_cast<std::size_t>(track)] = 0;
    const std::uint32_t route = route_words[static_cast<std::size_t>(track)].load(std::memory_order_acquire);
    if (!(route & kRouteOn)) return;
    push(0, 0, static_cast<std::uint8_t>(route >> 16), 3, static_cast<std::uint16_t>((route >> 8 & 0xF) | entry_epoch(route)));
    shared_->pending.store(0, std::memory_order_release);
    wake_now();
}

void MidiOutRouter::end_live_all() {
    if (!any_live) return;
    for (int t = 0; t < kTracks; ++t)
        if (live[static_cast<std::size_t>(t)]) end_live(t);
    any_live = 0;
}

void MidiOutRouter::route_program(int track, const ScheduledEvent& event, std::size_t offset) {
    if (track < 0 || track >= kTracks) return;
    const std::uint32_t route = route_words[static_cast<std::size_t>(track)].load(std::memory_order_acquire);
    if (!(route & kRouteOn)) return;
    const std::uint32_t flags = event.data2;
    const auto bank = static_cast<std::int64_t>(std::trunc(event.plugin_param_value));
    std::uint32_t word = 0;
    // Bits 24 to 26 mark which parts are present, so program 0 still gives a non-zero word.
    // Program 9, bank 389 and flags 3 give 0x03030009: bank MSB 3, no LSB.
    if (flags & 1) word |= (event.data1 & 0x7Fu) | 1u << 24;
    if (flags & 2) word |= static_cast<std::uint32_t>((bank >> 7) & 0x7F) << 16 | 1u << 25;
    if (flags & 4) word |= static_cast<std::uint32_t>(bank & 0x7F) << 8 | 1u << 26;
    if (word == 0) return;
    if (push(time_of(offset), word, static_cast<std::uint8_t>(route >> 16), 4,
             static_cast<std::uint16_t>((route >> 8 & 0xF) | entry_epoch(route))))
        shared_->pending.store(1, std::memory_order_release);
}

void MidiOutRouter::release_all(std::size_t offset) {
    // Kind 1 concerns all slots, so slot and hand-over count stay 0.
    push(time_of(offset), 0, 0, 1, 0);
    shared_->pending.store(0, std::memory_order_release);
    wake_now();
}

void MidiOutRouter::chase_programs() {
    // Kind 2 makes the output thread forget the programs it sent, so the next route_program goes
    // out even if unchanged.
    push(0, 0, 0, 2, 0);
    shared_->pending.store(0, std::memory_order_release);
    wake_now();
}

}  // namespace zendri
