// The streaming decision's file tests asked again for a file already seen,
// each beside the floor it is held to: a remembered can-stream verdict beside
// the uncached examination and a bare stat, a remembered solid-state verdict
// beside a bare stat. Input: 40 s of stereo 44.1 kHz PCM WAV made with sox.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/media/media_pins.h"

namespace {

namespace fs = std::filesystem;

const std::string& input_wav() {
    static const std::string path = [] {
        const fs::path dir = fs::temp_directory_path() / ("zendri_pins_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string wav = (dir / "take.wav").string();
        const std::string cmd = "sox -R -D -n -r 44100 -c 2 -b 16 '" + wav + "' synth 40 sine 440 vol 0.5";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "media_pins: could not make the input\n");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("zendri_pins_bench_" + std::to_string(::getpid())), ec);
        });
        return wav;
    }();
    return path;
}

void BM_Stat(benchmark::State& state) {
    const std::string& path = input_wav();
    struct stat st {};
    for (auto _ : state) benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}
BENCHMARK(BM_Stat);

void BM_CanStreamUncached(benchmark::State& state) {
    const std::string& path = input_wav();
    zendri::AudioFileInfo info;
    for (auto _ : state) benchmark::DoNotOptimize(zendri::audio_file_can_stream(path, info));
}
BENCHMARK(BM_CanStreamUncached);

void BM_CanStreamCached(benchmark::State& state) {
    const std::string& path = input_wav();
    zendri::AudioFileInfo info;
    for (auto _ : state) benchmark::DoNotOptimize(zendri::audio_file_can_stream_cached(path, info));
}
BENCHMARK(BM_CanStreamCached);

void BM_OnSolidStateCached(benchmark::State& state) {
    const std::string& path = input_wav();
    for (auto _ : state) benchmark::DoNotOptimize(zendri::audio_file_on_solid_state(path));
}
BENCHMARK(BM_OnSolidStateCached);

}  // namespace
