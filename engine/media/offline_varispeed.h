// Tape-style speed change of a whole buffer: duration scales by the ratio and
// pitch by exactly 1 / ratio.
#pragma once

#include <vector>

namespace zendri {

// Reads the interleaved input at 1 / ratio source frames per output frame
// through the windowed-sinc interpolator. The result has round(ratio x frames)
// frames; a ratio that is not positive and finite plays at 1, others are held
// to [1/16, 16]. Empty when there is no channel or no whole input frame.
// Allocates; runs on the caller's thread.
std::vector<float> varispeed_buffer_offline(const std::vector<float>& samples, int channels, double ratio);

}  // namespace zendri
