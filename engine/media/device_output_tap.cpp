/*
 * Moves a routed node's stereo samples into a preallocated capture buffer and silences the
 * originals, with successive calls appending until the buffer overruns.
 */
#include "engine/media/device_output_tap.h"

#include <cstring>

namespace zendri {

DeviceOutputTap::DeviceOutputTap() : capture(2 * kCaptureFrames, 0.0f) {}

void DeviceOutputTap::take(float* samples, size_t frames) noexcept {
    if (!on()) {
        fill = 0;
        return;
    }
    // The first test guards the subtraction: after an overrun fill is 4097, and 4096 - 4097 would
    // wrap to a huge unsigned value.
    if (fill <= kCaptureFrames && frames <= kCaptureFrames - fill) {
        std::memcpy(capture.data() + 2 * fill, samples, 2 * frames * sizeof(float));
        fill += frames;
    } else {
        fill = kOverrun;
    }
    std::memset(samples, 0, 2 * frames * sizeof(float));
}

void DeviceOutputTap::take_silence(size_t frames) noexcept {
    if (!on()) {
        fill = 0;
        return;
    }
    if (fill <= kCaptureFrames && frames <= kCaptureFrames - fill) {
        std::memset(capture.data() + 2 * fill, 0, 2 * frames * sizeof(float));
        fill += frames;
    } else {
        fill = kOverrun;
    }
}

}  // namespace zendri
