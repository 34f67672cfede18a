/*
 * Waits for the audio callback, reports its statistics and runs the continuity probe, which keeps
 * a copy of the audio output. A block comes in through capture_continuity_block and lands either
 * in fixed buffers, read back as a snapshot after capture stops, or in a ring that can be drained
 * while blocks keep coming. Calls that replace or read that storage hold probe.mutex, which the
 * block's path does not take; a gate and atomic pointers connect the two sides. Starting either
 * mode closes the gate, swaps the storage, publishes its pointer and opens the gate last.
 */
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/core/callback_wait.h"

namespace zendri {

// True means there is nothing left to wait for, which is not proof that the target was reached:
// the loop also ends once blocks may no longer run. False means 500,000,000 host ticks passed with
// the count still short.
bool wait_for_callback_epoch(const AudioEngine& engine, std::uint64_t target) {
    const std::uint64_t started = AudioEngine::now_host_ticks();
    while (engine.callback_epoch_count() < target && engine.blocks_may_run()) {
        if (AudioEngine::now_host_ticks() - started >= 500'000'000ull) return false;
        sched_yield();
    }
    return true;
}

// True leaves the gate closed with nobody inside. False means the close was taken back after 500
// ms, so the gate is open again and the caller must treat what it guards as still in use.
bool CallbackGate::close() {
    if (begin_close()) return true;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (inside(state_.load(std::memory_order_acquire)) == 0) return true;
        if (std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(500)) {
            if (withdraw_close()) return false;
            // Left meanwhile, or (callbacks on several threads) one found it
            // closed: that block is gone from what the gate feeds, so the close
            // holds and waits for the others inside.
            if (inside(state_.load(std::memory_order_acquire)) == 0) return true;
        }
        sched_yield();
    }
}

// Clears the closed bit only while somebody is inside and kPassedClosed is unset. A failed
// exchange reloads s, so both conditions are tested again on the fresh value before the next try.
// False means the close still stands.
bool CallbackGate::withdraw_close() {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    while (inside(s) != 0 && (s & kPassedClosed) == 0) {
        if (state_.compare_exchange_weak(s, s & ~kClosed, std::memory_order_acq_rel, std::memory_order_acquire))
            return true;
    }
    return false;
}

void AudioEngine::record_callback_stats(double duration_us, std::size_t frames) {
    stats.record(duration_us, frames, sample_rate());
}

AudioStats AudioEngine::get_audio_stats() const {
    AudioStats out;
    // The time one block may take, in microseconds: 480 frames at 48000 Hz give 10000. A rate of
    // zero gives a budget of 0 instead of a division by zero.
    const double budget =
        sample_rate() > 0.0 ? static_cast<double>(block_frames()) / sample_rate() * 1000000.0 : 0.0;
    stats.fill(out, budget);
    // Each counter is loaded on its own with relaxed order, so a block running meanwhile may show
    // in one figure and not yet in another.
    out.silence_callback_count = static_cast<std::int64_t>(silence_callback_count.load(std::memory_order_relaxed));
    out.silence_frame_count = static_cast<std::int64_t>(silence_frame_count.load(std::memory_order_relaxed));
    out.graph_lock_window_count = static_cast<std::int64_t>(graph_.lock_state().window_count.load(std::memory_order_relaxed));
    out.callback_telemetry_count = telemetry.count();
    out.last_callback_frame_count = telemetry.last_frame_count.load(std::memory_order_relaxed);
    return out;
}

void AudioEngine::reset_audio_stats() { stats.reset(); }

std::vector<CallbackTelemetry> AudioEngine::get_callback_telemetry(std::uint64_t since_seq) const {
    return telemetry.since(since_seq);
}

bool AudioEngine::continuity_capture_active() const { return probe.gate.is_open(); }

void AudioEngine::capture_continuity_block(const float* input, const float* output, std::size_t frames,
                                           std::uint64_t probe_start_frame, std::uint64_t seq) {
    if (!output || output_channels() <= 0) return;
    // A refused enter returns without leave; only a successful one is paired with it. Everything
    // between the two may use the probe's raw pointers, because close waits for the block to
    // leave.
    if (!probe.gate.enter()) return;
    record_continuity_block(input, output, frames, probe_start_frame, seq);
    probe.gate.leave();
}

