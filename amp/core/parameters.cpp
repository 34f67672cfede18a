/*
 * Maps parameter ids to dense indices, converts and checks values, and turns time-stamped events
 * into parameter changes plus before/after receipts. The dense index from parameter_index ties it
 * together: it selects the table row, the value, the gesture and automation state, and the bit in
 * each mask. EventProcessor::apply runs a batch through step on a private copy, thins out
 * same-frame changes, and only then commits state and effects. Values enter through the checked
 * constructor or through step, which checks each incoming value before storing it. LinearRamp
 * stands apart and only supplies the glide between two values.
 */
#include "amp/core/parameters.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

#include "amp/core/gesture_rule.h"

namespace zendri::amp {

// Batches are validated on copies: a copy must carry the whole state.
static_assert(std::is_trivially_copyable_v<EventProcessor>);
namespace {

using S = ParameterScale;
// Rows run group by group in position order, because parameter_index computes a row number from
// the id instead of searching. Moving a row, or adding one without updating the group arrays
// below, would make ids resolve to the wrong row.
constexpr std::array<ParameterInfo, kParameterCount> kTable{{
    {0x1001, "input_db", "Input / Drive", "dB", -24.0f, 24.0f, 0.0f, S::linear, true, 20},
    {0x1002, "output_db", "Output", "dB", -60.0f, 12.0f, 0.0f, S::linear, true, 20},
    {0x1003, "bypass", "Bypass", "", 0.0f, 1.0f, 0.0f, S::toggle, true, 10},
    {0x2001, "gate_enabled", "Gate", "", 0.0f, 1.0f, 0.0f, S::toggle, true, 10},
    {0x2002, "gate_threshold_db", "Gate threshold", "dB", -96.0f, 0.0f, -60.0f, S::linear, true, 20},
    {0x2003, "gate_attack_ms", "Gate attack", "ms", 0.1f, 50.0f, 2.0f, S::logarithmic, true, 20},
    {0x2004, "gate_release_ms", "Gate release", "ms", 10.0f, 1000.0f, 120.0f, S::logarithmic, true, 20},
    {0x3001, "bass_db", "Bass", "dB", -12.0f, 12.0f, 0.0f, S::linear, true, 20},
    {0x3002, "mid_db", "Mid", "dB", -12.0f, 12.0f, 0.0f, S::linear, true, 20},
    {0x3003, "treble_db", "Treble", "dB", -12.0f, 12.0f, 0.0f, S::linear, true, 20},
    {0x4001, "cabinet_enabled", "Cabinet", "", 0.0f, 1.0f, 1.0f, S::toggle, true, 10},
    {0x5001, "calibration_enabled", "Input calibration", "", 0.0f, 1.0f, 0.0f, S::toggle, false, 20},
    {0x5002, "calibration_db", "Input calibration trim", "dB", -24.0f, 24.0f, 0.0f, S::linear, false, 20},
    {0x5003, "normalization_enabled", "Output compensation", "", 0.0f, 1.0f, 0.0f, S::toggle, false, 20},
    {0x5004, "normalization_db", "Output compensation trim", "dB", -24.0f, 24.0f, 0.0f, S::linear, false, 20},
    {0x6001, "reverb_amount", "Reverb amount", "", 0.0f, 1.0f, 0.0f, S::linear, true, 20},
    {0x6002, "reverb_decay", "Reverb decay", "", 0.0f, 1.0f, 0.5f, S::linear, true, 20},
    {0x6003, "reverb_tone", "Reverb tone (input highpass)", "", 0.0f, 1.0f, 1.0f, S::linear, true, 20},
    {0x6004, "reverb_predelay_ms", "Reverb predelay", "ms", 0.0f, 100.0f, 0.0f, S::linear, true, 20},
}};

constexpr std::array<std::uint32_t, 7> kGroupCount{0, 3, 4, 3, 1, 4, 4};
// Running sums of kGroupCount: group 5 starts at 0+3+4+3+1 = 11. The two arrays have to change
// together.
constexpr std::array<std::uint32_t, 7> kGroupFirst{0, 0, 3, 7, 10, 11, 15};

// Sources 0 and 3 share the automation path in step; they differ only in that source 0 is refused
// for parameters that are not automatable.
constexpr bool is_automation_source(std::uint32_t source) { return source == 0 || source == 3; }

}  // namespace

const ParameterInfo* parameters() { return kTable.data(); }

ParameterValues default_parameters() {
  ParameterValues values{};
  for (std::size_t i = 0; i < kParameterCount; ++i) values[i] = kTable[i].initial;
  return values;
}

// For 0x5002 the group is 5 and the position 2, giving 11 + 2 - 1 = 12. Group 0 has a count of 0,
// so each of its positions is refused, and bits above the group nibble make the group exceed 6
// instead of being masked away.
int parameter_index(std::uint32_t id) {
  const std::uint32_t group = id >> 12;
  const std::uint32_t position = id & 0xFFFu;
  if (group > 6 || position < 1 || position > kGroupCount[group]) return -1;
  return static_cast<int>(kGroupFirst[group] + position - 1);
}

// Both range ends are allowed. Toggles compare exactly, so 0.5 fails even though it lies within 0
// to 1.
bool valid_value(const ParameterInfo& info, float value) {
  if (!std::isfinite(value) || value < info.minimum || value > info.maximum) return false;
  return info.scale != S::toggle || value == 0.0f || value == 1.0f;
}

bool valid_parameters(const ParameterValues& values) {
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    if (!valid_value(kTable[i], values[i])) return false;
  }
  return true;
}

