// The third-party framework's test plug-ins in CLAP form (dpf-source, built
// at test time): discovered by the scanner, hosted in plug-in nodes, with
// parameters, state and notes, and giving the same output as their VST3 form.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/hosting/clap_backend.h"
#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/plugin_node_test_support.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/source_dir.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;

// Builds three plug-ins once for the whole suite, then loads the resulting files from disk through
// the scanner and through real nodes. The suite setup leaves its results in static strings, which
// each test's own setup checks before the body runs, so a missing framework skips the tests while
// a failed build fails them. Tests that play audio get a loaded, activated node from the shared
// helper and hand it to checks or compare its output directly. The scanner test works on copies in
// temporary folders, leaving the built files as they are.
class DpfClap : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Leaves every path empty; SetUp looks for the makefile again before it looks at the
        // paths, so this case ends as a skip and not as a build failure.
        if (!fs::exists(test::kDpfMakefile)) return;
        const std::string gain =
            test::build_dpf_bundle(test::source_path("tests/plugins/dpf_gain"), "zendri_dpf_gain", ZENDRI_DPF_BUILD_DIR, log_);
        // An empty result stands for a failed build and passes down the chain: if the gain fails,
        // neither of the other two is built.
        const std::string synth =
            gain.empty() ? "" : test::build_dpf_bundle(test::source_path("tests/plugins/dpf_synth"), "zendri_dpf_synth", ZENDRI_DPF_BUILD_DIR, log_);
        const std::string keyed =
            synth.empty() ? "" : test::build_dpf_bundle(test::source_path("tests/plugins/dpf_keyed"), "zendri_dpf_keyed", ZENDRI_DPF_BUILD_DIR, log_);
        if (keyed.empty()) return;
        // Paths are stored only after all three builds succeeded, so one empty path means that
        // some build failed.
        gain_vst3_ = gain;
        // The build returns the VST3 path; the CLAP file is expected beside it under the same
        // stem.
        keyed_ = fs::path(keyed).replace_extension(".clap").string();
        gain_ = fs::path(gain).replace_extension(".clap").string();
        synth_ = fs::path(synth).replace_extension(".clap").string();
    }
    void SetUp() override {
        if (!fs::exists(test::kDpfMakefile))
            GTEST_SKIP() << "dpf-source is not installed (apt-get install dpf-source): no third-party plug-in to host";
        // Testing one path covers all three builds, since they are set together.
        ASSERT_FALSE(synth_.empty()) << "building the DPF test plug-ins failed:\n" << log_;
        ASSERT_TRUE(fs::exists(gain_) && fs::exists(synth_) && fs::exists(keyed_)) << "the framework built no CLAP files";
    }
    // Uses EXPECT because a function that returns a value cannot use ASSERT: a failed load or
    // activation marks the test failed, but the node is still returned.
    static std::unique_ptr<PluginNode> host(const std::string& path, const std::string& id, int max_frames) {
        auto node = std::make_unique<PluginNode>();
        EXPECT_TRUE(node->load_plugin(path, id)) << node->last_error;
        EXPECT_TRUE(node->activate(max_frames, 48000.0));
        return node;
    }
    static inline std::string gain_, gain_vst3_, synth_, keyed_, log_;
};

constexpr const char* kGainId = "studio.zendri.test.dpf-gain";
constexpr const char* kSynthId = "studio.zendri.test.dpf-synth";
constexpr const char* kKeyedId = "studio.zendri.test.dpf-keyed";