// Runs only inside the capture gate. The pointer that is set picks the destination: a stream start
// leaves capture_active null and a capture start leaves stream_active null.
void AudioEngine::record_continuity_block(const float* input, const float* output, std::size_t frames,
                                          std::uint64_t probe_start_frame, std::uint64_t seq) {
    const auto out_width = static_cast<std::size_t>(output_channels());
    if (AudioRingBuffer* ring = probe.stream_active.load(std::memory_order_acquire)) {
        // The first channel is picked out of the interleaved output through a small stack buffer,
        // so this step needs no heap. A block of 600 frames goes through as 256, 256 and 88.
        float chunk[256];
        std::uint64_t written = 0;
        for (std::size_t k = 0; k < frames;) {
            const std::size_t n = std::min<std::size_t>(256, frames - k);
            for (std::size_t i = 0; i < n; ++i) chunk[i] = output[(k + i) * out_width];
            written += ring->write(chunk, n);
            k += n;
        }
        // Whatever the ring did not accept counts as dropped, while the total counts every frame
        // offered: if 500 of 600 frames fit, the total grows by 600 and the drops by 100.
        probe.stream_dropped_frames.fetch_add(frames - written, std::memory_order_relaxed);
        probe.stream_total_frames.fetch_add(frames, std::memory_order_relaxed);
    }
    float* internal = probe.capture_active.load(std::memory_order_acquire);
    if (!internal) return;
    float* loopback = probe.loopback_active.load(std::memory_order_acquire);
    const std::uint64_t capacity = probe.capacity_frames;
    // The fetch_add claims the range of positions this block writes and returns where it starts.
    // The total keeps growing past the capacity, which is how the snapshot later knows how much
    // was overwritten.
    const std::uint64_t old = probe.capture_total_frames.fetch_add(frames, std::memory_order_acq_rel);
    // Zero stands for a block without a number and is not recorded. The exchange succeeds only
    // while first_seq is still 0, so the first numbered block stays there while last_seq follows
    // each later one.
    if (seq != 0) {
        std::uint64_t none = 0;
        probe.first_seq.compare_exchange_strong(none, seq, std::memory_order_relaxed);
        probe.last_seq.store(seq, std::memory_order_relaxed);
    }
    std::int64_t unset = -1;
    probe.probe_start_frame.compare_exchange_strong(unset, static_cast<std::int64_t>(probe_start_frame),
                                                    std::memory_order_relaxed);
    const bool with_input = input && input_enabled() && input_channels() > 0;
    if (with_input) probe.loopback_seen.store(true, std::memory_order_relaxed);
    const auto in_width = static_cast<std::size_t>(std::max(input_channels(), 1));
    for (std::size_t k = 0; k < frames; ++k) {
        // Wraps around the buffer: with a capacity of 1000 and old at 990, a block of 20 frames
        // fills 990 to 999 and then 0 to 9. Capacity is at least 1 whenever capture_active is set.
        const std::uint64_t at = (old + k) % capacity;
        internal[at] = output[k * out_width];
        // Without input, zeros are written so that both buffers stay aligned frame for frame and
        // no samples from an earlier lap remain.
        if (loopback) loopback[at] = with_input ? input[k * in_width] : 0.0f;
    }
}

