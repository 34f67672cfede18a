// The EQ's signal path: state-variable filter sections, band designs, the
// 24-band bank with per-band dynamics, the audition monitor and the engine
// that ramps and crossfades between sounds. Everything here runs on the audio
// thread: fixed storage, no allocation, no locks, no exceptions.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <utility>

#include "eq/runtime/parameters.h"
#include "eq/runtime/records.h"

namespace zendri::eq::dsp {

inline constexpr double kSqrtHalf = 0.7071067811865476;
inline constexpr uint32_t kMaxSections = 8;

using Complex = std::complex<double>;
// Output Left = m[0] L + m[1] R, output Right = m[2] L + m[3] R.
using Matrix = std::array<Complex, 4>;
inline constexpr Matrix kIdentityMatrix{Complex(1), Complex(0), Complex(0), Complex(1)};

using Pair = std::pair<double, double>;

inline void count_fault(uint64_t& faults) noexcept {
    if (faults != UINT64_MAX) ++faults;
}

// Samples in 10 ms, rounded half away from zero.
inline uint32_t ten_ms(double rate) noexcept { return static_cast<uint32_t>(std::llround(rate * 0.01)); }

struct Biquad {
    double b0, b1, b2, a1, a2;
};

struct Section {
    double g = 1, k = 1, m0 = 1, m1 = 0, m2 = 0;
    double a = 1.0 / 3.0, b = 1.0 / 3.0, c = 1.0 / 3.0;

    void cache() noexcept {
        a = 1.0 / (1.0 + g * (g + k));
        b = g * a;
        c = g * b;
    }
    Biquad biquad() const noexcept;
    Complex response(double frequency, double rate) const noexcept;
};

struct Integrators {
    double band = 0, low = 0;
};

// One sample through one section on one channel's states. Returns false (and
// leaves y = 0 with cleared states) when the result or a state is not finite;
// the caller counts the fault.
inline bool run_section(const Section& s, Integrators& st, double x, double& y) noexcept {
    const double hp = x - st.low;
    const double bp = s.a * st.band + s.b * hp;
    const double lp = st.low + s.b * st.band + s.c * hp;
    const double band = 2 * bp - st.band;
    const double low = 2 * lp - st.low;
    const double out = s.m0 * x + s.m1 * bp + s.m2 * lp;
    // x - x is 0 for every finite x and NaN otherwise: one test for all three.
    if ((out - out) + (band - band) + (low - low) != 0) {
        st.band = 0;
        st.low = 0;
        y = 0;
        return false;
    }
    st.band = std::fabs(band) < 1e-300 ? 0.0 : band;
    st.low = std::fabs(low) < 1e-300 ? 0.0 : low;
    y = out;
    return true;
}

Section design_gain_section(FilterType type, double g, double k, double gain_db) noexcept;
Section design_section(FilterType type, double rate, double frequency, double q, double gain_db) noexcept;

struct Detector {
    // The state a side-by-side kernel carries for several detectors at once:
    // taken with lane(), run elsewhere, handed back with resume().
    struct Lane {
        Section filter;
        std::array<Integrators, 2> histories;
        Pair filtered;
        double rms, root_memory, root_input;
    };

    uint32_t configure(double rate, double frequency, double q) noexcept;
    void reset() noexcept;
    double tick(double in0, double in1, uint32_t channels, uint32_t placement, uint64_t& faults) noexcept;
    double level_dbfs() const noexcept;

    bool available() const noexcept { return available_; }
    double rms() const noexcept { return rms_; }
    Pair filtered() const noexcept { return {filtered_[0], filtered_[1]}; }
    // A stereo detector of its own band (not a mid or side one), configured.
    bool steady_stereo() const noexcept { return channels_ == 2 && placement_ == 0 && rate_ != 0; }
    Lane lane() const noexcept { return {filter_, histories_, filtered(), rms_, root_memory_, root_input_}; }
    // Takes back what a kernel moved: the histories, the last filtered pair and the level.
    void resume(const Lane& lane) noexcept {
        histories_ = lane.histories;
        filtered_ = {lane.filtered.first, lane.filtered.second};
        rms_ = lane.rms;
    }

private:
    void clear_signal() noexcept;

