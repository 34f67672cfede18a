// The amp's 19 parameters, their conversions and the sample-stamped event
// model (values, gestures, automation) that every slot and resource keeps.
// Everything here is allocation-free and safe on the audio thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zendri::amp {

inline constexpr std::size_t kParameterCount = 19;
inline constexpr std::size_t kMaxEventsPerBatch = 256;
inline constexpr std::uint32_t kMaxBatchFrames = 512;

using ParameterValues = std::array<float, kParameterCount>;

// Ids are group << 12 | position (position from 1 inside its group).
enum class Parameter : std::uint32_t {
  input_db = 0x1001,
  output_db = 0x1002,
  bypass = 0x1003,
  gate_enabled = 0x2001,
  gate_threshold_db = 0x2002,
  gate_attack_ms = 0x2003,
  gate_release_ms = 0x2004,
  bass_db = 0x3001,
  mid_db = 0x3002,
  treble_db = 0x3003,
  cabinet_enabled = 0x4001,
  calibration_enabled = 0x5001,
  calibration_db = 0x5002,
  normalization_enabled = 0x5003,
  normalization_db = 0x5004,
  reverb_amount = 0x6001,
  reverb_decay = 0x6002,
  reverb_tone = 0x6003,
  reverb_predelay_ms = 0x6004,
};

enum class ParameterScale : std::uint32_t { linear = 0, logarithmic = 1, toggle = 2 };

struct ParameterInfo {
  std::uint32_t id;
  // Views of NUL-terminated constants: data() alone is also a C string.
  std::string_view key;
  std::string_view name;
  std::string_view unit;
  float minimum;
  float maximum;
  float initial;
  ParameterScale scale;
  bool automatable;
  std::uint32_t smoothing_ms;  // descriptive only
};

enum class EventStatus : std::uint32_t {
  ok = 0,
  too_many = 1,
  invalid = 2,
  out_of_order = 3,
  gesture_conflict = 4,
  unsupported = 5,
};

struct ParameterEvent {
  std::uint32_t id;
  float value;
  std::uint32_t frame;
  std::uint64_t sequence;
  std::uint64_t gesture;
  std::uint32_t source;  // 0 host automation, 1 editor, 2 command, 3 host value
  std::uint32_t phase;   // 0 value, 1 begin, 2 end/release, 3 cancel
};
static_assert(sizeof(ParameterEvent) == 40);

struct ParameterChange {
  std::uint32_t id;
  float value;
  std::uint32_t frame;
};

struct ControlReceipt {
  std::uint32_t id;
  float before;
  float after;
  std::uint64_t gesture;
};

struct EventEffects {
  std::uint64_t generation = 0;
  std::uint64_t sequence = 0;
  std::array<ParameterChange, kMaxEventsPerBatch> changes{};
  std::array<ControlReceipt, kMaxEventsPerBatch> receipts{};
  std::uint64_t change_count = 0;
  std::uint64_t receipt_count = 0;
  std::uint64_t deferred = 0;
  std::uint32_t raised = 0;
};

// The constant table of 19 rows in index order.
const ParameterInfo* parameters();
ParameterValues default_parameters();
// Dense index 0..18 of a parameter id, or -1 when the id names no parameter.
int parameter_index(std::uint32_t id);

bool valid_value(const ParameterInfo& info, float value);
bool valid_parameters(const ParameterValues& values);
float normalized_value(const ParameterInfo& info, float plain);
float plain_value(const ParameterInfo& info, float normalized);

void copy_event_effects(const EventEffects& source, EventEffects& destination);

class EventProcessor {
 public:
  // Throws std::invalid_argument "invalid initial parameters".
  explicit EventProcessor(const ParameterValues& initial);

  // All or nothing: on any refusal neither *this nor `out` changes.
  EventStatus apply(std::span<const ParameterEvent> events, std::uint32_t frames,
                    EventEffects& out);
  EventStatus step(const ParameterEvent& event, EventEffects& effects);
  void inherit(const EventProcessor& other, bool all);
  // Takes the value and automation/gesture state of each parameter whose bit
  // (dense index) is set in `mask` from the other processor.
  void take(const EventProcessor& other, std::uint32_t mask);

  bool gesturing(Parameter parameter) const;
  std::uint32_t automation_mask() const;
  std::uint32_t gesture_mask() const;
  const ParameterValues& values() const { return values_; }

 private:
  struct State {
    std::uint64_t gesture = 0;
    std::uint32_t owner = 1;
    float begin_value = 0.0f;
    float automation_value = 0.0f;
    bool automated = false;
  };
  void set_value(std::size_t index, const ParameterEvent& event, float value,
                 EventEffects& effects);

  ParameterValues values_;
  std::array<State, kParameterCount> states_{};
};

// A linear ramp in double precision that lands exactly on its target.
struct LinearRamp {
  double current = 0.0;
  double target_value = 0.0;
  double step = 0.0;
  std::uint32_t remaining = 0;

  void target(float value, std::uint32_t frames);
  // Here rather than out of line: a chain frame advances about twenty ramps.
  float next() {
    if (remaining == 0) return static_cast<float>(current);
    if (--remaining == 0) {
      current = target_value;
    } else {
      current += step;
    }
    return static_cast<float>(current);
  }
};

}  // namespace zendri::amp
