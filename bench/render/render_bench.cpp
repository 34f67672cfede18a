// Offline render of a three-minute, sixteen-track song through the engine's
// offline renderer: four drum tracks playing a kit converted from Debian's
// hydrogen-drumkits, four tracks playing instruments sampled here with sox,
// eight tracks of audio clips (sox-made loops), a drum bus the drum tracks feed
// and a reverb bus the other tracks send to.
//
// Reported as counters: the real-time factor (song seconds per wall second)
// of the offline render with the graph executor closed (one core) and open
// with 2, 4 and 8 workers; the same song driven block by block through the
// live block sequence, where the executor may run the graph in parallel; and
// our FLAC writer beside `flac -0` (the anchor) encoding the same audio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/media/audio_file_reader.h"
#include "engine/media/offline_renderer.h"

namespace {

using namespace zendri;
namespace fs = std::filesystem;

constexpr double kRate = 44100.0;
constexpr double kSamplesPerBeat = kRate / 2.0;  // 120 bpm, the tempo map's default
constexpr int kBeats = 360;                      // three minutes
constexpr double kTailSeconds = 1.0;
constexpr int kTracks = 16;
constexpr std::uint32_t kDrumBus = 100, kVerbBus = 101;
constexpr const char* kKit = "/usr/share/hydrogen/data/drumkits/Millo_MultiLayered3";

// Wall seconds `run` takes.
template <class F>
double seconds_of(F&& run) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
double note_hz(int note) { return 440.0 * std::pow(2.0, (note - 69) / 12.0); }

// The inputs, made once per run in a folder of their own.
struct Inputs {
    fs::path dir;
    std::string error;
    std::vector<std::string> instruments;   // per sampler track
    std::vector<std::vector<float>> loops;  // per clip track, stereo 44.1 kHz, 16 beats

