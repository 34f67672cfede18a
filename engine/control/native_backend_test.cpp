// A native device's node beside its running blocks: a bypassed one's edit
// ring, filled faster than its blocks take it, is taken on the control side
// with only the node's own block held off, never two threads in the runtime.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/control/native_backend.h"
#include "engine/control/native_effect_runtime.h"
#include "engine/control/native_test_support.h"
#include "engine/graph/audio_buffer.h"
#include "engine/hosting/graph_hold_link.h"
#include "engine/hosting/plugin_node.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/wait_until.h"

namespace zendri {
namespace {

// A stream that plays the node: the control side leaves to the blocks what
// a block will take, and holds the node off where it takes it itself.
class StreamPlaysNode final : public GraphHoldLink {
public:
    void hold(const char*) override {}
    void release() override {}
    bool blocks_may_run() const override { return true; }
    bool track_chain_silenced(std::int32_t) override { return false; }
};

struct Device {
    const char* library;
    const char* capability;
    std::uint32_t parameter;
    bool effect;
    // What a bypassed block plays for a constant input of 0.5, once the
    // effect's look-ahead has passed.
    float bypassed_output;
};

// The test limiter's count of blocks begun while another was inside.
std::uint64_t overlapping_blocks(const PluginNode& node) {
    const auto effect = native_effect(node);
    if (!effect) return 0;
    void* library = dlopen(ZENDRI_TEST_LIMITER, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return 0;
    using Count = std::uint64_t (*)(void*);
    const auto count = reinterpret_cast<Count>(dlsym(library, "zl_test_overlapping_blocks"));
    const std::uint64_t n = count ? count(effect->instance()) : 0;
    dlclose(library);
    return n;
}

TEST(NativeBackendConcurrency, ABypassedDeviceTakesEveryEditBesideItsBlocksKeepsTheLastAndRunsAlone) {
    const Device devices[] = {{ZENDRI_TEST_LIMITER, "studio.zendri.limiter", 10, true, 0.5f},
                              {ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", 1, false, 0.0f}};
    for (const Device& d : devices) {
        SCOPED_TRACE(d.capability);
        PluginNode node;
        ASSERT_TRUE(d.effect ? load_native_effect(node, d.library, d.capability, test::kNativeUuid)
                             : load_native(node, d.library, d.capability, test::kNativeUuid))
            << node.last_error;
        ASSERT_TRUE(node.activate(128, 48000.0));
        StreamPlaysNode stream;
        node.graph_hold = &stream;
        node.switch_bypass(true, false);

        // Blocks come at a pace, as a device's do, so a drag fills the ring
        // between two of them again and again.
        std::atomic<std::uint64_t> blocks{0}, wrong_blocks{0};
        test::ScopedThreads threads;
        threads.start([&](const test::ScopedThreads& self) {
            std::vector<float> block(2 * 128);
            while (!self.stopping()) {
                std::fill(block.begin(), block.end(), 0.5f);
                AudioBuffer buffer{block.data(), 128, 2};
                node.process(buffer, 128);
                if (blocks.fetch_add(1) >= 1)
                    for (float s : block)
                        if (s != d.bypassed_output) {
                            wrong_blocks.fetch_add(1);
                            break;
                        }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        ASSERT_TRUE(test::wait_until([&] { return blocks.load() >= 2; }));
        constexpr int kEdits = 50000;
        int refused = 0, first_refused = -1;
        for (int i = 0; i < kEdits; ++i) {
            const double value = 0.1 + 0.8 * (i + 1) / kEdits;
            if (!node.set_parameter(d.parameter, value, false, 0, false) && refused++ == 0) first_refused = i;
        }
        const std::uint64_t blocks_during = blocks.load();
        threads.stop_and_join();
        EXPECT_EQ(refused, 0) << "first refused: edit " << first_refused << " of " << kEdits << " beside "
                              << blocks_during << " blocks";
        EXPECT_EQ(wrong_blocks.load(), 0u) << "bypassed blocks that played other than the bypass";
        EXPECT_EQ(overlapping_blocks(node), 0u);
        ASSERT_TRUE(node.flush_parameters());
        EXPECT_NEAR(node.get_parameter(d.parameter), 0.9, 1e-6);
        node.graph_hold = nullptr;
    }
}

}  // namespace
}  // namespace zendri
