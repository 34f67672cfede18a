// Patches that tests and benchmarks play single voices with: the initial
// sound, a heavy patch (both oscillators with 4-voice unison, sub, noise, a
// key-tracked filter, envelope and LFO modulation), the same with quickly
// holding envelopes, and a kick.
#pragma once

#include "synth/state/identifiers.h"
#include "synth/state/patch.h"

namespace zendri_synth::test {

inline void route(state::Patch& p, uint32_t source, uint32_t target, double amount) {
  p.routes[p.route_count++] = state::Route{source, target, amount, true};
}

inline state::Patch heavy_patch() {
  state::Patch p = state::init_patch();
  p.route_count = 0;
  const struct {
    uint32_t id;
    double value;
  } values[] = {{258, 1.3},  {262, 4},    {263, 20},   {264, 0.8},  {266, 1},    {512, 1},   {514, 2.2},
                {515, -12},  {518, 4},    {519, 12},   {520, 0.5},  {768, 1},    {769, -10}, {784, 1},
                {785, -30},  {1026, 1200}, {1027, 2},  {1028, 0.5}, {1280, 20},  {1281, 300}, {1282, 0.6},
                {1283, 200}, {1296, 50},  {1297, 400}, {1536, 1},   {1538, 3},   {1542, 0.5}, {2304, 0.3}};
  for (const auto& v : values) state::set_parameter(p, v.id, v.value);
  route(p, 5, 1026, 0.4);   // note envelope -> cutoff
  route(p, 6, 258, 0.3);    // LFO 1 -> osc 1 position
  route(p, 6, 260, 0.2);    // LFO 1 -> osc 1 fine
  route(p, 0, 520, 0.5);    // macro 1 -> osc 2 width
  route(p, 8, 517, -0.2);   // velocity -> osc 2 level
  return p;
}

// The heavy patch with envelopes that hold within 10 ms, and LFO 2 (a
// triangle) on the resonance: past that only the LFOs move anything.
inline state::Patch held_patch() {
  state::Patch p = heavy_patch();
  const struct {
    uint32_t id;
    double value;
  } values[] = {{1280, 1}, {1281, 5}, {1296, 2}, {1297, 6}, {1552, 1}, {1553, 1}, {1554, 25}, {1558, 0.7}};
  for (const auto& v : values) state::set_parameter(p, v.id, v.value);
  route(p, 7, 1027, 0.3);  // LFO 2 -> resonance
  return p;
}

inline state::Patch kick_patch() {
  state::Patch p = state::init_patch();
  state::set_text(p.bank, state::kIdWidth, ZS_VENDOR_DOMAIN ".synth.bank.kick.v1");
  p.route_count = 0;
  const struct {
    uint32_t id;
    double value;
  } values[] = {{258, 1.5}, {1024, 0}, {1280, 0.1}, {1281, 50}, {1282, 0}, {1283, 100}, {768, 1}};
  for (const auto& v : values) state::set_parameter(p, v.id, v.value);
  return p;
}

}  // namespace zendri_synth::test
