// The EQ engine: whole-sound changes as ramps or crossfades, block processing
// with sanitation of every sample, and the combined response.
#include <algorithm>
#include <limits>

#include "eq/runtime/dsp.h"

namespace zendri::eq::dsp {
namespace {

// Largest frame count that change accepts for a timed change; a longer one is rejected as invalid.
constexpr uint32_t kMaxTimedFrames = 11520000;
// A difference in one of these fields cannot be reached by a ramp, so it makes start_change
// crossfade between two banks.
constexpr uint32_t kStructureFields[] = {kEnabled, kType, kSlope, kPlacement};

bool finite(double x) noexcept { return std::isfinite(x); }

// The range test subtracts from UINTPTR_MAX instead of adding to the address, because the sum
// could wrap round and pass.
template <typename T>
bool usable(const T* p, uintptr_t bytes) noexcept {
    const auto address = reinterpret_cast<uintptr_t>(p);
    return p != nullptr && address % alignof(T) == 0 && address <= UINTPTR_MAX - bytes;
}

// Two ranges of the same length overlap exactly when their starts are less than that length apart.
// The smaller address is taken from the larger so that the unsigned difference cannot wrap. With
// 64 floats (256 bytes), starts 252 bytes apart overlap and starts 256 apart do not.
bool closer_than(const void* x, const void* y, uintptr_t bytes) noexcept {
    const auto a = reinterpret_cast<uintptr_t>(x), b = reinterpret_cast<uintptr_t>(y);
    return (a > b ? a - b : b - a) < bytes;
}

}  // namespace

// Decides between a ramp and a crossfade. Frequency, gain, Q, output level and the remaining band
// fields are not compared, so a difference there alone still counts as the same structure.
bool Engine::same_structure(const Sound& a, const Sound& b) noexcept {
    if (a.bypass() != b.bypass()) return false;
    for (uint32_t i = 0; i < kBandCount; ++i) {
        // A band that is off in both sounds may differ in type, slope or placement without forcing
        // a crossfade.
        if (a.band(i, kEnabled) == 0 && b.band(i, kEnabled) == 0) continue;
        for (uint32_t f : kStructureFields)
            if (a.band(i, f) != b.band(i, f)) return false;
    }
    return true;
}

// A rejected configuration leaves the previous one in force. The prepared flag must be set before
// reset, which configures the bank only when it is set.
uint32_t Engine::prepare(const ZEQ_Config& c) noexcept {
    if (const uint32_t status = validate_config(c)) return status;
    config = c;
    prepared = true;
    reset();
    return ZEQ_STATUS_APPLIED;
}

// Jumps to the requested sound without a fade, dropping a running ramp, crossfade, queued change
// or audition. The fault count is not cleared here.
void Engine::reset() noexcept {
    monitor.control = AuditionControl{};
    monitor.forget();
    current = requested;
    target = requested;
    input_peak = 0;
    ramp_remaining = 0;
    crossfade_remaining = 0;
    crossfade_length = 0;
    pending_change = false;
    for (BandRamp& r : ramps) r = BandRamp{};
    if (prepared) bank.configure(requested, config.input_channels, config.sample_rate);
    previous.reset();
}

// May be called before prepare: the sound is then only stored, and the reset inside prepare
// configures the bank from it.
uint32_t Engine::restore(const Sound& sound) noexcept {
    if (const uint32_t status = validate_sound(sound)) return status;
    requested = sound;
    reset();
    return ZEQ_STATUS_APPLIED;
}

// Starts the change now if no crossfade is running, or if the sound differs from the current one
// only in what a ramp can reach. Otherwise kind 0 is queued, with a later one replacing it, and
// kind 1 is refused as busy. Kind 0 takes no length, so its frames must be 0.
uint32_t Engine::change(const Sound& sound, uint32_t kind, uint32_t frames) noexcept {
    if (!prepared) return ZEQ_STATUS_LIFECYCLE;
    if (const uint32_t status = validate_sound(sound)) return status;
    if (kind > 1 || frames > kMaxTimedFrames || (kind == 0 && frames != 0)) return ZEQ_STATUS_INVALID;
    // Starting a change directly also discards a queued one, so an older sound cannot take over
    // when the crossfade ends.
    if (crossfade_remaining == 0 || same_structure(sound, current)) {
        pending_change = false;
        requested = sound;
        start_change(sound, static_cast<Change>(kind), frames);
        return ZEQ_STATUS_APPLIED;
    }
    if (kind == 1) return ZEQ_STATUS_BUSY;
    pending = sound;
    requested = sound;
    pending_change = true;
    return ZEQ_STATUS_QUEUED;
}

// Crossfades even when the structure is unchanged, and is refused rather than queued while another
// crossfade runs.
uint32_t Engine::transition_to(const Sound& sound) noexcept {
    if (!prepared) return ZEQ_STATUS_LIFECYCLE;
    if (const uint32_t status = validate_sound(sound)) return status;
    if (crossfade_remaining != 0) return ZEQ_STATUS_BUSY;
    pending_change = false;
    requested = sound;
    start_crossfade(sound);
    return ZEQ_STATUS_APPLIED;
}

// Callers reach the crossfade branch only when no crossfade is running, so the outgoing bank it
// replaces is no longer heard. Smooth ignores frames and takes its length from ten_ms.
void Engine::start_change(const Sound& sound, Change kind, uint32_t frames) noexcept {
    if (!same_structure(sound, current)) {
        start_crossfade(sound);
        return;
    }
    const double rate = config.sample_rate;
    target = sound;
    const uint32_t length = kind == Change::Smooth ? ten_ms(rate) : frames;
    ramp_remaining = length;
    // A timed change of 0 frames lands at once; old ramps are cleared so that advance_ramp cannot
    // move the bands away again.
    if (length == 0) {
        current = sound;
        for (BandRamp& r : ramps) r = BandRamp{};
        for (uint32_t i = 0; i < kBandCount; ++i) bank.update_band(i, current, rate, false);
        bank.rebuild_active();
        bank.trim = std::pow(10.0, current.output_db() / 20.0);
        return;
    }
    // Steps start from the current values, so a change arriving during a ramp continues from the
    // point reached. Output level and gain move by equal dB steps.
    output_step = (sound.output_db() - current.output_db()) / length;
    const double exponent = 1.0 / length;
    for (uint32_t i = 0; i < kBandCount; ++i) {
        BandRamp& r = ramps[i];
        const double f0 = current.band(i, kFrequency), f1 = sound.band(i, kFrequency);
        const double g0 = current.band(i, kGain), g1 = sound.band(i, kGain);
        const double q0 = current.band(i, kQ), q1 = sound.band(i, kQ);
        r.ramping = f0 != f1 || g0 != g1 || q0 != q1;
        // Frequency and Q move by a constant factor, so equal times cover equal ratios: from 100
        // to 400 Hz over 480 samples the factor is 4^(1/480), and after 240 samples the band is at
        // 200 Hz. This needs nonzero start values.
        r.frequency_ratio = std::pow(f1 / f0, exponent);
        r.q_ratio = std::pow(q1 / q0, exponent);
        r.gain_step = (g1 - g0) / length;
        // Fields without a ramp take their new value at the start; only frequency, gain and Q are
        // left for advance_ramp.
        for (uint32_t f = 0; f < kBandFieldCount; ++f)
            if (f != kFrequency && f != kGain && f != kQ) current.band(i, f) = sound.band(i, f);
        bank.update_band(i, current, rate, r.ramping);
    }
    bank.rebuild_active();
}

// Moves the sound on by one sample. With a length of 1 the first call is already the last step, so
// that sample is processed at the target.
void Engine::advance_ramp() noexcept {
    if (ramp_remaining == 0) return;
    const double rate = config.sample_rate;
    const bool last = --ramp_remaining == 0;
    current.output_db() = last ? target.output_db() : current.output_db() + output_step;
    bank.trim = std::pow(10.0, current.output_db() / 20.0);
    for (uint32_t i = 0; i < kBandCount; ++i) {
        BandRamp& r = ramps[i];
        if (!r.ramping) continue;
        // The last step copies the target instead of stepping, which removes the rounding error
        // built up by the repeated additions and multiplications.
        if (last) {
            current.band(i, kFrequency) = target.band(i, kFrequency);
            current.band(i, kGain) = target.band(i, kGain);
            current.band(i, kQ) = target.band(i, kQ);
            r.ramping = false;
        } else {
            current.band(i, kFrequency) *= r.frequency_ratio;
            current.band(i, kGain) += r.gain_step;
            current.band(i, kQ) *= r.q_ratio;
        }
        bank.update_band(i, current, rate, !last);
    }
    bank.rebuild_active();
}

// Keeps the sounding bank as the outgoing one and builds the new sound beside it; tick then runs
// both and blends them. A ramp in progress stops, and the outgoing bank stays at the values it had
// reached.
void Engine::start_crossfade(const Sound& sound) noexcept {
    const double rate = config.sample_rate;
    const uint32_t fade = ten_ms(rate);
    // An audition cannot outlast a switch to bypass. If it is still fading out, its mode is not
    // yet 0 and the monitor keeps its state for the rest of the fade.
    if (sound.bypass() != 0) {
        monitor.control.cancel(fade);
        if (monitor.control.mode == 0) monitor.forget();
    }
    // The copy must come before configure, which sets up the bank for the new sound; the loop
    // below also takes running state from the copy.
    previous = bank;
    bank.configure(sound, config.input_channels, rate);
    if (current.bypass() == 0) {
        for (uint32_t i = 0; i < kBandCount; ++i) {
            const double* old_values = current.band_values(i);
            const double* new_values = sound.band_values(i);
            // A band whose fields are all equal carries on whole, so it does not have to settle
            // again during the fade. Coming out of bypass nothing is carried over.
            if (std::equal(old_values, old_values + kBandFieldCount, new_values)) {
                bank.bands[i] = previous.bands[i];
            } else if (std::equal(old_values, old_values + 7, new_values)) {
                // Only fields after the first seven differ: the filter states carry over, while
                // the rest of the band stays as newly configured.
                bank.bands[i].states = previous.bands[i].states;
            }
        }
    }
    bank.rebuild_active();
    if (sound.bypass() != 0) bank.reset();
    current = sound;
    target = sound;
    ramp_remaining = 0;
    for (BandRamp& r : ramps) r = BandRamp{};
    crossfade_remaining = crossfade_length = fade;
}

// Sets the sound at once, without ramp, crossfade or validation. Bit i of changed marks band i for
// an update, so 5 updates bands 0 and 2; a band whose values differ but whose bit is clear keeps
// its old coefficients. Bits in forced count only where changed has them too.
void Engine::apply_coordinates(const Sound& sound, uint32_t changed, bool output_changed, uint32_t forced) noexcept {
    target = requested = current = sound;
    ramp_remaining = 0;
    for (BandRamp& r : ramps) r = BandRamp{};
    for (uint32_t i = 0; i < kBandCount; ++i)
        if (changed & (1u << i)) bank.update_band(i, current, config.sample_rate, (forced & (1u << i)) != 0);
    if (changed != 0) bank.rebuild_active();
    if (output_changed) bank.trim = std::pow(10.0, current.output_db() / 20.0);
}

// Produces one output pair: the ramp moves first, then the bank runs, then the crossfade blends,
// and the monitor comes last, with the unprocessed input at hand for auditioning.
Pair Engine::tick(double in0, double in1, double sc0, double sc1, uint32_t sc_channels) noexcept {
    advance_ramp();
    Pair y = bank.tick(in0, in1, sc0, sc1, sc_channels, faults);
    if (crossfade_remaining != 0) {
        const Pair old = previous.tick(in0, in1, sc0, sc1, sc_channels, faults);
        if (--crossfade_remaining == 0) {
            // The outgoing bank is reset before the queued change starts, because that change may
            // crossfade and fill it again; resetting afterwards would wipe the copy.
            previous.reset();
            if (pending_change) {
                pending_change = false;
                start_change(pending, Change::Smooth, 0);
            }
        } else {
            // The count is already lowered here, so with a length of 480 the first sample has
            // 1/480 of the new sound, and the sample that ends the fade is wholly new.
            const double w = 1.0 - static_cast<double>(crossfade_remaining) / crossfade_length;
            y = {w * y.first + (1 - w) * old.first, w * y.second + (1 - w) * old.second};
        }
    }
    return monitor.tick(y, {in0, in1}, {sc0, sc1}, config.input_channels, sc_channels, current,
                        config.sample_rate, faults);
}

// Both banks are reset, since during a crossfade the outgoing one has processed the same samples.
void Engine::reset_channel(uint32_t channel) noexcept {
    bank.reset_channel(channel);
    previous.reset_channel(channel);
}

void Engine::reset_external_detectors() noexcept {
    for (Bank* b : {&bank, &previous})
        for (Band& band : b->bands)
            if (band.dynamics.external()) band.dynamics.reset();
}

// The frame limit applies before the buffers are looked at, and a call with 0 frames succeeds even
// with null pointers.
template <typename T>
uint32_t Engine::check(const T* const* in, const T* const* out, uint32_t frames) const noexcept {
    if (!prepared) return ZEQ_STATUS_LIFECYCLE;
    if (config.sample_bits != sizeof(T) * 8 && !flexible) return ZEQ_STATUS_UNSUPPORTED;
    if (frames > config.max_frames) return ZEQ_STATUS_CAPACITY;
    if (frames == 0) return ZEQ_STATUS_APPLIED;
    if (in == nullptr || out == nullptr) return ZEQ_STATUS_INVALID;
    const uint32_t channels = config.input_channels;
    const uintptr_t bytes = uintptr_t(frames) * sizeof(T);
    for (uint32_t c = 0; c < channels; ++c)
        if (!usable(in[c], bytes) || !usable(out[c], bytes)) return ZEQ_STATUS_INVALID;
    for (uint32_t i = 0; i < channels; ++i) {
        for (uint32_t j = 0; j < channels; ++j) {
            // Processing in place is allowed only when a channel's input and output start at the
            // same address. A shifted overlap, or one channel's output over another's input, could
            // overwrite samples not yet read.
            if (closer_than(in[i], out[j], bytes) && !(i == j && in[i] == out[j])) return ZEQ_STATUS_INVALID;
            if (i != j && (closer_than(out[i], out[j], bytes) || closer_than(in[i], in[j], bytes)))
                return ZEQ_STATUS_INVALID;
        }
    }
    return ZEQ_STATUS_APPLIED;
}

uint32_t Engine::check_buffers(const float* const* in, const float* const* out, uint32_t frames) const noexcept {
    return check(in, out, frames);
}

uint32_t Engine::check_buffers(const double* const* in, const double* const* out, uint32_t frames) const noexcept {
    return check(in, out, frames);
}

// Without buffers only the frame count can pass: 0 succeeds once prepared, and more ends as
// invalid or over capacity. The sample type follows the configured width so that the width test
// does not fail.
uint32_t Engine::process(uint32_t frames) noexcept {
    if (prepared && config.sample_bits == 32) return check<float>(nullptr, nullptr, frames);
    return check<double>(nullptr, nullptr, frames);
}

// Validates everything before the first sample is written, then works through the frames in
// chunks. The sidechain is either absent (0 channels) or has exactly the configured count, which
// is checked even for 0 frames.
template <typename T>
uint32_t Engine::run(const T* const* in, T* const* out, uint32_t frames, const T* const* sc,
                     uint32_t sc_channels) noexcept {
    if (const uint32_t status = check<T>(in, out, frames)) return status;
    if (sc_channels > 2) return ZEQ_STATUS_INVALID;
    const uint32_t channels = config.input_channels;
    const uintptr_t bytes = uintptr_t(frames) * sizeof(T);
    if (sc_channels != 0) {
        if (sc_channels != config.sidechain_channels) return ZEQ_STATUS_INVALID;
        if (frames == 0) return ZEQ_STATUS_APPLIED;
        if (sc == nullptr) return ZEQ_STATUS_INVALID;
        for (uint32_t c = 0; c < sc_channels; ++c) {
            if (!usable(sc[c], bytes)) return ZEQ_STATUS_INVALID;
            // Sidechain buffers may share memory with inputs or with each other, but not with an
            // output, which is written while later sidechain samples are still unread.
            for (uint32_t o = 0; o < channels; ++o)
                if (closer_than(sc[c], out[o], bytes)) return ZEQ_STATUS_INVALID;
        }
    }
    if (frames == 0) return ZEQ_STATUS_APPLIED;
    for (uint32_t first = 0; first < frames;) {
        // The size is chosen anew for each chunk, because a queued change that starts inside one
        // can alter whether the bank needs dynamic processing.
        const uint32_t size = bank.dynamic_processing() ? Bank::kDynamicBlock : kChunk;
        const uint32_t n = std::min(size, frames - first);
        // A refused block has written no output, so the same frames can be run again from the
        // intact input, even in place.
        if (!run_block(in, out, first, n, sc, sc_channels)) run_samples(in, out, first, n, sc, sc_channels);
        first += n;
    }
    return ZEQ_STATUS_APPLIED;
}

// Handles faults one sample at a time: a non-finite input becomes 0, resets its channel and counts
// once, while the other channel goes on.
template <typename T>
void Engine::run_samples(const T* const* in, T* const* out, uint32_t first, uint32_t frames, const T* const* sc,
                         uint32_t sc_channels) noexcept {
    constexpr double kLargest = static_cast<double>(std::numeric_limits<T>::max());
    const uint32_t channels = config.input_channels;
    const bool stereo = channels == 2;
    for (uint32_t n = first; n < first + frames; ++n) {
        double x[2] = {static_cast<double>(in[0][n]), stereo ? static_cast<double>(in[1][n]) : 0.0};
        for (uint32_t c = 0; c < channels; ++c) {
            if (!finite(x[c])) {
                x[c] = 0;
                reset_channel(c);
                count_fault(faults);
            } else {
                input_peak = std::max(input_peak, std::fabs(x[c]));
            }
        }
        double s[2] = {0, 0};
        if (sc_channels != 0) {
            s[0] = static_cast<double>(sc[0][n]);
            if (sc_channels == 2) s[1] = static_cast<double>(sc[1][n]);
            for (uint32_t c = 0; c < sc_channels; ++c) {
                if (!finite(s[c])) {
                    s[c] = 0;
                    count_fault(faults);
                    // Only bands listening to the sidechain have taken in its samples, so the
                    // filters and the other detectors keep running.
                    reset_external_detectors();
                }
            }
        }
        const Pair y = tick(x[0], x[1], s[0], s[1], sc_channels);
        const double v[2] = {y.first, y.second};
        for (uint32_t c = 0; c < channels; ++c) {
            // The limit is that of the output type: 1e39 is finite as a double but does not fit a
            // float, so it becomes 0 and counts as a fault.
            if (finite(v[c]) && std::fabs(v[c]) <= kLargest) {
                out[c][n] = static_cast<T>(v[c]);
            } else {
                out[c][n] = 0;
                reset_channel(c);
                count_fault(faults);
            }
        }
    }
}

// A chunk through the bank's block path. Refuses (and leaves everything as it
// was) whenever something needs the sample by sample path: ramps,
// crossfades, audition, non-finite samples anywhere, or a fault in the block.
template <typename T>
bool Engine::run_block(const T* const* in, T* const* out, uint32_t first, uint32_t frames, const T* const* sc,
                       uint32_t sc_channels) noexcept {
    // Selecting the SampleBySample kernel sends every chunk to run_samples.
    if (ramp_remaining != 0 || crossfade_remaining != 0 || !monitor.control.idle() || monitor.control.owner != 0 ||
        active_kernel() == Kernel::SampleBySample)
        return false;
    const bool dynamic = bank.dynamic_processing();
    if (dynamic && !bank.dynamic_block_possible(frames)) return false;
    constexpr double kLargest = static_cast<double>(std::numeric_limits<T>::max());
    const bool stereo = config.input_channels == 2;
    double* l = scratch_[0].data();
    double* r = scratch_[1].data();
    double* s0 = scratch_[2].data();
    double* s1 = scratch_[3].data();
    // The value widen returns serves twice: a non-finite one refuses the block, and otherwise it
    // updates the input peak at the end.
    const double heard_l = widen(in[0] + first, l, frames);
    const double heard_r = stereo ? widen(in[1] + first, r, frames) : 0.0;
    if (!finite(heard_l) || !finite(heard_r)) return false;
    if (!stereo) std::fill_n(r, frames, 0.0);
    if (sc_channels > 0 && !finite(widen(sc[0] + first, s0, frames))) return false;
    if (sc_channels > 1 && !finite(widen(sc[1] + first, s1, frames))) return false;
    if (dynamic) {
        if (sc_channels < 1) std::fill_n(s0, frames, 0.0);
        if (sc_channels < 2) std::fill_n(s1, frames, 0.0);
    }
    const uint64_t faults_before = faults;
    // Only the sections in use change; a refused block puts them back.
    for (uint32_t k = 0; k < bank.count; ++k) {
        const Band& band = bank.bands[bank.active[k]];
        // Dynamic processing changes more than the filter states, so the whole band is saved; the
        // static path saves just the states of the sections in use.
        if (dynamic) {
            saved_bands_[k] = band;
        } else {
            for (uint32_t c = 0; c < 2; ++c) std::copy_n(band.states[c].data(), band.count, saved_[k][c].data());
        }
    }
    if (dynamic) {
        bank.run_dynamic(l, r, s0, s1, sc_channels, frames, faults, moving_);
    } else {
        bank.run_static(l, r, frames);
    }
    // The trim (1 in bypass) and the test of every output sample in one pass.
    const double trim = bank.bypass ? 1.0 : bank.trim;
    const double loudest_l = scale(l, trim, frames);
    const double loudest_r = stereo ? scale(r, trim, frames) : 0.0;
    // A NaN fails the comparisons with the limit, so it refuses the block just as an infinite or
    // too large sample does.
    const bool ok = faults == faults_before && bank.states_finite() && loudest_l <= kLargest && loudest_r <= kLargest;
    if (!ok) {
        for (uint32_t k = 0; k < bank.count; ++k) {
            Band& band = bank.bands[bank.active[k]];
            if (dynamic) {
                band = saved_bands_[k];
            } else {
                for (uint32_t c = 0; c < 2; ++c) std::copy_n(saved_[k][c].data(), band.count, band.states[c].data());
            }
        }
        // The count goes back too, since run_samples meets the same faults again and would
        // otherwise count them twice.
        faults = faults_before;
        return false;
    }
    // Outputs are written only after the last test, because in place they overwrite the input a
    // refused block still needs.
    narrow(l, out[0] + first, frames);
    if (stereo) narrow(r, out[1] + first, frames);
    input_peak = std::max(input_peak, std::max(heard_l, heard_r));
    return true;
}

uint32_t Engine::process(const float* const* in, float* const* out, uint32_t frames, const float* const* sc,
                         uint32_t sc_channels) noexcept {
    return run(in, out, frames, sc, sc_channels);
}

uint32_t Engine::process(const double* const* in, double* const* out, uint32_t frames, const double* const* sc,
                         uint32_t sc_channels) noexcept {
    return run(in, out, frames, sc, sc_channels);
}

// Blends with the weight tick last used, so the curve follows the sound: with 120 of 480 samples
// left, the new bank counts 0.75. A queued change does not show yet.
Matrix Engine::response(double f) const noexcept {
    Matrix m = bank.response(f, config.sample_rate);
    if (crossfade_remaining != 0 && crossfade_length != 0) {
        const Matrix old = previous.response(f, config.sample_rate);
        const double w = 1.0 - static_cast<double>(crossfade_remaining) / crossfade_length;
        for (size_t i = 0; i < 4; ++i) m[i] = w * m[i] + (1 - w) * old[i];
    }
    return m;
}

uint64_t Engine::dynamic_coefficient_updates() const noexcept {
    uint64_t total = 0;
    for (const Band& band : bank.bands) {
        const uint64_t u = band.dynamics.updates();
        // Stays at the maximum instead of wrapping. Only the current bank is summed, not the one
        // fading out.
        total = total > UINT64_MAX - u ? UINT64_MAX : total + u;
    }
    return total;
}

// Takes over the given control state as it is. The monitor's own state survives only if mode and
// band stay the same and the mode is not 0, so renewing an audition does not restart it.
void Engine::audition(const AuditionControl& control) noexcept {
    const AuditionControl& mine = monitor.control;
    if (control.mode == 0 || control.mode != mine.mode || control.band != mine.band) monitor.forget();
    monitor.control = control;
}

}  // namespace zendri::eq::dsp
