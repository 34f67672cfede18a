// Host notes, polyphonic pressure and note expressions into the runtime's
// note events, and the note expressions the plug-in offers the host.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "adapters/synth/vst3/plugin.h"
#include "platform/plugin_io/number_text.h"
#include "platform/vst3/strings.h"

namespace zendri_synth::formats::vst3 {
namespace {

// These ids are what the host sees and sends. They differ from the runtime kinds kTuning,
// kPressure and kBrightness in notes.h, so events() translates between the two.
constexpr Vst::NoteExpressionTypeID kTuningType = 2, kBrightnessType = 5, kPressureType = 100000;
constexpr int32 kMaxEvents = 1024;

// `default_value` is on the host's 0 to 1 scale, not in `units`: 0.5 for Tuning means 0 semitones.
struct ExpressionRow {
  Vst::NoteExpressionTypeID type;
  const char* title;
  const char* short_title;
  const char* units;
  double default_value;
  int32 flags;
};
// kIsBipolar 1 << 0, kIsAbsolute 1 << 3.
constexpr ExpressionRow kExpressions[3] = {
    {kTuningType, "Tuning", "Tune", "st", 0.5, (1 << 0) | (1 << 3)},
    {kBrightnessType, "Brightness", "Bright", "", 0.5, 1 << 3},
    {kPressureType, "Pressure", "Press", "", 0.0, 1 << 3},
};

bool unit_interval(double v) { return std::isfinite(v) && v >= 0.0 && v <= 1.0; }
bool known_type(Vst::NoteExpressionTypeID t) { return t == kTuningType || t == kBrightnessType || t == kPressureType; }
bool bus_channel(int32 bus, int16 channel) { return bus == 0 && channel >= 0 && channel <= 15; }

}  // namespace

// Returns false when the block must fail; events queued before the bad one stay in the host's
// queue. A missing list or an inactive event bus counts as nothing to do.
bool Plugin::events(Vst::IEventList* list, int32 frames) {
  if (list == nullptr || !event_active) return true;
  const int32 count = list->getEventCount();
  if (count > kMaxEvents) return false;
  int32 previous = 0;
  for (int32 i = 0; i < count; ++i) {
    Vst::Event e;
    std::memset(&e, 0, sizeof e);
    // Offsets must lie inside the block and may not go backwards. Equal offsets are fine and keep
    // the list's order.
    if (list->getEvent(i, e) != kResultOk || e.busIndex != 0 || e.sampleOffset < 0 || e.sampleOffset >= frames ||
        e.sampleOffset < previous)
      return false;
    previous = e.sampleOffset;
    const uint32_t frame = static_cast<uint32_t>(e.sampleOffset);
    switch (e.type) {
      case Vst::Event::kNoteOnEvent: {
        const Vst::NoteOnEvent& n = e.noteOn;
        // Tuning arrives in cents. The limit of 12000 is 120 semitones, the same reach as the
        // tuning expression below.
        if (!std::isfinite(n.tuning) || std::fabs(n.tuning) > 12000.0f) return false;
        if (!notes.on(host, frame, n.noteId, n.channel, n.pitch, n.velocity)) return false;
        // The start event carries no tuning, so a detuned note gets an expression at the same
        // frame, after the note is in the table. 150 cents become 1.5 semitones.
        if (n.tuning != 0.0f &&
            !notes.expression(host, frame, n.noteId, n.channel, n.pitch, kTuning, double(n.tuning) / 100.0))
          return false;
        break;
      }
      case Vst::Event::kNoteOffEvent: {
        const Vst::NoteOffEvent& n = e.noteOff;
        // off_first does not check its arguments, unlike on() and expression(), so the ranges are
        // tested here. A note id of -1 means the host gave none.
        if (n.channel < 0 || n.channel > 15 || n.pitch < 0 || n.pitch > 127 || n.noteId < -1 ||
            !unit_interval(n.velocity))
          return false;
        if (!notes.off_first(host, frame, n.noteId, n.channel, n.pitch, n.velocity)) return false;
        break;
      }
      case Vst::Event::kPolyPressureEvent: {
        const Vst::PolyPressureEvent& p = e.polyPressure;
        if (!unit_interval(p.pressure)) return false;
        if (!notes.expression(host, frame, p.noteId, p.channel, p.pitch, kPressure, p.pressure)) return false;
        break;
      }
      case Vst::Event::kNoteExpressionValueEvent: {
        const Vst::NoteExpressionValueEvent& x = e.noteExpressionValue;
        // This event names its note by id alone, so an id is required; -1 would match every live
        // note in expression().
        if (x.noteId < 0 || !unit_interval(x.value)) return false;
        uint32_t kind = 0;
        double value = x.value;
        if (x.typeId == kTuningType) {
          kind = kTuning;
          // Maps 0 to 1 onto -120 to 120 semitones: 0.5 gives 0 and 0.75 gives 60.
          value = (x.value - 0.5) * 240.0;
        } else if (x.typeId == kBrightnessType) {
          kind = kBrightness;
        } else if (x.typeId == kPressureType) {
          kind = kPressure;
        } else {
          // Leaves the switch without queueing anything: a type the synth does not offer is
          // skipped and does not fail the block.
          break;
        }
        // Channel and pitch are wildcards because the event has neither; the table entry supplies
        // them.
        if (!notes.expression(host, frame, x.noteId, -1, -1, kind, value)) return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

int32 Plugin::getNoteExpressionCount(int32 bus, int16 channel) { return bus_channel(bus, channel) ? 3 : 0; }

tresult Plugin::getNoteExpressionInfo(int32 bus, int16 channel, int32 index, Vst::NoteExpressionTypeInfo& info) {
  if (!bus_channel(bus, channel) || index < 0 || index > 2) return kInvalidArgument;
  const ExpressionRow& row = kExpressions[index];
  std::memset(&info, 0, sizeof info);
  info.typeId = row.type;
  zendri::vst3::copy_utf16(info.title, 128, std::string_view(row.title));
  zendri::vst3::copy_utf16(info.shortTitle, 128, std::string_view(row.short_title));
  zendri::vst3::copy_utf16(info.units, 128, std::string_view(row.units));
  info.unitId = 0;
  // The described range is the normalized one, with a step count of 0 for a continuous value.
  info.valueDesc = {row.default_value, 0.0, 1.0, 0};
  info.associatedParameterId = Vst::kNoParamId;
  info.flags = row.flags;
  return kResultOk;
}

tresult Plugin::getNoteExpressionStringByValue(int32 bus, int16 channel, Vst::NoteExpressionTypeID id,
                                               Vst::NoteExpressionValue value, Vst::String128 string) {
  if (!bus_channel(bus, channel) || string == nullptr || !unit_interval(value) || !known_type(id))
    return kInvalidArgument;
  char text[64];
  // Tuning is shown in semitones and the other types as they are, with three decimals: 0.75 reads
  // "60.000" for Tuning and "0.750" for Brightness.
  zendri::number_text::write_fixed(text, sizeof text, id == kTuningType ? (value - 0.5) * 240.0 : value, 3);
  zendri::vst3::copy_utf16(string, 128, std::string_view(text));
  return kResultOk;
}

tresult Plugin::getNoteExpressionValueByString(int32 bus, int16 channel, Vst::NoteExpressionTypeID id,
                                               const Vst::TChar* string, Vst::NoteExpressionValue& value) {
  if (!bus_channel(bus, channel) || !known_type(id) || string == nullptr) return kInvalidArgument;
  char text[128];
  bool terminated = false;
  // Narrows to 7-bit text for the number parser. A unit of 128 or above, or no terminator within
  // 128 units, refuses the string before anything reads past it.
  for (std::size_t i = 0; i < 128 && !terminated; ++i) {
    if (string[i] >= 128) return kInvalidArgument;
    text[i] = static_cast<char>(string[i]);
    terminated = string[i] == 0;
  }
  if (!terminated) return kInvalidArgument;
  double v = 0.0;
  if (!zendri::number_text::parse_number(text, v)) return kInvalidArgument;
  // Inverse of the text conversion: "12" gives 12 / 240 + 0.5 = 0.55, while "130" gives about 1.04
  // and fails the range check. `value` is written only once the result has passed.
  if (id == kTuningType) v = v / 240.0 + 0.5;
  if (!unit_interval(v)) return kInvalidArgument;
  value = v;
  return kResultOk;
}

}  // namespace zendri_synth::formats::vst3
