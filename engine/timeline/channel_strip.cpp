/*
 * Applies a track's fader gain, pan and mute to its block in place and meters the result.
 * process() drops outdated gestures, renders the key from the un-faded input, replays the mute
 * fade and only then silences or renders the block; the key must come first because the later
 * steps overwrite the same buffer. mix_gesture() sets the gesture records that render() advances
 * frame by frame, and snapshot_send_pan() passes the pan record on to the sends. All three treat a
 * gesture as void once the generation counter has moved past the value stored with it.
 */
#include "engine/timeline/channel_strip.h"

#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/transport.h"

#include <algorithm>

namespace zendri {

ChannelStrip::ChannelStrip() {
    num_inputs = 2;
    num_outputs = 2;
}

ChannelStrip::~ChannelStrip() = default;

void ChannelStrip::set_key_duty(bool on, AudioNode* partner) {
    // process() casts the partner to ChannelFxNode without checking, so only a node reporting that
    // strip kind may be stored. Anything else leaves the strip off key duty.
    key_partner = on && partner && partner->strip_kind() == kChannelFxStripKind ? partner : nullptr;
    key_feed_valid = 0;
}

void ChannelStrip::reserve_key_buffer(size_t floats) {
    // Only grows, and may allocate; process() never resizes the buffer and makes no key for a
    // block that does not fit.
    if (key_feed.size() < floats) key_feed.resize(floats, 0.0f);
}

bool ChannelStrip::audible() const {
    return !muted.load(std::memory_order_relaxed) && !effectively_muted.load(std::memory_order_relaxed);
}

bool ChannelStrip::generation_stale() const noexcept {
    // A strip that has never received a gesture has no counter and is not stale.
    return gesture_generation && gesture_generation->load(std::memory_order_acquire) != gesture_generation_seen;
}

void ChannelStrip::refresh_pan_gains(float p) noexcept {
    // The law is recomputed only when the pan changes. The cached pan starts at 0, which matches
    // the initial 0.7071 gains.
    if (p == pan_of_gains_) return;
    pan_of_gains_ = p;
    strip_pan_gains(p, left_gain, right_gain);
}

void ChannelStrip::render(const float* src, float* dst, size_t frames, TrackMixManual& mg, TrackMixManual& mp,
                          bool spans, float static_gain, float static_pan) const noexcept {
    if (!spans) {
        const float lg = left_gain, rg = right_gain;
        for (size_t f = 0; f < frames; ++f) {
            dst[2 * f] = src[2 * f] * static_gain * lg;
            dst[2 * f + 1] = src[2 * f + 1] * static_gain * rg;
        }
        return;
    }
    // left_gain and right_gain must already belong to static_pan, since pan_to() skips the law
    // while the pan stays equal to it. That is why process() refreshes them before rendering.
    float last_pan = static_pan, lg = left_gain, rg = right_gain;
    auto pan_to = [&](float p) {
        if (p == last_pan) return;
        last_pan = p;
        strip_pan_gains(p, lg, rg);
    };
    TrackMixSpans it(curves, transport_block, accumulated_latency, frames, static_gain, static_pan, 3u);
    TrackMixSpan span;
    while (it.next(span)) {
        size_t f = size_t(span.start);
        const size_t end = size_t(span.end);
        // While either record ramps, gain and pan can change on each frame. A 64-frame ramp in a
        // 256-frame span takes 64 passes here and leaves 192 frames to the constant loop below.
        for (; f < end && (mg.ramp != 0 || mp.ramp != 0); ++f) {
            const float g = mg.advance(span.gain);
            pan_to(mp.advance(span.pan));
            dst[2 * f] = src[2 * f] * g * lg;
            dst[2 * f + 1] = src[2 * f + 1] * g * rg;
        }
        if (f == end) continue;
        const float g = mg.held ? mg.target : span.gain;
        const float p = mp.held ? mp.target : span.pan;
        // The records keep the value being played even when nothing is held, so they do not fall
        // behind the automation.
        mg.value = g;
        mp.value = p;
        pan_to(p);
        for (; f < end; ++f) {
            dst[2 * f] = src[2 * f] * g * lg;
            dst[2 * f + 1] = src[2 * f + 1] * g * rg;
        }
    }
}

void ChannelStrip::process(AudioBuffer& buffer, size_t frames) {
    // Cleared ahead of the early return, so key_buffer() cannot offer an earlier block's key.
    key_feed_valid = 0;
    if (frames == 0) return;
    if (gesture_active && generation_stale()) {
        manual_gain = {};
        manual_pan = {};
        gesture_active = 0;
    }
    const bool offline = transport_block && transport_block->offline;
    const bool playing = transport_block && transport_block->playing;
    // Curves count only while playing, offline or not; gestures count only in real time, even when
    // stopped. Otherwise the plain fader values apply.
    const bool use_spans = (curves && playing) || (gesture_active && !offline);
    const float g0 = gain.load(std::memory_order_relaxed);
    const float p0 = pan.load(std::memory_order_relaxed);
    refresh_pan_gains(p0);
    const bool stereo = buffer.channels == 2;

    // Key duty: the effect input left this block's mute to us and fed us its
    // un-faded signal; the key is derived from it before the fade is replayed.
    if (key_partner && key_partner->key_buffer()) {
        // Without room for 2 * frames floats there is no key, yet the fade below is still
        // replayed, because the input arrives un-faded either way.
        if (stereo && key_feed.size() >= 2 * frames) {
            // Copies, so the strip's own gesture records do not advance twice.
            TrackMixManual kg = offline ? TrackMixManual{} : manual_gain;
            TrackMixManual kp = offline ? TrackMixManual{} : manual_pan;
            render(buffer.data, key_feed.data(), frames, kg, kp, use_spans, g0, p0);
            guard(key_feed.data(), 2 * frames);
            key_feed_valid = 1;
        }
        static_cast<const ChannelFxNode*>(key_partner)->replay_audibility(buffer.data, frames);
    }

    // A remaining hold lets a muted strip play on, so that a fade-out already in the signal is
    // heard.
    if (audibility_hold == 0 && !audible()) {
        // Ramps jump to their targets while silent, so an unmute does not resume an old glide.
        // Only a held record keeps the gesture active.
        if (gesture_active && !offline) {
            for (TrackMixManual* m : {&manual_gain, &manual_pan}) {
                m->value = m->target;
                m->ramp = 0;
            }
            gesture_active = manual_gain.held || manual_pan.held;
        }
        zero_samples(buffer.data, frames * size_t(std::max(buffer.channels, 0)));
        meter.clear();
        return;
    }
    // The hold is unsigned, so the subtraction is capped: with 64 frames left, a 256-frame block
    // plays in full and leaves 0.
    audibility_hold -= std::min<std::uint64_t>(audibility_hold, frames);

    if (!stereo) {
        for (size_t i = 0; i < frames * size_t(std::max(buffer.channels, 0)); ++i) buffer.data[i] *= g0;
        guard(buffer.data, frames * size_t(std::max(buffer.channels, 0)));
        return;
    }
    if (use_spans) {
        TrackMixManual zero_gain, zero_pan;  // gestures are ignored in offline renders
        render(buffer.data, buffer.data, frames, offline ? zero_gain : manual_gain, offline ? zero_pan : manual_pan,
               true, g0, p0);
    } else {
        render(buffer.data, buffer.data, frames, manual_gain, manual_pan, false, g0, p0);
    }
    // Skipped offline, so a held gesture is still active when real-time processing returns.
    if (!offline && gesture_active) gesture_active = manual_gain.busy() || manual_pan.busy();

    guard(buffer.data, 2 * frames);
    meter.store(measure_stereo(buffer.data, frames), frames, sample_rate);
}

void ChannelStrip::mix_gesture(std::uint8_t parameter, float value, MixGesture gesture,
                               const std::atomic<std::uint32_t>& generation, std::uint32_t generation_value,
                               const Transport& transport) noexcept {
    if (parameter > 1) return;
    if (gesture_active && generation_stale()) {
        manual_gain = {};
        manual_pan = {};
    }
    gesture_generation = &generation;
    gesture_generation_seen = generation_value;

    TrackMixManual& record = parameter == 0 ? manual_gain : manual_pan;
    float fallback = parameter == 0 ? gain.load(std::memory_order_relaxed) : pan.load(std::memory_order_relaxed);
    // A new gesture starts from what is being heard: during playback that is the last lane point
    // reached, with the position moved back by the latency. With points 0.25 at 0 and 1.0 at 1010,
    // position 1000 gives 0.25. Before the first point, or with an empty lane, the fader or pan
    // value stays.
    if (!record.busy() && curves && transport.is_playing) {
        const std::vector<TrackMixPoint>& lane = parameter == 0 ? curves->gain : curves->pan;
        const std::size_t after = track_mix_first_after(lane, transport.position_samples - accumulated_latency);
        if (after > 0) fallback = lane[after - 1].value;
    }
    record.set(gesture, value, fallback);
    gesture_active = manual_gain.busy() || manual_pan.busy();
}

bool ChannelStrip::snapshot_send_pan(SendPan& out) const noexcept {
    const HostTransportBlock* block = transport_block;
    const bool realtime = !block || !block->offline;
    const bool stale = generation_stale();
    bool decided = false;
    // A pan lane decides alone while playing. When stopped, an offline render gets no snapshot,
    // while in real time a pan gesture can still activate it. On a false return only out.active
    // has been written.
    if (curves && block && !curves->pan.empty()) {
        if (block->playing) {
            out.active = 1;
            decided = true;
        } else if (!realtime) {
            out.active = 0;
            return false;
        }
    }
    if (!decided) {
        if (!realtime || !gesture_active || stale || !manual_pan.busy()) {
            out.active = 0;
            return false;
        }
        out.active = 1;
    }
    out.curves = curves;
    out.transport_block = block;
    out.pan = pan.load(std::memory_order_relaxed);
    out.latency = accumulated_latency;
    // The gesture fields are zeroed when offline, stale or idle, so the sends follow the lane
    // alone.
    if (realtime && gesture_active && !stale) {
        out.manual_value = manual_pan.value;
        out.manual_target = manual_pan.target;
        out.manual_ramp = manual_pan.ramp;
        out.manual_held = manual_pan.held;
    } else {
        out.manual_value = out.manual_target = 0.0f;
        out.manual_ramp = out.manual_held = 0;
    }
    return true;
}

}  // namespace zendri