    Section filter_;
    std::array<Integrators, 2> histories_{};
    std::array<double, 2> filtered_{};
    double rate_ = 0, frequency_ = 0, q_ = 0;
    double rms_ = 0;
    double root_memory_ = 0, root_input_ = 0;
    uint32_t channels_ = 0, placement_ = 0;
    bool available_ = false;
};

struct Envelope {
    uint32_t configure(double rate, double attack_ms, double release_ms) noexcept;
    double tick(double target) noexcept;
    double value() const noexcept { return value_; }
    void set(double value) noexcept { value_ = value; }

private:
    double rate_ = 0, attack_ = 0, release_ = 0;
    double attack_step_ = 0, release_step_ = 0;
    double value_ = 0;
};

struct Dynamics {
    bool running() const noexcept { return enabled_ || returning_ != 0; }
    void reset() noexcept;
    // band: the 17 values of the band in a Sound.
    void configure(const double* band, uint32_t channels, double rate) noexcept;
    void tick(uint32_t sidechain_channels, uint64_t& faults, double in0, double in1, double sc0,
              double sc1) noexcept;
    // tick() in two halves, for running many bands side by side: the
    // detector's level, then the envelope and gain offset that follow it.
    double listen(uint32_t sidechain_channels, uint64_t& faults, double in0, double in1, double sc0,
                  double sc1) noexcept;
    void follow(double level) noexcept;
    void update_section(Section& section) noexcept;
    // The envelope target for a detector level (0..1).
    double target_for(double level) const noexcept;

    bool enabled() const noexcept { return enabled_; }
    bool available() const noexcept { return available_; }
    // Listening now (not returning to rest after being switched off).
    bool listening() const noexcept { return enabled_ && returning_ == 0; }
    // A detector of the band's own stereo input, which block kernels may run
    // side by side with others.
    bool listens_side_by_side() const noexcept {
        return source_ == 0 && channels_ == 2 && placement_ == 0 && detector_.steady_stereo();
    }
    bool external() const noexcept { return source_ == 1; }
    uint32_t returning() const noexcept { return returning_; }
    double offset() const noexcept { return offset_; }
    // Authored gain plus offset is 0 dB: the band does nothing.
    bool neutral() const noexcept { return base_ + offset_ == 0; }
    double threshold() const noexcept { return threshold_; }
    // The knee's bounds as detector levels (0..1).
    double knee_low() const noexcept { return low_; }
    double knee_high() const noexcept { return high_; }
    uint64_t updates() const noexcept { return updates_; }
    const Detector& detector() const noexcept { return detector_; }
    Detector& detector() noexcept { return detector_; }
    const Envelope& envelope() const noexcept { return envelope_; }
    // The band's section changed under the dynamics: recompute it next time.
    void mark_dirty() noexcept { dirty_ = true; }

private:
    double limit(double v) const noexcept;

    Detector detector_;
    Envelope envelope_;
    double rate_ = 0, frequency_ = 0, q_ = 0, base_ = 0, range_ = 0, threshold_ = 0, knee_ = 0;
    double low_ = 0, high_ = 0, warped_ = 0, damping_ = 0, offset_ = 0, return_start_ = 0, last_gain_ = 0;
    uint32_t type_ = 0, placement_ = 0, channels_ = 0, source_ = 0, returning_ = 0, return_length_ = 0;
    bool enabled_ = false, available_ = false, dirty_ = false;
    uint64_t updates_ = 0;
};

struct Band {
    std::array<Section, kMaxSections> sections{};
    std::array<std::array<Integrators, kMaxSections>, 2> states{};
    uint32_t count = 0;
    uint32_t placement = 0;
    Dynamics dynamics;

    double tick(double x, uint32_t channel, uint64_t& faults) noexcept {
        auto& st = states[channel];
        for (uint32_t i = 0; i < count; ++i)
            if (!run_section(sections[i], st[i], x, x)) count_fault(faults);
        return x;
    }
    Pair tick_stereo(double l, double r, uint64_t& faults) noexcept {
        for (uint32_t i = 0; i < count; ++i) {
            const bool ok_l = run_section(sections[i], states[0][i], l, l);
            const bool ok_r = run_section(sections[i], states[1][i], r, r);
            if (!ok_l) count_fault(faults);
            if (!ok_r) count_fault(faults);
        }
        return {l, r};
    }
    void zero_states() noexcept { states = {}; }
    void reset() noexcept {
        dynamics.reset();
        zero_states();
    }
    Complex transfer(double frequency, double rate) const noexcept;
    Matrix response(uint32_t channels, double frequency, double rate) const noexcept;
};

// band: the 17 values of one band of a Sound.
Band design_band(const double* band, uint32_t channels, bool force, double rate) noexcept;

struct Bank {
    std::array<Band, kBandCount> bands{};
    std::array<uint32_t, kBandCount> active{};
    uint32_t count = 0;
    uint32_t channels = 2;
    double trim = 1;
    bool bypass = false;

