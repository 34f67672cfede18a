#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/core/callback_wait.h"
#include "engine/media/audio_ring_buffer.h"

namespace zendri {

struct ContinuityCaptureSnapshot {
    std::vector<float> internal_output;
    std::vector<float> loopback_input;
    double sample_rate = 0;
    std::uint64_t capacity_frames = 0;
    std::uint64_t total_frames = 0;
    std::uint64_t retained_start_frame = 0;
    std::uint64_t dropped_frames = 0;
    bool loopback_available = false;
    std::uint64_t callback_seq_start = 0;
    std::uint64_t callback_seq_end = 0;
    std::uint64_t probe_start_frame = 0;
    double tone_hz = 0;
    float tone_amplitude = 0;
    std::uint32_t click_interval_frames = 0;
    float click_amplitude = 0;
    std::uint32_t click_width_frames = 0;
};

struct ContinuityStreamChunk {
    std::vector<float> output;
    std::uint64_t total_frames = 0;
    std::uint64_t dropped_frames = 0;
};

// A known test signal (a sine tone with periodic alternating clicks) that can
// replace the device output, and a capture of what was sent and what came
// back on a loopback input, for finding dropouts offline.
struct ContinuityProbe {
    mutable std::mutex mutex;
    // Open while the probe is enabled; the callback renders it only inside.
    CallbackGate render_gate;
    double tone_hz = 997.0;
    float tone_amplitude = 0.18f;
    std::uint32_t click_interval_frames = 4093;
    float click_amplitude = 0.45f;
    std::uint32_t click_width_frames = 16;
    double phase = 0.0;
    std::uint64_t frame = 0;

    std::vector<float> capture_internal;
    std::vector<float> capture_loopback;
    std::atomic<float*> capture_active{nullptr};
    std::atomic<float*> loopback_active{nullptr};
    std::uint64_t capacity_frames = 0;
    std::atomic<std::uint64_t> capture_total_frames{0};
    std::atomic<bool> loopback_seen{false};
    std::atomic<std::int64_t> probe_start_frame{-1};
    std::uint64_t seq_at_start = 0;
    std::atomic<std::uint64_t> first_seq{0};
    std::atomic<std::uint64_t> last_seq{0};

    std::unique_ptr<AudioRingBuffer> stream;
    std::atomic<AudioRingBuffer*> stream_active{nullptr};
    // Open while a capture or stream runs; the callback records only inside.
    CallbackGate gate;
    std::atomic<std::uint64_t> stream_total_frames{0};
    std::atomic<std::uint64_t> stream_dropped_frames{0};
};

}  // namespace zendri
