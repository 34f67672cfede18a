/*
 * Runs one block of a mix bus: delays it, scales it by gain and balance, passes it through the
 * sample guard, then meters it and hands it to the output tap. When the bus must still feed a key
 * while it is silenced or fading, process takes a second path that copies the scaled block before
 * the fade. refresh_key_feed picks that path ahead of the block, so it has to run after a change
 * to duty, mute, solo or fade.
 */
#include "engine/timeline/bus_node.h"

#include <algorithm>
#include <cstring>

namespace zendri {

// Only the side opposite the pan is lowered: 0.5 gives left 0.5 and right 1.
void bus_balance_gains(float balance, float& left, float& right) noexcept {
    const float pan = held_pan(balance);
    left = pan > 0.0f ? 1.0f - pan : 1.0f;
    right = pan < 0.0f ? 1.0f + pan : 1.0f;
}

BusNode::BusNode() {
    num_inputs = 2;
    num_outputs = 2;
}

BusNode::~BusNode() = default;

void BusNode::set_key_duty(bool on, AudioNode*) {
    key_duty = on;
    if (!on) {
        key_solo_muted = 0;
        fade_gain = 1.0f;
    }
}

void BusNode::reserve_key_buffer(size_t floats) {
    if (key_feed.size() < floats) key_feed.resize(floats, 0.0f);
}

// The separate key is needed only while the output differs from it. The fade_gain test keeps it on
// after a solo ends, until the fade is back at unity.
void BusNode::refresh_key_feed() {
    key_feed_on = key_duty && !muted.load(std::memory_order_relaxed) &&
                  (key_solo_muted || effectively_muted.load(std::memory_order_relaxed) || fade_gain != 1.0f);
}

bool BusNode::silenced() const noexcept {
    return muted.load(std::memory_order_relaxed) || effectively_muted.load(std::memory_order_relaxed);
}

bool BusNode::audible() const { return !silenced(); }

void BusNode::prepare_delay_ring(std::uint64_t ring_frames) {
    delay_ring.assign(2 * ring_frames, 0.0f);
    delay_ring_frames = ring_frames;
    delay_write_index = 0;
    compensation_delay = std::min(compensation_delay, ring_frames);
}

void BusNode::store_meters(float peak_left, float peak_right, float sum_squares_left, float sum_squares_right,
                           size_t frames) noexcept {
    meter.store(BlockLevels{peak_left, peak_right, sum_squares_left, sum_squares_right}, frames, sample_rate);
}

// The tap still receives the silent frames, so its fill keeps advancing. The clamp keeps a
// negative channel count from turning into a huge size.
void BusNode::silence(AudioBuffer& buffer, size_t frames) noexcept {
    zero_samples(buffer.data, frames * size_t(std::max(buffer.channels, 0)));
    meter.clear();
    output_tap.take_silence(frames);
}

void BusNode::apply_gain(float* s, size_t frames) const noexcept {
    const float g = gain.load(std::memory_order_relaxed);
    float bl, br;
    bus_balance_gains(pan.load(std::memory_order_relaxed), bl, br);
    for (size_t f = 0; f < frames; ++f) {
        s[2 * f] = s[2 * f] * g * bl;
        s[2 * f + 1] = s[2 * f + 1] * g * br;
    }
}

void BusNode::process(AudioBuffer& buffer, size_t frames) {
    // Cleared before any return, so key_buffer() gives null unless this very block writes a key.
    key_written = 0;
    if (frames == 0) return;
    if (buffer.channels != 2) {
        // The graph runs stereo; anything else cannot be balanced or tapped.
        if (silenced()) zero_samples(buffer.data, frames * size_t(std::max(buffer.channels, 0)));
        return;
    }
    if (key_feed_on && key_feed.size() >= 2 * frames) {
        process_for_keys(buffer, frames);
        return;
    }
    if (silenced()) {
        silence(buffer, frames);
        return;
    }
    delay_stereo(buffer.data, frames, delay_ring.data(), delay_ring_frames, compensation_delay, delay_write_index);
    apply_gain(buffer.data, frames);
    guard(buffer.data, 2 * frames);
    meter.store(measure_stereo(buffer.data, frames), frames, sample_rate);
    output_tap.take(buffer.data, frames);
}

void BusNode::process_for_keys(AudioBuffer& buffer, size_t frames) {
    if (frames == 0 || buffer.channels != 2 || key_feed.size() < 2 * frames) return;
    delay_stereo(buffer.data, frames, delay_ring.data(), delay_ring_frames, compensation_delay, delay_write_index);
    apply_gain(buffer.data, frames);
    guard(buffer.data, 2 * frames);
    // Copied before the mute and fade below, so neither reaches the key.
    std::memcpy(key_feed.data(), buffer.data, 2 * frames * sizeof(float));
    key_written = 1;
    if (effectively_muted.load(std::memory_order_relaxed)) {
        silence(buffer, frames);
        return;
    }
    // fade_stereo moves fade_gain, so the starting value is kept. A block that fades from 1 to 0
    // still holds sound and is metered; only one that starts at 0 is silenced.
    const float start_gain = fade_gain;
    fade_stereo(buffer.data, frames, fade_gain, key_solo_muted ? 0.0f : 1.0f);
    if (key_solo_muted && start_gain == 0.0f) {
        silence(buffer, frames);
        return;
    }
    meter.store(measure_stereo(buffer.data, frames), frames, sample_rate);
    output_tap.take(buffer.data, frames);
}

}  // namespace zendri
