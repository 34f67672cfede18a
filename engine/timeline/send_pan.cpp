#include "engine/timeline/send_pan.h"

#include <algorithm>
#include <cmath>

namespace zendri {

void send_pan_gains(float pan, float& left, float& right) {
    const float theta = (pan + 1.0f) * 0.5f * 1.5707964f;
    left = std::max(std::cos(theta), 0.0f) / 0.70710677f;
    right = std::max(std::sin(theta), 0.0f) / 0.70710677f;
}

// Pan lanes are followed once the track mix timeline supplies its spans; until
// then an active send follows its static pan and the manual pan ramp.
void SendPan::add(float* dst, const float* src, size_t frames, float& gain_current, float gain_target,
                  unsigned& ramp_left) const {
    const bool ramping = ramp_left != 0;
    float g = gain_current;
    unsigned r = ramp_left;
    float fl = left, fr = right;
    float c = manual_value;
    unsigned mr = manual_ramp;
    const float t = manual_held ? manual_target : pan;
    if (active && mr == 0) send_pan_gains(t, fl, fr);
    for (size_t f = 0; f < frames; ++f) {
        if (r > 0) {
            g = g + (gain_target - g) / float(r);
            --r;
        }
        if (active && mr > 0) {
            c = c + (t - c) / float(mr);
            --mr;
            send_pan_gains(c, fl, fr);
        }
        dst[2 * f] = std::fma(g * src[2 * f], fl, dst[2 * f]);
        dst[2 * f + 1] = std::fma(g * src[2 * f + 1], fr, dst[2 * f + 1]);
    }
    if (ramping) {
        ramp_left = r;
        gain_current = r == 0 ? gain_target : g;
    }
}

}  // namespace zendri
