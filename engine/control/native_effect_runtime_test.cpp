// The native effect runtime against our limiter-shaped test runtime: the
// library's checks, the delayed dry path, parameter events, reactivation and
// ticketed snapshots.
#include "engine/control/native_effect_runtime.h"

#include <gtest/gtest.h>

#include "engine/control/native_test_support.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "engine/control/native_backend.h"
#include "engine/graph/audio_buffer.h"
#include "engine/hosting/plugin_node.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

constexpr const char* kUuid = test::kNativeUuid;
constexpr char kLimiter[] = "studio.zendri.limiter";
constexpr std::uint32_t kGain = 10, kMode = 12, kLink = 13;

struct Fault {
    explicit Fault(const char* f) { setenv("ZL_TEST_FAULT", f, 1); }
    ~Fault() { unsetenv("ZL_TEST_FAULT"); }
};

std::vector<float> ramp(std::uint32_t frames, std::uint32_t start) {
    std::vector<float> v(2 * frames);
    for (std::uint32_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = static_cast<float>(start + i + 1);
    return v;
}

TEST(NativeEffectLoad, ChecksIdentityGeometryAndCatalogue) {
    const auto refused = [](const char* path, const char* id, const char* uuid, const char* text) {
        NativeEffectRuntime e;
        EXPECT_FALSE(e.load(path, id, uuid));
        EXPECT_EQ(e.error(), text) << uuid;
    };
    // Malformed identities are refused before any library is opened.
    for (const char* uuid : {"0f8e6a522c1b-4d6e-9a77-51c0de5e7a11-", "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a1g",
                             "00000000-0000-0000-0000-000000000000", "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a1"})
        refused("/nonexistent.so", kLimiter, uuid, "native effect identity mismatch");
    refused(ZENDRI_TEST_LIMITER, "studio.zendri.synth", kUuid, "native effect identity mismatch");
    refused("/nonexistent.so", kLimiter, kUuid, "native effect missing or unsupported ABI");
    {
        Fault f("geometry");
        refused(ZENDRI_TEST_LIMITER, kLimiter, kUuid, "native effect identity or geometry mismatch");
    }
    {
        Fault f("catalogue");
        refused(ZENDRI_TEST_LIMITER, kLimiter, "0F8E6A52-2C1B-4D6E-9A77-51C0DE5E7A11",
                "unsupported effect parameter catalogue");
    }
    NativeEffectRuntime e;
    ASSERT_TRUE(e.load(ZENDRI_TEST_LIMITER, kLimiter, kUuid)) << e.error();
    EXPECT_EQ(e.display_name(), "Test Limiter");
    EXPECT_TRUE(e.has_editor());
    EXPECT_NE(e.parameter_info(3), nullptr);
    EXPECT_EQ(e.parameter_info(4), nullptr);  // unpublished
    EXPECT_EQ(e.parameter_info(-1), nullptr);
    EXPECT_EQ(e.display(kMode, 0.5), "2");
    EXPECT_FALSE(e.load(ZENDRI_TEST_LIMITER, kLimiter, kUuid));
}

struct Effect : ::testing::Test {
    NativeEffectRuntime e;
    void SetUp() override {
        ASSERT_TRUE(e.load(ZENDRI_TEST_LIMITER, kLimiter, kUuid));
        ASSERT_FALSE(e.activate(48000.0, 4097));
        ASSERT_TRUE(e.activate(48000.0, 256));
        ASSERT_FALSE(e.activate(48000.0, 256));
    }
};

TEST_F(Effect, DryPathLagsByTheLatencyAndParametersApplyAtTheirFrame) {
    ASSERT_EQ(e.latency(), 64u);
    std::vector<float> dry(512);
    std::vector<float> heard;
    for (std::uint32_t b = 0; b < 2; ++b) {
        auto in = ramp(256, 256 * b);
        e.delay_dry(in.data(), dry.data(), 256, e.latency());
        heard.insert(heard.end(), dry.begin(), dry.end());
    }
    for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(heard[2 * i], i < 64 ? 0.0f : static_cast<float>(i - 63));

    // -20 dB from frame 100 of the next block (64 frames later at the output).
    ASSERT_TRUE(e.set_parameter(kGain, 40.0 / 60.0, 100, true));
    EXPECT_FALSE(e.set_parameter(kLink, 0.5, 0, true));   // published but not settable
    EXPECT_FALSE(e.set_parameter(kGain, 0.5, 256, true));  // beyond the block
    EXPECT_TRUE(e.changes_pending());
    auto block = std::vector<float>(512, 1.0f);
    test::AllocTrap trap;
    ASSERT_TRUE(e.process(block.data(), 256));
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_FALSE(e.changes_pending());
    EXPECT_EQ(block[2 * 63], 0.0f);
    EXPECT_FLOAT_EQ(block[2 * 163], 1.0f);
    EXPECT_NEAR(block[2 * 164], 0.1f, 1e-6);
    EXPECT_NEAR(e.parameter(kGain), 40.0 / 60.0, 1e-12);
    EXPECT_EQ(e.failures(), 0u);
}

TEST_F(Effect, ReactivationKeepsValuesAndSnapshotsRoundTrip) {
    ASSERT_TRUE(e.set_parameter(kGain, 0.25, 0, false));
    ASSERT_TRUE(e.flush());
    const auto state = e.state(true);
    ASSERT_EQ(state.size(), 48u);
    e.deactivate();
    ASSERT_TRUE(e.activate(48000.0, 256));  // same geometry: a reset
    EXPECT_NEAR(e.parameter(kGain), 0.25, 1e-12);
    e.deactivate();
    ASSERT_TRUE(e.activate(48000.0, 512));  // another block size: snapshot and restore
    EXPECT_NEAR(e.parameter(kGain), 0.25, 1e-12);

    ASSERT_TRUE(e.set_parameter(kGain, 1.0, 0, false));
    ASSERT_TRUE(e.flush());
    EXPECT_NEAR(e.parameter(kGain), 1.0, 1e-12);
    ASSERT_TRUE(e.restore(state));
    EXPECT_NEAR(e.parameter(kGain), 0.25, 1e-12);
    EXPECT_FALSE(e.restore({}));
}

TEST_F(Effect, SnapshotWithoutTheAudioThreadTimesOut) {
    ASSERT_TRUE(e.set_parameter(kGain, 0.5, 0, true));
    try {
        e.state(false);
        FAIL();
    } catch (const std::runtime_error& x) {
        EXPECT_STREQ(x.what(), "native effect snapshot pending");
    }
    EXPECT_FALSE(e.restore({1, 2, 3}));  // events still undelivered
    EXPECT_EQ(e.diagnostics(), "");
    EXPECT_FALSE(e.process(nullptr, 8));
    EXPECT_EQ(e.diagnostics(), "Native effect rejected events/processing: 1");
}

TEST(NativeEffectNode, BypassPlaysTheDryCopyInTime) {
    PluginNode node;
    ASSERT_TRUE(load_native(node, ZENDRI_TEST_LIMITER, kLimiter, kUuid)) << node.last_error;
    ASSERT_TRUE(node.activate(256, 48000.0));
    EXPECT_TRUE(node.native_effect);
    EXPECT_FALSE(node.is_instrument);
    EXPECT_EQ(node.plugin_vendor, "Zendri");
    EXPECT_EQ(node.latency_samples(), 64);
    EXPECT_EQ(node.get_parameter_count(), 4);
    EXPECT_EQ(effect_parameter_info(node, 0).title, "Gain");
    EXPECT_EQ(effect_parameter_info(node, 2).step_count, 4);
    EXPECT_EQ(effect_parameter_info(node, 9).max, 1.0);
    ASSERT_TRUE(node.set_parameter(kGain, 0.0, false, 0, false));  // -60 dB
    auto in = ramp(256, 0);
    AudioBuffer buffer{in.data(), 256, 2};
    node.process(buffer, 256);
    EXPECT_NEAR(in[2 * 100], 37.0f * 0.001f, 1e-6);
    node.switch_bypass(true, false);
    const auto next = ramp(256, 256);
    std::copy(next.begin(), next.end(), in.begin());
    node.process(buffer, 256);
    EXPECT_EQ(in[0], 193.0f);  // 256 - 64 + 1: the dry signal, delayed like the wet
    EXPECT_THROW(native_snapshot(PluginNode{}, false), std::runtime_error);
    EXPECT_EQ(node.consume_diagnostics(), "");
    EXPECT_FALSE(node.set_parameter(13, 0.5, false, 0, true));  // not settable: refused, not counted
    native_effect(node)->process(nullptr, 4);
    EXPECT_EQ(node.consume_diagnostics(), "Native effect rejected events/processing: 1");
    EXPECT_EQ(native_snapshot(node, true).size(), 48u);
}

// A latency the effect moves to after activation (its look-ahead automated)
// is the one the mix compensates once the node takes it, by either path the
// engine publishes it on: bypassed, the dry copy is late by exactly that.
TEST(NativeEffectNode, BypassFollowsALatencyTakenAfterActivation) {
    Fault f("look-ahead");
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "taken with the graph held" : "published at a block boundary");
        PluginNode node;
        ASSERT_TRUE(load_native(node, ZENDRI_TEST_LIMITER, kLimiter, kUuid)) << node.last_error;
        ASSERT_TRUE(node.activate(256, 48000.0));
        ASSERT_EQ(node.latency_samples(), 64);
        ASSERT_TRUE(node.set_parameter(kMode, 0.5, false, 0, false));  // mode 2
        auto in = ramp(256, 0);
        AudioBuffer buffer{in.data(), 256, 2};
        node.process(buffer, 256);
        std::int32_t latency = 0;
        ASSERT_TRUE(node.take_latency_change(latency));
        ASSERT_EQ(latency, 128);
        if (locked)
            node.adopt_latency(latency);
        else
            node.publish_latency(latency);
        node.switch_bypass(true, false);
        for (std::uint32_t b = 1; b < 3; ++b) {
            const auto next = ramp(256, 256 * b);
            std::copy(next.begin(), next.end(), in.begin());
            node.process(buffer, 256);
        }
        EXPECT_EQ(in[0], 512.0f - 128.0f + 1.0f);  // input frame 384 at output frame 512
        EXPECT_EQ(in[2 * 255 + 1], 767.0f - 128.0f + 1.0f);
    }
}

