/*
 * Runs the clicks and the transport hold ahead of a recording, then hands over to the timeline at
 * an exact frame. configure() sets length and spacing under the graph lock; process() then counts
 * remaining_samples_ down block by block, rendering through AudioEngine::process_audio. Zero
 * remaining samples means no count-in, and the transport's count_in_hold follows that count.
 */
#include "engine/core/record_count_in.h"

#include <cmath>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/media/input_node.h"
#include "engine/timeline/metronome.h"

namespace zendri {

namespace {

void refuse_during_offline_render(GraphLockClaim& claim) {
    if (claim.refuse_foreign_caller()) {
        throw std::runtime_error("Recording count-in rejected: offline render in progress");
    }
}

}  // namespace

void RecordCountIn::configure(AudioEngine& engine, double spacing, int click_count, int beats_per_bar) {
    refuse_during_offline_render(engine.graph_);
    // The length cap is 600 seconds at the engine's rate, 28,800,000 samples at 48000 Hz, which
    // also keeps the rounding below in range. Zero clicks are valid and leave the hold off.
    const bool valid = click_count >= 0 && click_count <= 256 && std::isfinite(spacing) && spacing >= 1.0 &&
                       beats_per_bar >= 1 && beats_per_bar <= 128 &&
                       static_cast<double>(click_count) * spacing <= engine.sample_rate() * 600.0;
    if (!valid) throw std::invalid_argument("Invalid recording count-in");
    GraphLockHold hold(engine, GraphLockReason::RecordingEdge, "configure");
    engine.flush_command_queue_locked();
    total_samples = std::llround(static_cast<double>(click_count) * spacing);
    samples_per_click = spacing;
    clicks = click_count;
    accent_every = beats_per_bar;
    next_click = 0;
    remaining_samples_ = total_samples;
    engine.transport->count_in_hold = total_samples > 0;
}

void RecordCountIn::cancel(AudioEngine& engine) {
    refuse_during_offline_render(engine.graph_);
    GraphLockHold hold(engine, GraphLockReason::RecordingEdge, "cancel");
    engine.flush_command_queue_locked();
    // Once the count-in has run out the timeline is already rolling, so cancel then leaves the
    // transport alone.
    if (remaining_samples_ > 0) {
        // The transport was started for the count-in: stop and rewind it.
        engine.transport->stop();
        // Must follow stop(), so the scheduler seeks to the position the transport holds after
        // stopping.
        engine.scheduler->seek(engine.transport->position_samples);
    }
    remaining_samples_ = 0;
    engine.transport->count_in_hold = false;
}

std::uint32_t RecordCountIn::clicks_remaining() const {
    if (!(samples_per_click > 0.0) || remaining_samples_ <= 0) return 0;
    // Rounds up, so a click interval already begun still counts: 24001 samples left at a spacing
    // of 24000 give 2.
    return static_cast<std::uint32_t>(std::ceil(static_cast<double>(remaining_samples_) / samples_per_click));
}

void RecordCountIn::process(AudioEngine& engine, AudioBuffer& buffer) {
    const auto frames = static_cast<std::int64_t>(buffer.frames);
    const std::int64_t n = std::min(remaining_samples_, frames);
    const std::int64_t elapsed = total_samples - remaining_samples_;
    Metronome* metronome = engine.metronome;
    if (metronome) metronome->count_in_forced.store(true, std::memory_order_relaxed);

    while (next_click < clicks) {
        // Computed from the click index, not by adding up rounded steps, so fractional spacings do
        // not drift: 22050.5 puts clicks at 0, 22051 and 44101.
        const auto t = static_cast<std::int64_t>(std::llround(samples_per_click * next_click));
        // A click exactly on the end of this part belongs to the next block.
        if (t >= elapsed + n) break;
        if (metronome)
            metronome->trigger_click(static_cast<std::uint64_t>(std::max<std::int64_t>(0, t - elapsed)),
                                     next_click % accent_every == 0);
        ++next_click;
    }

    in_count_in_ = 1;
    // Nonzero only when the count-in ends inside this block: with 96000 samples in blocks of 512,
    // the last block has n = 256 and 256 frames left for the timeline.
    split_block_frames_ = n < frames ? static_cast<std::uint64_t>(frames) : 0;
    count_in_frames_ = static_cast<std::uint64_t>(n);
    split_host_ticks_ = n < frames ? AudioEngine::now_host_ticks() : 0;
    const int channels = buffer.channels;
    AudioBuffer first{buffer.data, static_cast<size_t>(n), channels};
    engine.process_audio(first);

    remaining_samples_ -= n;
    // Updated before the second part renders, so the timeline part no longer sees the hold.
    engine.transport->count_in_hold = remaining_samples_ > 0;
    if (metronome) metronome->count_in_forced.store(false, std::memory_order_relaxed);

    if (n < frames) {
        if (engine.device_.test_input_active() && engine.input_node)
            engine.input_node->consume_prefix(static_cast<size_t>(n));
        after_count_in_ = 1;
        AudioBuffer rest{buffer.data + static_cast<size_t>(n) * static_cast<size_t>(channels),
                         static_cast<size_t>(frames - n), channels};
        engine.process_audio(rest);
        after_count_in_ = 0;
    }
    split_block_frames_ = 0;
    in_count_in_ = 0;
}

void AudioEngine::end_count_in() noexcept {
    count_in.reset();
    transport->count_in_hold = false;
}

void AudioEngine::stop_transport() noexcept {
    end_count_in();
    transport->stop();
}

void AudioEngine::prepare_record_count_in(double click_frames, int clicks, int beats_per_bar) {
    count_in.configure(*this, click_frames, clicks, beats_per_bar);
}

void AudioEngine::cancel_record_count_in() { count_in.cancel(*this); }

}  // namespace zendri