// An invalid plain value yields NaN rather than a clamped position. The logarithmic branch needs a
// minimum above zero, which the two logarithmic rows have: an attack of 2 ms gives ln(2/0.1) /
// ln(50/0.1), about 0.48.
float normalized_value(const ParameterInfo& info, float plain) {
  if (!valid_value(info, plain)) return std::nanf("");
  if (info.scale == S::logarithmic) {
    return std::log(plain / info.minimum) / std::log(info.maximum / info.minimum);
  }
  return (plain - info.minimum) / (info.maximum - info.minimum);
}

float plain_value(const ParameterInfo& info, float normalized) {
  // signbit also refuses negative subnormals; -0.0 equals 0 and passes below.
  if (std::isnan(normalized) || normalized > 1.0f ||
      (std::signbit(normalized) && normalized != 0.0f)) {
    return std::nanf("");
  }
  // The ends return the table limits directly, so rounding in pow or in the multiplication cannot
  // produce a value just outside the range that valid_value would then refuse.
  if (normalized == 0.0f) return info.minimum;
  if (normalized == 1.0f) return info.maximum;
  switch (info.scale) {
    case S::logarithmic:
      // Equal steps in position multiply the value by equal factors: release at 0.5 gives 10 *
      // 100^0.5 = 100 ms.
      return info.minimum * std::pow(info.maximum / info.minimum, normalized);
    case S::toggle:
      return normalized >= 0.5f ? 1.0f : 0.0f;
    case S::linear:
      break;
  }
  return info.minimum + (info.maximum - info.minimum) * normalized;
}

void copy_event_effects(const EventEffects& source, EventEffects& destination) {
  if (&source == &destination) return;
  // Counts are clamped to the array size, so an oversized count cannot drive the copies past
  // either array. Entries beyond the count keep whatever the destination held.
  const auto changes = std::min<std::uint64_t>(source.change_count, kMaxEventsPerBatch);
  const auto receipts = std::min<std::uint64_t>(source.receipt_count, kMaxEventsPerBatch);
  destination.generation = source.generation;
  destination.sequence = source.sequence;
  destination.change_count = changes;
  destination.receipt_count = receipts;
  destination.deferred = source.deferred;
  destination.raised = source.raised;
  std::copy_n(source.changes.begin(), changes, destination.changes.begin());
  std::copy_n(source.receipts.begin(), receipts, destination.receipts.begin());
}

