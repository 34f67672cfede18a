// Envelope timing of a core or of one voice, and the running state of one
// envelope. A stage of N samples steps exponentially toward a point 1 %
// beyond its target, so it lands exactly on the target at its last sample.
#pragma once

#include <cstdint>

#include "synth/runtime/patch_settings.h"

namespace zendri_synth::dsp {

struct EnvelopeStage {
  uint32_t samples = 1;
  double coefficient = 0.0;
};

// The stage of `ms` milliseconds at `sample_rate`.
EnvelopeStage envelope_stage(double ms, double sample_rate);

struct PreparedEnvelopes {
  EnvelopeStage amp_attack, amp_decay, amp_release;
  double amp_sustain = 0.0;
  EnvelopeStage mod_attack, mod_decay, mod_release;
  double mod_sustain = 0.0;
  double velocity_response = 1.0;
  uint8_t mod_used = 0;  // an enabled, non-zero route reads the note envelope
};

PreparedEnvelopes prepare_envelopes(const EnvelopeSettings& settings, double sample_rate);

struct EnvelopeState {
  enum Stage : int32_t { kIdle = 0, kAttack = 1, kDecay = 2, kSustain = 3, kRelease = 4 };
  double level = 0.0;
  double aim = 0.0;          // exponential goal, or the per-sample increment of a linear stage
  double coefficient = 0.0;  // 0: linear stage
  double target = 0.0;
  double peak = 1.0;
  uint32_t left = 0;
  int32_t stage = kIdle;

  void idle() { *this = EnvelopeState{}; }
  // Enters an exponential stage toward `to`.
  void enter(int32_t next, const EnvelopeStage& s, double to) {
    stage = next;
    left = s.samples;
    coefficient = s.coefficient;
    target = to;
    aim = to + (to - level) * 0.01;
  }
  // One sample of the running stage; true when the stage ended at it.
  bool step() {
    if (left == 0) return false;
    if (coefficient == 0.0) level += aim;
    else level += coefficient * (aim - level);
    if (--left != 0) return false;
    level = target;
    return true;
  }
};

}  // namespace zendri_synth::dsp
