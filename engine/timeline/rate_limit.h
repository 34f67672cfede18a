// The sample rates the engine runs at, and every rate a caller hands it (a
// node's, a stretch's, a render's output) is held to: 1 Hz to 768 kHz.
// Buffers and filters are sized from the rate, and a file's header holds the
// rate times a frame's bytes in 32 bits: far past the bound both go wrong.
#pragma once

namespace zendri {

inline constexpr double kMaxSampleRate = 768000.0;

// NaN is outside too.
inline constexpr bool sample_rate_within(double rate) { return rate >= 1.0 && rate <= kMaxSampleRate; }

}  // namespace zendri