EventProcessor::EventProcessor(const ParameterValues& initial) : values_(initial) {
  if (!valid_parameters(initial)) throw std::invalid_argument("invalid initial parameters");
}

// Needs a free slot in effects.changes and does not check for one itself; step makes sure of it
// beforehand. The raised bit records that a nonzero value occurred at some point, so it stays set
// when a later event writes 0 or when apply drops this change.
void EventProcessor::set_value(std::size_t index, const ParameterEvent& event, float value,
                               EventEffects& effects) {
  if (value != 0.0f) effects.raised |= 1u << index;
  values_[index] = value;
  effects.changes[effects.change_count++] = {event.id, value, event.frame};
}

// Handles one event directly on this object, without the frame and sequence checks that apply
// makes. Each refusal returns before any state or effect is written.
EventStatus EventProcessor::step(const ParameterEvent& event, EventEffects& effects) {
  const int found = parameter_index(event.id);
  if (found < 0 || event.source > 3 || event.phase > 3) return EventStatus::invalid;
  const auto index = static_cast<std::size_t>(found);
  const ParameterInfo& info = kTable[index];
  // Only value events have their value checked; begin, end and cancel never read it.
  if (event.phase == 0 && !valid_value(info, event.value)) return EventStatus::invalid;
  // Each event adds at most one change and one receipt; a caller that keeps
  // stepping into full effects is refused instead of writing past them.
  if (effects.change_count >= kMaxEventsPerBatch || effects.receipt_count >= kMaxEventsPerBatch) {
    return EventStatus::too_many;
  }
  State& state = states_[index];
  const float v = event.value;

  if (is_automation_source(event.source)) {
    if (event.gesture != 0 || (event.source == 0 && !info.automatable)) return EventStatus::invalid;
    if (event.phase == 0) {
      // Remembered even while a gesture is open, so the end of the gesture can bring the parameter
      // to the latest automation value. Until then the event only raises the deferred count.
      state.automation_value = v;
      state.automated = true;
      if (state.gesture != 0) {
        ++effects.deferred;
      } else {
        set_value(index, event, v, effects);
      }
      return EventStatus::ok;
    }
    if (event.phase == 2) {
      // Releasing keeps the current value. If it happens during a gesture, the end of that gesture
      // no longer jumps to automation_value.
      state.automated = false;
      return EventStatus::ok;
    }
    return EventStatus::invalid;
  }

  if (!edit_admitted(state.gesture, state.owner, event.source, event.phase, event.gesture)) {
    return EventStatus::gesture_conflict;
  }
  if (event.phase == 1) {
    state.gesture = event.gesture;
    state.owner = event.source;
    // Kept for two later uses: the "before" of the end receipt, and the value a cancel returns to.
    state.begin_value = values_[index];
    return EventStatus::ok;
  }
  if (event.phase == 0 && event.gesture == 0) {
    // The receipt has to be built before set_value overwrites the old value. An edit to the same
    // value leaves no receipt but still emits a change.
    if (v != values_[index]) {
      effects.receipts[effects.receipt_count++] = {event.id, values_[index], v, 0};
    }
    set_value(index, event, v, effects);
    return EventStatus::ok;
  }
  // Moves inside a gesture emit changes only; their single receipt is written at the end.
  if (event.phase == 0) {
    set_value(index, event, v, effects);
    return EventStatus::ok;
  }
  // Written before automation takes over below, so "after" is the value the gesture reached, not
  // the automation value that replaces it.
  if (event.phase == 2 && state.begin_value != values_[index]) {
    effects.receipts[effects.receipt_count++] = {event.id, state.begin_value, values_[index],
                                                 event.gesture};
  }
  // Automation wins over both end and cancel. Automated at 3 and moved to 5, the parameter returns
  // to 3 either way; without automation an end keeps 5 and emits no change.
  if (state.automated) {
    set_value(index, event, state.automation_value, effects);
  } else if (event.phase == 3) {
    set_value(index, event, state.begin_value, effects);
  }
  state.gesture = 0;
  state.begin_value = 0.0f;
  return EventStatus::ok;
}