    Inputs() {
        dir = fs::temp_directory_path() / ("zendri_render_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        if (!fs::exists(kKit)) {
            error = "hydrogen-drumkits is not installed";
            return;
        }
        const fs::path tool = fs::path(ZENDRI_SOURCE_DIR) / "tools/make_drumkit_sfz.py";
        if (!sh("/usr/bin/python3 " + q(tool) + " " + q(kKit) + " " + q(dir / "kit.sfz"))) {
            error = "make_drumkit_sfz.py failed";
            return;
        }
        for (int t = 0; t < 4; ++t) instruments.push_back((dir / "kit.sfz").string());

        // Sampled instruments: three roots each, sox's synthesiser as the source.
        struct Instrument {
            const char* name;
            int roots[3];
            const char* recipe;  // %s: the root's frequency
        };
        const Instrument sampled[] = {
            {"bass", {28, 40, 52}, "synth 2.5 square %s gain -6 lowpass 900 fade 0.005 2.5 1.0"},
            {"keys", {48, 60, 72}, "synth 3 pluck %s fade 0 3 2.5 gain -3"},
            {"lead", {60, 72, 84}, "synth 2 sawtooth %s gain -10 lowpass 3000 fade 0.01 2 0.5"},
            {"pad", {48, 60, 72}, "synth 6 triangle %s fade 0.5 6 2 gain -8"},
        };
        for (const Instrument& inst : sampled) {
            std::string sfz = "<group> ampeg_release=0.25\n";
            for (int r = 0; r < 3; ++r) {
                const int root = inst.roots[r];
                const std::string file = std::string(inst.name) + "_" + std::to_string(root) + ".wav";
                char recipe[160];
                std::snprintf(recipe, sizeof recipe, inst.recipe, std::to_string(note_hz(root)).c_str());
                if (!sh("sox -n -r 44100 -c 1 -b 16 " + q(dir / file) + " " + recipe)) {
                    error = "sox failed";
                    return;
                }
                const int lo = r == 0 ? 0 : (inst.roots[r - 1] + root) / 2 + 1;
                const int hi = r == 2 ? 127 : (root + inst.roots[r + 1]) / 2;
                sfz += "<region> sample=" + file + " pitch_keycenter=" + std::to_string(root) +
                       " lokey=" + std::to_string(lo) + " hikey=" + std::to_string(hi) + "\n";
            }
            const fs::path path = dir / (std::string(inst.name) + ".sfz");
            std::ofstream(path) << sfz;
            instruments.push_back(path.string());
        }

        // Audio loops of 16 beats (8 s), stereo.
        const char* recipes[] = {
            "synth 8 pluck 220 pluck 330 tremolo 2 50",
            "synth 8 pinknoise pinknoise gain -12 band 3000 500 tremolo 8 90",
            "synth 8 sine 55-110 sine 55-110 gain -6",
            "synth 8 square 82.4 square 82.6 gain -10 lowpass 800",
            "synth 8 triangle 440 triangle 441 tremolo 6 30 gain -12",
            "synth 8 brownnoise brownnoise gain -6 lowpass 300",
            "synth 8 sawtooth 110 sawtooth 110.5 gain -14 lowpass 1200",
            "synth 8 pluck 164.8 pluck 246.9 gain -8 reverb 50",
        };
        for (int i = 0; i < 8; ++i) {
            const fs::path file = dir / ("loop" + std::to_string(i) + ".wav");
            std::vector<float> samples;
            AudioFileInfo info;
            if (!sh("sox -n -r 44100 -c 2 -b 24 " + q(file) + " " + recipes[i]) ||
                !AudioFileReader::read(file.string(), samples, info) || info.channels != 2) {
                error = "sox loop " + std::to_string(i) + " failed";
                return;
            }
            loops.push_back(std::move(samples));
        }
    }
    ~Inputs() { fs::remove_all(dir); }
};

Inputs& inputs() {
    static Inputs in;
    return in;
}

void note(std::vector<ScheduledEvent>& events, int track, double beat, double length, int key, int velocity) {
    ScheduledEvent on;
    on.track_index = track;
    on.data1 = static_cast<std::uint8_t>(key);
    on.data2 = static_cast<std::uint8_t>(velocity);
    on.beat_position = beat;
    on.sample_position = static_cast<std::int64_t>(beat * kSamplesPerBeat);
    ScheduledEvent off = on;
    off.type = EventType::NoteOff;
    off.data2 = 0;
    off.beat_position = beat + length;
    off.sample_position = static_cast<std::int64_t>((beat + length) * kSamplesPerBeat);
    events.push_back(on);
    events.push_back(off);
}

// The notes of the song: a four-bar progression (C, Am, F, G) under a steady
// drum pattern with a fill every eighth bar.
std::vector<ScheduledEvent> song_events() {
    std::vector<ScheduledEvent> events;
    const int roots[4] = {36, 45, 41, 43};
    const int chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    for (int bar = 0; bar < kBeats / 4; ++bar) {
        const double b0 = bar * 4.0;
        const int c = bar % 4;
        for (int beat = 0; beat < 4; ++beat) {
            note(events, 0, b0 + beat, 0.25, 36, beat == 0 ? 120 : 100);
            if (beat % 2 == 1) note(events, 1, b0 + beat, 0.25, bar % 8 == 7 ? 40 : 38, 110);
            for (int e = 0; e < 2; ++e)
                note(events, 2, b0 + beat + 0.5 * e, 0.2, (beat * 2 + e) % 8 == 7 ? 44 : 42, e ? 70 : 95);
        }
        if (bar % 8 == 7)
            for (int s = 0; s < 8; ++s) note(events, 3, b0 + 2.0 + 0.25 * s, 0.2, 45 - 2 * (s / 3), 90 + s * 4);
        if (bar % 4 == 0) note(events, 3, b0, 0.5, 48, 100);
        for (int e = 0; e < 8; ++e) note(events, 4, b0 + 0.5 * e, 0.45, roots[c] - 12 + (e % 4 == 3 ? 12 : 0), 100);
        for (int k = 0; k < 3; ++k) note(events, 5, b0, 3.8, chords[c][k], 80);
        for (int s = 0; s < 16; ++s) note(events, 6, b0 + 0.25 * s, 0.2, chords[c][s % 3] + 12, 60 + (s % 4) * 10);
        if (bar % 2 == 0)
            for (int k = 0; k < 3; ++k) note(events, 7, b0, 7.5, chords[c][k] - 12, 70);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const ScheduledEvent& a, const ScheduledEvent& b) { return a.sample_position < b.sample_position; });
    return events;
}

