/*
 * Holds the parameter table and answers questions about it by id: lookup, validation, conversion
 * to and from the 0..1 range, and display text. An id goes through a compile-time index to its
 * row, and the row's kind, bounds, unit and labels then decide how the value is treated.
 * Conversions and formatting share value_valid, so a plain value is accepted or refused alike by
 * all of them. Results go to the caller's memory, which is written only on success.
 */
#include "synth/state/parameters.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zendri_synth {

// Declared extern in the header so that this constexpr definition keeps
// external linkage: one copy of the data per library, usable at compile time
// for the id index below.
constexpr ZS_ParameterInfo parameters[kParameterCount] = {
    {1, 1, kLinear, 1, -60, 6, -12, 5, "output.level", "Output", ""},
    {2, 0, kLinear, 3, -1, 1, 0, 5, "output.pan", "Pan", ""},
    {16, 0, kInteger, 1, 0, 2, 0, 0, "voice.mode", "Voice mode", "Poly|Mono|Legato"},
    {17, 2, kLinear, 1, 0, 2000, 0, 5, "voice.glide_ms", "Glide", ""},
    {256, 0, kInteger, 1, 0, 1, 1, 5, "osc1.enabled", "Oscillator 1", "Off|On"},
    {257, 0, kInteger, 1, 0, 1, 1, 5, "osc1.mode", "Oscillator 1 waveform", "Sine|Table"},
    {258, 0, kLinear, 3, 0, 3, 0, 5, "osc1.position", "Oscillator 1 shape", ""},
    {259, 4, kInteger, 1, -24, 24, 0, 5, "osc1.coarse", "Oscillator 1 tune", ""},
    {260, 5, kLinear, 3, -100, 100, 0, 5, "osc1.fine", "Oscillator 1 fine tune", ""},
    {261, 1, kLinear, 3, -60, 0, 0, 5, "osc1.level", "Oscillator 1 level", ""},
    {262, 0, kInteger, 1, 1, 4, 1, 10, "osc1.unison", "Oscillator 1 unison", ""},
    {263, 5, kLinear, 3, 0, 30, 0, 5, "osc1.spread", "Oscillator 1 spread", ""},
    {264, 6, kLinear, 3, 0, 1, 0, 5, "osc1.width", "Oscillator 1 width", ""},
    {265, 7, kLinear, 1, 0, 1, 0, 0, "osc1.phase", "Oscillator 1 phase", ""},
    {266, 0, kInteger, 1, 0, 2, 0, 0, "osc1.phase_mode", "Oscillator 1 phase mode", "Reset|Seeded|Free"},
    {512, 0, kInteger, 1, 0, 1, 0, 5, "osc2.enabled", "Oscillator 2", "Off|On"},
    {513, 0, kInteger, 1, 0, 1, 1, 5, "osc2.mode", "Oscillator 2 waveform", "Sine|Table"},
    {514, 0, kLinear, 3, 0, 3, 1, 5, "osc2.position", "Oscillator 2 shape", ""},
    {515, 4, kInteger, 1, -24, 24, 0, 5, "osc2.coarse", "Oscillator 2 tune", ""},
    {516, 5, kLinear, 3, -100, 100, 0, 5, "osc2.fine", "Oscillator 2 fine tune", ""},
    {517, 1, kLinear, 3, -60, 0, -6, 5, "osc2.level", "Oscillator 2 level", ""},
    {518, 0, kInteger, 1, 1, 4, 1, 10, "osc2.unison", "Oscillator 2 unison", ""},
    {519, 5, kLinear, 3, 0, 30, 0, 5, "osc2.spread", "Oscillator 2 spread", ""},
    {520, 6, kLinear, 3, 0, 1, 0, 5, "osc2.width", "Oscillator 2 width", ""},
    {521, 7, kLinear, 1, 0, 1, 0, 0, "osc2.phase", "Oscillator 2 phase", ""},
    {522, 0, kInteger, 1, 0, 2, 0, 0, "osc2.phase_mode", "Oscillator 2 phase mode", "Reset|Seeded|Free"},
    {768, 0, kInteger, 1, 0, 1, 0, 5, "sub.enabled", "Sub oscillator", "Off|On"},
    {769, 1, kLinear, 3, -60, 0, -12, 5, "sub.level", "Sub level", ""},
    {770, 0, kInteger, 1, -2, -1, -1, 5, "sub.octave", "Sub octave", ""},
    {784, 0, kInteger, 1, 0, 1, 0, 5, "noise.enabled", "Noise", "Off|On"},
    {785, 1, kLinear, 3, -60, 0, -18, 5, "noise.level", "Noise level", ""},
    {1024, 0, kInteger, 1, 0, 1, 1, 5, "filter.enabled", "Filter", "Off|On"},
    {1025, 0, kInteger, 1, 0, 2, 0, 5, "filter.mode", "Filter mode", "Low-pass|Band-pass|High-pass"},
    {1026, 3, kLogarithmic, 3, 20, 20000, 6000, 5, "filter.cutoff", "Filter cutoff", ""},
    {1027, 8, kLogarithmic, 3, 0.5, 10, 0.7071067811865476, 5, "filter.q", "Filter resonance", ""},
    {1028, 6, kLinear, 1, 0, 1, 0, 5, "filter.key_track", "Filter key tracking", ""},
    {1280, 2, kLogarithmic, 3, 0.1, 10000, 5, 5, "amp.attack", "Amp attack", ""},
    {1281, 2, kLogarithmic, 3, 1, 10000, 200, 5, "amp.decay", "Amp decay", ""},
    {1282, 6, kLinear, 3, 0, 1, 0.7, 5, "amp.sustain", "Amp sustain", ""},
    {1283, 2, kLogarithmic, 3, 1, 20000, 250, 5, "amp.release", "Amp release", ""},
    {1284, 6, kLinear, 1, 0, 1, 1, 5, "amp.velocity", "Velocity response", ""},
    {1296, 2, kLogarithmic, 3, 0.1, 10000, 10, 5, "env.attack", "Mod envelope attack", ""},
    {1297, 2, kLogarithmic, 3, 1, 10000, 200, 5, "env.decay", "Mod envelope decay", ""},
    {1298, 6, kLinear, 3, 0, 1, 0, 5, "env.sustain", "Mod envelope sustain", ""},
    {1299, 2, kLogarithmic, 3, 1, 20000, 250, 5, "env.release", "Mod envelope release", ""},
    {1536, 0, kInteger, 1, 0, 1, 1, 5, "lfo1.enabled", "LFO 1", "Off|On"},
    {1537, 0, kInteger, 1, 0, 4, 0, 5, "lfo1.shape", "LFO 1 shape", "Sine|Triangle|Saw|Square|Sample and hold"},
    {1538, 3, kLogarithmic, 1, 0.01, 30, 2, 5, "lfo1.rate", "LFO 1 rate", ""},
    {1539, 0, kInteger, 1, 0, 1, 0, 5, "lfo1.sync", "LFO 1 sync", "Free|Tempo"},
    {1540, 0, kInteger, 1, 0, 7, 2, 5, "lfo1.division", "LFO 1 division", "1/4|1/8|1/16|1/32|1/4T|1/8T|1/16T|1/32T"},
    {1541, 0, kInteger, 1, 0, 1, 1, 0, "lfo1.retrigger", "LFO 1 restart", "Free|Note"},
    {1542, 6, kLinear, 3, 0, 1, 0, 5, "lfo1.depth", "LFO 1 amount", ""},
    {1552, 0, kInteger, 1, 0, 1, 0, 5, "lfo2.enabled", "LFO 2", "Off|On"},
    {1553, 0, kInteger, 1, 0, 4, 0, 5, "lfo2.shape", "LFO 2 shape", "Sine|Triangle|Saw|Square|Sample and hold"},
    {1554, 3, kLogarithmic, 1, 0.01, 30, 0.5, 5, "lfo2.rate", "LFO 2 rate", ""},
    {1555, 0, kInteger, 1, 0, 1, 0, 5, "lfo2.sync", "LFO 2 sync", "Free|Tempo"},
    {1556, 0, kInteger, 1, 0, 7, 2, 5, "lfo2.division", "LFO 2 division", "1/4|1/8|1/16|1/32|1/4T|1/8T|1/16T|1/32T"},
    {1557, 0, kInteger, 1, 0, 1, 1, 0, "lfo2.retrigger", "LFO 2 restart", "Free|Note"},
    {1558, 6, kLinear, 3, 0, 1, 0, 5, "lfo2.depth", "LFO 2 amount", ""},
    {1792, 6, kLinear, 1, 0, 1, 0, 20, "reverb.amount", "Reverb amount", ""},
    {1793, 6, kLinear, 1, 0, 1, 0.5, 20, "reverb.decay", "Reverb decay", ""},
    {1794, 6, kLinear, 1, 0, 1, 1, 20, "reverb.tone", "Reverb tone", ""},
    {1795, 2, kLinear, 1, 0, 100, 0, 20, "reverb.predelay", "Reverb pre-delay", ""},
    {2048, 0, kInteger, 1, 0, 1, 0, 0, "sequence.enabled", "Sequencer", "Off|On"},
    {2049, 0, kInteger, 1, 0, 1, 0, 0, "sequence.hold", "Hold pattern", "Off|On"},
    {2050, 0, kInteger, 1, 1, 16, 16, 0, "sequence.length", "Pattern length", ""},
    {2051, 0, kInteger, 1, 0, 7, 2, 0, "sequence.division", "Step division", "1/4|1/8|1/16|1/32|1/4T|1/8T|1/16T|1/32T"},
    {2052, 6, kLinear, 1, 0, 0.5, 0, 0, "sequence.swing", "Swing", ""},
    {2053, 9, kLinear, 1, 20, 300, 120, 0, "sequence.fallback_bpm", "Audition tempo", ""},
    {2304, 6, kLinear, 1, 0, 1, 0, 5, "macro.1", "Macro 1", ""},
    {2305, 6, kLinear, 1, 0, 1, 0, 5, "macro.2", "Macro 2", ""},
    {2306, 6, kLinear, 1, 0, 1, 0, 5, "macro.3", "Macro 3", ""},
    {2307, 6, kLinear, 1, 0, 1, 0, 5, "macro.4", "Macro 4", ""},
    {2560, 0, kInteger, 1, 0, 1, 0, 5, "ducking.enabled", "Ducking", "Off|On"},
    {2561, 1, kLinear, 1, 0, 36, 6, 0, "ducking.amount", "Ducking amount", ""},
    {2562, 2, kLogarithmic, 1, 5, 2000, 180, 0, "ducking.recovery", "Ducking recovery", ""},
    {2563, 2, kLogarithmic, 1, 0.1, 50, 3, 0, "ducking.attack", "Ducking attack", ""},
    {2564, 1, kLinear, 1, -60, 0, -30, 0, "ducking.sensitivity", "Ducking sensitivity", ""},
};

