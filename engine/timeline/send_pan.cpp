/*
 * Adds one stereo send into a destination buffer, scaled by a gain ramp and by pan gains that are
 * either fixed or follow a pan lane or gesture. SendPan::add picks a build of add_send to suit the
 * processor; add_send cuts the block into runs of constant pan and gives each to add_run. The gain
 * ramp passes from run to run and back to the caller. The pan state is only read, so progress of a
 * gesture within a block is not stored here.
 */
#include "engine/timeline/send_pan.h"

#include "engine/timeline/mixer_dsp.h"
#include "engine/timeline/track_mix.h"
#include "engine/timeline/transport.h"

#include <algorithm>
#include <cmath>

namespace zendri {

namespace {

constexpr float kQuarterTurn = 1.5707964f;
// The cosine and sine of 45 degrees, which is what each side gets at centre; dividing by it makes
// the centre 1 and a hard side about 1.414.
constexpr float kCentreGain = 0.70710677f;

// Adds frames [begin, end) with constant pan factors, advancing the edge gain ramp.
inline __attribute__((always_inline)) void add_run(float* dst, const float* src, size_t begin, size_t end, float fl, float fr, float& g, unsigned& r,
                    float target) {
    size_t f = begin;
    // Each step covers the remaining distance divided by the remaining frames, and is taken before
    // the frame is scaled. From 1 to 0 with r at 4 the frames get 0.75, 0.5, 0.25 and 0.
    for (; f < end && r > 0; ++f) {
        g = g + (target - g) / float(r);
        --r;
        dst[2 * f] = std::fma(g * src[2 * f], fl, dst[2 * f]);
        dst[2 * f + 1] = std::fma(g * src[2 * f + 1], fr, dst[2 * f + 1]);
    }
    for (; f < end; ++f) {
        dst[2 * f] = std::fma(g * src[2 * f], fl, dst[2 * f]);
        dst[2 * f + 1] = std::fma(g * src[2 * f + 1], fr, dst[2 * f + 1]);
    }
}

}  // namespace

void strip_pan_gains(float pan, float& left, float& right) noexcept {
    // Maps -1..1 to an angle of 0 to 90 degrees. Pan 0.5 gives 67.5 degrees, so left is about
    // 0.383 and right about 0.924, and the squares add up to 1.
    const float theta = (held_pan(pan) + 1.0f) * 0.5f * kQuarterTurn;
    left = std::cos(theta);
    right = std::sin(theta);
}

void send_pan_gains(float pan, float& left, float& right) noexcept {
    const float theta = (held_pan(pan) + 1.0f) * 0.5f * kQuarterTurn;
    // The float quarter turn is slightly above the true value, so the cosine at hard right comes
    // out just below zero; the max makes it exactly 0.
    left = std::max(std::cos(theta), 0.0f) / kCentreGain;
    right = std::max(std::sin(theta), 0.0f) / kCentreGain;
}

// The summing loop, compiled for processors with a fused multiply-add
// instruction and for the baseline, where std::fma is a library call; both
// round each sum once, so they give the same bits.
static inline __attribute__((always_inline)) void add_send(const SendPan& sp, float* dst, const float* src,
                                                           size_t frames, float& gain_current, float gain_target,
                                                           unsigned& ramp_left) noexcept {
    const bool ramping = ramp_left != 0;
    float g = gain_current;
    unsigned r = ramp_left;

    if (!sp.active) {
        add_run(dst, src, 0, frames, sp.left, sp.right, g, r, gain_target);
    } else {
        // The pan lane as the strip hears it this block: the value in force at
        // the block start, then each later point that falls before the loop end.
        float lane = sp.pan;
        const TrackMixPoint* points = nullptr;
        size_t cursor = 0, count = 0;
        std::int64_t position = 0;
        size_t limit = frames;
        const HostTransportBlock* block = sp.transport_block;
        if (sp.curves && block && block->playing) {
            // The strip hears the timeline latency samples late, so lane points are looked up that
            // much earlier than the block's position.
            position = block->position_samples - sp.latency;
            if (block->loop_active && block->tempo_map) {
                const std::int64_t loop_end = block->tempo_map->beats_to_samples(block->loop_end_ppq, block->sample_rate);
                // Lane points at or past the loop end are not applied in this block; the frames
                // after it keep the last pan reached.
                if (loop_end > position) limit = size_t(std::min<std::int64_t>(std::int64_t(frames), loop_end - position));
            }
            points = sp.curves->pan.data();
            count = sp.curves->pan.size();
            cursor = track_mix_first_after(sp.curves->pan, position);
            // With no point in force yet, lane stays at sp.pan. The point at cursor lies after
            // position, so the first run is never empty.
            if (cursor > 0) lane = points[cursor - 1].value;
        }

        float c = sp.manual_value;
        unsigned mr = sp.manual_ramp;
        size_t f = 0;
        while (f < frames) {
            size_t run_end = frames;
            if (cursor < count) {
                const std::int64_t offset = points[cursor].sample_position - position;
                // Otherwise the run goes to the block's end, which also ends the outer loop, so
                // later points stay unused.
                if (offset < std::int64_t(limit)) run_end = size_t(offset);
            }
            // Without a held gesture, a glide still under way heads for the lane value and takes
            // up a new target at each lane point.
            const float t = sp.manual_held ? sp.manual_target : lane;
            // Pan changes on each frame of the glide, so the gains are worked out anew and add_run
            // is called for single frames.
            for (; f < run_end && mr > 0; ++f) {
                c = c + (t - c) / float(mr);
                --mr;
                float fl, fr;
                send_pan_gains(c, fl, fr);
                add_run(dst, src, f, f + 1, fl, fr, g, r, gain_target);
            }
            // Past the glide the pan is constant up to the next point, so one pair of gains serves
            // the whole run. It uses t and not c, which leaves out rounding from the glide.
            if (f < run_end) {
                float fl, fr;
                send_pan_gains(t, fl, fr);
                add_run(dst, src, f, run_end, fl, fr, g, r, gain_target);
                f = run_end;
            }
            if (cursor < count && f < frames) lane = points[cursor++].value;
        }
    }

    if (ramping) {
        ramp_left = r;
        // A finished ramp stores the target itself, free of rounding. If no ramp was running,
        // gain_current is left as it was, even where it differs from gain_target.
        gain_current = r == 0 ? gain_target : g;
    }
}

// add_send is forced inline so that its loop is compiled with this function's instruction set and
// std::fma can become a single instruction.
__attribute__((target("avx2,fma"))) static void add_send_fma(const SendPan& sp, float* dst, const float* src,
                                                            size_t frames, float& g, float target,
                                                            unsigned& ramp) noexcept {
    add_send(sp, dst, src, frames, g, target, ramp);
}

static void add_send_baseline(const SendPan& sp, float* dst, const float* src, size_t frames, float& g, float target,
                              unsigned& ramp) noexcept {
    add_send(sp, dst, src, frames, g, target, ramp);
}

void SendPan::add(float* dst, const float* src, size_t frames, float& gain_current, float gain_target,
                  unsigned& ramp_left) const {
    // Worked out on the first call and kept. Both features are required because the fused build
    // may use either, and a processor lacking one would fault on it.
    static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (fused)
        add_send_fma(*this, dst, src, frames, gain_current, gain_target, ramp_left);
    else
        add_send_baseline(*this, dst, src, frames, gain_current, gain_target, ramp_left);
}

}  // namespace zendri
