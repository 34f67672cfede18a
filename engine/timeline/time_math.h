#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace zendri {

// Converting a double to an integer is undefined when the value is not
// representable, and musical positions come from the host unchecked. Every
// double-to-i64 conversion of the timeline goes through here: NaN and
// infinities become 0, finite values beyond the i64 range saturate, and
// everything else truncates toward zero.
inline std::int64_t truncate_to_i64(double value) noexcept {
    if (!std::isfinite(value)) return 0;
    // 2^63 is exactly representable; every double below it fits in i64.
    constexpr double kLimit = 9223372036854775808.0;
    if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
    if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

inline std::int64_t saturating_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    return r;
}

// a - b as a double without first overflowing in i64 (bar numbers near the
// ends of the range would otherwise wrap).
inline double difference_as_double(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return static_cast<double>(r);
    return static_cast<double>(static_cast<long double>(a) - static_cast<long double>(b));
}

}  // namespace zendri