TEST_F(DpfClap, DiscoveredInTheScannerUnderNestedFoldersOnce) {
    test::TempDir system, user;
    fs::create_directories(system.path() / "Effects");
    fs::copy_file(gain_, system.path() / "Effects" / "Gain.clap");
    fs::copy_file(synth_, system.path() / "Synth.clap");
    fs::copy_file(gain_, user.path() / "GainAgain.clap");  // the same id again: listed once
    // A ".clap" folder is a bundle and is not descended into.
    fs::create_directories(system.path() / "Outer.clap" / "Inner.clap");
    const auto paths = scan_clap_plugin_paths_in({system.path().string(), user.path().string()});
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(),
                            [](const std::string& p) { return p.find("Inner.clap") != std::string::npos; }),
              0);
    // Gain.clap, Synth.clap, Outer.clap and GainAgain.clap: paths are not yet merged by plug-in
    // id, and the empty bundle folder counts as one.
    EXPECT_EQ(paths.size(), 4u);

    const auto list = scan_clap_plugins_in({system.path().string(), user.path().string()});
    // Four paths give two entries: the second gain shares its id with the first, and the empty
    // Outer.clap adds none.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Zendri DPF Gain");
    EXPECT_EQ(list[0].clap_id, kGainId);
    EXPECT_EQ(list[0].format, PluginFormat::CLAP);
    EXPECT_EQ(list[0].category, "Audio Effect");
    EXPECT_FALSE(list[0].is_instrument);
    // The copy from the folder passed first is the one kept.
    EXPECT_EQ(list[0].module_path, (system.path() / "Effects" / "Gain.clap").string());
    EXPECT_EQ(list[1].name, "Zendri DPF Synth");
    EXPECT_TRUE(list[1].is_instrument);
    EXPECT_EQ(list[1].category, "Instrument");
    EXPECT_TRUE(list[0].ok && list[1].ok);

    EXPECT_TRUE(scan_bundle((user.path() / "GainAgain.CLAP").string()).empty());
    // The call above named a file that was never created; this one exists, so the empty result now
    // shows that the extension is matched by case.
    fs::copy_file(gain_, user.path() / "Upper.CLAP");
    EXPECT_TRUE(scan_bundle((user.path() / "Upper.CLAP").string()).empty());
    EXPECT_EQ(scan_bundle((user.path() / "GainAgain.clap").string()).size(), 1u);

    // Something that is not a shared object: a failure entry in CLAP form.
    std::ofstream(user.path() / "Broken.clap") << "not a library";
    const auto broken = scan_clap_bundle_path((user.path() / "Broken.clap").string());
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_FALSE(broken[0].ok);
    EXPECT_EQ(broken[0].format, PluginFormat::CLAP);
    // With no descriptor to read, the name comes from the file's stem.
    EXPECT_EQ(broken[0].name, "Broken");
}

TEST_F(DpfClap, GainFollowsItsParameterKeepsItsStateAndAllocatesNothing) {
    auto node = host(gain_, kGainId, 256);
    EXPECT_EQ(node->format, PluginFormat::CLAP);
    EXPECT_EQ(node->plugin_name, "Zendri DPF Gain");
    EXPECT_EQ(node->note_form(), "clap");
    EXPECT_EQ(node->latency_samples(), 64);
    EXPECT_EQ(node->negotiated_arrangement(), "ports in:[2] out:[2]");
    test::expect_gain_parameter_and_state(*node, 100);
}

TEST_F(DpfClap, SameOutputAsTheVst3Form) {
    auto clap = host(gain_, kGainId, 128);
    const auto vst3_list = scan_vst3_bundle_in_process(gain_vst3_);
    ASSERT_EQ(vst3_list.size(), 1u);
    // A VST3 class is chosen by its uid in hex, taken from the scan, where CLAP uses the plain
    // string id.
    auto vst3 = host(gain_vst3_, tuid_to_hex(vst3_list[0].uid), 128);
    for (PluginNode* n : {clap.get(), vst3.get()}) {
        const std::uint32_t gain = test::parameter_id(*n, "Gain");
        ASSERT_TRUE(n->set_parameter(gain, 0.75, false, 0, false));  // -6 dB
    }
    std::vector<float> a(2 * 128), b(2 * 128);
    // t is the block's first frame, so the input runs on across eight blocks, from frame 0 to
    // 1023.
    for (std::size_t t = 0; t < 8 * 128; t += 128) {
        // Both buffers are refilled for each block because process writes its output over the
        // input.
        for (std::size_t i = 0; i < 128; ++i)
            for (int c = 0; c < 2; ++c) a[2 * i + c] = b[2 * i + c] = test::input_at(t + i, c);
        AudioBuffer ba{a.data(), 128, 2}, bb{b.data(), 128, 2};
        clap->process(ba, 128);
        vst3->process(bb, 128);
        // Compares every sample exactly, with no tolerance.
        ASSERT_EQ(a, b) << "block at " << t;
    }
}

TEST_F(DpfClap, KeyedPluginHearsItsMainInputAndItsKeyAtTheKeyLevel) {
    auto node = host(keyed_, kKeyedId, 256);
    test::expect_keyed_mix(*node);
}

TEST_F(DpfClap, InstrumentSoundsOnItsNotesAtTheirOffsets) {
    auto node = host(synth_, kSynthId, 128);
    EXPECT_TRUE(node->is_instrument);
    auto* backend = dynamic_cast<ClapBackend*>(node->backend_ptr());
    ASSERT_NE(backend, nullptr);
    // -1 means no main input, as this synth takes only notes.
    EXPECT_EQ(backend->instance().main_input, -1);

    test::expect_notes_at_their_offsets(*node);
}

}  // namespace
}  // namespace zendri