void AudioEngine::configure_continuity_probe(double tone_hz, float tone_amplitude,
                                             std::uint32_t click_interval_frames, float click_amplitude,
                                             std::uint32_t click_width_frames) {
    std::lock_guard<std::mutex> lock(probe.mutex);
    if (probe.render_gate.is_open())
        throw std::runtime_error("Disable the continuity probe before changing its configuration");
    if (continuity_capture_active())
        throw std::runtime_error("Stop continuity capture before changing probe configuration");
    // NaN and infinity are replaced by a default before any clamping, since a clamp would let NaN
    // through.
    probe.tone_hz = std::isfinite(tone_hz) ? std::max(tone_hz, 1.0) : 997.0;
    probe.tone_amplitude = std::isfinite(tone_amplitude) ? std::clamp(tone_amplitude, 0.0f, 0.45f) : 0.18f;
    probe.click_interval_frames = std::max<std::uint32_t>(click_interval_frames, 64);
    probe.click_amplitude = std::isfinite(click_amplitude) ? std::clamp(click_amplitude, 0.0f, 0.5f) : 0.45f;
    // The width is at least 2 and at most a quarter of the interval: an interval of 100 turns a
    // width of 40 into 25. The minimum interval of 64 keeps that quarter at 16 or more, so the two
    // limits cannot conflict.
    probe.click_width_frames =
        click_width_frames < 2 ? 2 : std::min(click_width_frames, probe.click_interval_frames / 4);
}

void AudioEngine::reset_continuity_probe() {
    std::lock_guard<std::mutex> lock(probe.mutex);
    if (probe.render_gate.is_open())
        throw std::runtime_error("Disable the continuity probe before resetting its phase");
    if (continuity_capture_active()) throw std::runtime_error("Stop continuity capture before resetting probe phase");
    probe.phase = 0.0;
    probe.frame = 0;
}

// A disabled probe's settings and phase are the control side's: a block still
// rendering it keeps it enabled (refused only while one stays inside 500 ms).
void AudioEngine::set_continuity_probe_enabled(bool on) {
    std::lock_guard<std::mutex> lock(probe.mutex);
    if (on)
        probe.render_gate.open();
    else if (!probe.render_gate.close())
        throw std::runtime_error("Audio callback did not quiesce; continuity probe remains enabled");
}

void AudioEngine::start_continuity_capture(std::uint64_t max_frames) {
    if (max_frames < 1 || max_frames > 30'000'000)
        throw std::invalid_argument("Continuity capture max_frames must be in [1, 30000000]");
    // Allocated before the lock and before the old capture is stopped, so a failed allocation
    // leaves that capture running. After the swaps these vectors hold the old buffers, which are
    // freed once the mutex is released.
    std::vector<float> internal(max_frames, 0.0f), loopback(max_frames, 0.0f);
    std::lock_guard<std::mutex> lock(probe.mutex);
    // Must come before the storage changes, because a block inside the gate writes through raw
    // pointers into it. If it throws, nothing has been replaced yet.
    quiesce_continuity();
    probe.stream.reset();
    probe.capture_internal.swap(internal);
    probe.capture_loopback.swap(loopback);
    probe.capacity_frames = max_frames;
    probe.capture_total_frames.store(0);
    probe.loopback_seen.store(false);
    probe.probe_start_frame.store(-1);
    probe.seq_at_start = telemetry.count();
    probe.first_seq.store(0);
    probe.last_seq.store(0);
    probe.loopback_active.store(probe.capture_loopback.data(), std::memory_order_release);
    probe.capture_active.store(probe.capture_internal.data(), std::memory_order_release);
    // Opened last, so a block that gets in finds the buffers, capacity and counters of this
    // capture.
    probe.gate.open();
}

void AudioEngine::stop_continuity_capture() {
    std::lock_guard<std::mutex> lock(probe.mutex);
    // The buffers and the stream ring stay allocated, so the snapshot or the remaining stream
    // frames can still be read afterwards.
    quiesce_continuity();
}

// Refused only while a block stays inside the capture for the whole wait: no
// other block ran meanwhile, so the capture goes on with nothing missing.
void AudioEngine::quiesce_continuity() {
    if (!probe.gate.close())
        throw std::runtime_error("Audio callback did not quiesce; continuity capture remains active");
    probe.stream_active.store(nullptr, std::memory_order_release);
    probe.capture_active.store(nullptr, std::memory_order_release);
    probe.loopback_active.store(nullptr, std::memory_order_release);
}

