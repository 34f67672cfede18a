// A native device's node beside its running blocks: a bypassed one's edit
// ring, filled faster than its blocks take it, is taken on the control side
// with only the node's own block held off, never two threads in the runtime.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/control/native_backend.h"
#include "engine/control/native_effect_runtime.h"
#include "engine/control/native_runtime.h"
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

// A block the control side's take holds off is heard no differently once the
// bypass is lifted: each run below is compared, sample for sample, with a
// twin whose blocks are never held off. The take runs the runtime's flush
// during the hold, as the control side does.
void run_block_maybe_held(PluginNode& node, std::vector<float>& block, int frames, bool held) {
    AudioBuffer buffer{block.data(), static_cast<std::size_t>(frames), 2};
    if (!held) {
        node.process(buffer, static_cast<std::size_t>(frames));
        return;
    }
    node.hold_off.store(true);
    node.process(buffer, static_cast<std::size_t>(frames));
    if (const auto effect = native_effect(node)) effect->flush();
    if (const auto runtime = native_runtime(node)) runtime->flush();
    node.hold_off.store(false);
}

std::size_t first_difference(const std::vector<float>& a, const std::vector<float>& b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? a.size() : std::min(a.size(), b.size());
}

TEST(NativeBackendHeldOff, ABypassedEffectLiftsItsBypassAsIfNoBlockWasHeld) {
    struct Case {
        int frames, held, lift;
    };
    // The lift right after the held block (the look-ahead still holds it),
    // two blocks after it, and short blocks where the crossfade spans two.
    const Case cases[] = {{128, 10, 11}, {128, 10, 12}, {32, 40, 41}, {32, 40, 43}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << "-frame blocks, block " << c.held << " held, lift at "
                                        << c.lift);
        std::vector<float> outputs[2];
        for (int held = 0; held < 2; ++held) {
            PluginNode node;
            ASSERT_TRUE(load_native_effect(node, ZENDRI_TEST_LIMITER, "studio.zendri.limiter", test::kNativeUuid))
                << node.last_error;
            ASSERT_TRUE(node.activate(c.frames, 48000.0));
            node.poll_latency_dirty();
            node.switch_bypass(true, false);
            long n = 0;
            for (int b = 0; b < c.lift + 6; ++b) {
                if (b == c.lift) node.switch_bypass(false, true);
                std::vector<float> block(2 * static_cast<std::size_t>(c.frames));
                for (int i = 0; i < c.frames; ++i, ++n)
                    for (int ch = 0; ch < 2; ++ch) block[2 * i + ch] = 0.4f * std::sin(0.013f * n + ch);
                run_block_maybe_held(node, block, c.frames, held && b == c.held);
                outputs[held].insert(outputs[held].end(), block.begin(), block.end());
            }
        }
        const std::size_t at = first_difference(outputs[0], outputs[1]);
        EXPECT_EQ(at, outputs[0].size()) << "first difference at frame " << at / 2 << " (block "
                                         << at / 2 / c.frames << "): held-off run " << outputs[1][at]
                                         << ", never held " << outputs[0][at];
    }
}

TEST(NativeBackendHeldOff, ANoteToABypassedSynthInAHeldBlockStaysUnheard) {
    // Block 5 carries a note while bypassed; block 6 lifts the bypass and
    // block 8 plays a note of its own, so the comparison hears the synth.
    std::vector<float> outputs[2];
    for (int held = 0; held < 2; ++held) {
        PluginNode node;
        ASSERT_TRUE(load_native(node, ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", test::kNativeUuid))
            << node.last_error;
        ASSERT_TRUE(node.activate(128, 48000.0));
        node.switch_bypass(true, false);
        for (int b = 0; b < 40; ++b) {
            if (b == 5 || b == 8) {
                ScheduledEvent on = test::timeline_note(EventType::NoteOn, 0.0, b == 5 ? 60 : 64);
                on.source_id = 7;
                node.handle_event(on, 10, true);
            }
            if (b == 6) node.switch_bypass(false, true);
            std::vector<float> block(2 * 128, 0.0f);
            run_block_maybe_held(node, block, 128, held && b == 5);
            if (b >= 6) outputs[held].insert(outputs[held].end(), block.begin(), block.end());
        }
    }
    ASSERT_GT(test::peak(outputs[0]), 0.0f) << "the note after the lift never sounded";
    const std::size_t at = first_difference(outputs[0], outputs[1]);
    EXPECT_EQ(at, outputs[0].size()) << "first difference at frame " << at / 2 << " after the lift: held-off run "
                                     << outputs[1][at] << ", never held " << outputs[0][at]
                                     << "; peak before block 8: held-off "
                                     << test::peak(std::vector<float>(outputs[1].begin(), outputs[1].begin() + 512))
                                     << ", never held "
                                     << test::peak(std::vector<float>(outputs[0].begin(), outputs[0].begin() + 512));
}

// A block the runtime never ran (a width it cannot play, a block past the
// size it was activated for) takes none of the values handed before it: the
// value set stays what the parameter holds until a block the runtime ran
// took it, whatever the runtime still answers.
TEST(NativeBackendParameters, AValueWaitsThroughBlocksTheRuntimeSkipped) {
    struct Case {
        Device device;
        std::size_t channels, frames;
    };
    const Case cases[] = {{{ZENDRI_TEST_LIMITER, "studio.zendri.limiter", 10, true, 0.5f}, 1, 128},
                          {{ZENDRI_TEST_LIMITER, "studio.zendri.limiter", 10, true, 0.5f}, 2, 256},
                          {{ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", 1, false, 0.0f}, 1, 128}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.device.capability << ", " << c.channels << " channels, " << c.frames
                                        << " frames");
        PluginNode node;
        ASSERT_TRUE(c.device.effect
                        ? load_native_effect(node, c.device.library, c.device.capability, test::kNativeUuid)
                        : load_native(node, c.device.library, c.device.capability, test::kNativeUuid))
            << node.last_error;
        ASSERT_TRUE(node.activate(128, 48000.0));
        const std::uint32_t id = c.device.parameter;
        const double before = node.get_parameter(id);
        const double set = before > 0.5 ? 0.2 : 0.8;
        ASSERT_TRUE(node.set_parameter(id, set, false, 0, false));

        std::vector<float> skipped(c.channels * c.frames, 0.25f);
        AudioBuffer odd{skipped.data(), c.frames, static_cast<std::int32_t>(c.channels)};
        node.process(odd, c.frames);
        node.consume_diagnostics();
        EXPECT_EQ(node.mark_parameter(id).value, set) << "the runtime still answers " << node.get_parameter(id);

        std::vector<float> block(2 * 128, 0.25f);
        AudioBuffer played{block.data(), 128, 2};
        node.process(played, 128);
        EXPECT_NEAR(node.mark_parameter(id).value, set, 1e-6) << "taken by the block the runtime ran";
    }
}

}  // namespace
}  // namespace zendri
