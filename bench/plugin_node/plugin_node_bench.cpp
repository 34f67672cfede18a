// The cost of a plug-in node around its plug-in: one hosted gain plug-in
// (built at start-up with the third-party framework dpf-source) per block,
// run three ways. The anchor is the plug-in's own process call with a
// process record prepared once; the instance adds the edit ring, the process
// context and bus set-up; the node adds events, the sleep gate, the split
// into planar channels, scrubbing and the watchdogs; the split and scrub run
// alone beside a plain copy of the block. The same plug-in in its
// CLAP form runs the same three ways beside it, its anchor being the
// plug-in's own `process` entry with a process record prepared once. The
// overhead benchmarks time a node block and its anchor in the same iteration
// (medians of the pairs), the figure to read on a loaded machine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine/hosting/call_clock.h"
#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_node_block_passes.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/source_dir.h"

namespace zendri {
namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;

// The largest block the benchmarks run; the nodes are activated for it.
constexpr int kMaxFrames = 4096;

struct Hosted {
    Hosted() {
        std::string log;
        bundle = test::build_dpf_bundle(test::source_path("tests/plugins/dpf_gain"), "zendri_dpf_gain", ZENDRI_DPF_BUILD_DIR, log);
        if (bundle.empty()) {
            std::fprintf(stderr, "building the DPF gain plug-in failed:\n%s\n", log.c_str());
            return;
        }
        const auto list = scan_vst3_bundle_in_process(bundle);
        if (list.size() != 1 || !node.load_plugin(bundle, tuid_to_hex(list[0].uid)) ||
            !node.activate(kMaxFrames, 48000.0))
            bundle.clear();
        const std::string clap_file = bundle.substr(0, bundle.size() - 5) + ".clap";
        if (bundle.empty() || !clap_node.load_plugin(clap_file, "studio.zendri.test.dpf-gain") ||
            !clap_node.activate(kMaxFrames, 48000.0))
            bundle.clear();
        set_plugin_sleep_armed(false);
    }
    std::string bundle;
    PluginNode node;
    PluginNode clap_node;
    CLAPPluginInstance& clap() { return *clap_node.clap_instance(); }
};

Hosted& hosted() {
    static Hosted h;
    return h;
}

std::vector<float> signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    return v;
}

ScratchChannel planar_signal(std::size_t n) {
    const std::vector<float> v = signal(n);
    return ScratchChannel(v.begin(), v.end());
}

// Two planar input channels with a signal and two output channels, aligned
// as the node's own scratch channels are, so that the plug-in's own work is
// the same in the direct call and in the node.
struct Planar {
    ScratchChannel l = planar_signal(kMaxFrames), r = planar_signal(kMaxFrames), ol = ScratchChannel(kMaxFrames),
                   or_ = ScratchChannel(kMaxFrames);
    float* ins[2] = {l.data(), r.data()};
    float* outs[2] = {ol.data(), or_.data()};
};

// Anchor: IAudioProcessor::process with a process record prepared once.
struct Vst3Direct {
    Vst3Direct(Hosted& h, int32 frames) : p(h.node.vst3_instance()->processor) {
        in.numChannels = out.numChannels = 2;
        in.channelBuffers32 = io.ins;
        out.channelBuffers32 = io.outs;
        context.sampleRate = 48000.0;
        data.numSamples = frames;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &in;
        data.outputs = &out;
        data.processContext = &context;
        data.outputParameterChanges = &changes;
    }
    void run() {
        p->process(data);
        benchmark::DoNotOptimize(io.ol.data());
    }
    Planar io;
    AudioBusBuffers in, out;
    ProcessContext context{};
    ProcessData data;
    test::NoChanges changes;
    IAudioProcessor* p;
};

