// What the adapter's tests share: the adapter classes pointed at the built
// bundle's Frameworks folder, a processor and controller wired as a host
// wires them, and a runtime table whose process entry also records the
// events it is given.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "adapters/eq/controller.h"
#include "adapters/eq/ids.h"
#include "adapters/eq/processor.h"
#include "tests/support/vst3_test_host.h"
#include "eq/runtime/parameters.h"

namespace zendri::eq::vst3::test {

using namespace Steinberg;
using namespace Steinberg::Vst;
using zendri::test::vst3_host::Block;
using zendri::test::vst3_host::Changes;
using zendri::test::vst3_host::Connection;
using zendri::test::vst3_host::Handler;
using zendri::test::vst3_host::Host;
using zendri::test::vst3_host::Queue;

[[maybe_unused]] static const bool kLibrariesChosen = (adapter::use_library_folder(ZENDRI_EQ_FRAMEWORKS), true);

// The runtime table with process wrapped: every call's events are kept.
struct Recorder {
    static inline std::vector<ZEQ_Event> events;
    static inline std::vector<ZEQ_Audio> blocks;
    static inline ZEQ_Api table;
    static const ZEQ_Api* install(adapter::Runtime& rt) {
        table = *rt.api;
        table.process = [](ZEQ_Instance* i, const ZEQ_Audio* a, const ZEQ_Event* e, uint32_t n, uint64_t epoch) {
            events.assign(e, e + n);
            blocks.push_back(*a);
            return adapter::runtime_api()->process(i, a, e, n, epoch);
        };
        rt.api = &table;
        events.clear();
        blocks.clear();
        return &table;
    }
};

// The runtime table with process answering the next `refusals` blocks busy,
// as when another thread (the editor, a capture) holds the runtime; every
// other block, and every other entry, goes to the table it wraps (`real`).
// A test may replace more entries of `table` after installing it.
struct RefusingRuntime {
    static inline int refusals = 0;
    static inline const ZEQ_Api* real = nullptr;
    static inline ZEQ_Api table;
    static void install(adapter::Runtime& rt, int refused) {
        real = rt.api;
        table = *real;
        table.process = [](ZEQ_Instance* i, const ZEQ_Audio* a, const ZEQ_Event* e, uint32_t n, uint64_t epoch) {
            if (refusals > 0) {
                --refusals;
                return ZEQ_Status(ZEQ_STATUS_BUSY);
            }
            return real->process(i, a, e, n, epoch);
        };
        refusals = refused;
        rt.api = &table;
    }
    static void remove(adapter::Runtime& rt) { rt.api = real; }
};

// A processor and its controller, initialised and connected through the
// host's connection proxies.
struct Pair {
    Host host;
    Handler handler;
    IPtr<Processor> processor;
    IPtr<Controller> controller;
    std::unique_ptr<Connection> to_controller, to_processor;

    Pair() {
        processor = IPtr<Processor>(static_cast<Processor*>(static_cast<IAudioProcessor*>(Processor::create(nullptr))),
                                    false);
        controller = IPtr<Controller>(
            static_cast<Controller*>(static_cast<IEditController*>(Controller::create(nullptr))), false);
        processor->initialize(&host);
        controller->initialize(&host);
        controller->setComponentHandler(&handler);
        to_controller = std::make_unique<Connection>(controller.get());
        to_processor = std::make_unique<Connection>(processor.get());
        processor->connect(to_controller.get());
        controller->connect(to_processor.get());
    }
    ~Pair() {
        processor->setProcessing(0);
        processor->setActive(0);
        processor->disconnect(to_controller.get());
        processor->terminate();
        if (!controller) return;
        controller->disconnect(to_processor.get());
        controller->terminate();
    }
    Services& services() { return *processor->services(); }
    // A command of the current epoch over `values` (kept by the caller).
    ZEQ_Command make(uint32_t kind, uint32_t origin, const std::vector<ZEQ_Value>& values, uint32_t argument = 0) {
        ZEQ_Command c{};
        c.size = sizeof c;
        c.version = 1;
        c.kind = kind;
        c.origin = origin;
        c.epoch = observe()->epoch;
        c.generation = ZEQ_ANY_GENERATION;
        c.argument = argument;
        c.count = uint32_t(values.size());
        c.values = values.empty() ? nullptr : values.data();
        return c;
    }
    // What the editor sends: it reaches the runtime directly, not through
    // the adapter's classes.
    ZEQ_Status editor(uint32_t kind, std::vector<ZEQ_Value> values = {}, uint32_t argument = 0) {
        const ZEQ_Command c = make(kind, ZEQ_ORIGIN_EDITOR, values, argument);
        ZEQ_Receipt r{};
        r.size = sizeof r;
        return adapter::runtime_api()->dispatch(services().runtime.instance, &c, &r);
    }
    const ZEQ_Control* table() { return processor->hostControl(1, sizeof(ZEQ_Control)); }
    void start(int32 frames = 256, double rate = 48000) {
        ProcessSetup setup{kRealtime, kSample32, frames, rate};
        ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
        ASSERT_EQ(processor->setActive(1), kResultOk);
        ASSERT_EQ(processor->setProcessing(1), kResultOk);
    }
    std::unique_ptr<ZEQ_Observation> observe() {
        auto o = std::make_unique<ZEQ_Observation>();
        std::memset(o.get(), 0, sizeof(ZEQ_Observation));
        o->size = sizeof(ZEQ_Observation);
        o->version = 1;
        EXPECT_EQ(table()->observe(table()->context, o.get()), 0u);
        return o;
    }
    // A command through the control table (the engine's path, which
    // releases automation as automation); its status.
    ZEQ_Status command(uint32_t kind, std::vector<ZEQ_Value> values, uint64_t gesture = 0,
                       ZEQ_Receipt* out = nullptr) {
        ZEQ_Command c = make(kind, kind == 12 ? ZEQ_ORIGIN_AUTOMATION : ZEQ_ORIGIN_HOST_CONTROL, values);
        c.gesture = gesture;
        ZEQ_Receipt r{};
        r.size = sizeof r;
        const ZEQ_Status s = table()->command(table()->context, &c, &r);
        if (out) *out = r;
        return s;
    }
};

inline double normalized(uint32_t id, double plain) { return *normalize(id, plain); }

// The state a fresh instance saves after band 0's gain was set to `gain`.
inline std::vector<uint8_t> state_with_gain(double gain) {
    Pair source;
    EXPECT_LE(source.command(0, {{0x10003, 0, gain}}), 1u);
    source.observe();
    zendri::vst3::MemoryStream out;
    EXPECT_EQ(source.processor->getState(&out), kResultOk);
    return out.bytes();
}

}  // namespace zendri::eq::vst3::test
