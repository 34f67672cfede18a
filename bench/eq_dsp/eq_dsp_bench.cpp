// ns per stereo frame of the EQ engine for its typical and its worst loads
// (at 48 kHz one core's 5 % is 1041 ns per frame).
// The reference benchmark runs the same number of plain direct-form biquads
// without any checks, as the floor a filter of this size costs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "eq/runtime/dsp.h"

namespace {

using namespace zendri::eq;

// Measures the EQ engine's time per stereo frame under four band setups and, for some of them,
// with a chosen processing kernel. sound_for turns a Load into a full set of bands, and run
// selects the kernel, prepares an engine, restores that sound and times process on noise.
// reference_biquads times a hand-written filter cascade at the same frequencies and reports the
// same counter, so the results can be read side by side.
enum Load { kStaticBells, kDynamicBells, kSteepPasses, kMidSideBells };

Sound sound_for(Load load) {
    Sound s = Sound::defaults();
    for (uint32_t b = 0; b < kBandCount; ++b) {
        s.band(b, kEnabled) = 1;
        // Spaces the bands evenly in log frequency: band 0 is at 30 Hz and band 23 at 30 * 600 =
        // 18000 Hz.
        s.band(b, kFrequency) = 30.0 * std::pow(600.0, b / 23.0);
        s.band(b, kQ) = 1.5;
        // Signs alternate and sizes cycle from 2 to 6: bands 0 to 5 get 2, -3, 4, -5, 6, -2. No
        // bell has zero gain.
        s.band(b, kGain) = (b % 2 ? -1.0 : 1.0) * (2 + b % 5);
        switch (load) {
            case kStaticBells: break;
            case kDynamicBells:
                s.band(b, kDynamicEnabled) = 1;
                s.band(b, kThreshold) = -30;
                s.band(b, kRange) = -6;
                break;
            case kSteepPasses:
                s.band(b, kType) = b % 2 ? 4 : 3;  // alternate low and high pass
                s.band(b, kSlope) = 4;
                s.band(b, kGain) = 0;
                // Replaces the log spacing set above: even bands go to 15 Hz and odd ones to 18000
                // Hz.
                s.band(b, kFrequency) = b % 2 ? 18000 : 15;
                break;
            case kMidSideBells: s.band(b, kPlacement) = 3 + b % 2; break;
        }
    }
    return s;
}

void run(benchmark::State& state, Load load, dsp::Kernel kernel = dsp::Kernel::Automatic) {
    if (!dsp::force_kernel(kernel)) {
        state.SkipWithError("kernel not available on this processor");
        return;
    }
    const auto frames = static_cast<uint32_t>(state.range(0));
    auto engine = std::make_unique<dsp::Engine>();
    ZEQ_Config c{};
    c.size = sizeof c;
    c.version = 1;
    c.sample_rate = 48000;
    c.max_frames = frames;
    c.input_channels = c.output_channels = 2;
    c.sample_bits = 32;
    // max_frames equals the block length, so each timed call passes one full prepared block.
    engine->prepare(c);
    engine->restore(sound_for(load));
    std::vector<float> l(frames), r(frames), ol(frames), or_(frames);
    uint64_t seed = 1;
    for (uint32_t i = 0; i < frames; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // Dropping 11 bits leaves 53, which a double holds exactly; dividing by 2^53 and
        // subtracting 0.5 gives noise from -0.5 up to 0.5.
        l[i] = static_cast<float>(static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5);
        // With r = -0.7 l, the half sum is 0.15 l and the half difference 0.85 l, so mid and side
        // both carry signal.
        r[i] = -0.7f * l[i];
    }
    const float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), or_.data()};
    for (auto _ : state) {
        engine->process(in, out, frames);
        benchmark::DoNotOptimize(ol.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The kernel choice is not held by this engine, so it is reset here for the benchmarks that
    // run next.
    dsp::force_kernel(dsp::Kernel::Automatic);
}

// The floor: 24 transposed direct-form II biquads per channel, nothing else.
void reference_biquads(benchmark::State& state) {
    const auto frames = static_cast<uint32_t>(state.range(0));
    struct Stage {
        // Both channels share the coefficients; z1 and z2 keep one state per channel.
        double b0, b1, b2, a1, a2, z1[2], z2[2];
    };
    std::vector<Stage> stages(24);
    for (uint32_t b = 0; b < 24; ++b) {
        const auto q = dsp::design_section(FilterType::Bell, 48000, 30.0 * std::pow(600.0, b / 23.0), 1.5, 3).biquad();
        stages[b] = {q.b0, q.b1, q.b2, q.a1, q.a2, {0, 0}, {0, 0}};
    }
    // The loop never branches on a sample's value, so constant input does the same arithmetic as
    // noise.
    std::vector<float> l(frames, 0.25f), r(frames, -0.25f), ol(frames), or_(frames);
    for (auto _ : state) {
        for (uint32_t i = 0; i < frames; ++i) {
            double x[2] = {l[i], r[i]};
            for (Stage& s : stages)
                for (int c = 0; c < 2; ++c) {
                    const double y = s.b0 * x[c] + s.z1[c];
                    // z1 must take the old z2 before the next line overwrites it; swapping the two
                    // would lose a sample of delay.
                    s.z1[c] = s.b1 * x[c] - s.a1 * y + s.z2[c];
                    s.z2[c] = s.b2 * x[c] - s.a2 * y;
                    // Each stage's output is the next one's input, so the 24 stages run in series.
                    x[c] = y;
                }
            ol[i] = static_cast<float>(x[0]);
            or_[i] = static_cast<float>(x[1]);
        }
        benchmark::DoNotOptimize(ol.data());
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(run, static_bells, kStaticBells)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(run, dynamic_bells, kDynamicBells)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(run, steep_passes, kSteepPasses)->Arg(64)->Arg(512);
BENCHMARK_CAPTURE(run, mid_side_bells, kMidSideBells)->Arg(64)->Arg(512);
// The same loads on processors with narrower vectors, and sample by sample.
BENCHMARK_CAPTURE(run, static_bells_avx2, kStaticBells, dsp::Kernel::Avx2)->Arg(512);
// If force_kernel refuses a kernel, run reports the benchmark as skipped instead of timing another
// one.
BENCHMARK_CAPTURE(run, static_bells_portable, kStaticBells, dsp::Kernel::Portable)->Arg(512);
BENCHMARK_CAPTURE(run, static_bells_sample_by_sample, kStaticBells, dsp::Kernel::SampleBySample)->Arg(512);
BENCHMARK_CAPTURE(run, dynamic_bells_sample_by_sample, kDynamicBells, dsp::Kernel::SampleBySample)->Arg(512);
BENCHMARK(reference_biquads)->Arg(64)->Arg(512);
