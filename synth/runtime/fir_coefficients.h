// The 127-tap linear-phase low-pass shared by the reverb's two-times
// decimator and interpolator at 96 kHz: symmetric, unit sum, each polyphase
// half summing to one half, flat to 20 kHz and about -92 dB above 25 kHz.
#pragma once

namespace zendri_synth::dsp::effects {

inline constexpr int kFirTaps = 127;
extern const float fir_coefficients[kFirTaps];

}  // namespace zendri_synth::dsp::effects