// A bypassed effect whose latency goes to none and back plays its input as
// late as the latency it holds at each frame: after the return nothing of
// what came before the stretch without latency is heard again.
TEST(NativeEffectNode, BypassAfterAStretchWithoutLatencyReplaysNothingFromBeforeIt) {
    Fault f("no look-ahead");
    PluginNode node;
    ASSERT_TRUE(load_native(node, ZENDRI_TEST_LIMITER, kLimiter, kUuid)) << node.last_error;
    ASSERT_TRUE(node.activate(256, 48000.0));
    node.switch_bypass(true, false);
    std::vector<float> in(2 * 256);
    AudioBuffer buffer{in.data(), 256, 2};
    std::uint32_t block = 0;
    // Plays the next block of the ramp, then takes a latency the effect moved to.
    const auto play = [&](std::int32_t expected_change) {
        const auto next = ramp(256, 256 * block++);
        std::copy(next.begin(), next.end(), in.begin());
        node.process(buffer, 256);
        std::int32_t latency = -1;
        if (expected_change < 0) return;
        ASSERT_TRUE(node.take_latency_change(latency));
        ASSERT_EQ(latency, expected_change);
        node.adopt_latency(latency);
    };
    play(-1);
    ASSERT_TRUE(node.set_parameter(kMode, 0.5, false, 0, false));  // mode 2: no latency
    play(0);
    play(-1);
    EXPECT_EQ(in[0], 512.0f + 1.0f) << "no latency, no delay";
    ASSERT_TRUE(node.set_parameter(kMode, 0.0, false, 0, false));
    play(64);
    play(-1);
    for (std::size_t i = 0; i < 256; ++i)
        ASSERT_EQ(in[2 * i], 1024.0f + static_cast<float>(i) - 64.0f + 1.0f) << "frame " << i;
}

