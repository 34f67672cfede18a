/*
 * Collects stereo audio piece by piece into a fixed capture buffer and hands it back as one block,
 * delayed through a ring if asked. Pieces must add up to exactly the frames that aligned() is
 * asked for, or the block counts as absent. The ring is allocated once on the control side and
 * published through an atomic pointer, so aligned() itself never allocates.
 */
#include "engine/timeline/device_output_tap.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace zendri {

DeviceOutputTap::DeviceOutputTap() : capture(2 * kCaptureFrames, 0.0f) {}

DeviceOutputTap::~DeviceOutputTap() = default;

void DeviceOutputTap::append(const float* samples, std::size_t frames) noexcept {
    // Testing fill first keeps the unsigned subtraction from wrapping once fill is past the
    // capacity.
    if (fill <= kCaptureFrames && frames <= kCaptureFrames - fill) {
        float* at = capture.data() + 2 * fill;
        if (samples)
            std::memcpy(at, samples, 2 * frames * sizeof(float));
        else
            std::memset(at, 0, 2 * frames * sizeof(float));
        fill += frames;
    } else {
        fill = kOverrun;
    }
    has_data = true;
}

void DeviceOutputTap::take(float* samples, std::size_t frames) noexcept {
    if (!on()) {
        fill = 0;
        has_data = false;
        return;
    }
    if (!samples) {
        append(nullptr, frames);
        return;
    }
    append(samples, frames);
    // The audio is moved, not copied: the source is cleared after the append has read it. While
    // the tap is off the source stays untouched.
    std::memset(samples, 0, 2 * frames * sizeof(float));
}

void DeviceOutputTap::take_silence(std::size_t frames) noexcept {
    if (!on()) {
        fill = 0;
        has_data = false;
        return;
    }
    append(nullptr, frames);
}

void DeviceOutputTap::prepare_alignment(std::size_t frames) {
    // Only the first non-zero request allocates; a later, larger one keeps the existing ring.
    if (frames == 0 || ring.load(std::memory_order_acquire)) return;
    // A power of two lets a mask wrap the indices: 3000 frames become 4096.
    const std::size_t capacity = std::bit_ceil(frames);
    ring_storage = std::make_unique<float[]>(2 * capacity);  // value-initialised: silence
    ring_capacity = capacity;
    // Release order makes the capacity and the cleared samples visible to a thread that sees the
    // pointer.
    ring.store(ring_storage.get(), std::memory_order_release);
}

void DeviceOutputTap::restart_alignment() noexcept {
    ring_write = 0;
    ring_filled = 0;
    current_delay = 0;
    silence_frames = 0;
    published_delay.store(0, std::memory_order_relaxed);
}

const float* DeviceOutputTap::aligned(std::size_t frames, std::int64_t delay) noexcept {
    if (frames == 0) return nullptr;
    const bool present = has_data && fill == frames;
    float* block = capture.data();
    if (frames > kCaptureFrames) return present ? block : nullptr;

    float* const samples = ring.load(std::memory_order_acquire);
    const std::size_t d =
        samples ? static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(ring_capacity),
                                                                  std::max<std::int64_t>(delay, 0)))
                : 0;
    if (d != current_delay) {
        // The ring is not fed while the delay is 0, so its old frames must not be played. A change
        // between two non-zero delays keeps the history.
        if (current_delay == 0) {
            ring_filled = 0;
            silence_frames = 0;
        }
        current_delay = d;
        published_delay.store(static_cast<std::uint32_t>(d), std::memory_order_relaxed);
    }
    if (d == 0) return present ? block : nullptr;

    if (!present) {
        // With a delay of 100 and absent 64-frame blocks, two more blocks are returned, and the
        // third gives null.
        if (silence_frames >= d) {
            // The delayed signal has fully drained.
            ring_filled = 0;
            return nullptr;
        }
        std::memset(block, 0, 2 * frames * sizeof(float));
        silence_frames += frames;
    } else {
        silence_frames = 0;
    }
    const std::size_t mask = ring_capacity - 1;
    for (std::size_t f = 0; f < frames; ++f) {
        // The read must come before the write: with the delay equal to the capacity both indices
        // match, and the slot still holds the oldest frame. Unsigned wrap is harmless under the
        // mask: (2 - 5) & 7 is 5.
        const std::size_t from = (ring_write - d) & mask;
        const bool ready = ring_filled >= d;
        const float left = ready ? samples[2 * from] : 0.0f;
        const float right = ready ? samples[2 * from + 1] : 0.0f;
        samples[2 * ring_write] = block[2 * f];
        samples[2 * ring_write + 1] = block[2 * f + 1];
        block[2 * f] = left;
        block[2 * f + 1] = right;
        ring_filled = std::min(ring_filled + 1, ring_capacity);
        ring_write = (ring_write + 1) & mask;
    }
    return block;
}

}  // namespace zendri
