/*
 * Scales a stereo key block in place by a channel strip's gain and pan, loaded once per block.
 * Without a strip, or at another width, the block passes unchanged; a centred pan gives each side
 * about 0.707 of the gain.
 */
#include "engine/control/key_tap.h"

#include <cmath>

#include "engine/timeline/channel_strip.h"

namespace zendri {

KeyTap::~KeyTap() = default;

void KeyTap::process(AudioBuffer& buffer, size_t frames) {
    if (!strip || buffer.channels != 2) return;
    const float g = strip->gain.load(std::memory_order_relaxed);
    float p = strip->pan.load(std::memory_order_relaxed);
    p = p < -1.0f ? -1.0f : (p > 1.0f ? 1.0f : p);
    // Equal-power pan: hard left keeps only the left channel.
    const double theta = (double(p) + 1.0) * 0.5 * (M_PI / 2.0);
    const float left = g * static_cast<float>(std::cos(theta));
    const float right = g * static_cast<float>(std::sin(theta));
    float* s = buffer.data;
    for (size_t i = 0; i < frames; ++i) {
        s[2 * i] *= left;
        s[2 * i + 1] *= right;
    }
}

}  // namespace zendri
