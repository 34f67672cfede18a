// The EQ plug-in's VST3 process around its runtime.
//  - automation: a 256-frame block whose host change list moves every one of
//    the 410 parameters twice (820 points: reading, echo checks, ramps, the
//    sort and the serials), next to the runtime's own process given the same
//    820 events ready made, the anchor; the difference is the adapter's work.
//  - plain: a block without changes through the adapter, next to the runtime
//    alone on the same block.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "adapters/eq/processor.h"
#include "tests/support/vst3_test_host.h"
#include "eq/runtime/parameters.h"

namespace {

using namespace Steinberg;
using namespace Steinberg::Vst;
using namespace zendri::eq;
using zendri::test::vst3_host::Block;
using zendri::test::vst3_host::Changes;
using zendri::test::vst3_host::Host;
using zendri::test::vst3_host::Queue;

constexpr int32 kFrames = 256;

struct Plugin {
    Host host;
    IPtr<vst3::Processor> processor;
    Plugin() {
        adapter::use_library_folder(ZENDRI_EQ_FRAMEWORKS);
        processor = IPtr<vst3::Processor>(
            static_cast<vst3::Processor*>(static_cast<IAudioProcessor*>(vst3::Processor::create(nullptr))), false);
        processor->initialize(&host);
        ProcessSetup setup{kRealtime, kSample32, kFrames, 48000};
        processor->setupProcessing(setup);
        processor->setActive(1);
        processor->setProcessing(1);
    }
    ~Plugin() {
        processor->setProcessing(0);
        processor->setActive(0);
        processor->terminate();
    }
    adapter::Runtime& runtime() { return processor->services()->runtime; }
};

// Points at 100 and 200 for every parameter, alternating between two values.
Changes every_parameter(bool flip) {
    Changes changes;
    for (uint32_t i = 0; i < ZEQ_PARAMETER_COUNT; ++i) {
        const uint32_t id = id_at(i);
        const auto d = *descriptor(id);
        const double a = *normalize(id, d.minimum), b = *normalize(id, d.maximum);
        changes.queues.push_back(Queue(id, {{100, flip ? a : b}, {200, flip ? b : a}}));
    }
    return changes;
}

void automation_adapter(benchmark::State& state) {
    Plugin p;
    Changes changes[2] = {every_parameter(false), every_parameter(true)};
    Block block(kFrames);
    int k = 0;
    for (auto _ : state) {
        block.data.inputParameterChanges = &changes[k ^= 1];
        benchmark::DoNotOptimize(p.processor->process(block.data));
    }
}

void automation_runtime_anchor(benchmark::State& state) {
    Plugin p;
    adapter::Runtime& rt = p.runtime();
    // The events the adapter makes for the same lists, taken once from a
    // copy of the runtime's table whose process keeps them.
    static std::vector<ZEQ_Event> captured;
    static ZEQ_Api table;
    table = *rt.api;
    table.process = [](ZEQ_Instance*, const ZEQ_Audio*, const ZEQ_Event* e, uint32_t n, uint64_t) -> ZEQ_Status {
        captured.assign(e, e + n);
        return ZEQ_STATUS_APPLIED;
    };
    const ZEQ_Api* real = rt.api;
    rt.api = &table;
    std::vector<ZEQ_Event> events[2];
    for (int k = 0; k < 2; ++k) {
        Changes changes = every_parameter(k == 1);
        Block block(kFrames);
        block.data.inputParameterChanges = &changes;
        p.processor->process(block.data);
        events[k] = captured;
    }
    rt.api = real;
    std::vector<float> l(kFrames, 0.1f), r(kFrames, 0.1f), ol(kFrames), orr(kFrames);
    ZEQ_Audio audio{sizeof(ZEQ_Audio), 1, kFrames, 2, 0, 32, 0, 0, {l.data(), r.data()}, {ol.data(), orr.data()}, {}};
    int k = 0;
    uint64_t serial = 1u << 20;
    for (auto _ : state) {
        std::vector<ZEQ_Event>& e = events[k ^= 1];
        for (ZEQ_Event& x : e) x.sequence = ++serial;
        benchmark::DoNotOptimize(rt.api->process(rt.instance, &audio, e.data(), uint32_t(e.size()), rt.current_epoch()));
    }
}

void plain_adapter(benchmark::State& state) {
    Plugin p;
    Block block(kFrames);
    for (auto _ : state) benchmark::DoNotOptimize(p.processor->process(block.data));
}

void plain_runtime_anchor(benchmark::State& state) {
    Plugin p;
    adapter::Runtime& rt = p.runtime();
    std::vector<float> l(kFrames, 0.5f), r(kFrames, 0.5f), ol(kFrames), orr(kFrames);
    ZEQ_Audio audio{sizeof(ZEQ_Audio), 1, kFrames, 2, 0, 32, 0, 0, {l.data(), r.data()}, {ol.data(), orr.data()}, {}};
    for (auto _ : state) benchmark::DoNotOptimize(rt.api->process(rt.instance, &audio, nullptr, 0, rt.current_epoch()));
}

BENCHMARK(automation_adapter);
BENCHMARK(automation_runtime_anchor);
BENCHMARK(plain_adapter);
BENCHMARK(plain_runtime_anchor);

}  // namespace
