// The two LFOs of a patch. The core's part holds the phase law of each LFO
// on the absolute sample clock (with a 5 ms exponential glide when the rate
// changes), the beat positions of tempo-synced LFOs for the current block
// and the free-running sample-and-hold seed; the voice's part holds its
// phase origins, its own sample-and-hold state and its current outputs.
#pragma once

#include <cstdint>
#include <vector>

#include "synth/runtime/patch_settings.h"
#include "synth/runtime/records.h"
#include "synth/runtime/resources.h"

namespace zendri_synth::dsp {

// Where the core's transport stands: its last applied segment and the frames
// played since the segment started. A null segment has no beat.
struct LfoTransport {
  const ZS_TransportSegment* segment = nullptr;
  uint64_t played = 0;
};

class PreparedLfos {
 public:
  struct Glide {
    double phase = 0.0;  // P0, cycles
    double from = 0.0;   // r0, Hz
    double to = 0.0;     // r1, Hz
    double log_step = 0.0;
    uint64_t start = 0;
    uint32_t length = 0;  // 0: no glide set up
  };

  // Sizes the beat array for `max_frames`: the only allocation.
  PreparedLfos(const LfosSettings& settings, double sample_rate, const ControlTables& tables, uint32_t max_frames);

  void configure(uint64_t t);
  void position(uint64_t t, const LfoTransport& transport);
  void span(uint64_t t0, uint32_t i0, uint32_t end, const LfoTransport& transport);

  // Inline: a voice reads it every sample; the glide's tail stays out of line.
  double free_phase(unsigned n, uint64_t t) const {
    if (glides[n].length == 0) return static_cast<double>(t) * increment[n];
    return glided_phase(n, t);
  }
  double rate_at(unsigned n, uint64_t t) const;

  // The raw shape (before its amount) of a free-running LFO over the span a
  // voice last made it for: every voice that renders the same span with the
  // same phase origin (a free LFO, or the notes of a chord struck at one
  // frame) reads the same values, made once. Its key holds everything those
  // values depend on; the audio thread alone reads and fills it.
  struct SpanShape {
    uint64_t time = 0;
    double origin = 0.0;
    double increment = 0.0;
    uint32_t count = 0;  // 0: empty
    uint32_t shape = 0;
    alignas(32) float values[32] = {};
  };
  mutable SpanShape span_shapes[2];

  LfosSettings settings;
  double sample_rate;
  double increment[2];
  double cycles_per_beat[2];
  const float* sine;
  std::vector<double> beats;
  double beat = 0.0;
  uint64_t seed = 1;
  bool active = false;
  bool synced_active = false;
  Glide glides[2];

 private:
  double glided_phase(unsigned n, uint64_t t) const;
  double beat_at(uint64_t t, int64_t moved, const LfoTransport& transport) const;
  void derive();
};

struct Lfos {
  double origin[2] = {0.0, 0.0};
  uint64_t seed = 1;
  float output[2] = {0.0f, 0.0f};
  float held[2] = {0.0f, 0.0f};
  double cycle[2] = {-1e300, -1e300};

  void start(const PreparedLfos& lfos, uint64_t t, uint64_t serial);
};

}  // namespace zendri_synth::dsp