TEST_F(Effect, ASnapshotRequestGivenUpOnIsKeptUntilTakenSoLaterSavesAreNotBusy) {
    ASSERT_TRUE(e.set_parameter(kGain, 0.5, 0, false));
    ASSERT_TRUE(e.flush());
    // Two saves on a side no block answers: each gives up on the same request.
    for (int save = 0; save < 2; ++save) {
        try {
            e.state(false);
            FAIL();
        } catch (const std::runtime_error& x) {
            EXPECT_STREQ(x.what(), "native effect snapshot pending") << "save " << save;
        }
    }
    // A later edit, then a save that a block answers: the old request is
    // taken and the state holds the edit.
    ASSERT_TRUE(e.set_parameter(kGain, 0.75, 0, false));
    const auto state = e.state(true);
    ASSERT_EQ(state.size(), 48u);
    ASSERT_TRUE(e.set_parameter(kGain, 0.1, 0, false));
    ASSERT_TRUE(e.flush());
    ASSERT_TRUE(e.restore(state));
    EXPECT_NEAR(e.parameter(kGain), 0.75, 1e-12);
}

TEST_F(Effect, AReactivationAtANewRateKeepsTheEditsNoBlockTook) {
    ASSERT_TRUE(e.set_parameter(kGain, 0.75, 0, false));
    e.deactivate();
    ASSERT_TRUE(e.activate(44100.0, 512)) << e.error();
    EXPECT_NEAR(e.parameter(kGain), 0.75, 1e-12);
}

// The control side owns the runtime with blocks held off for a restore and a
// reactivation: a request a save gave up on is taken there, not left to
// refuse the restore or to fail the reactivation's own save.
TEST_F(Effect, ARequestGivenUpOnIsTakenByARestoreAndByAReactivationAtANewRate) {
    for (const bool reactivate : {false, true}) {
        SCOPED_TRACE(reactivate ? "reactivation" : "restore");
        ASSERT_TRUE(e.set_parameter(kGain, 0.25, 0, false));
        const auto good = e.state(true);
        ASSERT_TRUE(e.set_parameter(kGain, 0.75, 0, false));
        ASSERT_TRUE(e.flush());
        EXPECT_THROW(e.state(false), std::runtime_error);  // no block answers
        if (reactivate) {
            e.deactivate();
            // No block can come now: a save must not wait for one.
            std::size_t saved = 0;
            EXPECT_NO_THROW(saved = e.state(false).size());
            EXPECT_EQ(saved, 48u);
            ASSERT_TRUE(e.activate(44100.0, 512)) << e.error();
            EXPECT_NEAR(e.parameter(kGain), 0.75, 1e-12);
        }
        ASSERT_TRUE(e.restore(good));
        EXPECT_NEAR(e.parameter(kGain), 0.25, 1e-12);
    }
}

}  // namespace
}  // namespace zendri
