/*
 * Maps sparse parameter ids to dense array indexes and back, and checks values, patches, host
 * configs and event lists against two static descriptor tables. Ids are 1, 2, then 0x10000 upwards
 * with 256 ids per band, while Sound stores 410 doubles in a row, so lookups go through index_of
 * or row_for. valid_value checks the range of a single value, and rules between the fields of a
 * band sit in validate_band, which validate_sound runs for each band. The two functions that edit
 * a Sound work on a copy and assign it back at the end. No mutable state is shared here.
 */
#include "eq/runtime/parameters.h"

#include <cmath>

namespace zendri::eq {
namespace {

constexpr uint8_t kFlags = 1;
// The numbers match the Scale enum, which other code compares with Descriptor::scale, so both
// lists must change together.
constexpr uint32_t kLinear = 0, kLog = 1, kStepped = 2;

// Order matters: row_for finds a row as id - 1, so output (id 1) is row 0 and bypass (id 2) is row
// 1.
constexpr Descriptor kGlobals[2] = {
    {kOutputId, "output_db", "Output", "dB", -24, 24, 0, kLinear, kFlags},
    {kBypassId, "bypass", "Bypass", "", 0, 1, 0, kStepped, kFlags},
};

// A row's position must equal its BandField number, as the table is indexed by field. The id
// column holds only that number; descriptor() writes the full id into the copy it returns.
constexpr Descriptor kBandFields[kBandFieldCount] = {
    {0, "enabled", "Enabled", "", 0, 1, 0, kStepped, kFlags},
    {1, "type", "Type", "", 0, 7, 0, kStepped, kFlags},
    {2, "frequency_hz", "Frequency", "Hz", 10, 20000, 1000, kLog, kFlags},
    {3, "gain_db", "Gain", "dB", -24, 24, 0, kLinear, kFlags},
    {4, "q", "Q", "", 0.1, 30, kDefaultQ, kLog, kFlags},
    {5, "slope", "Slope", "dB/oct", 0, 4, 1, kStepped, kFlags},
    {6, "placement", "Placement", "", 0, 4, 0, kStepped, kFlags},
    {7, "dynamic_enabled", "Dynamic", "", 0, 1, 0, kStepped, kFlags},
    {8, "threshold_dbfs", "Threshold", "dBFS", -80, 0, -24, kLinear, kFlags},
    {9, "range_db", "Range", "dB", -24, 24, -6, kLinear, kFlags},
    {10, "attack_ms", "Attack", "ms", 0.1, 200, 10, kLog, kFlags},
    {11, "release_ms", "Release", "ms", 5, 2000, 100, kLog, kFlags},
    {12, "knee_db", "Knee", "dB", 0, 24, 6, kLinear, kFlags},
    {13, "detector_source", "Detector source", "", 0, 1, 0, kStepped, kFlags},
    {14, "detector_link", "Follow band", "", 0, 1, 1, kStepped, kFlags},
    {15, "detector_frequency_hz", "Detector frequency", "Hz", 10, 20000, 1000, kLog, kFlags},
    {16, "detector_q", "Detector Q", "", 0.1, 30, kDefaultQ, kLog, kFlags},
};

// The static row that describes an id, or null.
const Descriptor* row_for(uint32_t id) noexcept {
    if (id == kOutputId || id == kBypassId) return &kGlobals[id - 1];
    const uint32_t index = index_of(id);
    if (index >= kParameterCount) return nullptr;
    // The bands share these 17 rows: index 19 gives 17 % 17 = 0, the enabled row of the second
    // band.
    return &kBandFields[(index - 2) % kBandFieldCount];
}

bool whole(double x) noexcept { return std::floor(x) == x; }

constexpr double kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

}  // namespace

uint32_t index_of(uint32_t id) noexcept {
    if (id == kOutputId) return 0;
    if (id == kBypassId) return 1;
    if (id < kFirstBandId) return kParameterCount;
    const uint32_t field = id & 0xFF;
    const uint32_t offset = id - kFirstBandId;
    // Bands are 256 ids apart but use only 17 of them, so the gaps are refused here, as is
    // anything from 24 * 256 = 0x1800 on.
    if (field > 16 || offset >= 0x1800) return kParameterCount;
    // 0x10100 has offset 0x100 and field 0, which gives 2 + 1 * 17 + 0 = 19.
    return 2 + (offset >> 8) * kBandFieldCount + field;
}

uint32_t id_at(uint64_t index) noexcept {
    if (index == 0) return kOutputId;
    if (index == 1) return kBypassId;
    // Id 0 belongs to no parameter, so it marks an index out of range. The test runs on 64 bits,
    // before the value is narrowed.
    if (index >= kParameterCount) return 0;
    const uint32_t i = static_cast<uint32_t>(index - 2);
    return kFirstBandId + (i / kBandFieldCount) * 256 + i % kBandFieldCount;
}

std::optional<Descriptor> descriptor(uint32_t id) noexcept {
    const Descriptor* row = row_for(id);
    if (!row) return std::nullopt;
    Descriptor d = *row;
    d.id = id;
    return d;
}

std::string key_for(uint32_t id) {
    const Descriptor* row = row_for(id);
    if (!row) return {};
    if (id == kOutputId || id == kBypassId) return std::string(row->key);
    const uint32_t band = (id - kFirstBandId) >> 8;
    std::string key = "band.";
    // Band numbers in keys are one-based and two digits wide: band 8 gives band.09, band 9 gives
    // band.10.
    if (band < 9) key += '0';
    key += std::to_string(band + 1);
    key += '.';
    key += row->key;
    return key;
}

bool valid_value(const Descriptor& d, double x) noexcept {
    // NaN compares false with both bounds, so it has to be caught by isfinite.
    if (!std::isfinite(x) || x < d.minimum || x > d.maximum) return false;
    return d.scale != kStepped || whole(x);
}

bool valid_band(const double* band) noexcept {
    for (uint32_t f = 0; f < kBandFieldCount; ++f)
        if (!valid_value(kBandFields[f], band[f])) return false;
    return true;
}

std::optional<double> normalize(uint32_t id, double x) noexcept {
    const Descriptor* d = row_for(id);
    if (!d || !valid_value(*d, x)) return std::nullopt;
    // The ends are returned exactly, so rounding in the logarithms cannot move them off 0 and 1.
    if (x == d->minimum) return 0.0;
    if (x == d->maximum) return 1.0;
    // Logarithmic rows need a minimum above zero. 1000 Hz in 10 to 20000 gives ln 100 / ln 2000,
    // about 0.606.
    if (d->scale == kLog) return std::log(x / d->minimum) / std::log(d->maximum / d->minimum);
    return (x - d->minimum) / (d->maximum - d->minimum);
}

std::optional<double> denormalize(uint32_t id, double n) noexcept {
    const Descriptor* d = row_for(id);
    if (!d || !std::isfinite(n) || n < 0.0 || n > 1.0) return std::nullopt;
    if (n == 0.0) return d->minimum;  // also catches -0.0
    if (n == 1.0) return d->maximum;
    double r = d->scale == kLog ? d->minimum * std::pow(d->maximum / d->minimum, n)
                                : d->minimum + (d->maximum - d->minimum) * n;
    if (d->scale == kStepped) r = std::floor(r + 0.5);
    return r;
}

Sound Sound::defaults() noexcept {
    // The array starts uninitialised, so the two globals and the loops must together write all 2 +
    // 24 * 17 = 410 entries.
    Sound s;
    s.values[0] = kGlobals[0].default_value;
    s.values[1] = kGlobals[1].default_value;
    for (uint32_t b = 0; b < kBandCount; ++b)
        for (uint32_t f = 0; f < kBandFieldCount; ++f) s.band(b, f) = kBandFields[f].default_value;
    return s;
}

uint32_t validate_band(const Sound& s, uint32_t b) noexcept {
    for (uint32_t f = 0; f < kBandFieldCount; ++f)
        if (!valid_value(kBandFields[f], s.band(b, f))) return ZEQ_STATUS_INVALID;
    const auto type = static_cast<FilterType>(static_cast<uint32_t>(s.band(b, kType)));
    const bool dynamic = s.band(b, kDynamicEnabled) != 0;
    const bool pass = type == FilterType::HighPass || type == FilterType::LowPass;
    if ((type == FilterType::LowShelf || type == FilterType::HighShelf) && s.band(b, kQ) > 2)
        return ZEQ_STATUS_INVALID;
    // Only the two pass types may choose a slope; the others must keep the default of 1, so a
    // change from high pass to bell may need its slope reset in the same patch.
    if (!pass && s.band(b, kSlope) != 1) return ZEQ_STATUS_INVALID;
    const bool static_only = pass || type == FilterType::Notch || type == FilterType::BandPass ||
                             type == FilterType::Tilt;
    if (static_only && dynamic) return ZEQ_STATUS_INVALID;
    return ZEQ_STATUS_APPLIED;
}

uint32_t validate_sound(const Sound& s) noexcept {
    if (!std::isfinite(s.output_db()) || s.output_db() < -24 || s.output_db() > 24) return ZEQ_STATUS_INVALID;
    if (s.bypass() != 0 && s.bypass() != 1) return ZEQ_STATUS_INVALID;
    // A disabled band is checked like an enabled one. The early return works because
    // ZEQ_STATUS_APPLIED is zero.
    for (uint32_t b = 0; b < kBandCount; ++b)
        if (const uint32_t status = validate_band(s, b)) return status;
    return ZEQ_STATUS_APPLIED;
}

uint32_t dsp::validate_static_sound(const Sound& s) noexcept {
    if (const uint32_t status = validate_sound(s)) return status;
    for (uint32_t b = 0; b < kBandCount; ++b)
        if (s.band(b, kDynamicEnabled) != 0) return ZEQ_STATUS_UNSUPPORTED;
    return ZEQ_STATUS_APPLIED;
}

uint32_t apply_patch(Sound& sound, std::span<const Value> patch) noexcept {
    if (patch.size() > 512) return ZEQ_STATUS_CAPACITY;
    Sound copy = sound;
    std::array<bool, kParameterCount> seen{};
    for (const Value& v : patch) {
        const uint32_t index = index_of(v.id);
        if (index >= kParameterCount || seen[index]) return ZEQ_STATUS_INVALID;
        seen[index] = true;
        copy.values[index] = v.value;
    }
    // Rules are checked on the finished copy, so the order of values in the patch does not matter.
    if (const uint32_t status = validate_sound(copy)) return status;
    sound = copy;
    return ZEQ_STATUS_APPLIED;
}

uint32_t land_values(Sound& sound, std::span<const Value> values) noexcept {
    Sound next = sound;
    std::array<uint32_t, kBandCount> per_band{};
    uint32_t left_out = 0;
    for (const Value& v : values) {
        const uint32_t index = index_of(v.id);
        if (index >= kParameterCount) {
            ++left_out;
            continue;
        }
        if (index < 2) {
            const std::optional<Descriptor> d = descriptor(v.id);
            if (!d || !valid_value(*d, v.value)) {
                ++left_out;
                continue;
            }
        } else {
            ++per_band[(index - 2) / kBandFieldCount];
        }
        // Band values are stored unchecked, even NaN; validate_band judges the whole band below. A
        // repeated id overwrites the earlier value, yet both count in per_band.
        next.values[index] = v.value;
    }
    for (uint32_t b = 0; b < kBandCount; ++b) {
        if (per_band[b] == 0 || validate_band(next, b) == 0) continue;
        for (uint32_t f = 0; f < kBandFieldCount; ++f) next.band(b, f) = sound.band(b, f);
        left_out += per_band[b];
    }
    sound = next;
    return left_out;
}

uint32_t validate_config(const ZEQ_Config& c) noexcept {
    if (c.size != sizeof(ZEQ_Config) || c.version != 1 || c.reserved != 0) return ZEQ_STATUS_INVALID;
    bool rate_ok = false;
    for (double r : kRates) rate_ok = rate_ok || c.sample_rate == r;
    if (!rate_ok) return ZEQ_STATUS_UNSUPPORTED;
    if ((c.input_channels != 1 && c.input_channels != 2) || c.output_channels != c.input_channels ||
        c.sidechain_channels > 2)
        return ZEQ_STATUS_UNSUPPORTED;
    if (c.sample_bits != 32 && c.sample_bits != 64) return ZEQ_STATUS_UNSUPPORTED;
    if (c.max_frames == 0 || c.max_frames > 65536) return ZEQ_STATUS_INVALID;
    return ZEQ_STATUS_APPLIED;
}

uint32_t validate_event_syntax(std::span<const ZEQ_Event> events, uint32_t n) noexcept {
    if (events.size() > 32768) return ZEQ_STATUS_CAPACITY;
    if (n > 65536) return ZEQ_STATUS_INVALID;
    // Starting from zero makes a sequence number of 0 invalid. A caller that passes one event at a
    // time gets no order check between events.
    uint32_t last_frame = 0;
    uint64_t last_sequence = 0;
    for (const ZEQ_Event& e : events) {
        const Descriptor* d = row_for(e.id);
        if (!d || e.size != sizeof(ZEQ_Event) || e.flags > 1 || (e.flags == 1 && e.kind != 0) ||
            e.reserved != 0 || e.origin > 2 || e.kind > 4)
            return ZEQ_STATUS_INVALID;
        // A block of no frames accepts events at frame 0 only.
        if (e.frame < last_frame || (n == 0 ? e.frame != 0 : e.frame >= n)) return ZEQ_STATUS_INVALID;
        if (e.sequence <= last_sequence) return ZEQ_STATUS_INVALID;
        if (!std::isfinite(e.value) || !std::isfinite(e.start)) return ZEQ_STATUS_INVALID;
        switch (e.kind) {
            case 0:
                if (!valid_value(*d, e.value) || e.frames != 0 || e.start != 0) return ZEQ_STATUS_INVALID;
                break;
            case 1:
                // A ramp's value and start are normalised, so they are compared with 0 and 1
                // rather than with the plain range.
                if (d->scale == kStepped || e.frames < 1 || e.frames > 11520000 || e.value < 0 || e.value > 1 ||
                    e.start < 0 || e.start > 1)
                    return ZEQ_STATUS_INVALID;
                break;
            default:
                if (e.gesture == 0 || e.frames != 0 || e.value != 0 || e.start != 0) return ZEQ_STATUS_INVALID;
                break;
        }
        last_frame = e.frame;
        last_sequence = e.sequence;
    }
    return ZEQ_STATUS_APPLIED;
}

bool placement_available(uint32_t placement, uint32_t channels) noexcept {
    if (placement > 4) return false;
    if (channels == 2) return true;
    if (channels == 1) return placement == 0;
    return false;
}

bool placement_available(Placement placement, uint32_t channels) noexcept {
    return placement_available(static_cast<uint32_t>(placement), channels);
}

// Returns no value for a forbidden step. An active instance must be deactivated before it can be
// prepared again or destroyed, and nothing leaves Destroyed.
std::optional<Life> lifecycle_transition(Life life, Operation op) noexcept {
    using L = Life;
    using O = Operation;
    switch (life) {
        case L::Created:
            if (op == O::Prepare) return L::Prepared;
            if (op == O::Control) return L::Created;
            if (op == O::Destroy) return L::Destroyed;
            break;
        case L::Prepared:
            if (op == O::Prepare || op == O::Control) return L::Prepared;
            if (op == O::Activate) return L::Active;
            if (op == O::Destroy) return L::Destroyed;
            break;
        case L::Active:
            if (op == O::Process || op == O::Control) return L::Active;
            if (op == O::Deactivate) return L::Prepared;
            break;
        default:
            break;
    }
    return std::nullopt;
}

}  // namespace zendri::eq
