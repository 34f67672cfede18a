/*
 * Turns one block of host transport into a run of segments, each stating tempo, beat and meter
 * from its start frame on. build fills the first from the block itself and gets the edge flags by
 * comparing it with the play state and position kept from the previous call, so blocks must arrive
 * in order. While playing with a tempo map, it then merges the map's tempo and meter changes by
 * sample time.
 */
#include "engine/control/native_transport.h"

#include <algorithm>
#include <limits>

#include "engine/timeline/tempo_map.h"

namespace zendri {

namespace {

// Edges belong to the block's start only. Segments split off later are copies, so without this
// mask a start or jump would repeat in each of them.
constexpr std::uint32_t kEdgeFlags =
    ZS_TRANSPORT_STARTED | ZS_TRANSPORT_STOPPED | ZS_TRANSPORT_JUMP | ZS_TRANSPORT_LOOP_RESTART;

// 8 & 7 is 0, while 12 & 11 is 8; the v > 0 test keeps 0 from passing.
bool power_of_two(std::int32_t v) { return v > 0 && (v & (v - 1)) == 0; }

}  // namespace

// With has_previous clear the next block cannot report a jump, but if it is playing it still
// reports a start.
void NativeTransport::forget() noexcept {
    previous_playing = 0;
    has_previous = 0;
    expected_position = 0;
}

bool NativeTransport::set_meter(ZS_TransportSegment& s, std::int32_t numerator, std::int32_t denominator) noexcept {
    if (numerator >= 1 && numerator <= 32 && denominator >= 1 && denominator <= 32 && power_of_two(denominator)) {
        s.flags |= ZS_TRANSPORT_METER;
        s.meter_numerator = static_cast<std::uint32_t>(numerator);
        s.meter_denominator = static_cast<std::uint32_t>(denominator);
        return true;
    }
    // The runtime's record cannot carry this meter; timing stays exact.
    s.flags &= ~static_cast<std::uint32_t>(ZS_TRANSPORT_METER);
    s.meter_numerator = 0;
    s.meter_denominator = 0;
    // Stays set for the rest of the block even if a later segment's meter fits; the next build
    // clears it.
    meter_exceeded.store(1, std::memory_order_relaxed);
    return false;
}

std::uint32_t NativeTransport::build(const HostTransportBlock* block, std::uint32_t frames) noexcept {
    meter_exceeded.store(0, std::memory_order_relaxed);
    // Returns before the remembered state is touched, so the next valid block is compared with the
    // last valid one.
    if (!block || frames == 0 || !block->valid) return 0;

    ZS_TransportSegment& s = segments_[0];
    // Loop points are written only while a loop is active, so clearing keeps an earlier block's
    // out.
    s = ZS_TransportSegment{};
    const bool playing = block->playing;
    s.flags = ZS_TRANSPORT_TEMPO | ZS_TRANSPORT_BEAT | ZS_TRANSPORT_POSITION | ZS_TRANSPORT_METER;
    if (playing) s.flags |= ZS_TRANSPORT_PLAYING;
    if (playing && !previous_playing) s.flags |= ZS_TRANSPORT_STARTED;
    if (!playing && previous_playing) s.flags |= ZS_TRANSPORT_STOPPED;
    const std::int64_t position = block->position_samples;
    if (has_previous && position != expected_position) s.flags |= ZS_TRANSPORT_JUMP;
    if (block->loop_active) {
        s.flags |= ZS_TRANSPORT_LOOP;
        s.loop_start = block->loop_start_ppq;
        s.loop_end = block->loop_end_ppq;
        // Moving backwards in an active loop counts as a wrap: expected 1064, got 10.
        if (playing && has_previous && position < expected_position)
            s.flags |= ZS_TRANSPORT_LOOP_RESTART | ZS_TRANSPORT_JUMP;
    }
    s.position = position;
    s.tempo_origin = position;
    s.beat = block->ppq_position;
    s.tempo = block->tempo_bpm;
    s.tempo_slope = 0.0;
    set_meter(s, block->time_sig_numerator, block->time_sig_denominator);

    // Stored before the splitting below, so the next block's edges are right even after kOverflow.
    // A stopped transport is expected to stay put.
    previous_playing = playing ? 1 : 0;
    has_previous = 1;
    expected_position = playing ? position + static_cast<std::int64_t>(frames) : position;
    const TempoMap* map = block->tempo_map;
    if (!playing || !map) return 1;

    const double rate = block->sample_rate;
    const auto& tempos = map->changes;
    const auto& meters = map->meter_changes;
    const auto tempo_sample = [&](std::size_t i) { return map->beats_to_samples(tempos[i].beat, rate); };
    const auto meter_sample = [&](std::size_t i) { return map->beats_to_samples(meters[i].beat, rate); };
    // Both lists are in beat order, so their sample times are too.
    std::size_t lo = 0, hi = tempos.size();
    // Finds the first change at or after the block's start; one exactly there updates segment 0 in
    // place.
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (tempo_sample(mid) < position) lo = mid + 1; else hi = mid;
    }
    std::size_t t = lo;
    lo = 0;
    hi = meters.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (meter_sample(mid) < position) lo = mid + 1; else hi = mid;
    }
    std::size_t m = lo;

    constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
    const std::int64_t end = position + static_cast<std::int64_t>(frames);
    std::uint32_t count = 1;
    std::uint32_t taken = 0;
    for (;;) {
        const std::int64_t next_tempo = t < tempos.size() ? tempo_sample(t) : kNever;
        const std::int64_t next_meter = m < meters.size() ? meter_sample(m) : kNever;
        const std::int64_t at = std::min(next_tempo, next_meter);
        if (at == kNever) return count;
        if (taken >= kMaxChangesPerBlock) return kOverflow;
        if (at >= end) return count;
        ZS_TransportSegment* seg = &segments_[count - 1];
        const auto start = static_cast<std::uint32_t>(at - position);
        // Changes landing on the same frame share one segment, whichever list they come from.
        if (start != seg->start_frame) {
            if (count == kSegments) return kOverflow;
            ZS_TransportSegment next = *seg;
            next.flags &= ~kEdgeFlags;
            next.start_frame = start;
            next.position = at;
            next.tempo_origin = at;
            next.beat = map->samples_to_beats(at, rate);
            segments_[count++] = next;
            seg = &segments_[count - 1];
        }
        if (next_tempo == at) {
            // The map's own beat replaces the one computed back from the rounded sample.
            seg->beat = tempos[t].beat;
            seg->tempo = tempos[t].bpm;
            ++t;
            ++taken;
        }
        if (next_meter == at) {
            set_meter(*seg, meters[m].numerator, meters[m].denominator);
            ++m;
            ++taken;
        }
    }
}

}  // namespace zendri
