/*
 * Turns the filter settings into what voices render from: logarithmic cutoff and resonance
 * positions and one-hot mode weights. The constructor and each accepted parameter change store the
 * raw settings, then derive everything again, so the derived values cannot drift from them.
 */
#include "synth/runtime/prepared_filter.h"

#include <cmath>

#include "synth/runtime/records.h"

namespace zendri_synth::dsp {

namespace {
constexpr double kLn1000 = 6.907755278982137;
constexpr double kLn20 = 2.995732273553991;
}  // namespace

PreparedFilter::PreparedFilter(const FilterSettings& filter, const ControlTables& tables, double rate)
    : settings(filter),
      warp_table(tables.frequency[ControlTables::rate_index(rate)]),
      damping_table(tables.damping),
      // 5 ms in whole frames, rounded up (221 at 44.1 kHz).
      glide_frames(static_cast<uint32_t>(std::ceil(rate * 5.0 / 1000.0))),
      sample_rate(rate) {
  derive();
}

uint32_t PreparedFilter::parameter(uint32_t id, double value) {
  // Checked before the switch, so a refused value changes nothing and a bad value wins over an
  // unknown id.
  if (!parameter_valid(id, value)) return ZS_STATUS_BAD_VALUE;
  switch (id) {
    case 1024: settings.enabled = value != 0.0; break;
    case 1025: settings.mode = static_cast<uint32_t>(value); break;
    case 1026: settings.cutoff = value; break;
    case 1027: settings.resonance = value; break;
    case 1028: settings.key_tracking = value; break;
    default: return ZS_STATUS_NOT_HANDLED;
  }
  derive();
  return ZS_STATUS_OK;
}

void PreparedFilter::derive() {
  cutoff_position = static_cast<float>(std::log(settings.cutoff / 20.0) / kLn1000);
  resonance_position = static_cast<float>(std::log(2.0 * settings.resonance) / kLn20);
  key_tracking = static_cast<float>(settings.key_tracking);
  // The mode survives while the filter is off: switching it on again brings back the weight of
  // settings.mode.
  const int on = !settings.enabled ? kBypass : settings.mode <= 2 ? static_cast<int>(settings.mode) : kBypass;
  for (int i = 0; i < 4; ++i) weights[i] = i == on ? 1.0f : 0.0f;
}

}  // namespace zendri_synth::dsp
