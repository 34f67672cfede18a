#pragma once
#include <cmath>
#include <cstdint>

// Frame conversions of the clip node. Positions come from tempo-map and rate
// arithmetic, so a degenerate clip (huge beats, zero rates) can produce values
// beyond the 64-bit range or NaN; those saturate (NaN gives -1) instead of
// being undefined conversions.
namespace zendri::clip_math {

inline int64_t saturate_frame(double x) {
    if (std::isnan(x)) return -1;
    if (x >= 9.2e18) return INT64_MAX;
    if (x <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(x);
}

// Toward zero, as a source position becomes a frame.
inline int64_t trunc_frame(double x) { return saturate_frame(x); }
inline int64_t floor_frame(double x) { return saturate_frame(std::floor(x)); }
inline int64_t ceil_frame(double x) { return saturate_frame(std::ceil(x)); }
// Halves away from zero.
inline int64_t round_frame(double x) { return saturate_frame(std::round(x)); }

}  // namespace zendri::clip_math