    void configure(const Sound& sound, uint32_t channels, double rate) noexcept;
    void update_band(uint32_t band, const Sound& sound, double rate, bool force) noexcept;
    void rebuild_active() noexcept;
    void reset() noexcept;
    void reset_channel(uint32_t channel) noexcept;
    Pair tick(double in0, double in1, double sc0, double sc1, uint32_t sidechain_channels,
              uint64_t& faults) noexcept;
    Matrix response(double frequency, double rate) const noexcept;
    bool dynamic_processing() const noexcept;
    uint32_t dynamic_returning_frames() const noexcept;

    void route(Band& band, double& l, double& r, uint64_t& faults) noexcept;
    // One sample of every band's dynamics and its section 0; true when some
    // band fell back to neutral (the caller then rebuilds the active list).
    bool move_gains(double in0, double in1, double sc0, double sc1, uint32_t sidechain_channels,
                    uint64_t& faults) noexcept;

    // A whole block through the active bands, in place (before the trim; r is
    // carried unchanged in a mono bank), for a bank whose dynamics are all at
    // rest. It skips the per-sample fault test: the result equals tick()'s
    // exactly as long as no value went non-finite, which the caller confirms
    // with states_finite() and its own output test before it keeps the block.
    void run_static(double* l, double* r, uint32_t frames) noexcept;
    bool states_finite() const noexcept;

    // The same for a bank with moving gains: the dynamics run frame by frame
    // (exactly as tick() runs them), each frame's section coefficients are
    // kept in `moving`, and then the signal passes the bands as one
    // wavefront. Only for small banks (one wavefront) on the widest kernel,
    // and only while no band can fall out of the active list within the
    // block: dynamic_block_possible() says so before anything is touched.
    static constexpr uint32_t kDynamicBlock = 64;
    static constexpr uint32_t kWavefront = 24;
    struct MovingCoefficients {
        alignas(64) double values[6][kDynamicBlock + kWavefront - 1][kWavefront];
        double levels[kDynamicBlock][kBandCount];  // each frame's detector level per active band
    };
    bool dynamic_block_possible(uint32_t frames) const noexcept;
    void run_dynamic(double* l, double* r, const double* sc0, const double* sc1, uint32_t sidechain_channels,
                     uint32_t frames, uint64_t& faults, MovingCoefficients& moving) noexcept;
};

// The vector kernels of the block path. Every kernel gives the same bits; the
// choice only matters for speed (moving gains go block-wise only on the
// widest). Automatic takes the widest the processor has; force_kernel, for
// tests and measurements, refuses one the processor lacks.
// SampleBySample turns the block path off altogether.
enum class Kernel : uint32_t { Automatic = 0, Portable = 1, Avx2 = 2, Avx512 = 3, SampleBySample = 4 };
bool force_kernel(Kernel kernel) noexcept;
Kernel active_kernel() noexcept;

// The block path's sample conversions, on the widest vectors the processor
// has. The ones that read samples answer the largest magnitude they saw,
// which is not finite when some sample is not.
double widen(const float* in, double* out, uint32_t frames) noexcept;
double widen(const double* in, double* out, uint32_t frames) noexcept;
double scale(double* samples, double factor, uint32_t frames) noexcept;
void narrow(const double* in, float* out, uint32_t frames) noexcept;
void narrow(const double* in, double* out, uint32_t frames) noexcept;

struct AuditionControl {
    uint64_t owner = 0;
    uint32_t origin = 0;
    uint32_t mode = 0, band = 0;
    uint32_t requested_mode = 0, requested_band = 0;
    uint32_t remaining = 0;
    uint32_t fade_length = 0, fade_remaining = 0;
    double level = 0;
    double fade_start = 0, target = 0;

    uint32_t request(uint32_t band, uint32_t mode, uint32_t origin, uint64_t owner, uint32_t fade,
                     uint32_t hold) noexcept;
    void cancel(uint32_t fade) noexcept;
    void fade_to(double target, uint32_t frames) noexcept;
    void advance(uint32_t frames) noexcept;
    bool idle() const noexcept { return mode == 0 && fade_remaining == 0; }
};

struct AuditionMonitor {
    AuditionControl control;
    Detector detector;
    uint32_t mode = 0, band = 0, source = 0;

