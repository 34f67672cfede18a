// The filter stage of several voices at once: each voice's filter recursion
// is serial, but the voices are independent, so a register takes one voice
// per two lanes (left and right) and the recursions of a group wait out
// their latencies together. Three forms of one body (filter_runs.inc): a
// voice alone in SSE2 registers (the portable path, a voice that renders by
// itself, and the samples a group's runs do not share), two voices in AVX2
// registers, and three or four in AVX-512 registers. Each gives every voice
// the bits of its run alone: FilterRuns.SideBySideGiveEachVoiceItsBitsAlone
// compares the grouped forms with the single one, voice by voice, and
// VectorPaths.WholeCoresGiveTheSameBitsOnEveryPath whole pools of held notes.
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
