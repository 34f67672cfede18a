/*
 * Turns the sample clock and the transport into LFO phases and beat positions. configure starts a
 * glide when a rate setting changes, free_phase and rate_at read it, position and span fill in the
 * beats of synced LFOs, and Lfos::start takes a new voice's phase origins from the results. For a
 * synced LFO that restarts, position has to run before start, which reads the stored beat.
 */
#include "synth/runtime/lfos.h"

#include <cmath>

#include "synth/runtime/random.h"

namespace zendri_synth::dsp {

namespace {
constexpr double kDivisionBeats[8] = {1.0, 0.5, 0.25, 0.125, 2.0 / 3.0, 1.0 / 3.0, 1.0 / 6.0, 1.0 / 12.0};
}

PreparedLfos::PreparedLfos(const LfosSettings& s, double rate, const ControlTables& tables, uint32_t max_frames)
    : settings(s), sample_rate(rate), sine(tables.sine), beats(max_frames, 0.0) {
  for (unsigned n = 0; n < 2; ++n) {
    increment[n] = s.lfo[n].rate / rate;
    glides[n].from = glides[n].to = s.lfo[n].rate;
  }
  derive();
}

void PreparedLfos::derive() {
  active = synced_active = false;
  for (unsigned n = 0; n < 2; ++n) {
    const LfoSettings& l = settings.lfo[n];
    // The table holds beats per cycle, hence the inverse. An unknown division falls back to entry
    // 2: 0.25 beats, or 4 cycles per beat.
    cycles_per_beat[n] = 1.0 / kDivisionBeats[l.division < 8 ? l.division : 2];
    if (l.enabled && l.routed) {
      active = true;
      synced_active = synced_active || l.sync;
    }
  }
}

double PreparedLfos::rate_at(unsigned n, uint64_t t) const {
  const Glide& g = glides[n];
  if (g.length == 0) return g.to;
  const uint64_t m = t > g.start ? t - g.start : 0;
  return m < g.length ? g.from * std::exp(g.log_step * static_cast<double>(m)) : g.to;
}

double PreparedLfos::glided_phase(unsigned n, uint64_t t) const {
  const Glide& g = glides[n];
  const uint64_t m = t > g.start ? t - g.start : 0;
  const uint64_t k = m < g.length ? m : g.length;
  // Closed form of the sum of from * exp(log_step * j) for j = 1 to k, the rates over the glide so
  // far. A zero log_step would divide zero by zero, hence the plain product.
  const double covered = g.log_step != 0.0
                             ? g.from * std::exp(g.log_step) * std::expm1(g.log_step * static_cast<double>(k)) /
                                   std::expm1(g.log_step)
                             : g.from * static_cast<double>(k);
  return g.phase + (covered + static_cast<double>(m - k) * g.to) / sample_rate;
}

void PreparedLfos::configure(uint64_t t) {
  for (unsigned n = 0; n < 2; ++n) {
    Glide& g = glides[n];
    const double target = settings.lfo[n].rate;
    if (target == g.to) continue;
    // Both are read before g is overwritten, since they come from the old glide; a change in
    // mid-glide goes on from the current phase and rate.
    const double p = free_phase(n, t);
    const double r = rate_at(n, t);
    g.phase = p;
    g.from = r;
    g.to = target;
    g.length = static_cast<uint32_t>(std::ceil(0.005 * sample_rate));
    g.log_step = std::log(g.to / g.from) / g.length;
    g.start = t;
  }
  derive();
}

double PreparedLfos::beat_at(uint64_t t, int64_t moved, const LfoTransport& transport) const {
  const ZS_TransportSegment* s = transport.segment;
  if (s == nullptr || !(s->flags & ZS_TRANSPORT_BEAT))
    return settings.tempo * static_cast<double>(t) / (60.0 * sample_rate);
  const double d = static_cast<double>(s->position - s->tempo_origin) +
                   static_cast<double>(transport.played) + static_cast<double>(moved);
  // Tempo integrated over d samples: 120 beats a minute at 48000 Hz with no slope gives 1 beat
  // after 24000 samples.
  return s->beat + (s->tempo * d + s->tempo_slope * d * d / 2.0) / (60.0 * sample_rate);
}

void PreparedLfos::position(uint64_t t, const LfoTransport& transport) {
  beat = synced_active ? beat_at(t, 0, transport) : 0.0;
}

void PreparedLfos::span(uint64_t t0, uint32_t i0, uint32_t end, const LfoTransport& transport) {
  if (!synced_active) return;
  const ZS_TransportSegment* s = transport.segment;
  // A stopped transport that has a beat holds one position for the whole span.
  const bool moving = s != nullptr && (s->flags & ZS_TRANSPORT_PLAYING);
  for (uint32_t i = i0; i < end && i < beats.size(); ++i)
    beats[i] = beat_at(t0 + (i - i0), moving ? static_cast<int64_t>(i - i0) : 0, transport);
}

void Lfos::start(const PreparedLfos& lfos, uint64_t t, uint64_t serial) {
  seed = ((serial + 1) * kGoldenGamma) ^ lfos.seed;
  output[0] = output[1] = 0.0f;
  cycle[0] = cycle[1] = -1e300;
  for (unsigned n = 0; n < 2; ++n) {
    const LfoSettings& l = lfos.settings.lfo[n];
    origin[n] = !l.restart ? 0.0 : l.sync ? lfos.beat * lfos.cycles_per_beat[n] : lfos.free_phase(n, t);
  }
}

}  // namespace zendri_synth::dsp
