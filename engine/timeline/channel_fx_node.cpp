/*
 * Runs a channel's insert chain on one block and then applies mute and solo to the result, with a
 * fade when one is armed. process refreshes the send pan, asks process_chain_input whether the
 * chain has to run, runs the inserts, copies the key and only then fades or clears the output. The
 * key is therefore taken after the inserts but before the solo. process also records the block's
 * starting gain and target, so replay_audibility can repeat the same fade on another buffer
 * afterwards.
 */
#include "engine/timeline/channel_fx_node.h"

#include "engine/timeline/channel_strip.h"
#include "engine/timeline/mixer_dsp.h"

#include <algorithm>
#include <cstring>

namespace zendri {

// Runs the slots from first up to but not including last, clipped to the slot count: with 3 slots,
// a range of 1 to 10 runs slots 1 and 2. A bypassed node is told it was passed by instead of
// processing, and a slot whose node is not found is skipped.
void run_insert_chain(const std::vector<PluginSlot>* slots, const ChannelFxNode::InsertLookup& lookup,
                      AudioBuffer& buffer, size_t frames, size_t first, size_t last) {
    if (!slots || !lookup) return;
    last = std::min(last, slots->size());
    for (size_t i = first; i < last; ++i) {
        const PluginSlot& slot = (*slots)[i];
        AudioNode* node = lookup(slot.node_id);
        if (!node) continue;
        if (slot.bypass)
            node->passed_by();
        else
            node->process(buffer, frames);
    }
}

void pass_insert_chain_by(const std::vector<PluginSlot>* slots, const ChannelFxNode::InsertLookup& lookup) {
    if (!slots || !lookup) return;
    for (const PluginSlot& slot : *slots)
        if (AudioNode* node = lookup(slot.node_id)) node->passed_by();
}

ChannelFxNode::ChannelFxNode() {
    num_inputs = 2;
    num_outputs = 2;
}

ChannelFxNode::~ChannelFxNode() = default;

// Null unless the latest process call wrote a key, so a reader must handle a missing one.
const float* ChannelFxNode::aux_output(int index) {
    return index == kChannelFxKeyAuxOutput && key_source && key_written ? key_feed.data() : nullptr;
}

void ChannelFxNode::reserve_key_buffer(size_t floats) {
    if (key_feed.size() < floats) key_feed.resize(floats, 0.0f);
}

bool ChannelFxNode::audible() const {
    return !muted.load(std::memory_order_relaxed) && !solo_muted.load(std::memory_order_relaxed);
}

bool ChannelFxNode::now_audible() const noexcept {
    return forced_audible.load(std::memory_order_relaxed) || audible();
}

void ChannelFxNode::refresh_gain_target() { fade_gain = audible() ? 1.0f : 0.0f; }

void ChannelFxNode::prepare_delay_ring(std::uint64_t ring_frames) {
    delay_ring.assign(2 * ring_frames, 0.0f);
    delay_ring_frames = ring_frames;
    delay_write_index = 0;
    compensation_delay = std::min(compensation_delay, ring_frames);
}

// The strip is asked for a snapshot only while it has curves or a gesture in progress. If that
// yields nothing, its stored pan is used, and a pan of exactly 0 leaves the sends not following.
void ChannelFxNode::follow_strip_pan() noexcept {
    if (!strip) return;
    if (strip->curves || strip->gesture_active) {
        if (strip->snapshot_send_pan(send_pan_state)) {
            sends_follow_pan = 1;
            return;
        }
    }
    send_pan_state.active = 0;
    const float p = strip->pan.load(std::memory_order_relaxed);
    sends_follow_pan = p != 0.0f;
    if (p != followed_pan) {
        followed_pan = p;
        send_pan_gains(std::clamp(p, -1.0f, 1.0f), send_pan_state.left, send_pan_state.right);
    }
}

// When a key is needed, a solo alone does not stop the chain; only a mute does. Forced audibility
// overrides both.
bool ChannelFxNode::chain_silenced() const noexcept {
    const bool audible_now = now_audible();
    return needs_key() ? (muted.load(std::memory_order_relaxed) && !audible_now) : !audible_now;
}

// False means the chain can be skipped. A silenced chain keeps running while an armed fade is
// above 0, so the fade has signal to work on.
bool ChannelFxNode::process_chain_input(AudioBuffer& buffer, size_t frames) noexcept {
    if (frames == 0) return true;
    if (chain_silenced() && (!fade_armed || fade_gain == 0.0f)) return false;
    if (buffer.channels == 2)
        delay_stereo(buffer.data, frames, delay_ring.data(), delay_ring_frames, compensation_delay, delay_write_index);
    return true;
}

void ChannelFxNode::process(AudioBuffer& buffer, size_t frames) {
    key_written = 0;
    key_feed_valid = 0;
    follow_strip_pan();
    if (frames == 0) return;

    const bool is_muted = muted.load(std::memory_order_relaxed);
    const bool audible_now = now_audible();
    const bool key = needs_key();
    // A solo sets the flag and it outlasts the solo: released at a fade_gain of 0.3, it stays set
    // until a block begins with the gain at 1. A mute clears it at once.
    if (is_muted)
        audibility_deferred = 0;
    else if (solo_muted.load(std::memory_order_relaxed))
        audibility_deferred = 1;
    else if (!fade_armed || fade_gain == 1.0f)
        audibility_deferred = 0;
    // Otherwise a fade back in after a solo stays deferred until it completes.

    const size_t floats = frames * size_t(std::max(buffer.channels, 0));
    const bool key_fits = buffer.channels == 2 && key_feed.size() >= 2 * frames;
    if (!process_chain_input(buffer, frames)) {
        pass_insert_chain_by(inserts, insert_lookup);
        zero_samples(buffer.data, floats);
        // The key is written as zeros rather than left unwritten, so its reader gets silence and
        // not null.
        if (key && key_fits) {
            zero_samples(key_feed.data(), 2 * frames);
            key_written = 1;
        }
        return;
    }

    run_insert_chain(inserts, insert_lookup, buffer, frames);

    if (key && key_fits) {
        // The chain may still run for a muted channel's fade, but its key goes silent immediately.
        if (is_muted)
            zero_samples(key_feed.data(), 2 * frames);
        else
            std::memcpy(key_feed.data(), buffer.data, 2 * frames * sizeof(float));
        key_written = 1;
    }
    key_feed_valid = key_duty && audibility_deferred ? key_written : 0;
    audible_after_block = audible_now;

    if (fade_armed) {
        const bool forced = forced_audible.load(std::memory_order_relaxed);
        replay_fade = !forced;
        // Saved before fade_stereo moves fade_gain, so a replay starts from the same gain.
        replay_gain = fade_gain;
        // Forced output leaves unfaded, with fade_gain held where it was.
        if (forced) return;
        if (buffer.channels == 2) fade_stereo(buffer.data, frames, fade_gain, audible_now ? 1.0f : 0.0f);
        // Also clears blocks that are not stereo, which the fade above skips.
        if (!audible_now && replay_gain == 0.0f) zero_samples(buffer.data, floats);
    } else {
        replay_fade = 0;
        replay_gain = fade_gain;
        if (!audible_now) zero_samples(buffer.data, floats);
    }
}

// Expects stereo samples and the state left by process for the same block. The fade runs on a
// local copy of the gain, so fade_gain does not advance twice.
void ChannelFxNode::replay_audibility(float* samples, size_t frames) const noexcept {
    if (replay_fade) {
        float g = replay_gain;
        fade_stereo(samples, frames, g, audible_after_block ? 1.0f : 0.0f);
        if (!audible_after_block && replay_gain == 0.0f) zero_samples(samples, 2 * frames);
    } else if (!audible_after_block) {
        zero_samples(samples, 2 * frames);
    }
}

}  // namespace zendri
