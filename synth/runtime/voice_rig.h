// A core's prepared parts for one patch, as the core state builds them, so
// that tests and benchmarks can play single voices without the voice pool.
#pragma once

#include <algorithm>
#include <memory>

#include "synth/runtime/voice.h"

namespace zendri_synth::test {

// One set of the shared tables for a whole test or benchmark program.
inline const Resources& shared_resources() {
  static const auto tables = std::make_unique<Resources>();
  return *tables;
}

struct VoiceRig {
  const Resources& resources;
  double rate;
  SourceSettings source_settings;
  EnvelopeSettings envelope_settings;
  FilterSettings filter_settings;
  ModulationSettings modulation_settings;
  LfosSettings lfo_settings;
  std::unique_ptr<dsp::PreparedSources> sources;
  std::unique_ptr<dsp::PreparedModulation> modulation;
  std::unique_ptr<dsp::PreparedLfos> lfos;
  dsp::PreparedEnvelopes envelopes;
  dsp::PreparedFilter filter;
  uint64_t seed = 0x5EED;

  // Every extraction must succeed; a test's patch is valid by construction.
  VoiceRig(const Resources& r, const state::Patch& patch, double sample_rate) : resources(r), rate(sample_rate) {
    ok = extract_sources(patch, source_settings) == 0 && extract_envelopes(patch, envelope_settings) == 0 &&
         extract_filter(patch, filter_settings) == 0 && extract_modulation(patch, modulation_settings) == 0 &&
         extract_lfos(patch, lfo_settings) == 0;
    sources = std::make_unique<dsp::PreparedSources>(source_settings, rate);
    modulation = std::make_unique<dsp::PreparedModulation>(modulation_settings, source_settings, envelope_settings,
                                                           filter_settings, lfo_settings, rate, r.control);
    lfos = std::make_unique<dsp::PreparedLfos>(lfo_settings, rate, r.control, 8192);
    lfos->seed = seed;
    envelopes = dsp::prepare_envelopes(envelope_settings, rate);
    filter = dsp::PreparedFilter(filter_settings, r.control, rate);
  }

  void start(dsp::Voice& voice, unsigned note, const Performance& performance, uint64_t serial = 0,
             uint64_t time = 0) const {
    ZS_NoteAddress address{1, serial + 1, 0, 0, note, 0};
    voice.start(address, performance, *modulation, envelopes, filter, *lfos, resources, *sources, seed, serial, time);
    voice.perform(performance, *sources, dsp::Voice::kAllSources, modulation->active_mask());
  }

  // Renders `frames` samples from `time` in spans cut at multiples of `split`
  // and of 32 on the sample clock, as the pool does; answers the frames the
  // voice sounded for (the rest of `out` is left as it was).
  unsigned render(dsp::Voice& voice, dsp::Stereo* out, unsigned frames, uint64_t time, unsigned split,
                  const Performance& performance) const {
    unsigned done = 0;
    while (done < frames) {
      const uint64_t t = time + done;
      const uint64_t edge = std::min((t / 32 + 1) * 32, (t / split + 1) * split);
      const unsigned span = static_cast<unsigned>(std::min<uint64_t>(edge - t, frames - done));
      const unsigned got = voice.render(out + done, span, *sources, envelopes, filter, *lfos, *modulation, performance,
                                        t, lfos->beats.data());
      done += got;
      if (got < span) break;
    }
    return done;
  }

  bool ok = false;
};

}  // namespace zendri_synth::test