namespace {

// Builds the reverse map from id to row. Every entry starts as kNoRow because a zeroed entry would
// name row 0 and make gaps look like output.level. Rows are stored in one byte, so kParameterCount
// and kNoRow must stay below 256.
constexpr std::array<unsigned char, kMaxParameterId + 1> make_index() {
  std::array<unsigned char, kMaxParameterId + 1> index{};
  for (auto& entry : index) entry = static_cast<unsigned char>(kNoRow);
  for (unsigned row = 0; row < kParameterCount; ++row)
    index[parameters[row].id] = static_cast<unsigned char>(row);
  return index;
}

// Strictly ascending order also rules out duplicate ids, where a later row would silently replace
// an earlier one in the index. The last id must equal kMaxParameterId, which sizes the index, so
// adding a row at the end means changing that constant too.
constexpr bool table_ascending() {
  for (unsigned row = 1; row < kParameterCount; ++row)
    if (parameters[row - 1].id >= parameters[row].id) return false;
  return parameters[kParameterCount - 1].id == kMaxParameterId;
}
static_assert(table_ascending());

// Null for an id beyond the index as well as for a gap inside it, such as 3; callers test the
// pointer before using the row.
const ZS_ParameterInfo* row_of(uint32_t id) {
  const unsigned row = parameter_row(id);
  return row == kNoRow ? nullptr : &parameters[row];
}

// Appended to a formatted number, by unit code.
constexpr const char* kUnitText[] = {"", " dB", " ms", " Hz", " st", " cents", "%", " turns", " Q", " BPM"};

// Copies `length` bytes and a NUL when they fit; the buffer is untouched otherwise.
int deliver_text(char* buffer, size_t capacity, const char* text, size_t length) {
  // Equality is refused too, since the NUL needs a byte of its own: "On" has length 2 and needs a
  // capacity of 3. A capacity of 0 therefore fails for every text.
  if (length >= capacity) return kTooLarge;
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return kOk;
}

}  // namespace

