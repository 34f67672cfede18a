#include "engine/media/stretch/stretch_engine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace zendri {
namespace {

// Longest block a preset may ask for (0.12 s at 140 MHz).
constexpr double kMaxBlock = 1 << 24;

// Frequency multiplier 2^(semitones / 12) in single precision; a value that
// does not make a positive finite multiplier means no transposition.
float transpose_multiplier(double semitones) noexcept {
    const float m = static_cast<float>(std::pow(2.0, static_cast<double>(static_cast<float>(semitones) / 12.0f)));
    return (std::isfinite(m) && m > 0.0f) ? m : 1.0f;
}

// The stretcher's limit (cycles per sample) above which partials are shifted
// instead of scaled, for a limit in Hz; 1 (no limit) when none is given.
float transpose_limit(double limit_hz, double rate, float multiplier) noexcept {
    const float relative = limit_hz > 0.0 ? static_cast<float>(limit_hz / rate) : 0.0f;
    return relative > 0.0f ? relative / std::sqrt(multiplier) : 1.0f;
}

void apply_transpose(SpectralStretcher& st, double semitones, double limit_hz, double rate) noexcept {
    const float m = transpose_multiplier(semitones);
    st.set_frequency_multiplier(m);
    st.set_transpose_limit(transpose_limit(limit_hz, rate, m));
}

double valid_rate(double playback_rate) noexcept {
    return (playback_rate > 0.0 && std::isfinite(playback_rate)) ? playback_rate : 1.0;
}

// Rates whose preset lengths cannot be represented: not a sample rate but a
// corrupt value, and sizing buffers from it would overflow.
bool rate_out_of_range(double sample_rate) noexcept {
    const double rate = static_cast<double>(static_cast<float>(sample_rate));
    return !std::isfinite(rate) || rate * 0.12 > kMaxBlock;
}

}  // namespace

StretchPreset stretch_preset(StretchQuality quality, double sample_rate) noexcept {
    const bool cheaper = quality == StretchQuality::Cheaper;
    const double rate = static_cast<double>(static_cast<float>(sample_rate));
    if (!(rate > 0.0) || rate_out_of_range(sample_rate)) return {};
    return {static_cast<int>(rate * (cheaper ? 0.10 : 0.12)), static_cast<int>(rate * (cheaper ? 0.04 : 0.03))};
}

struct StretchEngine::Impl {
    SpectralStretcher stretcher;  // seeded and untransposed from construction
    std::int32_t channels = 0;
    double sample_rate = 0.0;
    bool configured = false;
};

StretchEngine::StretchEngine() : impl_(std::make_unique<Impl>()) {}

StretchEngine::~StretchEngine() = default;

void StretchEngine::configure(int channels, double sample_rate, StretchQuality quality) {
    if (channels < 1 || !(sample_rate > 0.0) || rate_out_of_range(sample_rate)) return;
    const StretchPreset preset = stretch_preset(quality, sample_rate);
    // Built aside and swapped in whole, so the engine is never half set up.
    auto fresh = std::make_unique<Impl>();
    fresh->stretcher.configure(channels, preset.block, preset.interval);
    fresh->channels = channels;
    fresh->sample_rate = sample_rate;
    fresh->configured = true;
    impl_ = std::move(fresh);
    input_fraction = 0.0;
}

bool StretchEngine::is_configured() const noexcept { return impl_->configured; }
int StretchEngine::channels() const noexcept { return impl_->channels; }
double StretchEngine::sample_rate() const noexcept { return impl_->sample_rate; }
const SpectralStretcher& StretchEngine::stretcher() const noexcept { return impl_->stretcher; }

void StretchEngine::reset() noexcept {
    if (!impl_->configured) return;
    impl_->stretcher.reset();
    input_fraction = 0.0;
}

void StretchEngine::set_transpose_semitones(double semitones, double tonality_limit_hz) noexcept {
    if (!impl_->configured) return;
    apply_transpose(impl_->stretcher, semitones, tonality_limit_hz,
                    static_cast<double>(static_cast<float>(impl_->sample_rate)));
}

int StretchEngine::input_latency() const noexcept { return impl_->configured ? impl_->stretcher.input_latency() : 0; }

int StretchEngine::output_latency() const noexcept { return impl_->configured ? impl_->stretcher.output_latency() : 0; }

void StretchEngine::process(const float* const* inputs, int input_frames, float* const* outputs,
                            int output_frames) noexcept {
    if (impl_->configured) impl_->stretcher.process(inputs, input_frames, outputs, output_frames);
}

void StretchEngine::flush(float* const* outputs, int output_frames) noexcept {
    if (impl_->configured) impl_->stretcher.flush(outputs, output_frames, 0.0f);
}

void StretchEngine::seek(const float* const* inputs, int input_frames, double playback_rate) noexcept {
    if (impl_->configured) impl_->stretcher.seek(inputs, input_frames, playback_rate);
}

void StretchEngine::output_seek(const float* const* inputs, int input_frames) noexcept {
    if (!impl_->configured) return;
    // A primed start must not depend on what the engine played before, so
    // the random phase spread restarts with it.
    impl_->stretcher.reseed();
    impl_->stretcher.output_seek(inputs, input_frames);
    input_fraction = 0.0;
}

int StretchEngine::output_seek_length(double playback_rate) const noexcept {
    if (!impl_->configured) return 0;
    const float r = static_cast<float>(valid_rate(playback_rate));
    const float n = r * static_cast<float>(output_latency()) + static_cast<float>(input_latency());
    // Rates far beyond any stretch ratio would not fit an int.
    return n >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int StretchEngine::input_for_output(int output_frames, double playback_rate) noexcept {
    if (output_frames < 1) return 0;
    const double x = std::fma(static_cast<double>(output_frames), valid_rate(playback_rate), input_fraction);
    const double n = std::min(std::max(0.0, std::trunc(x)), static_cast<double>(INT_MAX));
    input_fraction = x - n;
    return static_cast<int>(n);
}

std::vector<float> stretch_buffer_offline(const std::vector<float>& interleaved, int channels, double sample_rate,
                                          double ratio, double semitones, StretchQuality quality) {
    if (channels < 1 || !(sample_rate > 0.0) || rate_out_of_range(sample_rate) || interleaved.empty()) return {};
    const std::size_t in_frames = interleaved.size() / static_cast<std::size_t>(channels);
    if (in_frames == 0) return {};
    const double r = clamp_stretch_ratio(ratio);
    const double out = std::round(r * static_cast<double>(in_frames));
    if (!(out > 0.0)) return {};
    // The stretcher counts frames in int.
    if (in_frames > static_cast<std::size_t>(INT_MAX) || out > static_cast<double>(INT_MAX))
        throw std::length_error("stretch_buffer_offline: buffer too long");
    const int out_frames = static_cast<int>(out);

    const StretchPreset preset = stretch_preset(quality, sample_rate);
    SpectralStretcher st;
    st.configure(channels, preset.block, preset.interval);
    if (semitones != 0.0) apply_transpose(st, semitones, 8000.0, sample_rate);

    std::vector<float> result(static_cast<std::size_t>(out_frames) * static_cast<std::size_t>(channels), 0.0f);
    stretch_whole_buffer(st, interleaved.data(), static_cast<int>(in_frames), result.data(), out_frames);
    return result;
}

}  // namespace zendri