void BM_PluginProcessDirect(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    const auto frames = static_cast<int32>(state.range(0));
    Vst3Direct direct(h, frames);
    for (auto _ : state) direct.run();
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_InstanceProcess(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    const auto frames = static_cast<int32>(state.range(0));
    Planar io;
    VST3PluginInstance& v = *h.node.vst3_instance();
    for (auto _ : state) {
        v.process(io.ins, io.outs, frames, nullptr, 0);
        benchmark::DoNotOptimize(io.ol.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// Anchor of the CLAP form: clap_plugin::process with a process record
// prepared once (an empty event list, the instance's transport event).
struct ClapDirect {
    ClapDirect(Hosted& h, std::uint32_t frames)
        : c(h.clap()), p{-1, frames, &c.transport_event, &in, &out, 1, 1, &events, &discard} {
        Planar warm;
        c.process(warm.ins, warm.outs, frames, nullptr, 0);  // starts processing
    }
    void run() {
        c.plugin->process(c.plugin, &p);
        benchmark::DoNotOptimize(io.ol.data());
    }
    Planar io;
    CLAPPluginInstance& c;
    clap_audio_buffer in{io.ins, nullptr, 2, 0, 0}, out{io.outs, nullptr, 2, 0, 0};
    const clap_input_events events{nullptr, [](const clap_input_events*) -> std::uint32_t { return 0; },
                                   [](const clap_input_events*, std::uint32_t) -> const clap_event_header* {
                                       return nullptr;
                                   }};
    const clap_output_events discard{nullptr, [](const clap_output_events*, const clap_event_header*) { return true; }};
    clap_process p;
};

void BM_ClapPluginProcessDirect(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    ClapDirect direct(h, frames);
    for (auto _ : state) direct.run();
    state.SetItemsProcessed(state.iterations() * frames);
}

void BM_ClapInstanceProcess(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    const auto frames = static_cast<std::uint32_t>(state.range(0));
    Planar io;
    CLAPPluginInstance& c = h.clap();
    for (auto _ : state) {
        c.process(io.ins, io.outs, frames, nullptr, 0);
        benchmark::DoNotOptimize(io.ol.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

void run_node(benchmark::State& state, PluginNode& node) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const std::vector<float> source = signal(2 * kMaxFrames);
    std::vector<float> block(2 * kMaxFrames);
    AudioBuffer buffer{block.data(), frames, 2};
    double inside_us = 0.0;
    for (auto _ : state) {
        std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(2 * frames), block.begin());
        node.process(buffer, frames);
        inside_us += node.last_process_us();
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
    // The plug-in call as the node's watchdog timed it, per block.
    state.counters["call_ns"] = state.iterations() ? 1000.0 * inside_us / static_cast<double>(state.iterations()) : 0.0;
}

void BM_NodeProcess(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    run_node(state, h.node);
}

void BM_ClapNodeProcess(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    run_node(state, h.clap_node);
}

// The node's overhead measured pairwise: each iteration times one node block
// and one direct call of the same plug-in with the call clock, and the
// counters give the medians of each and of their per-iteration difference.
// On a loaded machine a preempted block lands in the tails, so the medians
// hold where differences of separate benchmarks' means do not. The block's
// refresh stays outside the timed part.
template <class Direct>
void run_paired(benchmark::State& state, PluginNode& node, Direct& direct) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const std::vector<float> source = signal(2 * kMaxFrames);
    std::vector<float> block(2 * kMaxFrames);
    AudioBuffer buffer{block.data(), frames, 2};
    std::vector<std::uint64_t> node_ticks, direct_ticks;
    std::vector<std::int64_t> extra_ticks;
    for (auto* v : {&node_ticks, &direct_ticks}) v->reserve(1u << 20);
    extra_ticks.reserve(1u << 20);
    const CallClock& clock = call_clock();
    for (auto _ : state) {
        std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(2 * frames), block.begin());
        const std::uint64_t t0 = clock.now();
        node.process(buffer, frames);
        const std::uint64_t t1 = clock.now();
        direct.run();
        const std::uint64_t t2 = clock.now();
        benchmark::DoNotOptimize(block.data());
        if (node_ticks.size() < node_ticks.capacity()) {
            node_ticks.push_back(t1 - t0);
            direct_ticks.push_back(t2 - t1);
            extra_ticks.push_back(static_cast<std::int64_t>(t1 - t0) - static_cast<std::int64_t>(t2 - t1));
        }
    }
    const auto median = [](auto& v) {
        if (v.empty()) return 0.0;
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
        return static_cast<double>(v[v.size() / 2]);
    };
    const double ns_per_tick = 1000.0 * clock.us_per_tick;
    state.counters["node_ns"] = median(node_ticks) * ns_per_tick;
    state.counters["direct_ns"] = median(direct_ticks) * ns_per_tick;
    state.counters["overhead_ns"] = median(extra_ticks) * ns_per_tick;
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}

void BM_NodeOverhead(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    Vst3Direct direct(h, static_cast<int32>(state.range(0)));
    run_paired(state, h.node, direct);
}

void BM_ClapNodeOverhead(benchmark::State& state) {
    Hosted& h = hosted();
    if (h.bundle.empty()) return state.SkipWithError("no DPF plug-in");
    ClapDirect direct(h, static_cast<std::uint32_t>(state.range(0)));
    run_paired(state, h.clap_node, direct);
}

// The copy the node benchmark makes to refresh its block, for subtraction.
void BM_BlockRefresh(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const std::vector<float> source = signal(2 * kMaxFrames);
    std::vector<float> block(2 * kMaxFrames);
    for (auto _ : state) {
        std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(2 * frames), block.begin());
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
}

// The node's two passes over the block alone: the split into the plug-in's
// input channels and the scrubbed interleave of its output channels back
// into the block, clearing them. The part of the overhead that grows with the
// block, to read beside the block refresh (one plain copy of the block).
void BM_BlockPasses(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    std::vector<float> block = signal(2 * kMaxFrames);
    Planar io;
    for (auto _ : state) {
        block_passes::split(block.data(), 2, io.l.data(), io.r.data(), frames);
        benchmark::DoNotOptimize(io.l.data());
        benchmark::DoNotOptimize(
            block_passes::interleave_scrubbed_clearing(io.ol.data(), io.or_.data(), block.data(), 2, frames));
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_PluginProcessDirect)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_InstanceProcess)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_NodeProcess)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_ClapPluginProcessDirect)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_ClapInstanceProcess)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_ClapNodeProcess)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_NodeOverhead)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_ClapNodeOverhead)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_BlockRefresh)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);
BENCHMARK(BM_BlockPasses)->Arg(64)->Arg(256)->Arg(1024)->Arg(kMaxFrames);

}  // namespace
}  // namespace zendri
