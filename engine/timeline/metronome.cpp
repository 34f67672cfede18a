/*
 * Plays clicks as one decaying sine voice added to whatever the buffer already holds. Clicks
 * queued before a block are sorted by frame offset, started at their frames and then dropped, so
 * the queue serves one block at a time. The voice's own state outlives the block, so a click begun
 * near the end rings on into the next.
 */
#include "engine/timeline/metronome.h"

#include <cmath>

namespace zendri {

namespace {
constexpr float kTwoPi = 6.28318530717958647692f;
// The click's pitch and length are fixed in samples at this rate whatever the
// device runs at, so it sounds the same length in samples on every device.
constexpr float kClickRate = 44100.0f;
}  // namespace

Metronome::Metronome() {
    num_inputs = 0;
    num_outputs = 2;
}

Metronome::~Metronome() = default;

void Metronome::trigger_click(std::uint64_t frame_offset, bool accented) {
    if (pending_count >= kMaxPending) return;
    pending_clicks[static_cast<size_t>(pending_count++)] = PendingClick{frame_offset, static_cast<std::uint8_t>(accented), 1};
}

void Metronome::set_time_signature(std::int32_t bpb, std::int32_t unit) {
    beats_per_bar = bpb;
    beat_unit = unit;
}

// There is a single voice, so this cuts off a click still ringing. Phase zero makes the first
// sample sin(0), a start from silence.
void Metronome::start_click(float hz) {
    frequency = hz;
    phase = 0.0f;
    remaining = length = kClickLength;
}

// The envelope falls from 1 at the first sample to about exp(-6), or 0.0025, at the last. Callers
// check first that remaining is at least 1.
float Metronome::next_sample(float scale) {
    const float s = scale * std::sin(phase) *
                    std::exp((1.0f - static_cast<float>(remaining) / static_cast<float>(length)) * -6.0f);
    phase += frequency * kTwoPi / kClickRate;
    if (phase > kTwoPi) phase -= kTwoPi;
    --remaining;
    return s;
}

float Metronome::generate_click_sample() { return remaining < 1 ? 0.0f : next_sample(1.0f); }

void Metronome::process(AudioBuffer& buffer, size_t frames) {
    if (!enabled && !count_in_forced.load(std::memory_order_relaxed)) {
        pending_count = 0;
        output_tap.take_silence(frames);
        return;
    }
    // Stable insertion sort: clicks at one offset keep their queue order.
    for (std::int32_t i = 1; i < pending_count; ++i) {
        const PendingClick item = pending_clicks[static_cast<size_t>(i)];
        std::int32_t j = i - 1;
        while (j >= 0 && pending_clicks[static_cast<size_t>(j)].frame_offset > item.frame_offset) {
            pending_clicks[static_cast<size_t>(j + 1)] = pending_clicks[static_cast<size_t>(j)];
            --j;
        }
        pending_clicks[static_cast<size_t>(j + 1)] = item;
    }
    const auto channels = static_cast<size_t>(buffer.channels > 0 ? buffer.channels : 0);
    std::int32_t next = 0;
    for (size_t f = 0; f < frames; ++f) {
        // Clicks sharing an offset all start here in turn, so the last one queued is the one
        // heard. An offset at or past frames is not reached and goes when the queue is emptied.
        while (next < pending_count && pending_clicks[static_cast<size_t>(next)].frame_offset <= f) {
            PendingClick& click = pending_clicks[static_cast<size_t>(next++)];
            start_click(click.accented ? 1200.0f : 800.0f);
            click.waiting = 0;
        }
        if (remaining < 1) continue;
        const float s = next_sample(volume);
        // Without data the voice still advances, so its timing holds.
        if (buffer.data)
            for (size_t c = 0; c < channels; ++c) buffer.data[f * channels + c] += s;
    }
    pending_count = 0;
    if (buffer.channels == 2 && buffer.data) output_tap.take(buffer.data, frames);
}

}  // namespace zendri
