/*
 * Turns a track's stepwise gain and pan automation into constant-value stretches of an audio
 * block, and lays manual gestures over such values. A lookup by track yields the curves;
 * constructing a TrackMixSpans places a cursor on each followed lane, and repeated next() calls
 * hand out spans while the cursors move forward. TrackMixManual works apart from that, one frame
 * at a time, with the automation or fader value as its input. Binding goes through one
 * process-wide function pointer and does nothing while that pointer is null.
 */
#include "engine/timeline/track_mix.h"

#include "engine/timeline/transport.h"

#include <algorithm>
#include <atomic>

namespace zendri {

namespace {
std::atomic<TrackMixBinder> g_binder{nullptr};
}

void set_track_mix_binder(TrackMixBinder binder) noexcept { g_binder.store(binder, std::memory_order_release); }

void TrackMixTimeline::bind(AudioEngine& engine, bool on) const {
    if (const TrackMixBinder binder = g_binder.load(std::memory_order_acquire)) binder(engine, *this, on);
}

const TrackMixCurves* TrackMixTimeline::find(std::int32_t track) const noexcept {
    const auto it = std::lower_bound(curves.begin(), curves.end(), track,
                                     [](const TrackMixCurves& c, std::int32_t t) { return c.track < t; });
    // A missing track makes the search stop at its next higher neighbour, hence the equality
    // check. The result points into curves, so changing that vector invalidates it.
    return it != curves.end() && it->track == track ? &*it : nullptr;
}

std::size_t track_mix_first_after(const std::vector<TrackMixPoint>& points, std::int64_t sample) noexcept {
    const auto it = std::upper_bound(points.begin(), points.end(), sample,
                                     [](std::int64_t s, const TrackMixPoint& p) { return s < p.sample_position; });
    return static_cast<std::size_t>(it - points.begin());
}

TrackMixSpans::TrackMixSpans(const TrackMixCurves* curves, const HostTransportBlock* block, std::int64_t delay,
                             std::uint64_t block_frames, float static_gain, float static_pan,
                             unsigned lanes) noexcept
    : gain(static_gain), pan(static_pan), frames(block_frames), cut(block_frames) {
    if (!curves || !block || !block->playing) return;
    origin = block->position_samples - delay;
    if (block->loop_active && block->tempo_map) {
        const std::int64_t loop_end = block->tempo_map->beats_to_samples(block->loop_end_ppq, block->sample_rate);
        const std::int64_t left = loop_end - block->position_samples;
        // With the loop end at 24000 and the block at 23850, cut is 150. A block already at or
        // past the loop end keeps the full length.
        if (left > 0) cut = std::min<std::uint64_t>(static_cast<std::uint64_t>(left), frames);
    }
    auto start_lane = [&](const std::vector<TrackMixPoint>& points, const TrackMixPoint*& data, std::uint64_t& cursor,
                          std::uint64_t& end, float& value) {
        const std::size_t first = track_mix_first_after(points, origin);
        // Before the first point there is no automation value yet, so the static one stays.
        if (first > 0) value = points[first - 1].value;
        data = points.data();
        cursor = first;
        end = points.size();
    };
    if ((lanes & 1u) && !curves->gain.empty()) start_lane(curves->gain, gain_points_, gain_cursor, gain_end, gain);
    if ((lanes & 2u) && !curves->pan.empty()) start_lane(curves->pan, pan_points_, pan_cursor, pan_end, pan);
}

bool TrackMixSpans::next(TrackMixSpan& span) noexcept {
    const std::uint64_t start = next_start;
    if (start >= frames) return false;
    std::uint64_t end = frames;
    if (start < cut) {
        const std::int64_t here = origin + static_cast<std::int64_t>(start);
        auto step = [&](const TrackMixPoint* points, std::uint64_t& cursor, std::uint64_t lane_end, float& value) {
            // Points are sorted and unique per sample, so at most one can start here.
            if (cursor < lane_end && points[cursor].sample_position == here) value = points[cursor++].value;
            if (cursor < lane_end) {
                const std::int64_t offset = points[cursor].sample_position - origin;
                // A point at or past the cut never splits the block; the last value runs on to the
                // end.
                if (offset < static_cast<std::int64_t>(cut) && offset < static_cast<std::int64_t>(end))
                    end = static_cast<std::uint64_t>(offset);
            }
        };
        step(gain_points_, gain_cursor, gain_end, gain);
        step(pan_points_, pan_cursor, pan_end, pan);
    }
    span = TrackMixSpan{start, end, gain, pan};
    next_start = end;
    return true;
}

void TrackMixManual::set(MixGesture gesture, float new_target, float current) noexcept {
    const bool follow_up = gesture == MixGesture::Set || gesture == MixGesture::End;
    if (follow_up && !held) return;
    // A Begin while held or still gliding keeps the last produced value, which avoids a jump.
    if (!follow_up && !held && ramp == 0) value = current;
    held = gesture != MixGesture::End;
    target = new_target;
    ramp = value != target ? kGlideFrames : 0;
}

float TrackMixManual::advance(float x) noexcept {
    if (held) x = target;
    if (ramp > 0) {
        // Closing 1/ramp of the remaining gap gives a straight line: from 0.3 to 0.8 it reaches
        // 0.55 after 32 of 64 frames.
        x = value + (x - value) / static_cast<float>(ramp);
        --ramp;
    }
    value = x;
    return x;
}

}  // namespace zendri
