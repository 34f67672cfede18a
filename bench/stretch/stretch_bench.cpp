// Transform speed against FFTW (measured plans), and stretcher throughput and
// worst single call at several ratios, with and without transposition.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "engine/media/stretch/fft.h"
#include "engine/media/stretch/spectral_stretcher.h"

#if defined(ZENDRI_BENCH_FFTW)
#include <fftw3.h>
#endif

namespace {

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

void BM_OwnHalfBinForward(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    zendri::HalfBinRealFft f(n);
    std::vector<float> x = noise(n, 1);
    std::vector<std::complex<float>> X(n / 2);
    for (auto _ : state) {
        f.forward(x.data(), X.data());
        benchmark::DoNotOptimize(X.data());
    }
}

void BM_OwnHalfBinInverse(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    zendri::HalfBinRealFft f(n);
    std::vector<float> x = noise(n, 2), y(n);
    std::vector<std::complex<float>> X(n / 2);
    f.forward(x.data(), X.data());
    for (auto _ : state) {
        f.inverse(X.data(), y.data());
        benchmark::DoNotOptimize(y.data());
    }
}

void BM_OwnComplex(benchmark::State& state) {
    const std::size_t m = static_cast<std::size_t>(state.range(0));
    zendri::MixedRadixFft f(m);
    std::vector<float> re = noise(m, 3), im = noise(m, 4), ore(m), oim(m);
    for (auto _ : state) {
        f.forward(re.data(), im.data(), ore.data(), oim.data());
        benchmark::DoNotOptimize(ore.data());
    }
}

#if defined(ZENDRI_BENCH_FFTW)
// The usual real transform of the same length: the nearest FFTW counterpart of
// the half-bin transform.
void BM_FftwRealForward(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    float* in = fftwf_alloc_real(n);
    fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan p = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
    std::vector<float> x = noise(n, 1);
    std::copy(x.begin(), x.end(), in);
    for (auto _ : state) {
        fftwf_execute(p);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(p);
    fftwf_free(in);
    fftwf_free(out);
}

void BM_FftwRealInverse(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    fftwf_complex* in = fftwf_alloc_complex(n / 2 + 1);
    float* out = fftwf_alloc_real(n);
    fftwf_plan p = fftwf_plan_dft_c2r_1d(n, in, out, FFTW_MEASURE);
    std::vector<float> x = noise(n + 2, 2);
    std::copy(x.begin(), x.end(), reinterpret_cast<float*>(in));
    for (auto _ : state) {
        // c2r destroys its input; the copy is part of the fair price.
        std::copy(x.begin(), x.end(), reinterpret_cast<float*>(in));
        fftwf_execute(p);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(p);
    fftwf_free(in);
    fftwf_free(out);
}

// Split-array complex transform, the same data layout as our complex FFT.
void BM_FftwComplexSplit(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    float* buf = fftwf_alloc_real(4 * m);
    float *re = buf, *im = buf + m, *ore = buf + 2 * m, *oim = buf + 3 * m;
    fftw_iodim dim{m, 1, 1};
    fftwf_plan p = fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, re, im, ore, oim, FFTW_MEASURE);
    std::vector<float> a = noise(m, 3), b = noise(m, 4);
    std::copy(a.begin(), a.end(), re);
    std::copy(b.begin(), b.end(), im);
    for (auto _ : state) {
        fftwf_execute_split_dft(p, re, im, ore, oim);
        benchmark::DoNotOptimize(ore);
    }
    fftwf_destroy_plan(p);
    fftwf_free(buf);
}

// Our transform and FFTW's side by side in one loop: rounds of 64 calls each,
// alternating, keeping the best round of each. Sharing the loop makes the
// ratio robust against other load on the machine.
void BM_OwnVsFftw(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool inverse = state.range(1) != 0;
    zendri::HalfBinRealFft own(static_cast<std::size_t>(n));
    std::vector<float> x = noise(static_cast<std::size_t>(n), 1), y(static_cast<std::size_t>(n));
    std::vector<std::complex<float>> X(static_cast<std::size_t>(n) / 2);
    own.forward(x.data(), X.data());
    float* fin = fftwf_alloc_real(n);
    fftwf_complex* fout = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan p = inverse ? fftwf_plan_dft_c2r_1d(n, fout, fin, FFTW_MEASURE)
                           : fftwf_plan_dft_r2c_1d(n, fin, fout, FFTW_MEASURE);
    std::copy(x.begin(), x.end(), fin);
    std::vector<float> spectrum = noise(static_cast<std::size_t>(n) + 2, 2);
    using clock = std::chrono::steady_clock;
    double best_own = 1e30, best_fftw = 1e30;
    constexpr int kCalls = 64;
    for (auto _ : state) {
        auto t0 = clock::now();
        for (int i = 0; i < kCalls; ++i) {
            if (inverse) own.inverse(X.data(), y.data());
            else own.forward(x.data(), X.data());
        }
        auto t1 = clock::now();
        for (int i = 0; i < kCalls; ++i) {
            // c2r destroys its input: refresh it as part of the price.
            if (inverse) std::copy(spectrum.begin(), spectrum.end(), reinterpret_cast<float*>(fout));
            fftwf_execute(p);
        }
        auto t2 = clock::now();
        benchmark::DoNotOptimize(X.data());
        benchmark::DoNotOptimize(y.data());
        best_own = std::min(best_own, std::chrono::duration<double, std::nano>(t1 - t0).count() / kCalls);
        best_fftw = std::min(best_fftw, std::chrono::duration<double, std::nano>(t2 - t1).count() / kCalls);
    }
    state.counters["own_ns"] = best_own;
    state.counters["fftw_ns"] = best_fftw;
    state.counters["own_over_fftw"] = best_own / best_fftw;
    fftwf_destroy_plan(p);
    fftwf_free(fin);
    fftwf_free(fout);
}
#endif

// A stereo stretcher at 48 kHz (default preset: block 5760, hop 1440) driven
// with 512-frame output blocks; the input per call follows the ratio with the
// fraction carried. Reports output seconds made per second of work, and the
// worst and 99th-percentile single call in microseconds.
void BM_Stretcher(benchmark::State& state) {
    const double ratio = static_cast<double>(state.range(0)) / 100.0;
    const double semitones = static_cast<double>(state.range(1));
    const int channels = 2, block = 512;
    const double rate = 48000.0;
    zendri::SpectralStretcher st;
    st.configure(channels, 5760, 1440);
    if (semitones != 0.0) {
        const float m = std::pow(2.0f, static_cast<float>(semitones) / 12.0f);
        st.set_frequency_multiplier(m);
        st.set_transpose_limit(static_cast<float>(8000.0 / rate) / std::sqrt(m));
    }
    const int max_in = static_cast<int>(block / ratio) + 2;
    std::vector<float> src = noise(static_cast<std::size_t>(rate) * 4, 7);
    for (std::size_t i = 0; i < src.size(); ++i)
        src[i] = 0.3f * src[i] + 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * static_cast<float>(i) / 48000.0f);
    std::vector<float> in(static_cast<std::size_t>(channels) * max_in), out(static_cast<std::size_t>(channels) * block);
    const float* ip[2] = {in.data(), in.data() + max_in};
    float* op[2] = {out.data(), out.data() + block};
    double frac = 0.0, worst = 0.0, total_out = 0.0;
    std::size_t pos = 0;
    std::vector<double> calls;
    calls.reserve(1 << 20);
    for (auto _ : state) {
        const double want = block / ratio + frac;
        const int n = static_cast<int>(want);
        frac = want - n;
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i) in[static_cast<std::size_t>(c) * max_in + i] = src[(pos + i) % src.size()];
        pos += static_cast<std::size_t>(n);
        const auto t0 = std::chrono::steady_clock::now();
        st.process(ip, n, op, block);
        const auto t1 = std::chrono::steady_clock::now();
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        worst = std::max(worst, us);
        if (calls.size() < calls.capacity()) calls.push_back(us);
        total_out += block;
        benchmark::DoNotOptimize(out.data());
    }
    // The worst call is the one that starts a frame; the 99th percentile
    // shows it without the odd preemption by other load on the machine.
    std::sort(calls.begin(), calls.end());
    state.counters["worst_call_us"] = worst;
    state.counters["p99_call_us"] = calls.empty() ? 0.0 : calls[calls.size() * 99 / 100];
    state.counters["out_seconds_per_s"] =
        benchmark::Counter(total_out / rate, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_OwnHalfBinForward)->Arg(4096)->Arg(5120)->Arg(6144);
BENCHMARK(BM_OwnHalfBinInverse)->Arg(4096)->Arg(5120)->Arg(6144);
BENCHMARK(BM_OwnComplex)->Arg(2048)->Arg(2560)->Arg(3072);
#if defined(ZENDRI_BENCH_FFTW)
BENCHMARK(BM_FftwRealForward)->Arg(4096)->Arg(5120)->Arg(6144);
BENCHMARK(BM_FftwRealInverse)->Arg(4096)->Arg(5120)->Arg(6144);
BENCHMARK(BM_FftwComplexSplit)->Arg(2048)->Arg(2560)->Arg(3072);
BENCHMARK(BM_OwnVsFftw)
    ->ArgNames({"n", "inverse"})
    ->Args({4096, 0})->Args({5120, 0})->Args({6144, 0})
    ->Args({4096, 1})->Args({5120, 1})->Args({6144, 1});
#endif
BENCHMARK(BM_Stretcher)
    ->ArgNames({"ratio_pct", "semitones"})
    ->Args({50, 0})->Args({50, 7})->Args({50, -12})
    ->Args({125, 0})->Args({125, 7})->Args({125, -12})
    ->Args({200, 0})->Args({200, 7})->Args({200, -12})
    ->Args({400, 0})->Args({400, 7})->Args({400, -12});
