// Plug-ins that no one here wrote, hosted in plug-in nodes: a gain effect
// with latency and a small instrument, built at test time with Debian's
// third-party plug-in framework (dpf-source).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "engine/hosting/plugin_node_test_support.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/source_dir.h"
#include "tests/support/alloc_trap.h"
#include "engine/hosting/plugin_node_test_seam.h"

// A loaded module keeps the reference GetPluginFactory handed out for as
// long as its library stays in the process; the framework keeps no pointer
// of its own to it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:zendri_dpf_gain.so\nleak:zendri_dpf_synth.so\nleak:zendri_dpf_keyed.so\n";
}

namespace zendri {
namespace {

namespace fs = std::filesystem;

ScheduledEvent note_on(int key, int velocity) {
    ScheduledEvent on;
    on.type = EventType::NoteOn;
    on.data1 = static_cast<std::uint8_t>(key);
    on.data2 = static_cast<std::uint8_t>(velocity);
    return on;
}

class DpfHosted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(test::kDpfMakefile)) return;
        gain_ = test::build_dpf_bundle(test::source_path("tests/plugins/dpf_gain"), "zendri_dpf_gain", ZENDRI_DPF_BUILD_DIR, log_);
        if (!gain_.empty())
            synth_ = test::build_dpf_bundle(test::source_path("tests/plugins/dpf_synth"), "zendri_dpf_synth", ZENDRI_DPF_BUILD_DIR, log_);
        if (!synth_.empty())
            keyed_ = test::build_dpf_bundle(test::source_path("tests/plugins/dpf_keyed"), "zendri_dpf_keyed", ZENDRI_DPF_BUILD_DIR, log_);
    }
    void SetUp() override {
        if (!fs::exists(test::kDpfMakefile))
            GTEST_SKIP() << "dpf-source is not installed (apt-get install dpf-source): no third-party plug-in to host";
        ASSERT_FALSE(keyed_.empty()) << "building the DPF test plug-ins failed:\n" << log_;
    }
    // A node with the bundle's one class loaded and activated.
    static std::unique_ptr<PluginNode> host(const std::string& bundle, int max_frames) {
        const auto list = scan_vst3_bundle_in_process(bundle);
        EXPECT_EQ(list.size(), 1u);
        auto node = std::make_unique<PluginNode>();
        if (list.empty()) return node;
        EXPECT_TRUE(node->load_plugin(bundle, tuid_to_hex(list[0].uid))) << node->last_error;
        EXPECT_TRUE(node->activate(max_frames, 48000.0));
        return node;
    }
    static inline std::string gain_, synth_, keyed_, log_;
};

TEST_F(DpfHosted, GainChangesAtTheBlockItArrivesLatencyIsReportedAndStateRestores) {
    auto node = host(gain_, 256);
    EXPECT_EQ(node->plugin_name, "Zendri DPF Gain");
    EXPECT_FALSE(node->is_instrument);
    EXPECT_TRUE(node->is_loaded());
    EXPECT_EQ(node->latency_samples(), 64);
    EXPECT_EQ(node->negotiated_arrangement(), "in:[2] out:[2] accepted");
    test::expect_gain_parameter_and_state(*node, 0);
}

// The framework takes no parameter change in a call without samples: a
// value flushed between blocks must still reach it with the next block.
TEST_F(DpfHosted, FlushedParameterChangeReachesTheNextBlock) {
    auto node = host(gain_, 256);
    const std::uint32_t gain = test::parameter_id(*node, "Gain");
    test::GainStream run(*node, 256);
    EXPECT_EQ(run(1.0f), 0.0f);
    ASSERT_TRUE(node->set_parameter(gain, 0.0, false, 0, false));
    EXPECT_TRUE(node->flush_parameters());
    EXPECT_FALSE(node->params_flush_pending());
    const float g60 = std::pow(10.0f, -60.0f / 20.0f);
    EXPECT_LT(run(g60), g60 * 1e-6f);

    // A state set after the flush wins over the flushed value. (The state is
    // saved before the edit: a save hands the plug-in the edits that wait.)
    const auto at_60 = node->get_component_state();
    ASSERT_TRUE(node->set_parameter(gain, 1.0, false, 0, false));
    EXPECT_TRUE(node->flush_parameters());
    ASSERT_TRUE(node->set_component_state(at_60));
    EXPECT_LT(run(g60), g60 * 1e-6f);
}

