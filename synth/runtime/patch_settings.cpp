/*
 * Turns a stored patch into the flat settings records and checks or edits those records. Each
 * extraction first runs state::validate_patch, then fills a local record and copies it to the
 * caller's only at the end, so a failing patch leaves the caller's record as it was. Parameter
 * values go through patch_value, which falls back when the table refuses a value, while
 * route-derived fields come from scanning the used routes. The validators check a record on its
 * own, without the patch it came from, and the LFO getter and setter work on an extracted record
 * by parameter id.
 */
#include "synth/runtime/patch_settings.h"

#include <cmath>
#include <cstring>

#include "synth/runtime/records.h"
#include "synth/state/identifiers.h"

namespace zendri_synth {

namespace {

constexpr uint32_t kStored = ZS_STATUS_OK;
constexpr uint32_t kRefused = ZS_STATUS_BAD_VALUE;
constexpr uint32_t kNotMine = ZS_STATUS_NOT_HANDLED;

// Both ends are accepted. A NaN fails both comparisons, so it counts as out of range.
bool in_range(double x, double lo, double hi) { return lo <= x && x <= hi; }

// The patch's value of `id` when the table accepts it, else `fallback`.
double patch_value(const state::Patch& patch, uint32_t id, double fallback) {
  double value = fallback;
  // The lookup has to succeed before the value is checked; either failure discards whatever was
  // read and answers the fallback.
  if (state::parameter_value(patch, id, value) != 0 || !parameter_valid(id, value)) return fallback;
  return value;
}

// Used routes of a patch, in route order.
template <typename F>
void for_each_route(const state::Patch& patch, F&& f) {
  // The count is capped at the array size, so a larger count cannot read past the routes.
  const uint32_t count = patch.route_count < state::kMaxRoutes ? patch.route_count : state::kMaxRoutes;
  for (uint32_t i = 0; i < count; ++i) f(patch.routes[i]);
}

// A disabled route or one of amount 0 does not count as use; a negative amount does.
bool source_routed(const state::Patch& patch, uint32_t source) {
  bool routed = false;
  for_each_route(patch, [&](const state::Route& r) {
    if (r.enabled && r.amount != 0.0 && r.source == source) routed = true;
  });
  return routed;
}

// First id of each LFO's block of seven. The offsets 0 to 6 are enabled, shape, rate, sync,
// division, restart and amount, and the LFO functions below all rely on that order.
constexpr uint32_t kLfoBase[2] = {1536, 1552};
constexpr uint32_t kAuditionTempo = 2053;

}  // namespace

// After the prefix, the rest must be a family name, then 'v' and one digit from 1 to 3. For
// example "kick.v2" has 5 + 2 characters and gives kKick with revision 2, while "v4" or "kick.v3x"
// matches no family and gives revision 0.
BankTraits bank_traits(std::string_view bank) {
  constexpr std::string_view prefix = ZS_VENDOR_DOMAIN ".synth.bank.";
  if (bank.substr(0, prefix.size()) != prefix) return {};
  const std::string_view rest = bank.substr(prefix.size());
  const struct {
    std::string_view name;
    BankTraits::Family family;
  } families[] = {{"", BankTraits::kPlain}, {"kick.", BankTraits::kKick}, {"driven.", BankTraits::kDriven}};
  for (const auto& f : families) {
    // The length test comes first because it is what makes the index of the 'v' and the call of
    // back() valid.
    if (rest.size() == f.name.size() + 2 && rest.substr(0, f.name.size()) == f.name &&
        rest[f.name.size()] == 'v' && rest.back() >= '1' && rest.back() <= '3')
      return {f.family, static_cast<uint8_t>(rest.back() - '0')};
  }
  return {};
}

BankTraits bank_traits(const state::Patch& patch) {
  return bank_traits(state::field_text(patch.bank, state::kIdWidth));
}

uint32_t extract_voice_settings(const state::Patch& patch, VoiceSettings& out) {
  if (const int status = state::validate_patch(patch)) return static_cast<uint32_t>(status);
  VoiceSettings s;
  s.mode = static_cast<uint32_t>(patch_value(patch, 16, 0.0));
  s.glide_ms = patch_value(patch, 17, 0.0);
  const BankTraits bank = bank_traits(patch);
  // Only the revision matters here, not the family: 1 gives no output stage and gain 1, 2 gives
  // the stage with gain 1, 3 gives the stage with gain 4. An unknown bank, revision 0, behaves
  // like revision 1.
  s.output_stage = bank.revision >= 2;
  s.output_gain = bank.revision == 3 ? 4.0f : 1.0f;
  out = s;
  return kStored;
}

uint32_t extract_envelopes(const state::Patch& patch, EnvelopeSettings& out) {
  if (const int status = state::validate_patch(patch)) return static_cast<uint32_t>(status);
  // The record's own defaults serve as the fallbacks, so a refused attack time stays at 5 ms.
  EnvelopeSettings s;
  s.amp_attack = patch_value(patch, 1280, s.amp_attack);
  s.amp_decay = patch_value(patch, 1281, s.amp_decay);
  s.amp_sustain = patch_value(patch, 1282, s.amp_sustain);
  s.amp_release = patch_value(patch, 1283, s.amp_release);
  s.velocity = patch_value(patch, 1284, s.velocity);
  s.env_attack = patch_value(patch, 1296, s.env_attack);
  s.env_decay = patch_value(patch, 1297, s.env_decay);
  s.env_sustain = patch_value(patch, 1298, s.env_sustain);
  s.env_release = patch_value(patch, 1299, s.env_release);
  s.env_routed = source_routed(patch, state::kNoteEnvelope);
  out = s;
  return kStored;
}

uint32_t extract_filter(const state::Patch& patch, FilterSettings& out) {
  if (const int status = state::validate_patch(patch)) return static_cast<uint32_t>(status);
  FilterSettings s;
  s.enabled = patch_value(patch, 1024, 1.0) != 0.0;
  s.mode = static_cast<uint32_t>(patch_value(patch, 1025, 0.0));
  s.cutoff = patch_value(patch, 1026, s.cutoff);
  s.resonance = patch_value(patch, 1027, s.resonance);
  s.key_tracking = patch_value(patch, 1028, s.key_tracking);
  // Matching routes do not add up: each one overwrites the amount before it. A later route of
  // amount 0 therefore cancels an earlier one, although source_routed would ignore it.
  for_each_route(patch, [&](const state::Route& r) {
    if (r.enabled && r.source == state::kNoteEnvelope && r.target == 1026) s.env_amount = r.amount;
  });
  out = s;
  return kStored;
}

uint32_t extract_modulation(const state::Patch& patch, ModulationSettings& out) {
  if (const int status = state::validate_patch(patch)) return static_cast<uint32_t>(status);
  ModulationSettings s;
  // All slots are copied, used or not, so readers of the record must respect route_count.
  std::memcpy(s.routes, patch.routes, sizeof s.routes);
  s.route_count = patch.route_count;
  for (uint32_t i = 0; i < 4; ++i) s.macros[i] = patch_value(patch, 2304 + i, 0.0);
  std::memcpy(s.labels, patch.macro_labels, sizeof s.labels);
  s.pan = patch_value(patch, 2, s.pan);
  s.level = patch_value(patch, 1, s.level);
  out = s;
  return kStored;
}

uint32_t extract_lfos(const state::Patch& patch, LfosSettings& out) {
  if (const int status = state::validate_patch(patch)) return static_cast<uint32_t>(status);
  LfosSettings s;
  for (int n = 0; n < 2; ++n) {
    LfoSettings& lfo = s.lfo[n];
    const uint32_t base = kLfoBase[n];
    // Switches travel as 1.0 or 0.0. The fallbacks differ per LFO, since the second one starts
    // disabled with a rate of 0.5.
    lfo.enabled = patch_value(patch, base + 0, lfo.enabled ? 1.0 : 0.0) != 0.0;
    lfo.shape = static_cast<uint32_t>(patch_value(patch, base + 1, lfo.shape));
    lfo.rate = patch_value(patch, base + 2, lfo.rate);
    lfo.sync = patch_value(patch, base + 3, lfo.sync ? 1.0 : 0.0) != 0.0;
    lfo.division = static_cast<uint32_t>(patch_value(patch, base + 4, lfo.division));
    lfo.restart = patch_value(patch, base + 5, lfo.restart ? 1.0 : 0.0) != 0.0;
    lfo.amount = patch_value(patch, base + 6, lfo.amount);
    lfo.routed = source_routed(patch, n == 0 ? state::kLfo1 : state::kLfo2);
  }
  s.tempo = patch_value(patch, kAuditionTempo, s.tempo);
  out = s;
  return kStored;
}

// Each number is checked under its own parameter id. env_routed is derived from routes and is not
// checked.
uint32_t validate_envelopes(const EnvelopeSettings& s) {
  const struct {
    uint32_t id;
    double value;
  } fields[] = {{1280, s.amp_attack}, {1281, s.amp_decay}, {1282, s.amp_sustain}, {1283, s.amp_release},
                {1284, s.velocity},   {1296, s.env_attack}, {1297, s.env_decay},  {1298, s.env_sustain},
                {1299, s.env_release}};
  for (const auto& f : fields)
    if (!parameter_valid(f.id, f.value)) return kRefused;
  return kStored;
}

// The limits are literals here, while extraction relies on the parameter table, so the two must be
// kept in step. env_amount is a route's amount rather than a parameter, hence its range of -1 to
// 1.
uint32_t validate_filter(const FilterSettings& s) {
  const bool ok = s.mode <= 2 && in_range(s.cutoff, 20.0, 20000.0) && in_range(s.resonance, 0.5, 10.0) &&
                  in_range(s.key_tracking, 0.0, 1.0) && in_range(s.env_amount, -1.0, 1.0);
  return ok ? kStored : kRefused;
}

// Routes, their count and the labels have rules that only a whole patch can be checked against.
// The record is therefore laid over an initial patch, and that patch is validated.
uint32_t validate_modulation(const ModulationSettings& s) {
  for (double macro : s.macros)
    if (!in_range(macro, 0.0, 1.0)) return kRefused;
  state::Patch scratch = state::init_patch();
  std::memcpy(scratch.routes, s.routes, sizeof scratch.routes);
  scratch.route_count = s.route_count;
  std::memcpy(scratch.macro_labels, s.labels, sizeof scratch.macro_labels);
  for (uint32_t i = 0; i < 4; ++i)
    if (state::set_parameter(scratch, 2304 + i, s.macros[i]) != 0) return kRefused;
  if (state::set_parameter(scratch, 2, s.pan) != 0 || state::set_parameter(scratch, 1, s.level) != 0)
    return kRefused;
  // This status is passed on unchanged, so a bad route count or label can answer something other
  // than kRefused.
  return static_cast<uint32_t>(state::validate_patch(scratch));
}

uint32_t validate_lfos(const LfosSettings& s) {
  if (!in_range(s.tempo, 20.0, 300.0)) return kRefused;
  for (int n = 0; n < 2; ++n) {
    const LfoSettings& lfo = s.lfo[n];
    const uint32_t base = kLfoBase[n];
    // The position in this array is the offset from the base id, so the order must match the id
    // block.
    const double values[7] = {lfo.enabled ? 1.0 : 0.0, static_cast<double>(lfo.shape), lfo.rate,
                              lfo.sync ? 1.0 : 0.0,    static_cast<double>(lfo.division),
                              lfo.restart ? 1.0 : 0.0, lfo.amount};
    for (uint32_t field = 0; field < 7; ++field)
      if (!parameter_valid(base + field, values[field])) return kRefused;
  }
  return kStored;
}

// Leaves `value` untouched when it answers false, which includes the tempo id 2053.
bool lfo_parameter_value(const LfosSettings& settings, uint32_t id, double& value) {
  for (int n = 0; n < 2; ++n) {
    if (id < kLfoBase[n] || id > kLfoBase[n] + 6) continue;
    const LfoSettings& lfo = settings.lfo[n];
    const double values[7] = {lfo.enabled ? 1.0 : 0.0, double(lfo.shape),   lfo.rate,  lfo.sync ? 1.0 : 0.0,
                              double(lfo.division),    lfo.restart ? 1.0 : 0.0, lfo.amount};
    value = values[id - kLfoBase[n]];
    return true;
  }
  return false;
}

uint32_t set_lfo_parameter(LfosSettings& settings, uint32_t id, double value) {
  // This check runs before ownership is decided. Id 1543 lies between the blocks and is refused
  // with 2, whereas 1026 with a valid cutoff passes and ends at kNotMine. Nothing is written in
  // either case.
  if (!parameter_valid(id, value)) return kRefused;
  if (id == kAuditionTempo) {
    settings.tempo = value;
    return kStored;
  }
  for (int n = 0; n < 2; ++n) {
    if (id < kLfoBase[n] || id > kLfoBase[n] + 6) continue;
    LfoSettings& lfo = settings.lfo[n];
    // The range test above limits the offset to 0 to 6, so the default case is the amount.
    // `routed` is left alone, as it depends on the patch's routes.
    switch (id - kLfoBase[n]) {
      case 0: lfo.enabled = value != 0.0; break;
      case 1: lfo.shape = static_cast<uint32_t>(value); break;
      case 2: lfo.rate = value; break;
      case 3: lfo.sync = value != 0.0; break;
      case 4: lfo.division = static_cast<uint32_t>(value); break;
      case 5: lfo.restart = value != 0.0; break;
      default: lfo.amount = value; break;
    }
    return kStored;
  }
  return kNotMine;
}

}  // namespace zendri_synth
