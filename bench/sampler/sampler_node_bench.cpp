// The sampler node's cost per 256-frame block at 48 kHz: sounding (beside the
// library rendering the same voices directly), idle behind the gate, and the
// space alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/graph/sleep.h"
#include "engine/sampler/sfizz_node.h"

namespace {

// Every benchmark here does its loading and setup before the timed loop and handles one block of
// this many frames per iteration, so the time reported per iteration is the cost of one block.
constexpr size_t kBlock = 256;

// A one-second 440 Hz sine as 16-bit WAV and an instrument over it.
std::string instrument() {
    // The initializer of a function-local static runs once, so the first caller writes both files
    // and later callers only copy the path.
    static const std::string path = [] {
        const auto dir = std::filesystem::temp_directory_path() / "zendri-sampler-bench";
        std::filesystem::create_directories(dir);
        std::vector<int16_t> pcm(48000);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * 440.0 * double(i) / 48000.0)));
        std::ofstream w(dir / "sine.wav", std::ios::binary);
        auto u32 = [&](uint32_t v) { w.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { w.write(reinterpret_cast<const char*>(&v), 2); };
        w.write("RIFF", 4);
        // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk, 8
        // for the data header, then 48000 samples of 2 bytes = 96000.
        u32(36 + 96000);
        w.write("WAVEfmt ", 8);
        // The comma operator runs left to right, which keeps the fields in file order: chunk size
        // 16, PCM, mono, 48000 Hz, 48000 * 2 = 96000 bytes per second, 2 bytes per frame, 16 bits.
        u32(16), u16(1), u16(1), u32(48000), u32(96000), u16(2), u16(16);
        w.write("data", 4);
        u32(96000);
        w.write(reinterpret_cast<const char*>(pcm.data()), 96000);
        // The loop spans the whole second, exactly 440 cycles, so it joins without a jump and held
        // notes keep sounding however many iterations run.
        std::ofstream(dir / "sine.sfz") << "<region> sample=sine.wav pitch_keycenter=69 loop_mode=loop_continuous "
                                           "loop_start=0 loop_end=47999\n";
        return (dir / "sine.sfz").string();
    }();
    return path;
}

// Sends no note-offs, so the voices stay held. Eight voices take keys 57 to 64, all below the
// sample's key 69, so each plays the sample transposed.
void start_chord(zendri::SfizzNode& node, int voices) {
    for (int k = 0; k < voices; ++k) {
        zendri::ScheduledEvent e;
        e.type = zendri::EventType::NoteOn;
        e.data1 = static_cast<uint8_t>(57 + k);
        e.data2 = 100;
        node.handle_event(e, 0, false);
    }
}

void sounding_node(benchmark::State& state) {
    zendri::SfizzNode node;
    node.prepare(kBlock, 48000.0);
    node.load_sfz(instrument());
    node.wait_for_background_loading_for_test();
    start_chord(node, static_cast<int>(state.range(0)));
    std::vector<float> out(kBlock * 2);
    zendri::AudioBuffer buffer{out.data(), kBlock, 2};
    for (auto _ : state) {
        node.process(buffer, kBlock);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(sounding_node)->Arg(8);

// The reference: the library rendering the same voices without the node.
void library_direct(benchmark::State& state) {
    sfizz_synth_t* synth = sfizz_create_synth();
    sfizz_set_sample_rate(synth, 48000.0f);
    sfizz_set_samples_per_block(synth, kBlock);
    sfizz_load_file(synth, instrument().c_str());
    sfizz_wait_for_background_loading(synth);
    // Same keys and velocity as start_chord, so the two timings compare like with like.
    for (int k = 0; k < state.range(0); ++k) sfizz_send_note_on(synth, 0, 57 + k, 100);
    std::vector<float> l(kBlock), r(kBlock);
    float* ch[2] = {l.data(), r.data()};
    for (auto _ : state) {
        sfizz_render_block(synth, ch, 2, kBlock);
        benchmark::DoNotOptimize(l.data());
    }
    sfizz_free(synth);
}
BENCHMARK(library_direct)->Arg(8);

void idle_node(benchmark::State& state) {
    zendri::SleepControl control;
    // Declared before the node, which keeps a pointer to it, so it is destroyed after the node.
    control.armed.store(1);
    zendri::SfizzNode node;
    node.prepare(kBlock, 48000.0);
    node.load_sfz(instrument());
    node.sleep_control = &control;
    std::vector<float> out(kBlock * 2);
    zendri::AudioBuffer buffer{out.data(), kBlock, 2};
    // One block runs untimed, keeping first-call work out of the measurement; no note is ever
    // sent.
    node.process(buffer, kBlock);
    for (auto _ : state) {
        node.process(buffer, kBlock);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(idle_node);

void space_reverb_chorus(benchmark::State& state) {
    zendri::ScoreSpace space;
    space.prepare(48000.0);
    zendri::SpaceParams p;
    p.enabled = true;
    p.reverb_send = 0.5f;
    p.reverb_level = 0.3f;
    // Argument 0 times the reverb alone, argument 1 adds the chorus.
    p.chorus_enabled = state.range(0) != 0;
    p.chorus_level = 0.4f;
    space.set_params(p);
    std::vector<float> l(kBlock, 0.1f), r(kBlock, -0.1f);
    for (auto _ : state) {
        space.process(l.data(), r.data(), kBlock);
        benchmark::DoNotOptimize(l.data());
    }
}
BENCHMARK(space_reverb_chorus)->Arg(0)->Arg(1);

}  // namespace