// Builds the song on an engine: tracks, buses, routes, sends, clips, notes.
void build_song(AudioEngine& e) {
    Inputs& in = inputs();
    e.initialize();
    e.set_channel_strip_count(kTracks);
    std::vector<std::uint8_t> mask(kTracks, 0);
    std::vector<std::string> paths(kTracks);
    for (int t = 0; t < 8; ++t) {
        mask[static_cast<std::size_t>(t)] = 1;
        paths[static_cast<std::size_t>(t)] = in.instruments[static_cast<std::size_t>(t)];
    }
    e.cmd_setup_track_nodes(kTracks, mask, paths);
    e.cmd_create_bus(kDrumBus, "drums");
    e.cmd_create_bus(kVerbBus, "verb");
    for (std::uint32_t t = 0; t < 4; ++t) e.cmd_set_routing(t, kDrumBus, false);
    for (std::uint32_t t = 4; t < kTracks; ++t) e.cmd_set_bus_send_level(t, kVerbBus, 0.3f, t >= 12);
    for (std::uint32_t t = 0; t < kTracks; ++t) {
        e.cmd_set_channel_gain(t, 0.4f);
        e.cmd_set_channel_pan(t, -0.6f + 0.08f * static_cast<float>(t));
    }
    e.flush_command_queue();
    for (int t = 0; t < 8; ++t) {
        const std::string key = "loop" + std::to_string(t);
        for (int start = 0; start < kBeats; start += 16) {
            std::vector<float> copy = start == 0 ? in.loops[static_cast<std::size_t>(t)] : std::vector<float>{};
            e.create_audio_file_node(std::move(copy), 2, 44100, start, 16.0, 0.0, 0.5f, 8 + t, true, key);
        }
    }
    e.cmd_set_scheduled_events(song_events());
    e.publish_graph_plan();
    e.flush_command_queue();
    e.service_graph_plan();
}

RenderConfig song_config(const std::string& path) {
    RenderConfig c;
    c.output_path = path;
    c.sample_rate = kRate;
    c.end_beat = kBeats;
    c.tail_seconds = kTailSeconds;
    return c;
}

constexpr double kSongSeconds = kBeats / 2.0 + kTailSeconds;

void open_executor(AudioEngine& e, int workers) {
    if (workers < 2) return;
    e.open_graph_executor(static_cast<std::uint32_t>(workers));
    e.set_parallel_graph(true);
}

void executor_counters(benchmark::State& state, AudioEngine& e) {
    const GraphExecutorReport r = e.graph_executor_report();
    state.counters["parallel_runs"] = static_cast<double>(r.parallel_runs);
    state.counters["serial_runs"] = static_cast<double>(r.serial_runs);
    state.counters["caller_only_runs"] = static_cast<double>(r.serial_caller_only_runs);
    // Where a parallel block's time goes: the caller waiting for workers, and
    // the span of the parallel blocks against the work they did.
    state.counters["caller_wait_s"] = r.caller_wait_us_total * 1e-6;
    state.counters["parallel_span_s"] = r.parallel_span_us_total * 1e-6;
    state.counters["parallel_work_s"] = r.parallel_work_us_total * 1e-6;
}