EventStatus EventProcessor::apply(std::span<const ParameterEvent> events, std::uint32_t frames,
                                  EventEffects& out) {
  if (events.size() > kMaxEventsPerBatch) return EventStatus::too_many;
  if (frames > kMaxBatchFrames || (frames == 0 && !events.empty())) return EventStatus::invalid;

  EventProcessor work = *this;
  EventEffects local;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const ParameterEvent& event = events[i];
    if (event.frame >= frames) return EventStatus::invalid;
    // Frames may repeat but sequences must strictly rise. Only neighbours inside this batch are
    // compared, so nothing is checked against an earlier batch.
    if (i > 0 && (event.frame < events[i - 1].frame || event.sequence <= events[i - 1].sequence)) {
      return EventStatus::out_of_order;
    }
    const EventStatus status = work.step(event, local);
    if (status != EventStatus::ok) return status;
  }

  // Keep only the last value of each parameter within one frame. Changes are
  // in non-decreasing frame order, so a backward walk meets each frame as one run.
  const auto count = static_cast<std::size_t>(local.change_count);
  std::size_t write = count;
  std::uint32_t seen = 0;
  std::uint32_t run_frame = 0;
  for (std::size_t i = count; i-- > 0;) {
    const ParameterChange& change = local.changes[i];
    if (i + 1 == count || change.frame != run_frame) {
      run_frame = change.frame;
      seen = 0;
    }
    // The index cannot be -1 here, since step refuses unknown ids before recording a change.
    const std::uint32_t bit = 1u << parameter_index(change.id);
    if (seen & bit) continue;
    seen |= bit;
    // write never drops below i, so the slot being filled has already been visited.
    local.changes[--write] = change;
  }
  std::copy(local.changes.begin() + static_cast<std::ptrdiff_t>(write),
            local.changes.begin() + static_cast<std::ptrdiff_t>(count), local.changes.begin());
  // Receipts are not thinned, so there may be more receipts than changes.
  local.change_count = count - write;

  *this = work;
  // Replaces the previous contents of out; generation and sequence become 0, as local never sets
  // them.
  copy_event_effects(local, out);
  return EventStatus::ok;
}

// States are copied first because the loop then reads them as the other processor's. With all
// false, parameters neither held by a gesture nor automated there keep their own value.
void EventProcessor::inherit(const EventProcessor& other, bool all) {
  states_ = other.states_;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    if (all || states_[i].gesture != 0 || states_[i].automated) values_[i] = other.values_[i];
  }
}

void EventProcessor::take(const EventProcessor& other, std::uint32_t mask) {
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    if (!(mask & (1u << i))) continue;
    states_[i] = other.states_[i];
    values_[i] = other.values_[i];
  }
}

bool EventProcessor::gesturing(Parameter parameter) const {
  const int index = parameter_index(static_cast<std::uint32_t>(parameter));
  return index >= 0 && states_[static_cast<std::size_t>(index)].gesture != 0;
}

std::uint32_t EventProcessor::automation_mask() const {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    if (states_[i].automated) mask |= 1u << i;
  }
  return mask;
}

std::uint32_t EventProcessor::gesture_mask() const {
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < kParameterCount; ++i) {
    if (states_[i].gesture != 0) mask |= 1u << i;
  }
  return mask;
}

// Starts from the current value, so retargeting in mid-ramp causes no jump. A non-finite value is
// ignored and a running ramp carries on; zero frames jump to the target at once.
void LinearRamp::target(float value, std::uint32_t frames) {
  if (!std::isfinite(value)) return;
  target_value = value;
  remaining = frames;
  if (frames > 0) {
    step = (target_value - current) / frames;
  } else {
    current = target_value;
    step = 0.0;
  }
}

}  // namespace zendri::amp