TEST_F(DpfHosted, InstrumentSoundsOnItsNotesAtTheirOffsets) {
    auto node = host(synth_, 128);
    EXPECT_TRUE(node->is_instrument);
    EXPECT_EQ(node->latency_samples(), 0);
    VST3PluginInstance* v = node->vst3_instance();
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(v->has_main_input) << "an instrument without audio input takes the simple path";
    EXPECT_FALSE(v->multi_bus);
    EXPECT_TRUE(v->has_event_input);

    test::expect_notes_at_their_offsets(*node);

    ScheduledEvent on = note_on(60, 100);
    std::vector<float> block(2 * 128, 0.0f);
    AudioBuffer buffer{block.data(), 128, 2};

    // Bypass ends the notes that still sound, so nothing hangs when it returns.
    node->handle_event(on, 0, true);
    node->process(buffer, 128);
    node->switch_bypass(true, false);
    node->switch_bypass(false, false);
    std::fill(block.begin(), block.end(), 0.0f);
    node->process(buffer, 128);
    EXPECT_EQ(block[2 * 127], 0.0f);
    EXPECT_EQ(node->sounding_count, 0);
}

// The keyed plug-in (output = main + key) hears its key input only once the
// host has switched that input on, which restarts it.
TEST_F(DpfHosted, KeyInputIsSwitchedByARestart) {
    auto node = host(keyed_, 256);
    VST3PluginInstance* v = node->vst3_instance();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(node->has_aux_input());
    EXPECT_EQ(node->sidechain_input_switch(), "restart");
    EXPECT_FALSE(node->sidechain_input_on());

    std::vector<float> key(2 * 256, 0.25f), block(2 * 256, 0.0f);
    AudioBuffer buffer{block.data(), 256, 2};
    auto hears_key = [&] {
        std::fill(block.begin(), block.end(), 0.0f);
        node->set_sidechain_input(key.data(), 256, 2);
        node->process(buffer, 256);
        return block[2 * 100];
    };
    EXPECT_EQ(hears_key(), 0.0f);

    EXPECT_TRUE(node->set_sidechain_input_on(true));
    EXPECT_TRUE(node->sidechain_input_on());
    EXPECT_GT(node->last_sidechain_restart_us, 0.0);
    EXPECT_FLOAT_EQ(hears_key(), 0.25f);
    EXPECT_TRUE(node->set_sidechain_input_on(true)) << "already on: nothing to restart";

    // While inactive the request is only recorded, and taken at activation.
    node->deactivate();
    EXPECT_TRUE(node->set_sidechain_input_on(false));
    EXPECT_FALSE(v->sidechain_wanted);
    EXPECT_TRUE(v->sidechain_active) << "unchanged until the next activation";
    EXPECT_TRUE(node->activate(256, 48000.0));
    EXPECT_FALSE(node->sidechain_input_on());
    EXPECT_EQ(hears_key(), 0.0f);

    // The gain plug-in has no key input to switch.
    auto gain = host(gain_, 256);
    EXPECT_EQ(gain->sidechain_input_switch(), "none");
    EXPECT_FALSE(gain->set_sidechain_input_on(true));
}

TEST_F(DpfHosted, KeyedPluginHearsItsMainInputAndItsKeyAtTheKeyLevel) {
    auto node = host(keyed_, 256);
    const VST3PluginInstance* v = node->vst3_instance();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->main_input_bus, 0);
    EXPECT_EQ(v->aux_input_bus, 1);
    EXPECT_EQ(node->negotiated_arrangement(), "in:[2,2] out:[2] accepted");
    test::expect_keyed_mix(*node);
}

// A block that never leaves the plug-in keeps the restart out: it gives up
// after 2 s and the request reads as before.
TEST_F(DpfHosted, RestartGivesUpOnABlockThatStaysInProcess) {
    auto node = host(keyed_, 256);
    PluginNodeTestSeam::set_in_block(*node, true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(node->set_sidechain_input_on(true));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_FALSE(node->vst3_instance()->sidechain_wanted);
    EXPECT_FALSE(node->hold_off.load());
    PluginNodeTestSeam::set_in_block(*node, false);
}

// The sound reset of an instrument that is not being processed: the fade
// wait runs out, the plug-in restarts, queued events and sounding notes go.
TEST_F(DpfHosted, ResetSoundSilencesAnInstrumentThatIsNotProcessed) {
    auto node = host(synth_, 128);
    ScheduledEvent on = note_on(60, 100);
    std::vector<float> block(2 * 128, 0.0f);
    AudioBuffer buffer{block.data(), 128, 2};
    node->handle_event(on, 0, true);
    node->process(buffer, 128);
    EXPECT_GT(block[2 * 127], 0.0f);
    on.data1 = 64;
    node->handle_event(on, 5, true);  // queued, never processed
    EXPECT_EQ(node->pending_count, 1);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(node->reset_sound());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(80));
    EXPECT_EQ(node->pending_count, 0);
    EXPECT_EQ(node->sounding_count, 0);
    EXPECT_EQ(node->sounding_note_count.load(), 0);
    EXPECT_EQ(node->fade_state.load(), 0);
    std::fill(block.begin(), block.end(), 0.0f);
    node->process(buffer, 128);
    EXPECT_EQ(block[2 * 127], 0.0f) << "the note that sounded before the reset is gone";

    node->deactivate();
    EXPECT_FALSE(node->reset_sound()) << "an inactive plug-in is not reset";
}

}  // namespace
}  // namespace zendri
