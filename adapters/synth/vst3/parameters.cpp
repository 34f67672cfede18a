// The plug-in's parameter set as the host sees it, the value and text
// conversions, the block's parameter changes and the MIDI-controller proxies.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/synth/vst3/plugin.h"
#include "platform/plugin_io/number_text.h"
#include "platform/vst3/strings.h"

namespace zendri_synth::formats::vst3 {
namespace {

// Shared by the queues of one block, not allowed for each queue.
constexpr int32 kMaxPoints = 1024;

bool unit_interval(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }

// 8-bit text widened unit by unit: at most 127 characters and a terminator.
void widen(Vst::TChar* out, const char* text) {
  // A null text gives an empty string. The cast to unsigned char keeps bytes from 128 up from
  // being sign-extended into wrong 16-bit units.
  std::size_t n = 0;
  for (; text != nullptr && text[n] != '\0' && n < 127; ++n) out[n] = static_cast<unsigned char>(text[n]);
  out[n] = 0;
}

// A host string of 7-bit units terminated within 128 units, narrowed.
bool narrow(const Vst::TChar* string, char (&out)[128]) {
  if (string == nullptr) return false;
  for (std::size_t i = 0; i < 128; ++i) {
    // Units of 128 and above are refused, not cut down to some other character.
    if (string[i] >= 128) return false;
    out[i] = static_cast<char>(string[i]);
    if (string[i] == 0) return true;
  }
  return false;
}

// Ids that plainParamToNormalized returns unchanged instead of passing them to the runtime's
// conversion.
bool plugin_only(uint32_t id) {
  int32_t channel = 0, controller = 0;
  return id == kDuckingGainId || id == kBypassId || midi_id(id, channel, controller);
}

}  // namespace

// Proxies are laid out channel by channel with nine controllers each: kProxyBase + 24 is channel 2
// (24 / 9) and kProxyControllers[6] (24 % 9). The outputs are untouched when the id is not a
// proxy.
bool midi_id(uint32_t id, int32_t& channel, int32_t& controller) {
  if (id < kProxyBase || id >= kProxyBase + kProxyCount) return false;
  channel = static_cast<int32_t>((id - kProxyBase) / 9);
  controller = kProxyControllers[(id - kProxyBase) % 9];
  return true;
}

// Ducking gain and proxies have no separate plain scale, and bypass snaps to 0 or 1 at one half.
// An id the runtime cannot convert gives 0.
double plain(uint32_t id, double normalized) {
  int32_t channel = 0, controller = 0;
  if (id == kDuckingGainId || midi_id(id, channel, controller)) return normalized;
  if (id == kBypassId) return normalized >= 0.5 ? 1.0 : 0.0;
  double out = 0.0;
  return zs_v1_from_normalized(id, &out, normalized) == 0 ? out : 0.0;
}

tresult Plugin::getParameterInfo(int32 index, Vst::ParameterInfo& info) {
  if (index < 0 || index >= kParameterCount) return kInvalidArgument;
  // The index order is fixed: the plug-in's parameter rows first, then the MIDI proxies, and the
  // preset parameter last. The preset is described by `programs`, so it leaves before the struct
  // is filled here.
  if (index == kParameterCount - 1) {
    programs.info(info);
    return kResultOk;
  }
  std::memset(&info, 0, sizeof info);
  info.unitId = 0;
  if (index >= static_cast<int32>(kPluginParameters)) {
    const unsigned slot = static_cast<unsigned>(index) - kPluginParameters;
    info.id = kProxyBase + slot;
    char title[64];
    // Channels count from 0 inside and from 1 in the title.
    std::snprintf(title, sizeof title, "MIDI %u channel %u", static_cast<unsigned>(kProxyControllers[slot % 9]),
                  slot / 9 + 1);
    widen(info.title, title);
    widen(info.shortTitle, title);
    // Pitch bend, last in each group of nine, rests at its centre; the second controller rests at
    // full and the others at 0.
    info.defaultNormalizedValue = slot % 9 == 1 ? 1.0 : slot % 9 == 8 ? 0.5 : 0.0;
    // Hidden and read-only: the proxies exist so that getMidiControllerAssignment has parameters
    // to name, not for a user to edit.
    info.flags = Vst::ParameterInfo::kIsReadOnly | Vst::ParameterInfo::kIsHidden;
    return kResultOk;
  }
  const ZS_ParameterInfo* row = parameter_info(static_cast<unsigned>(index));
  if (row == nullptr) return kInvalidArgument;
  info.id = row->id;
  widen(info.title, row->name);
  widen(info.shortTitle, row->name);
  widen(info.units, unit_text(row->unit));
  if (row->id == kBypassId) {
    // One step means two states, off and on.
    info.stepCount = 1;
    info.defaultNormalizedValue = 0.0;
    info.flags = Vst::ParameterInfo::kCanAutomate | Vst::ParameterInfo::kIsList | Vst::ParameterInfo::kIsBypass;
  } else if (row->id == kDuckingGainId) {
    info.defaultNormalizedValue = 1.0;
    info.flags = Vst::ParameterInfo::kIsReadOnly;
  } else {
    // The step count is one less than the number of values: a row from 0 to 4 has 4 steps. 0 marks
    // a continuous parameter.
    info.stepCount = row->kind == kInteger ? static_cast<int32>(row->maximum - row->minimum) : 0;
    double normalized = 0.0;
    // The plug-in starts at -6 dB output, not at the row's default.
    zs_v1_to_normalized(row->id, &normalized, row->id == 1 ? -6.0 : row->default_value);
    info.defaultNormalizedValue = normalized;
    info.flags = Vst::ParameterInfo::kCanAutomate;
    if (row->choices != nullptr && row->choices[0] != '\0') info.flags |= Vst::ParameterInfo::kIsList;
  }
  return kResultOk;
}

tresult Plugin::getParamStringByValue(Vst::ParamID id, Vst::ParamValue value, Vst::String128 string) {
  if (string == nullptr || !unit_interval(value)) return kInvalidArgument;
  int32_t channel = 0, controller = 0;
  char text[128];
  if (id == kDuckingGainId || midi_id(id, channel, controller)) {
    zendri::number_text::write_fixed(text, sizeof text, value, 5);
  } else if (id == kPresetId) {
    try {
      // The name goes straight into the host's string, so this branch returns without reaching
      // widen().
      return programs.name(value, string) ? kResultOk : kInvalidArgument;
    } catch (...) {
      return kOutOfMemory;
    }
  } else if (id == kBypassId) {
    std::snprintf(text, sizeof text, "%s", value >= 0.5 ? "On" : "Off");
  } else {
    double p = 0.0;
    // The formatter takes the plain value, so the normalized one is converted first; an id or
    // value that either call refuses is an invalid argument.
    if (zs_v1_from_normalized(id, &p, value) != 0 || zs_v1_format_parameter(id, text, sizeof text, p) != 0)
      return kInvalidArgument;
  }
  widen(string, text);
  return kResultOk;
}

tresult Plugin::getParamValueByString(Vst::ParamID id, Vst::TChar* string, Vst::ParamValue& value) {
  if (id == kPresetId) {
    try {
      return programs.find(string, value) ? kResultOk : kInvalidArgument;
    } catch (...) {
      return kOutOfMemory;
    }
  }
  char text[128];
  if (!narrow(string, text)) return kInvalidArgument;
  int32_t channel = 0, controller = 0;
  // Proxy text is the normalized value itself, so the number only has to lie in 0 to 1.
  if (midi_id(id, channel, controller)) {
    double v = 0.0;
    if (!zendri::number_text::parse_number(text, v) || !unit_interval(v)) return kInvalidArgument;
    value = v;
    return kResultOk;
  }
  double p = 0.0;
  if (!parse_parameter(id, text, p)) return kInvalidArgument;
  // For these two the parsed number is already the value the host uses; the rest go from plain to
  // normalized below.
  if (id == kDuckingGainId || id == kBypassId) {
    value = p;
    return kResultOk;
  }
  double n = 0.0;
  if (zs_v1_to_normalized(id, &n, p) != 0) return kInvalidArgument;
  // Written only after the conversion succeeded, so a failure leaves the caller's value alone.
  value = n;
  return kResultOk;
}

Vst::ParamValue Plugin::normalizedParamToPlain(Vst::ParamID id, Vst::ParamValue value) {
  if (id == kPresetId) return static_cast<double>(programs.plain(value));
  return plain(id, value);
}

Vst::ParamValue Plugin::plainParamToNormalized(Vst::ParamID id, Vst::ParamValue value) {
  if (plugin_only(id)) return value;
  if (id == kPresetId) {
    // Infinities and NaN become 0, and the clamp comes before the cast because converting a double
    // outside the int64 range is undefined.
    const double index = std::isfinite(value) ? std::round(value) : 0.0;
    return programs.normalized(static_cast<int64_t>(std::clamp(index, -1.0, 1e9)));
  }
  double n = 0.0;
  return zs_v1_to_normalized(id, &n, value) == 0 ? n : 0.0;
}

Vst::ParamValue Plugin::getParamNormalized(Vst::ParamID id) {
  if (id == kPresetId) return programs.current();
  int32_t channel = 0, controller = 0;
  if (midi_id(id, channel, controller)) return proxy_values[id - kProxyBase];
  // The host keeps plain values, so runtime parameters are converted back before they are
  // returned.
  const double v = host.value(id);
  if (id == kDuckingGainId || id == kBypassId) return v;
  double n = 0.0;
  return zs_v1_to_normalized(id, &n, v) == 0 ? n : 0.0;
}

tresult Plugin::setParamNormalized(Vst::ParamID id, Vst::ParamValue value) {
  if (!unit_interval(value)) return kInvalidArgument;
  int32_t channel = 0, controller = 0;
  if (midi_id(id, channel, controller)) {
    // Only stores the value for getParamNormalized. Controller events for the runtime come from
    // controller() during a block.
    proxy_values[id - kProxyBase] = value;
    return kResultOk;
  }
  if (id == kPresetId) {
    try {
      std::string message;
      // A failed selection returns here, so the two calls below run only after a program was
      // really selected.
      if (!programs.select(host, value, message)) return kResultFalse;
      refresh_editor();
      handlers_changed();
      return kResultOk;
    } catch (...) {
      return kOutOfMemory;
    }
  }
  // The host takes plain values, the counterpart of the conversion in getParamNormalized.
  return host.set_display_value(id, plain(id, value)) ? kResultOk : kInvalidArgument;
}

tresult Plugin::getMidiControllerAssignment(int32 bus, int16 channel, Vst::CtrlNumber number, Vst::ParamID& id) {
  if (bus != 0 || channel < 0 || channel > 15) return kResultFalse;
  for (unsigned k = 0; k < 9; ++k)
    if (kProxyControllers[k] == number) {
      // Inverse of midi_id: channel 2 with k = 6 gives kProxyBase + 24. A controller outside the
      // table leaves `id` unset and answers kResultFalse.
      id = kProxyBase + static_cast<uint32_t>(channel) * 9 + k;
      return kResultOk;
    }
  return kResultFalse;
}

// Applies the host's queues and returns false at the first malformed one; points already applied
// stay applied. With `flush` the values are handed over without a place in a block, so `frames`
// sets no limit on the offsets.
bool Plugin::parameters(Vst::IParameterChanges* changes, int32 frames, bool flush) {
  if (changes == nullptr) return true;
  const int32 count = changes->getParameterCount();
  if (count > kParameterCount) return false;
  int32 taken = 0;
  for (int32 q = 0; q < count; ++q) {
    Vst::IParamValueQueue* queue = changes->getParameterData(q);
    if (queue == nullptr) return false;
    const uint32_t id = queue->getParameterId();
    // Skipped before the points are counted or checked: ducking gain is read-only for the host,
    // and preset changes are not taken from the block's queues.
    if (id == kDuckingGainId || id == kPresetId) continue;
    const int32 points = queue->getPointCount();
    // Compares against what is left of the budget, so the sum cannot overflow: after 1000 points a
    // queue of 30 exceeds the remaining 24 and fails.
    if (points < 0 || points > kMaxPoints - taken) return false;
    taken += points;
    int32_t channel = 0, controller_number = 0;
    const bool proxy = midi_id(id, channel, controller_number);
    // An id that is neither a proxy, nor bypass, nor known to the runtime fails the call even if
    // its queue is empty.
    if (!proxy && id != kBypassId && zs_v1_parameter(id) == nullptr) return false;
    int32 previous = 0;
    for (int32 i = 0; i < points; ++i) {
      int32 offset = 0;
      Vst::ParamValue value = 0.0;
      if (queue->getPoint(i, offset, value) != kResultOk) return false;
      // Offsets in one queue may repeat but not go back. Each queue starts again at 0, so
      // different parameters need no common order.
      if (offset < 0 || (!flush && offset >= frames) || offset < previous || !unit_interval(value)) return false;
      previous = offset;
      if (proxy) {
        if (flush) {
          // A flush keeps one pending entry for each proxy id, so a later point overwrites an
          // earlier one: 0.2 then 0.7 leaves 0.7.
          uint32_t slot = 0;
          while (slot < pending_count && pending_proxies[slot].id != id) ++slot;
          if (slot == pending_count) {
            if (pending_count == kProxyCount) return false;
            ++pending_count;
          }
          pending_proxies[slot] = {id, value};
        } else if (!controller(static_cast<uint32_t>(offset), id, value)) {
          return false;
        }
        continue;
      }
      const double p = plain(id, value);
      // Both calls get the plain value; only the block version also needs the frame.
      if (flush ? !host.flush_parameter(id, p) : !host.parameter(static_cast<unsigned>(offset), id, p)) return false;
    }
  }
  return true;
}

bool Plugin::controller(uint32_t frame, uint32_t id, double normalized) {
  int32_t channel = 0, number = 0;
  if (!midi_id(id, channel, number) || !unit_interval(normalized)) return false;
  ZS_Event e;
  std::memset(&e, 0, sizeof e);
  e.size = sizeof e;
  e.frame = frame;
  e.kind = ZS_EVENT_CONTROLLER;
  e.controller.source_key = kPublicSource;
  e.controller.resolution = 1;
  e.controller.channel = static_cast<uint32_t>(channel);
  // Separates pitch bend (1) and aftertouch (2) from ordinary controllers (0). Their VST3 numbers
  // are 128 and above, so the next line sends number 0 for them.
  e.controller.controller = number == Vst::kPitchBend ? 1 : number == Vst::kAfterTouch ? 2 : 0;
  e.controller.number = number < 128 ? static_cast<uint32_t>(number) : 0;
  // Pitch bend has 14 bits and the rest 7. Halves round away from zero: 0.5 becomes 8192 for pitch
  // bend and 64 for the others.
  e.controller.value = static_cast<uint32_t>(std::round(normalized * (number == Vst::kPitchBend ? 16383.0 : 127.0)));
  // Controllers 120 and 123 end a channel's notes without note-offs, so the table has to lift the
  // keys itself; otherwise finish() would keep those entries as held.
  if (number == 120 || number == 123) notes.release_channel(channel);
  return host.event(e);
}

}  // namespace zendri_synth::formats::vst3
