// The filter stage of several voices at once: each voice's filter recursion
// is serial, but the voices are independent, so a register takes one voice
// per two lanes (left and right) and the recursions of a group wait on each
// other's latencies together. Every form gives each voice the bits of its
// run alone (proved by VectorPaths.WholeCoresGiveTheSameBitsOnEveryPath).
#pragma once

#include "synth/runtime/voice.h"

namespace zendri_synth::dsp {

// The voices the current instruction-set path runs side by side: 4 with
// AVX-512, 2 with AVX2, else 1.
unsigned filter_group_size();

// Runs `count` filter runs (any number, each of a different voice) and
// updates each voice's filter state, output smoother and fault count.
// Runs whose samples or output choice differ still share the samples they
// have in common.
void run_filters(Voice::FilterRun* const* runs, unsigned count);

}  // namespace zendri_synth::dsp