ContinuityCaptureSnapshot AudioEngine::get_continuity_capture() const {
    const ContinuityProbe& p = probe;
    std::lock_guard<std::mutex> lock(p.mutex);
    if (continuity_capture_active()) throw std::runtime_error("Stop continuity capture before reading its snapshot");
    ContinuityCaptureSnapshot snap;
    const std::uint64_t total = p.capture_total_frames.load();
    const std::uint64_t n = std::min(p.capacity_frames, total);
    snap.sample_rate = sample_rate();
    snap.capacity_frames = p.capacity_frames;
    snap.total_frames = total;
    // Older frames were overwritten: a total of 2500 with a capacity of 1000 keeps 1000 frames and
    // drops 1500. The copy then starts at index 1500 % 1000 = 500, the oldest frame kept.
    snap.retained_start_frame = snap.dropped_frames = total - n;
    snap.loopback_available = p.loopback_seen.load();
    const std::uint64_t first = p.first_seq.load(), last = p.last_seq.load();
    // The start is the number before the first block, so blocks 5 to 8 give 4 and 8. With no
    // numbered block both ends fall back to the count at the start, an empty range.
    snap.callback_seq_start = first != 0 ? first - 1 : p.seq_at_start;
    snap.callback_seq_end = last != 0 ? last : p.seq_at_start;
    const std::int64_t start = p.probe_start_frame.load();
    snap.probe_start_frame = start < 0 ? 0 : static_cast<std::uint64_t>(start);
    snap.tone_hz = p.tone_hz;
    snap.tone_amplitude = p.tone_amplitude;
    snap.click_interval_frames = p.click_interval_frames;
    snap.click_amplitude = p.click_amplitude;
    snap.click_width_frames = p.click_width_frames;
    // Also keeps the modulo below from dividing by zero, since starting a stream sets the capacity
    // to 0.
    if (n == 0) return snap;
    snap.internal_output.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i)
        snap.internal_output.push_back(p.capture_internal[(snap.retained_start_frame + i) % p.capacity_frames]);
    if (snap.loopback_available) {
        snap.loopback_input.reserve(n);
        for (std::uint64_t i = 0; i < n; ++i)
            snap.loopback_input.push_back(p.capture_loopback[(snap.retained_start_frame + i) % p.capacity_frames]);
    }
    return snap;
}

void AudioEngine::start_continuity_stream(std::uint64_t capacity_frames) {
    if (capacity_frames < 1024 || capacity_frames > 1048576)
        throw std::invalid_argument("Continuity stream capacity must be 1024..1048576 frames");
    auto ring = std::make_unique<AudioRingBuffer>(static_cast<std::size_t>(capacity_frames));
    std::lock_guard<std::mutex> lock(probe.mutex);
    quiesce_continuity();
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<float>().swap(probe.capture_internal);
    std::vector<float>().swap(probe.capture_loopback);
    probe.capacity_frames = 0;
    probe.capture_total_frames.store(0);
    probe.stream_total_frames.store(0);
    probe.stream_dropped_frames.store(0);
    probe.stream = std::move(ring);
    probe.stream_active.store(probe.stream.get(), std::memory_order_release);
    probe.gate.open();
}

ContinuityStreamChunk AudioEngine::read_continuity_stream(std::uint64_t maximum_frames) {
    if (maximum_frames < 1 || maximum_frames > 1048576)
        throw std::invalid_argument("Continuity stream read must be 1..1048576 frames");
    // Keeps the ring from being replaced during the read. The gate is not closed, so blocks may go
    // on writing.
    std::lock_guard<std::mutex> lock(probe.mutex);
    ContinuityStreamChunk chunk;
    if (!probe.stream) return chunk;
    const std::size_t n = std::min<std::size_t>(probe.stream->available_read(), maximum_frames);
    chunk.output.resize(n);
    // Trims the chunk to what the read delivered, in case that is less than n.
    chunk.output.resize(probe.stream->read(chunk.output.data(), n));
    // Both counts run from the start of the stream, not from the last read, and may already
    // include frames that arrived after this chunk was taken.
    chunk.total_frames = probe.stream_total_frames.load(std::memory_order_relaxed);
    chunk.dropped_frames = probe.stream_dropped_frames.load(std::memory_order_relaxed);
    return chunk;
}

}  // namespace zendri
