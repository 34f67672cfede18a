/*
 * Converts envelope times in milliseconds into sample counts and per-sample coefficients, ready
 * for EnvelopeState to step through.
 */
#include "synth/runtime/envelopes.h"

#include <algorithm>
#include <cmath>

namespace zendri_synth::dsp {

EnvelopeStage envelope_stage(double ms, double sample_rate) {
  // Rounds up to at least one sample, so 0 ms still gives a valid stage and no division by zero.
  const double n = std::max(1.0, std::ceil(ms * sample_rate / 1000.0));
  EnvelopeStage s;
  s.samples = static_cast<uint32_t>(n);
  // ln(101): the stage covers all but 1/101 of its distance in n samples.
  s.coefficient = -std::expm1(-4.61512051684126 / n);
  return s;
}

PreparedEnvelopes prepare_envelopes(const EnvelopeSettings& e, double rate) {
  PreparedEnvelopes p;
  p.amp_attack = envelope_stage(e.amp_attack, rate);
  p.amp_decay = envelope_stage(e.amp_decay, rate);
  p.amp_release = envelope_stage(e.amp_release, rate);
  p.amp_sustain = e.amp_sustain;
  p.mod_attack = envelope_stage(e.env_attack, rate);
  p.mod_decay = envelope_stage(e.env_decay, rate);
  p.mod_release = envelope_stage(e.env_release, rate);
  p.mod_sustain = e.env_sustain;
  p.velocity_response = e.velocity;
  p.mod_used = e.env_routed ? 1 : 0;
  return p;
}

}  // namespace zendri_synth::dsp
