// The EQ's parameter vocabulary: identities, descriptors, the Sound that holds
// one value per parameter, normalisation and the validation rules every other
// layer applies. Everything here is pure and, except key_for, allocation free,
// so the audio thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "eq/runtime/records.h"

namespace zendri::eq {

inline constexpr uint32_t kParameterCount = 410;
inline constexpr uint32_t kBandCount = 24;
inline constexpr uint32_t kBandFieldCount = 17;
inline constexpr uint32_t kOutputId = 1;
inline constexpr uint32_t kBypassId = 2;
inline constexpr uint32_t kFirstBandId = 0x10000;
inline constexpr double kDefaultQ = 0.7071067811865476;  // nearest double to 1/sqrt(2)

enum class FilterType : uint32_t {
    Bell = 0,
    LowShelf = 1,
    HighShelf = 2,
    HighPass = 3,
    LowPass = 4,
    Notch = 5,
    BandPass = 6,
    Tilt = 7,
};

enum class Placement : uint32_t { Stereo = 0, Left = 1, Right = 2, Mid = 3, Side = 4 };

// Band field numbers (the low byte of a band field id).
enum BandField : uint32_t {
    kEnabled = 0,
    kType = 1,
    kFrequency = 2,
    kGain = 3,
    kQ = 4,
    kSlope = 5,
    kPlacement = 6,
    kDynamicEnabled = 7,
    kThreshold = 8,
    kRange = 9,
    kAttack = 10,
    kRelease = 11,
    kKnee = 12,
    kDetectorSource = 13,
    kDetectorLink = 14,
    kDetectorFrequency = 15,
    kDetectorQ = 16,
};

enum class Scale : uint32_t { Linear = 0, Logarithmic = 1, Stepped = 2 };

struct Descriptor {
    uint32_t id;
    std::string_view key;
    std::string_view label;
    std::string_view unit;
    double minimum;
    double maximum;
    double default_value;
    uint32_t scale;
    uint8_t flags;
};

struct Value {
    uint32_t id;
    double value;
};
static_assert(sizeof(Value) == sizeof(ZEQ_Value) && offsetof(Value, value) == offsetof(ZEQ_Value, value));

enum class Life : uint32_t { Created = 0, Prepared = 1, Active = 2, Destroyed = 3 };
enum class Operation : uint32_t { Prepare = 0, Activate = 1, Process = 2, Deactivate = 3, Control = 4, Destroy = 5 };

// One complete EQ setting: output dB, bypass, then 24 bands of 17 fields.
struct Sound {
    std::array<double, kParameterCount> values;

    static Sound defaults() noexcept;

    double& band(uint32_t band, uint32_t field) noexcept { return values[2 + band * kBandFieldCount + field]; }
    double band(uint32_t band, uint32_t field) const noexcept { return values[2 + band * kBandFieldCount + field]; }
    const double* band_values(uint32_t band) const noexcept { return &values[2 + band * kBandFieldCount]; }
    double& output_db() noexcept { return values[0]; }
    double output_db() const noexcept { return values[0]; }
    double& bypass() noexcept { return values[1]; }
    double bypass() const noexcept { return values[1]; }

    friend bool operator==(const Sound&, const Sound&) = default;
};
static_assert(sizeof(Sound) == 3280);

constexpr uint32_t band_id(uint32_t band, uint32_t field) noexcept { return kFirstBandId + band * 256 + field; }

uint32_t index_of(uint32_t id) noexcept;
uint32_t id_at(uint64_t index) noexcept;
std::optional<Descriptor> descriptor(uint32_t id) noexcept;
std::string key_for(uint32_t id);
bool valid_value(const Descriptor& descriptor, double value) noexcept;
std::optional<double> normalize(uint32_t id, double plain) noexcept;
std::optional<double> denormalize(uint32_t id, double normalized) noexcept;

uint32_t validate_sound(const Sound& sound) noexcept;
// The rules between one band's values (ranges and the rules across its
// fields): what validate_sound checks of band b.
uint32_t validate_band(const Sound& sound, uint32_t b) noexcept;
// The 17 values of one band each within their field's range (no cross-field rules).
bool valid_band(const double* band) noexcept;
uint32_t apply_patch(Sound& sound, std::span<const Value> patch) noexcept;
// A host's values put on `sound` as a block lands them: a global value the
// rules refuse is left out, and a band the values leave broken by its rules
// keeps all it had, the other bands taking theirs. Returns how many values
// were left out.
uint32_t land_values(Sound& sound, std::span<const Value> values) noexcept;
uint32_t validate_config(const ZEQ_Config& config) noexcept;
uint32_t validate_event_syntax(std::span<const ZEQ_Event> events, uint32_t frames) noexcept;
bool placement_available(Placement placement, uint32_t channels) noexcept;
bool placement_available(uint32_t placement, uint32_t channels) noexcept;
std::optional<Life> lifecycle_transition(Life life, Operation operation) noexcept;

namespace dsp {
// A sound the static-only paths accept: valid, and no band with dynamics.
uint32_t validate_static_sound(const Sound& sound) noexcept;
}  // namespace dsp

}  // namespace zendri::eq
