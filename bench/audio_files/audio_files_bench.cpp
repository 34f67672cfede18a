// Decode throughput of the media reader per format, each beside the same work
// done with the decoding library called directly (libsndfile for WAV, FLAC and
// AIFF, libmpg123 for MP3). Inputs: 20 s of stereo 44.1 kHz made with sox,
// flac and lame in a temporary folder.
#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/media/audio_file_reader.h"

namespace {

namespace fs = std::filesystem;
using zendri::AudioFileInfo;
using zendri::AudioFileReader;

// Times two ways of consuming a file, one decode into a single buffer and a walk in 4096-frame
// blocks, and registers each reader case next to its direct library case on the same input. A
// benchmark gets its path from input(), whose first call makes input_dir() encode the whole set
// and register its removal at exit. Paths are resolved before the timing loop, so encoding is not
// measured, while opening and closing the library handles is. Each benchmark ends by handing the
// frame count of one pass to report().
const std::string& input_dir() {
    static const std::string dir = [] {
        const fs::path d = fs::temp_directory_path() / ("zendri_audio_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        // Opens a single quote that each use below closes after the file name, so a temporary path
        // with spaces stays one shell word.
        const std::string q = "'" + d.string() + "/";
        // The first command writes 20 x 44100 = 882000 frames, and the others convert that file,
        // so && stops the chain at the first failure. -D turns dither off, so the conversions add
        // no noise of their own.
        const std::string cmd =
            "sox -R -D -n -r 44100 -c 2 -b 16 " + q + "s16.wav' synth 20 sine 440 sine 661 vol 0.5 && "
            "sox -R -D " + q + "s16.wav' -b 24 " + q + "s24.wav' && "
            "sox -R -D " + q + "s16.wav' " + q + "s16.aiff' && "
            "flac -s -f " + q + "s16.wav' -o " + q + "s16.flac' && "
            "lame --quiet -b 192 " + q + "s16.wav' " + q + "s.mp3'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "audio_files: could not make inputs\n");
        // std::atexit takes a plain function pointer, so the lambda can't capture d and rebuilds
        // the path from the process id; both expressions must stay the same. The error_code
        // overload reports a failed removal without throwing, which at exit would end in
        // std::terminate.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("zendri_audio_bench_" + std::to_string(::getpid())), ec);
        });
        return d.string();
    }();
    return dir;
}

std::string input(const char* name) { return input_dir() + "/" + name; }

// Expects the frames of one pass, not a running total, because it multiplies by the iterations: 10
// passes of 882000 frames give 8820000 items.
void report(benchmark::State& state, uint64_t frames) {
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frames));
}

// ------------------------------------------------------------- whole decode

void BM_Reader_Read(benchmark::State& state, const char* name) {
    const std::string path = input(name);
    std::vector<float> samples;
    AudioFileInfo info;
    for (auto _ : state) {
        if (!AudioFileReader::read(path, samples, info)) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(samples.data());
    }
    report(state, info.total_frames);
}

SNDFILE* open_sndfile(benchmark::State& state, const std::string& path, SF_INFO& sf) {
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &sf);
    if (!f) state.SkipWithError("sf_open failed");
    return f;
}

void BM_Sndfile_Read(benchmark::State& state, const char* name) {
    const std::string path = input(name);
    std::vector<float> samples;
    uint64_t frames = 0;
    for (auto _ : state) {
        // libsndfile wants the format field zero when opening for reading, so the struct is
        // cleared anew for each pass.
        SF_INFO sf{};
        SNDFILE* f = open_sndfile(state, path, sf);
        // SkipWithError doesn't leave a range-based loop by itself; the break keeps the null
        // handle from being read.
        if (!f) break;
        // From the second pass on the vector's capacity is reused, so a pass pays for zeroing the
        // samples but not for a new allocation.
        samples.assign(size_t(sf.frames) * size_t(sf.channels), 0.0f);
        frames = uint64_t(sf_readf_float(f, samples.data(), sf.frames));
        sf_close(f);
        benchmark::DoNotOptimize(samples.data());
    }
    report(state, frames);
}

// Opens and scans, as a caller must to learn the length.
mpg123_handle* open_mpg123(const std::string& path) {
    mpg123_handle* h = mpg123_new(nullptr, nullptr);
    // Ignoring the info frame and dropping gapless mode below keeps the encoder's delay and
    // padding in the output, so the frame count can exceed that of the source WAV.
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_FORCE_FLOAT | MPG123_IGNORE_INFOFRAME | MPG123_QUIET, 0.0);
    mpg123_param(h, MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0.0);
    // Clears the accepted formats so that the next call leaves just one, 44.1 kHz stereo float.
    // The callers' buffer sizes and their division by 8 depend on it.
    mpg123_format_none(h);
    mpg123_format(h, 44100, MPG123_STEREO, MPG123_ENC_FLOAT_32);
    long rate = 0;
    int channels = 0, encoding = 0;
    if (mpg123_open(h, path.c_str()) != MPG123_OK || mpg123_getformat(h, &rate, &channels, &encoding) != MPG123_OK) {
        mpg123_delete(h);
        return nullptr;
    }
    // Walks the whole file so that mpg123_length() returns an exact count instead of an estimate.
    // The caller owns the returned handle.
    mpg123_scan(h);
    return h;
}