// The offline render, master mix to a float WAV: the renderer's own speed.
void BM_OfflineRender(benchmark::State& state) {
    if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
    const int workers = static_cast<int>(state.range(0));
    AudioEngine e;
    build_song(e);
    open_executor(e, workers);
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const RenderConfig config = song_config((inputs().dir / "song.wav").string());
    double wall = 0.0;
    std::uint64_t frames = 0;
    for (auto _ : state) {
        RenderResult r;
        wall += seconds_of([&] { r = renderer->render(config); });
        if (!r.success) return state.SkipWithError(r.error.c_str());
        frames = r.total_frames;
        state.counters["peak_db"] = r.peak_db;
    }
    const double audio = static_cast<double>(frames) / kRate * static_cast<double>(state.iterations());
    state.counters["realtime_factor"] = audio / wall;
    state.counters["song_seconds"] = static_cast<double>(frames) / kRate;
    state.counters["workers"] = workers;
    executor_counters(state, e);
}
BENCHMARK(BM_OfflineRender)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The same song played by the live block sequence, 512 frames a block, as fast
// as it runs: here the executor may spread the graph over its workers. The
// policy is told to engage at any load (this load is far below a real block's
// budget, where it would stay serial).
void BM_LiveBlocks(benchmark::State& state) {
    if (!inputs().error.empty()) return state.SkipWithError(inputs().error.c_str());
    const int workers = static_cast<int>(state.range(0));
    ::setenv("ZENDRI_PARALLEL_THRESHOLD_US", "0", 1);
    ::setenv("ZENDRI_PARALLEL_ENTER_FRACTION", "0", 1);
    ::setenv("ZENDRI_PARALLEL_EXIT_FRACTION", "0", 1);
    AudioEngine e;
    ::unsetenv("ZENDRI_PARALLEL_THRESHOLD_US");
    ::unsetenv("ZENDRI_PARALLEL_ENTER_FRACTION");
    ::unsetenv("ZENDRI_PARALLEL_EXIT_FRACTION");
    build_song(e);
    open_executor(e, workers);
    constexpr std::size_t kBlock = 512;
    const auto blocks = static_cast<std::size_t>(kSongSeconds * kRate) / kBlock;
    std::vector<float> out(2 * kBlock);
    double wall = 0.0;
    for (auto _ : state) {
        e.cmd_stop();
        e.cmd_seek(0.0);
        e.cmd_play();
        wall += seconds_of([&] {
            for (std::size_t b = 0; b < blocks; ++b) e.device_callback(nullptr, out.data(), kBlock, nullptr, 0);
        });
        benchmark::DoNotOptimize(out.data());
    }
    const double audio = static_cast<double>(blocks * kBlock) / kRate * static_cast<double>(state.iterations());
    state.counters["realtime_factor"] = audio / wall;
    state.counters["workers"] = workers;
    executor_counters(state, e);
}
BENCHMARK(BM_LiveBlocks)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The song's master mix, rendered once, for the writers below.
struct Master {
    std::vector<float> samples;
    std::string error;
    Master() {
        if (!inputs().error.empty()) {
            error = inputs().error;
            return;
        }
        AudioEngine e;
        build_song(e);
        auto renderer = make_engine_offline_renderer(e, nullptr, {});
        const std::string path = (inputs().dir / "master.wav").string();
        const RenderResult r = renderer->render(song_config(path));
        AudioFileInfo info;
        if (!r.success || !AudioFileReader::read(path, samples, info)) error = "master render failed: " + r.error;
    }
};

Master& master() {
    static Master m;
    return m;
}

void audio_counters(benchmark::State& state, double wall, const fs::path& file) {
    const double audio = static_cast<double>(master().samples.size() / 2) / kRate * static_cast<double>(state.iterations());
    state.counters["realtime_factor"] = audio / wall;
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

// Our FLAC writer: 24-bit, verbatim frames.
void BM_FlacWriter(benchmark::State& state) {
    if (!master().error.empty()) return state.SkipWithError(master().error.c_str());
    const fs::path out = inputs().dir / "ours.flac";
    double wall = 0.0;
    for (auto _ : state) {
        bool ok = false;
        wall += seconds_of([&] { ok = RenderFileWriters::write_flac(out.string(), master().samples, 2, kRate, 24); });
        if (!ok) return state.SkipWithError("write_flac failed");
    }
    if (!sh("flac -t -s " + q(out))) return state.SkipWithError("flac does not accept our file");
    audio_counters(state, wall, out);
}
BENCHMARK(BM_FlacWriter)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The anchor: the reference encoder at its fastest setting on the same audio
// (the same 24-bit samples, handed over as a WAV file), process start included.
void BM_FlacCliLevel0(benchmark::State& state) {
    if (!master().error.empty()) return state.SkipWithError(master().error.c_str());
    const fs::path wav = inputs().dir / "master24.wav", out = inputs().dir / "cli.flac";
    if (!RenderFileWriters::write_wav(wav.string(), master().samples, 2, kRate, 24))
        return state.SkipWithError("write_wav failed");
    double wall = 0.0;
    for (auto _ : state) {
        bool ok = false;
        // Its warning about the plain 24-bit WAV header is noise here.
        wall += seconds_of([&] { ok = sh("flac -0 -f -s -o " + q(out) + " " + q(wav) + " 2>/dev/null"); });
        if (!ok) return state.SkipWithError("flac failed");
    }
    audio_counters(state, wall, out);
}
BENCHMARK(BM_FlacCliLevel0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
