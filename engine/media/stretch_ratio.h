#pragma once
#include <algorithm>
#include <cmath>

namespace zendri {

// Limits a stretch ratio to [1/16, 16]; anything not positive and finite plays
// at the natural rate (1).
inline double clamp_stretch_ratio(double ratio) noexcept {
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return 1.0;
    return std::clamp(ratio, 1.0 / 16.0, 16.0);
}

}  // namespace zendri