void BM_Mpg123_Read(benchmark::State& state) {
    const std::string path = input("s.mp3");
    std::vector<float> samples;
    uint64_t frames = 0;
    for (auto _ : state) {
        mpg123_handle* h = open_mpg123(path);
        if (!h) {
            state.SkipWithError("mpg123_open failed");
            break;
        }
        const off_t n = mpg123_length(h);
        samples.assign(size_t(n) * 2, 0.0f);
        size_t done = 0;
        mpg123_read(h, samples.data(), samples.size() * sizeof(float), &done);
        // done is in bytes, and a stereo float frame takes 2 x 4 = 8.
        frames = done / 8;
        mpg123_close(h);
        mpg123_delete(h);
        benchmark::DoNotOptimize(samples.data());
    }
    report(state, frames);
}

// ------------------------------------------------------------ block reads

constexpr size_t kBlock = 4096;

void BM_Reader_Blocks(benchmark::State& state, const char* name) {
    const std::string path = input(name);
    AudioFileInfo info;
    float sink = 0;
    for (auto _ : state) {
        AudioFileReader::read_blocks(
            path, kBlock,
            [&](const float* s, uint64_t) {
                // Touching one sample per block keeps the delivered data in use at almost no cost.
                sink += s[0];
                return true;
            },
            info);
    }
    benchmark::DoNotOptimize(sink);
    report(state, info.total_frames);
}

void BM_Sndfile_Blocks(benchmark::State& state, const char* name) {
    const std::string path = input(name);
    std::vector<float> buffer;
    uint64_t frames = 0;
    float sink = 0;
    for (auto _ : state) {
        SF_INFO sf{};
        SNDFILE* f = open_sndfile(state, path, sf);
        if (!f) break;
        buffer.assign(kBlock * size_t(sf.channels), 0.0f);
        // Restarted each pass, since report() scales by the iterations itself.
        frames = 0;
        // A return of 0 marks the end. 882000 frames make 215 full blocks and a last one of 1360,
        // so got, not kBlock, is what gets added.
        while (sf_count_t got = sf_readf_float(f, buffer.data(), kBlock)) {
            sink += buffer[0];
            frames += uint64_t(got);
        }
        sf_close(f);
    }
    benchmark::DoNotOptimize(sink);
    report(state, frames);
}

void BM_Mpg123_Blocks(benchmark::State& state) {
    const std::string path = input("s.mp3");
    std::vector<float> buffer(kBlock * 2);
    uint64_t frames = 0;
    float sink = 0;
    for (auto _ : state) {
        mpg123_handle* h = open_mpg123(path);
        if (!h) {
            state.SkipWithError("mpg123_open failed");
            break;
        }
        // Nothing below needs the length; the query just stays part of the timed work, as in the
        // whole decode.
        benchmark::DoNotOptimize(mpg123_length(h));
        frames = 0;
        size_t done = 0;
        while (mpg123_read(h, buffer.data(), buffer.size() * sizeof(float), &done) == MPG123_OK && done) {
            sink += buffer[0];
            frames += done / 8;
        }
        mpg123_close(h);
        mpg123_delete(h);
    }
    benchmark::DoNotOptimize(sink);
    report(state, frames);
}

// The capture label names the input, so equal labels mark the two results to compare. The MP3
// library cases have no label because their path is fixed inside the function.
BENCHMARK_CAPTURE(BM_Reader_Read, wav16, "s16.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_Read, wav16, "s16.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader_Read, wav24, "s24.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_Read, wav24, "s24.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader_Read, flac, "s16.flac")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_Read, flac, "s16.flac")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader_Read, aiff, "s16.aiff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_Read, aiff, "s16.aiff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader_Read, mp3, "s.mp3")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123_Read)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_Reader_Blocks, wav16, "s16.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_Blocks, wav16, "s16.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader_Blocks, flac, "s16.flac")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_Blocks, flac, "s16.flac")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader_Blocks, aiff, "s16.aiff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_Blocks, aiff, "s16.aiff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Reader_Blocks, mp3, "s.mp3")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mpg123_Blocks)->Unit(benchmark::kMillisecond);

}  // namespace
