/*
 * Keeps a tick clock for the audio block and decides from per-track flags whether a route claims
 * an event. An event on a track with kRouteOn counts as a drop, and the caller gets true only if
 * kRouteReplace is set as well. Program and live events both end in route_event, so they share
 * that count and result.
 */
#include "engine/sampler/midi_out_router.h"

#include <cmath>

namespace zendri {

MidiOutRouter::MidiOutRouter() {
    for (auto& word : routes) word.store(0, std::memory_order_relaxed);
}

void MidiOutRouter::begin_block(double dac_time_seconds, double sample_rate) {
    if (dac_time_seconds > 0.0 && sample_rate > 0.0 && seconds_per_tick > 0.0) {
        // With 1e-9 seconds per tick, a DAC time of 2.0 s gives tick 2000000000.
        block_start = static_cast<std::uint64_t>(dac_time_seconds / seconds_per_tick);
        ticks_per_sample = 1.0 / (sample_rate * seconds_per_tick);
    } else {
        block_start = 0;
    }
}

void MidiOutRouter::end_block(std::uint64_t frames) {
    // Zero means begin_block had no usable time, so the clock stays unset instead of counting up
    // from nothing.
    if (block_start != 0)
        block_start += static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * ticks_per_sample));
}

bool MidiOutRouter::routed(int track) const {
    return track >= 0 && track < kTracks && (routes[static_cast<size_t>(track)].load(std::memory_order_relaxed) & kRouteOn);
}

bool MidiOutRouter::route_event(int track, const ScheduledEvent&, std::uint64_t) {
    if (!routed(track)) return false;
    drops.fetch_add(1, std::memory_order_relaxed);  // no destination to queue for
    return (routes[static_cast<size_t>(track)].load(std::memory_order_relaxed) & kRouteReplace) != 0;
}

bool MidiOutRouter::route_program(int track, const ScheduledEvent& event, std::uint64_t offset) {
    return route_event(track, event, offset);
}

bool MidiOutRouter::route_live_event(int track, const ScheduledEvent& event) {
    if (!routed(track)) return false;
    live[static_cast<size_t>(track)] = 1;
    any_live = 1;
    return route_event(track, event, 0);
}

void MidiOutRouter::end_live(int track) {
    // any_live is left set here; end_live_all clears it.
    if (track >= 0 && track < kTracks) live[static_cast<size_t>(track)] = 0;
}

void MidiOutRouter::end_live_all() {
    live.fill(0);
    any_live = 0;
}

void MidiOutRouter::chase_programs() {}

void MidiOutRouter::release_all(std::uint64_t) { releases_requested.fetch_add(1, std::memory_order_relaxed); }

void MidiOutRouter::release() { releases_requested.fetch_add(1, std::memory_order_relaxed); }

void MidiOutRouter::close() {
    closed = true;
    active.store(0, std::memory_order_release);
}

}  // namespace zendri
