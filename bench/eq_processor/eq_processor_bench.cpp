// The EQ's real-time processor around its engine.
//  - block: a whole block through the processor (rings, publication,
//    chunking, peaks) next to the bare engine on the same sound and block,
//    the anchor; the difference is the processor's per-block overhead.
//  - host_ramps: every block carries normalized ramps for four parameters,
//    so the block runs frame by frame with coefficient updates; next to the
//    static processor at the same block size.
//  - analyser_drops: blocks of 32 frames at 192 kHz handed to the analysis
//    thread at the real-time pace for one second; the counters give the
//    packets dropped against the packets sent (the anchor: what the thread
//    can take, 16 packets per 4 ms, against the 1500 packets a second the
//    stream needs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "eq/runtime/control.h"

namespace {

using namespace zendri::eq;

constexpr uint32_t kMaxFrames = 4096;

Sound eight_bells() {
    Sound s = Sound::defaults();
    for (uint32_t b = 0; b < 8; ++b) {
        s.band(b, kEnabled) = 1;
        s.band(b, kFrequency) = 60.0 * std::pow(200.0, b / 7.0);
        s.band(b, kGain) = b % 2 ? -3 : 3;
        s.band(b, kQ) = 1.2;
    }
    return s;
}

ZEQ_Config config(double rate, uint32_t frames) {
    return ZEQ_Config{sizeof(ZEQ_Config), 1, rate, frames, 2, 2, 0, 32, 0};
}

struct Buffers {
    std::vector<float> l, r, ol, or_;
    explicit Buffers(uint32_t frames) : l(frames), r(frames), ol(frames), or_(frames) {
        for (uint32_t i = 0; i < frames; ++i) {
            l[i] = float(0.3 * std::sin(0.013 * i));
            r[i] = float(0.3 * std::cos(0.021 * i));
        }
    }
    const float* in[2] = {nullptr, nullptr};
    float* out[2] = {nullptr, nullptr};
    void bind() {
        in[0] = l.data();
        in[1] = r.data();
        out[0] = ol.data();
        out[1] = or_.data();
    }
};

std::unique_ptr<control::Processor> make_processor(analysis::Service* service, double rate = 48000) {
    auto p = std::make_unique<control::Processor>(service);
    ZEQ_Receipt receipt{};
    p->prepare(config(rate, kMaxFrames), false);
    p->restore(eight_bells(), p->epoch(), 1, receipt, false, false);
    p->activate();
    p->set_observations(3);
    return p;
}

void per_frame(benchmark::State& state, uint32_t frames) {
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void processor_block(benchmark::State& state) {
    const auto frames = uint32_t(state.range(0));
    auto p = make_processor(nullptr);
    Buffers b(frames);
    b.bind();
    for (auto _ : state) {
        p->process(b.in, b.out, frames, {}, p->epoch());
        benchmark::DoNotOptimize(b.ol.data());
    }
    per_frame(state, frames);
}

void engine_block(benchmark::State& state) {
    const auto frames = uint32_t(state.range(0));
    auto e = std::make_unique<dsp::Engine>();
    e->prepare(config(48000, kMaxFrames));
    e->restore(eight_bells());
    Buffers b(frames);
    b.bind();
    for (auto _ : state) {
        e->process(b.in, b.out, frames);
        benchmark::DoNotOptimize(b.ol.data());
    }
    per_frame(state, frames);
}

void host_ramps(benchmark::State& state) {
    const auto frames = uint32_t(state.range(0));
    auto p = make_processor(nullptr);
    Buffers b(frames);
    b.bind();
    const uint32_t ids[] = {band_id(0, kFrequency), band_id(1, kGain), band_id(2, kQ), kOutputId};
    std::vector<ZEQ_Event> events(4);
    uint64_t sequence = 0;
    bool up = true;
    for (auto _ : state) {
        for (uint32_t k = 0; k < 4; ++k) {
            ZEQ_Event& e = events[k];
            e = ZEQ_Event{};
            e.size = sizeof e;
            e.id = ids[k];
            e.kind = 1;
            e.sequence = ++sequence;
            e.start = up ? 0.3 : 0.6;
            e.value = up ? 0.6 : 0.3;
            e.frames = frames;
        }
        up = !up;
        p->process(b.in, b.out, frames, events, p->epoch());
        benchmark::DoNotOptimize(b.ol.data());
    }
    per_frame(state, frames);
}

void analyser_drops(benchmark::State& state) {
    constexpr uint32_t frames = 32;
    constexpr double rate = 192000;
    for (auto _ : state) {
        auto service = std::make_unique<analysis::Service>();
        auto p = make_processor(service.get(), rate);
        service->subscribe(1, 7, false);
        Buffers b(frames);
        b.bind();
        const auto period = std::chrono::nanoseconds(int64_t(1e9 * frames / rate));
        auto next = std::chrono::steady_clock::now();
        const uint32_t blocks = uint32_t(rate / frames);  // one second of audio
        for (uint32_t i = 0; i < blocks; ++i) {
            p->process(b.in, b.out, frames, {}, p->epoch());
            next += period;
            std::this_thread::sleep_until(next);
        }
        const double sent = double(blocks) * frames / analysis::kPacketFrames;
        state.counters["packets_sent"] = sent;
        state.counters["packets_dropped"] = double(service->dropped());
        state.counters["drop_rate"] = double(service->dropped()) / sent;
        state.counters["thread_capacity_per_s"] = 16 / 0.004;
        state.counters["stream_needs_per_s"] = rate / analysis::kPacketFrames;
    }
}

}  // namespace

BENCHMARK(processor_block)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(engine_block)->RangeMultiplier(4)->Range(16, 4096);
BENCHMARK(host_ramps)->Arg(64)->Arg(512);
BENCHMARK(processor_block)->Name("processor_block_anchor_for_ramps")->Arg(64)->Arg(512);
BENCHMARK(analyser_drops)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
