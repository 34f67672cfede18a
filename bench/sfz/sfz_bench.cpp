// Sampler throughput: voices per core on a streamed 10-second sample, ns per
// voice-sample, and the load time of a real drum kit. A plain mixing loop over
// the same number of samples is measured beside the voices as the floor, and
// a plain libsndfile read of the whole sample beside the file pool's
// preload-and-stream of it.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sfz/file_pool.h"
#include "sfz/sfz.h"
#include "sfz/synth.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBlock = 256;

struct Fixture {
    std::filesystem::path dir;
    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sfz-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        SF_INFO info{};
        info.samplerate = kRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open((dir / "long.wav").c_str(), SFM_WRITE, &info);
        std::vector<float> data(size_t(kRate) * 10);
        uint32_t x = 1;
        for (size_t i = 0; i < data.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            data[i] = 0.3f * std::sin(float(i) * 0.01f) + 0.1f * (float(x >> 8) / float(1 << 24) - 0.5f);
        }
        sf_writef_float(f, data.data(), sf_count_t(data.size()));
        sf_close(f);
        std::ofstream(dir / "long.sfz") << "<region> sample=long.wav pitch_keycenter=60 ampeg_release=0.1\n";
    }
    ~Fixture() { std::filesystem::remove_all(dir); }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// N simultaneous voices, 64 per sampler instance, each on its own key so most
// play at a non-integer rate (interpolated).
void BM_StreamedVoices(benchmark::State& state) {
    const int voices = int(state.range(0));
    const int instances = (voices + 63) / 64;
    std::vector<sfizz_synth_t*> synths;
    for (int i = 0; i < instances; ++i) {
        sfizz_synth_t* s = sfizz_create_synth();
        sfizz_set_sample_rate(s, float(kRate));
        sfizz_set_samples_per_block(s, kBlock);
        sfizz_load_file(s, (fixture().dir / "long.sfz").c_str());
        synths.push_back(s);
    }
    std::vector<float> l(kBlock), r(kBlock);
    float* ch[2] = {l.data(), r.data()};
    auto trigger = [&] {
        for (int i = 0; i < instances; ++i) {
            sfizz_all_sound_off(synths[size_t(i)]);
            const int n = std::min(64, voices - 64 * i);
            for (int k = 0; k < n; ++k) sfizz_send_note_on(synths[size_t(i)], 0, 30 + k, 100);
            sfizz_render_block(synths[size_t(i)], ch, 2, kBlock);
            zendri::sfz::synth_of(synths[size_t(i)])->pool().wait_for_background_loading();
        }
    };
    trigger();
    for (auto _ : state) {
        for (auto* s : synths) sfizz_render_block(s, ch, 2, kBlock);
        benchmark::DoNotOptimize(l.data());
        if (sfizz_get_num_active_voices(synths.back()) < std::min(64, voices - 64 * (instances - 1))) {
            state.PauseTiming();
            trigger();
            state.ResumeTiming();
        }
    }
    const double samples = double(state.iterations()) * voices * kBlock;
    state.counters["ns_per_voice_sample"] = benchmark::Counter(samples * 1e-9, benchmark::Counter::kIsRate |
                                                                                   benchmark::Counter::kInvert);
    // Voices one core renders in real time: voices x (block duration / block time).
    state.counters["voices_per_core"] = benchmark::Counter(
        double(state.iterations()) * voices * kBlock / kRate, benchmark::Counter::kIsRate);
    for (auto* s : synths) sfizz_free(s);
}
BENCHMARK(BM_StreamedVoices)->Arg(64)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond);

// The floor: N voices as a bare gain-and-add over preloaded frames.
void BM_ReferenceMixLoop(benchmark::State& state) {
    const int voices = int(state.range(0));
    std::vector<float> source(size_t(kRate) * 10, 0.25f), l(kBlock), r(kBlock);
    size_t pos = 0;
    for (auto _ : state) {
        std::fill(l.begin(), l.end(), 0.0f);
        std::fill(r.begin(), r.end(), 0.0f);
        for (int v = 0; v < voices; ++v) {
            const float* src = source.data() + (pos + size_t(v) * 97) % (source.size() - kBlock);
            for (int i = 0; i < kBlock; ++i) {
                l[size_t(i)] += src[i] * 0.5f;
                r[size_t(i)] += src[i] * 0.5f;
            }
        }
        pos = (pos + kBlock) % (source.size() / 2);
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
    }
    state.counters["ns_per_voice_sample"] = benchmark::Counter(double(state.iterations()) * voices * kBlock * 1e-9,
                                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReferenceMixLoop)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);

// A sample from nothing to whole in memory through the file pool: preload,
// a voice start queues the stream, the dispatch thread hands it to a loader
// thread. Clearing drops the pool's hold, so each round reads the file again.
void BM_PoolStreamWholeFile(benchmark::State& state) {
    zendri::sfz::FilePool pool;
    pool.set_root_directory(fixture().dir);
    const zendri::sfz::FileId id("long.wav", false);
    int64_t frames = 0;
    for (auto _ : state) {
        pool.preload_file(id, 0);
        auto voice = pool.acquire_for_voice(id);
        pool.wait_for_background_loading();
        frames = voice->available_frames();
        voice.reset();
        pool.clear();
    }
    if (frames != int64_t(kRate) * 10) state.SkipWithError("the stream did not complete");
    state.SetBytesProcessed(int64_t(state.iterations()) * frames * 2);  // 16-bit file bytes
}
BENCHMARK(BM_PoolStreamWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: libsndfile reads the same file whole on the calling thread.
void BM_SndfileReadWholeFile(benchmark::State& state) {
    std::vector<float> data(size_t(kRate) * 10);
    for (auto _ : state) {
        SF_INFO info{};
        SNDFILE* f = sf_open((fixture().dir / "long.wav").c_str(), SFM_READ, &info);
        benchmark::DoNotOptimize(sf_readf_float(f, data.data(), info.frames));
        sf_close(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()) * 2);
}
BENCHMARK(BM_SndfileReadWholeFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Loading the drum kit converted from Debian's hydrogen-drumkits.
void BM_LoadDrumKit(benchmark::State& state) {
    const std::filesystem::path kit = "/usr/share/hydrogen/data/drumkits/Millo_MultiLayered3";
    const std::filesystem::path tool = std::filesystem::path(ZENDRI_SOURCE_DIR) / "tools/make_drumkit_sfz.py";
    const auto sfz = fixture().dir / "kit.sfz";
    if (!std::filesystem::exists(kit) ||
        std::system(("/usr/bin/python3 '" + tool.string() + "' '" + kit.string() + "' '" + sfz.string() + "'").c_str()) != 0) {
        state.SkipWithError("hydrogen-drumkits is not installed");
        return;
    }
    sfizz_synth_t* s = sfizz_create_synth();
    for (auto _ : state) benchmark::DoNotOptimize(sfizz_load_file(s, sfz.c_str()));
    sfizz_free(s);
}
BENCHMARK(BM_LoadDrumKit)->Unit(benchmark::kMillisecond);

}  // namespace