    void forget() noexcept {
        detector.reset();
        mode = band = source = 0;
    }
    Pair tick(Pair out, Pair in, Pair sidechain, uint32_t channels, uint32_t sidechain_channels,
              const Sound& sound, double rate, uint64_t& faults) noexcept;
};

struct BandRamp {
    bool ramping = false;
    double frequency_ratio = 1, q_ratio = 1, gain_step = 0;
};

// The whole signal path of one EQ instance.
struct Engine {
    enum class Change : uint32_t { Smooth = 0, Timed = 1 };

    ZEQ_Config config{};
    Sound requested = Sound::defaults();
    Sound current = Sound::defaults();
    Sound target = Sound::defaults();
    Sound pending = Sound::defaults();
    Bank bank;
    Bank previous;
    AuditionMonitor monitor;
    std::array<BandRamp, kBandCount> ramps{};
    double output_step = 0;
    uint32_t ramp_remaining = 0;
    uint32_t crossfade_remaining = 0, crossfade_length = 0;
    bool pending_change = false;
    bool prepared = false;
    bool flexible = false;
    uint64_t faults = 0;
    double input_peak = 0;

    uint32_t prepare(const ZEQ_Config& config) noexcept;
    void reset() noexcept;
    uint32_t restore(const Sound& sound) noexcept;
    uint32_t change(const Sound& sound, uint32_t kind, uint32_t frames) noexcept;
    uint32_t transition_to(const Sound& sound) noexcept;
    void apply_coordinates(const Sound& sound, uint32_t changed_bands, bool output_changed,
                           uint32_t forced_bands) noexcept;

    uint32_t process(const float* const* inputs, float* const* outputs, uint32_t frames,
                     const float* const* sidechain = nullptr, uint32_t sidechain_channels = 0) noexcept;
    uint32_t process(const double* const* inputs, double* const* outputs, uint32_t frames,
                     const double* const* sidechain = nullptr, uint32_t sidechain_channels = 0) noexcept;
    // No buffers at all: the checks of the configured width against null buffers.
    uint32_t process(uint32_t frames) noexcept;
    uint32_t check_buffers(const float* const* inputs, const float* const* outputs, uint32_t frames) const noexcept;
    uint32_t check_buffers(const double* const* inputs, const double* const* outputs,
                           uint32_t frames) const noexcept;

    Matrix response(double frequency) const noexcept;
    uint64_t dynamic_coefficient_updates() const noexcept;
    std::optional<uint64_t> tail_frames() const noexcept;
    void audition(const AuditionControl& control) noexcept;

    static bool same_structure(const Sound& a, const Sound& b) noexcept;

    // One sample through the whole path (ramp, banks, crossfade, audition).
    Pair tick(double in0, double in1, double sc0, double sc1, uint32_t sidechain_channels) noexcept;

private:
    void start_change(const Sound& sound, Change kind, uint32_t frames) noexcept;
    void start_crossfade(const Sound& sound) noexcept;
    void advance_ramp() noexcept;
    void reset_channel(uint32_t channel) noexcept;
    void reset_external_detectors() noexcept;
    template <typename T>
    uint32_t check(const T* const* inputs, const T* const* outputs, uint32_t frames) const noexcept;
    template <typename T>
    uint32_t run(const T* const* inputs, T* const* outputs, uint32_t frames, const T* const* sidechain,
                 uint32_t sidechain_channels) noexcept;
    template <typename T>
    void run_samples(const T* const* inputs, T* const* outputs, uint32_t first, uint32_t frames,
                     const T* const* sidechain, uint32_t sidechain_channels) noexcept;
    template <typename T>
    bool run_block(const T* const* inputs, T* const* outputs, uint32_t first, uint32_t frames,
                   const T* const* sidechain, uint32_t sidechain_channels) noexcept;

    static constexpr uint32_t kChunk = 1024;
    std::array<std::array<double, kChunk>, 4> scratch_{};  // inputs, then sidechain
    std::array<std::array<std::array<Integrators, kMaxSections>, 2>, kBandCount> saved_{};
    std::array<Band, kBandCount> saved_bands_{};
    Bank::MovingCoefficients moving_{};
};

}  // namespace zendri::eq::dsp