// Being a constant expression, the index is ready before any dynamic initialization runs, so
// static constructors elsewhere may look up parameters. It sits outside the unnamed namespace to
// match the extern declaration in the header.
constexpr std::array<unsigned char, kMaxParameterId + 1> parameter_index = make_index();

bool value_valid(const ZS_ParameterInfo& row, double value) {
  // The finite test is needed for NaN, which compares false with both bounds and would otherwise
  // pass as in range. Both bounds are themselves valid values.
  if (!std::isfinite(value) || value < row.minimum || value > row.maximum) return false;
  return row.kind != kInteger || std::floor(value) == value;
}

}  // namespace zendri_synth

using namespace zendri_synth;

extern "C" {

// The count is optional. The returned rows are static data, so the caller must not free them and
// may keep the pointer.
const ZS_ParameterInfo* zs_v1_parameters(uint32_t* count) {
  if (count) *count = kParameterCount;
  return parameters;
}

const ZS_ParameterInfo* zs_v1_parameter(uint32_t id) { return row_of(id); }

// An unknown id and an unacceptable value give the same status; a caller that must tell them apart
// can look the id up first.
int zs_v1_validate_parameter(uint32_t id, double value) {
  const ZS_ParameterInfo* row = row_of(id);
  return row && value_valid(*row, value) ? kOk : kBadValue;
}

// Maps a plain value to its position between the bounds. Linear and integer rows use the distance
// from the minimum: pan 0 in -1..1 gives 0.5. Logarithmic rows use the ratio to the minimum, so
// equal ratios take equal distances. That needs a minimum above zero, and every row needs minimum
// < maximum, or the divisions break down.
int zs_v1_to_normalized(uint32_t id, double* out, double value) {
  if (!out) return kBadArgument;
  const ZS_ParameterInfo* row = row_of(id);
  // Out-of-range values are refused, not clamped, so a successful result stands for a value the
  // row really allows.
  if (!row || !value_valid(*row, value)) return kBadValue;
  if (row->kind == kLogarithmic)
    *out = std::log(value / row->minimum) / std::log(row->maximum / row->minimum);
  else
    *out = (value - row->minimum) / (row->maximum - row->minimum);
  return kOk;
}

// Inverse of zs_v1_to_normalized, except that integer rows snap to whole values, so several
// positions share one result. An unknown id gives kBadArgument here, while the other direction
// gives kBadValue.
int zs_v1_from_normalized(uint32_t id, double* out, double normalized) {
  const ZS_ParameterInfo* row = row_of(id);
  if (!row || !out || !std::isfinite(normalized) || normalized < 0.0 || normalized > 1.0)
    return kBadArgument;
  if (normalized == 0.0) normalized = 0.0;  // negative zero counts as zero
  double plain;
  if (row->kind == kLogarithmic) {
    // Interpolates by ratio: the cutoff range 20..20000 spans a factor of 1000, so 0.5 gives 20 *
    // sqrt(1000), about 632.5, and not the arithmetic middle.
    plain = row->minimum * std::pow(row->maximum / row->minimum, normalized);
  } else {
    // The fused form rounds once instead of after both the product and the sum, so the last bit
    // can differ from a plain multiply and add.
    plain = std::fma(row->maximum - row->minimum, normalized, row->minimum);
    // Rounds to the nearest whole number, with ties going up: sequence.length spans 1..16, so 0.5
    // gives 8.5, then 9.
    if (row->kind == kInteger) plain = std::floor(plain + 0.5);
  }
  // Rounding in pow or the sum can land just outside a bound, and value_valid has no tolerance.
  // Clamping keeps the result acceptable to the other helpers; integer rows have whole bounds, so
  // it cannot make them fractional.
  if (plain > row->maximum) plain = row->maximum;
  if (plain < row->minimum) plain = row->minimum;
  *out = plain;
  return kOk;
}

// Writes a label for rows with choices, otherwise a number with its unit. The value is checked
// first, so the label count and the number below can rely on a finite value within the row's
// range.
int zs_v1_format_parameter(uint32_t id, char* buffer, size_t capacity, double value) {
  if (!buffer) return kBadArgument;
  const ZS_ParameterInfo* row = row_of(id);
  if (!row || !value_valid(*row, value)) return kBadValue;
  if (row->choices[0] != '\0') {
    // The distance from the minimum is the number of labels to skip: lfo1.division 4 passes four
    // bars and stops at "1/4T". With fewer labels than values, the walk ends early and the last
    // label is used.
    auto position = static_cast<long>(value - row->minimum);
    const char* label = row->choices;
    for (; position > 0; --position) {
      const char* bar = std::strchr(label, '|');
      if (!bar) break;
      label = bar + 1;
    }
    // The last label has no bar after it and runs to the end of the string.
    const char* end = std::strchr(label, '|');
    const size_t length = end ? static_cast<size_t>(end - label) : std::strlen(label);
    return deliver_text(buffer, capacity, label, length);
  }
  // Percent rows store a fraction and show it times a hundred: amp.sustain 0.7 becomes "70%".
  if (row->unit == 6) value *= 100.0;
  char scratch[64];
  // The unit code is used directly as an index, so a new code in the table needs an entry in
  // kUnitText at the same position.
  const char* unit = kUnitText[row->unit];
  // The unit's length is held back from the space given to to_chars, so that the unit always fits
  // behind the digits.
  const size_t unit_length = std::strlen(unit);
  // Same text as printf's "%.6g", independent of the locale.
  auto [end, error] = std::to_chars(scratch, scratch + sizeof scratch - unit_length, value,
                                    std::chars_format::general, 6);
  if (error != std::errc()) return kBadArgument;
  // to_chars leaves no terminator, so the unit goes straight onto the end of the digits and
  // deliver_text adds the NUL. The text is built in scratch first because the caller's buffer must
  // stay untouched when it is too small.
  std::memcpy(end, unit, unit_length);
  return deliver_text(buffer, capacity, scratch, static_cast<size_t>(end - scratch) + unit_length);
}

}  // extern "C"
