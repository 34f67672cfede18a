// What a stems render spends on each pass before its first block: finding
// the nodes the stem plays (walking the edges back from its nodes) and the
// tracks its sidechains need. A large project: 500 nodes, 2000 edges, every
// stem one block long so that the set-up is most of a pass.
//
// The anchor is a plain loop over the edges, once per stem: a walk that is
// linear in the edges costs a small multiple of it; one that scans every
// edge for every node it reaches costs hundreds of times it.
//
// Measured on a loaded 2026-12 build machine (CPU time, 50 stems): with the
// scan, deep stems cost 95 ms more than shallow ones (1.9 ms a pass) and the
// sidechain walks 41-45 ms, against 40-60 us for the anchor; indexed once,
// deep stems cost 25 ms more (they also play more nodes) and the walks
// 4.6-7.4 ms (each call here builds its own index, a render one for all).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/graph/audio_graph.h"
#include "engine/graph/audio_node.h"
#include "engine/media/offline_renderer.h"

namespace {

using namespace zendri;

constexpr std::uint32_t kFirst = 100000;

struct Pass : AudioNode {
    explicit Pass(std::uint32_t node_id) { id = node_id; }
    void process(AudioBuffer&, size_t) override {}
};

// Ten layers of nodes, each node fed by four or five of the layer before
// it; the last layer feeds the master. Edges run only forward, so the graph has no cycle.
struct Project {
    AudioEngine engine;
    std::vector<std::unique_ptr<Pass>> nodes;
    std::vector<std::uint32_t> last_layer;
    std::string folder;

    Project(int count, int edges) {
        engine.initialize();
        AudioGraph& g = engine.audio_graph();
        for (int i = 0; i < count; ++i) {
            nodes.push_back(std::make_unique<Pass>(kFirst + static_cast<std::uint32_t>(i)));
            g.add_node(nodes.back().get());
        }
        std::mt19937 random(7);
        const int layer = count / 10;
        const int inner = edges - layer;  // the last layer's edges to the master are the rest
        for (int i = layer; i < count; ++i) {
            const int base = (i / layer - 1) * layer;
            const int feeds = inner / (count - layer) + (i - layer < inner % (count - layer) ? 1 : 0);
            for (int k = 0; k < feeds; ++k)
                g.connect(kFirst + static_cast<std::uint32_t>(base + static_cast<int>(random() % layer)),
                          kFirst + static_cast<std::uint32_t>(i));
        }
        for (int i = count - layer; i < count; ++i) {
            last_layer.push_back(kFirst + static_cast<std::uint32_t>(i));
            g.connect(kFirst + static_cast<std::uint32_t>(i), AudioEngine::kMasterId);
        }
        engine.publish_graph_plan();
        folder = (std::filesystem::temp_directory_path() / ("zendri_render_passes_" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(folder);
    }
    ~Project() { std::filesystem::remove_all(folder); }
};

// 50 stems of one node each: of the last layer (each walks back through
// most of the graph) or of the first (each walk ends at once). Both render,
// post-process and write 50 files alike; a deep stem walks back through
// the graph and plays more of it.
void FiftyStems(benchmark::State& state, bool deep) {
    Project project(500, 2000);
    auto renderer = make_engine_offline_renderer(project.engine, nullptr, {});
    RenderConfig config;
    config.output_path = project.folder + "/song.wav";
    config.source = RenderSource::Stems;
    config.end_beat = 512.0 / 22050.0;  // one block at 120 bpm
    config.tail_seconds = 0.0;
    for (std::uint32_t s = 0; s < 50; ++s)
        config.stems.push_back({"s" + std::to_string(s), {deep ? project.last_layer[s] : kFirst + s}, {0}, {0}});
    for (auto _ : state) {
        const RenderResult r = renderer->render(config);
        if (!r.success) state.SkipWithError(r.error.c_str());
    }
}
void FiftyDeepStems(benchmark::State& state) { FiftyStems(state, true); }
void FiftyShallowStems(benchmark::State& state) { FiftyStems(state, false); }

// The walk alone, as a stem asks it: the tracks whose sidechains the stem's
// nodes need, for each of 50 stems of the last layer (two walks back each).
void FiftySidechainWalks(benchmark::State& state) {
    Project project(500, 2000);
    auto renderer = make_engine_offline_renderer(project.engine, nullptr, {});
    for (auto _ : state)
        for (std::uint32_t s = 0; s < 50; ++s)
            benchmark::DoNotOptimize(renderer->sidechain_track_dependencies({project.last_layer[s]}, {0}));
}

// The anchor: every edge read once for each of 50 stems.
void EdgeLoopAnchor(benchmark::State& state) {
    Project project(500, 2000);
    const std::vector<Connection>& edges = project.engine.audio_graph().connections();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (int s = 0; s < 50; ++s)
            for (const Connection& c : edges) sum += c.source_id ^ c.dest_id;
        benchmark::DoNotOptimize(sum);
    }
}

BENCHMARK(FiftyDeepStems)->Unit(benchmark::kMillisecond);
BENCHMARK(FiftyShallowStems)->Unit(benchmark::kMillisecond);
BENCHMARK(FiftySidechainWalks)->Unit(benchmark::kMicrosecond);
BENCHMARK(EdgeLoopAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace
