// Streaming costs, each beside a reference: loading a file's pages through the
// stream reader against libsndfile reading the same 32768-frame chunks
// directly; a synchronous fill of four files (parallel) against loading the
// same pages one file after another; and the audio path's page lookup for a
// 512-frame block against copying the same frames from memory. Inputs: 20 s of
// stereo 44.1 kHz made with sox in a temporary folder.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/audio_file_reader.h"
#include "engine/media/audio_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace zendri;

constexpr int64_t kPage = StreamedAudioFile::kPageFrames;

const std::string& input_dir() {
    static const std::string dir = [] {
        const fs::path d = fs::temp_directory_path() / ("zendri_stream_bench_" + std::to_string(::getpid()));
        fs::create_directories(d);
        const std::string q = "'" + d.string() + "/";
        std::string cmd = "sox -R -D -r 44100 -c 2 -n -b 16 " + q + "s16.wav' synth 20 whitenoise sine 661 vol 0.5";
        for (int i = 1; i < 4; ++i) cmd += " && cp " + q + "s16.wav' " + q + "s16_" + std::to_string(i) + ".wav'";
        cmd += " && sox -R -D " + q + "s16.wav' " + q + "s16.aiff'";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "audio_stream: could not make inputs\n");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(fs::temp_directory_path() / ("zendri_stream_bench_" + std::to_string(::getpid())), ec);
        });
        return d.string();
    }();
    return dir;
}

std::string input(const std::string& name) { return input_dir() + "/" + name; }

std::shared_ptr<StreamedAudioFile> open_file(benchmark::State& state, const std::string& path) {
    AudioFileInfo info;
    if (!AudioFileReader::info(path, info)) state.SkipWithError("info failed");
    return std::make_shared<StreamedAudioFile>(path, path, info);
}

AudioStreamReader& paused_reader() {
    static AudioStreamReader reader(1.0);
    reader.set_paused(true);
    return reader;
}

// Every page of a fresh file (its decoder opened once), freed with the file.
void BM_Stream_LoadAllPages(benchmark::State& state, const char* name) {
    AudioStreamReader& reader = paused_reader();
    const std::string path = input(name);
    int64_t frames = 0;
    for (auto _ : state) {
        auto file = open_file(state, path);
        std::lock_guard<std::mutex> lock(file->mutex);
        for (int64_t p = 0; p < file->page_count; ++p)
            if (!reader.load_page(*file, p)) state.SkipWithError("load failed");
        frames = file->total_frames.load();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

// The same chunks read straight from libsndfile into fresh zeroed buffers,
// all held until the end as the pages are.
void BM_Sndfile_ChunkReads(benchmark::State& state, const char* name) {
    const std::string path = input(name);
    int64_t frames = 0;
    for (auto _ : state) {
        SF_INFO sf{};
        SNDFILE* f = sf_open(path.c_str(), SFM_READ, &sf);
        if (!f) {
            state.SkipWithError("sf_open failed");
            break;
        }
        frames = 0;
        std::vector<std::unique_ptr<float[]>> chunks;  // held together, as resident pages are
        for (;;) {
            chunks.emplace_back(new float[size_t(kPage) * size_t(sf.channels)]());
            const sf_count_t got = sf_readf_float(f, chunks.back().get(), kPage);
            benchmark::DoNotOptimize(chunks.back().get());
            if (got <= 0) break;
            frames += got;
        }
        sf_close(f);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

// fill_now over four files wanting 8 pages each (parallel), against loading
// the same pages one file after another on one thread.
void four_files(benchmark::State& state, bool parallel) {
    AudioStreamReader& reader = paused_reader();
    int64_t frames = 0;
    for (auto _ : state) {
        std::vector<std::shared_ptr<AudioStreamCursor>> cursors;
        for (const char* n : {"s16.wav", "s16_1.wav", "s16_2.wav", "s16_3.wav"}) {
            auto c = std::make_shared<AudioStreamCursor>(open_file(state, input(n)));
            c->prefill_frame.store(0);
            c->prefill_frames.store(8 * kPage - 1);
            c->prefill_until_ms.store(audio_stream_now_ms() + 60000);
            cursors.push_back(c);
        }
        if (parallel) {
            for (auto& c : cursors) reader.add_cursor(c);
            reader.fill_now();
        } else {
            for (auto& c : cursors) {
                std::lock_guard<std::mutex> lock(c->file->mutex);
                for (int64_t p = 0; p < 8; ++p) reader.load_page(*c->file, p);
            }
        }
        frames = 4 * 8 * kPage;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * frames);
}

void BM_Stream_FillNowFourFiles(benchmark::State& state) { four_files(state, true); }
void BM_Stream_SerialFourFiles(benchmark::State& state) { four_files(state, false); }

// One 512-frame stereo block through the page lookup and in-flight count,
// crossing a page boundary every 64th block, against a plain memory copy.
void block_reads(benchmark::State& state, bool paged) {
    AudioStreamReader& reader = paused_reader();
    auto file = open_file(state, input("s16.wav"));
    std::vector<float> held;
    AudioFileInfo info;
    AudioFileReader::read(file->path, held, info);
    {
        std::lock_guard<std::mutex> lock(file->mutex);
        for (int64_t p = 0; p < file->page_count; ++p) reader.load_page(*file, p);
    }
    const int64_t total = file->total_frames.load();
    std::vector<float> out(512 * 2);
    int64_t pos = 0;
    for (auto _ : state) {
        if (paged) {
            reader.readers_in_flight.fetch_add(1);
            int64_t page_index = -1;
            const float* page = nullptr;
            for (int64_t i = 0; i < 512; ++i) {
                const int64_t frame = pos + i;
                if (frame / kPage != page_index) page = file->page_at(page_index = frame / kPage);
                if (page) std::memcpy(&out[size_t(i) * 2], page + (frame % kPage) * 2, 2 * sizeof(float));
            }
            reader.readers_in_flight.fetch_sub(1);
        } else {
            std::memcpy(out.data(), held.data() + pos * 2, 512 * 2 * sizeof(float));
        }
        benchmark::DoNotOptimize(out.data());
        pos = pos + 512 + 512 > total ? 0 : pos + 512;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 512);
}

void BM_Stream_PagedBlock(benchmark::State& state) { block_reads(state, true); }
void BM_Held_CopyBlock(benchmark::State& state) { block_reads(state, false); }

BENCHMARK_CAPTURE(BM_Stream_LoadAllPages, wav_s16, "s16.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_ChunkReads, wav_s16, "s16.wav")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream_LoadAllPages, aiff_s16, "s16.aiff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Sndfile_ChunkReads, aiff_s16, "s16.aiff")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream_FillNowFourFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream_SerialFourFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream_PagedBlock);
BENCHMARK(BM_Held_CopyBlock);

}  // namespace
