/*
 * Turns parameter ids into fields of SourceSettings and back, and builds or checks whole records
 * by the same rules. Ids 256..266 and 512..522 belong to the two oscillators, where the offset
 * from the base picks the field; the sub and noise ids go through a switch. extract_sources sends
 * each source row of a patch through set_source_parameter, so a patch and a single change meet the
 * same parameter_valid check. Refused input leaves the caller's record as it was.
 */
#include "synth/runtime/source_settings.h"

#include "synth/runtime/patch_settings.h"
#include "synth/runtime/records.h"

namespace zendri_synth {

namespace {

constexpr unsigned kOscillatorBase[2] = {256, 512};
constexpr unsigned kOscillatorFields = 11;  // low bytes 0..10 of the oscillator ids
constexpr unsigned kSubEnabled = 768, kSubLevel = 769, kSubOctave = 770;
constexpr unsigned kNoiseEnabled = 784, kNoiseLevel = 785;

// An oscillator's fields as plain values, indexed by the low byte of their id.
void oscillator_values(const OscillatorSettings& o, double (&v)[kOscillatorFields]) {
  v[0] = o.enabled;
  v[1] = o.mode;
  v[2] = o.position;
  v[3] = o.coarse;
  v[4] = o.fine;
  v[5] = o.level;
  v[6] = o.unison;
  v[7] = o.spread;
  v[8] = o.width;
  v[9] = o.phase;
  v[10] = o.phase_mode;
}

// The default branch takes field 10, so the caller must keep `field` within 0..10. The casts drop
// a fraction, so the value must have passed parameter_valid first.
void store_oscillator(OscillatorSettings& o, unsigned field, double value) {
  switch (field) {
    case 0: o.enabled = value != 0.0; break;
    case 1: o.mode = static_cast<uint32_t>(value); break;
    case 2: o.position = value; break;
    case 3: o.coarse = value; break;
    case 4: o.fine = value; break;
    case 5: o.level = value; break;
    case 6: o.unison = static_cast<uint32_t>(value); break;
    case 7: o.spread = value; break;
    case 8: o.width = value; break;
    case 9: o.phase = value; break;
    default: o.phase_mode = static_cast<uint32_t>(value); break;
  }
}

}  // namespace

uint32_t set_source_parameter(SourceSettings& settings, unsigned id, double value) {
  if (!parameter_valid(id, value)) return ZS_STATUS_BAD_VALUE;
  for (int n = 0; n < 2; ++n) {
    // Id 518 is 512 + 6, the unison of the second oscillator; 267 lies between the two ranges and
    // drops to the switch.
    if (id >= kOscillatorBase[n] && id < kOscillatorBase[n] + kOscillatorFields) {
      store_oscillator(settings.oscillators[n], id - kOscillatorBase[n], value);
      return ZS_STATUS_OK;
    }
  }
  switch (id) {
    case kSubEnabled: settings.sub_enabled = value != 0.0; break;
    case kSubLevel: settings.sub_level = value; break;
    case kSubOctave: settings.sub_octave = value; break;
    case kNoiseEnabled: settings.noise_enabled = value != 0.0; break;
    case kNoiseLevel: settings.noise_level = value; break;
    default: return ZS_STATUS_NOT_HANDLED;
  }
  return ZS_STATUS_OK;
}

bool source_parameter_value(const SourceSettings& settings, unsigned id, double& value) {
  for (int n = 0; n < 2; ++n) {
    if (id >= kOscillatorBase[n] && id < kOscillatorBase[n] + kOscillatorFields) {
      double values[kOscillatorFields];
      oscillator_values(settings.oscillators[n], values);
      value = values[id - kOscillatorBase[n]];
      return true;
    }
  }
  switch (id) {
    case kSubEnabled: value = settings.sub_enabled; return true;
    case kSubLevel: value = settings.sub_level; return true;
    case kSubOctave: value = settings.sub_octave; return true;
    case kNoiseEnabled: value = settings.noise_enabled; return true;
    case kNoiseLevel: value = settings.noise_level; return true;
    default: return false;
  }
}

uint32_t validate_sources(const SourceSettings& settings) {
  for (int n = 0; n < 2; ++n) {
    double values[kOscillatorFields];
    oscillator_values(settings.oscillators[n], values);
    // A record may have been filled by hand, so the stored values are tested as they stand: an
    // `enabled` of 2 goes in as 2.0 and is refused.
    for (unsigned field = 0; field < kOscillatorFields; ++field)
      if (!parameter_valid(kOscillatorBase[n] + field, values[field])) return ZS_STATUS_BAD_VALUE;
  }
  if (!parameter_valid(kSubLevel, settings.sub_level) || !parameter_valid(kSubOctave, settings.sub_octave) ||
      !parameter_valid(kNoiseLevel, settings.noise_level))
    return ZS_STATUS_BAD_VALUE;
  return ZS_STATUS_OK;
}

uint32_t extract_sources(const state::Patch& patch, SourceSettings& settings) {
  if (const int status = state::validate_patch(patch)) return static_cast<uint32_t>(status);
  SourceSettings s;
  const BankTraits bank = bank_traits(patch);
  // Revision 0 leaves both flags 0 whatever the family. A kick bank sets both, a driven one only
  // `shaped`.
  s.kick = bank.revision != 0 && bank.family == BankTraits::kKick;
  s.shaped = bank.revision != 0 && bank.family != BankTraits::kPlain;
  for (unsigned row = 0; row < kParameterCount; ++row) {
    const unsigned id = parameters[row].id;
    // A table row from 256 to 785 must have an id the setter takes, since any other would end the
    // extraction with a non-zero status.
    if (id < kOscillatorBase[0] || id > kNoiseLevel) continue;
    if (const uint32_t status = set_source_parameter(s, id, patch.values[row])) return status;
  }
  settings = s;
  return ZS_STATUS_OK;
}

}  // namespace zendri_synth
