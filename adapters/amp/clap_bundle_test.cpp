// The built "Zendri Amp.clap", reached as an installation reaches it
// (through a link into the amp's collection), hosted by our engine's CLAP
// host: audio through the real amp, automation at its sample, the state
// round trip, the sounds indexed and loaded through preset discovery, the
// private control table, and the editor in an X11 window.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "adapters/amp/clap_ids.h"
#include "engine/control/control_tables.h"
#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/clap_preset_discovery.h"
#include "engine/hosting/clap_preset_load.h"
#include "engine/hosting/editor_run_loop.h"
#include "platform/clap/vendor.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_host_loop.h"
#include "tests/support/x_server.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace zendri::amp::clap {
namespace {

namespace fs = std::filesystem;

const fs::path kCollection = ZENDRI_AMP_COLLECTION;
const fs::path kLink = fs::path(ZENDRI_CLAP_BUNDLES) / "Zendri Amp.clap";
constexpr std::uint32_t kBlock = 256;
constexpr std::uint32_t kOutput = 0x1002;  // "Output", dB

// Every test runs with a user folder of its own.
class AmpClapBundle : public ::testing::Test {
protected:
    AmpClapBundle() {
        fs::create_directories(folder.path() / "Presets");
        setenv("ZENDRI_AMP_USER_DATA_DIR", folder.path().c_str(), 1);
    }
    zendri::test::TempDir folder;
};

struct Signal {
    std::vector<float> l, r, ol, orr;
    float* in[2];
    float* out[2];
    Signal() : l(kBlock), r(kBlock), ol(kBlock), orr(kBlock) {
        in[0] = l.data();
        in[1] = r.data();
        out[0] = ol.data();
        out[1] = orr.data();
    }
    void block(std::uint64_t index) {
        for (std::uint32_t f = 0; f < kBlock; ++f) {
            const double t = double(index * kBlock + f) / 48000.0;
            l[f] = r[f] = float(0.3 * std::sin(2 * M_PI * 220.0 * t));
        }
    }
};

std::unique_ptr<CLAPPluginInstance> instance() {
    auto inst = std::make_unique<CLAPPluginInstance>();
    EXPECT_TRUE(inst->load(kLink.string(), kPluginId));
    EXPECT_TRUE(inst->activate(48000.0, 1, kBlock));
    return inst;
}

// The first factory sound's load key, as preset discovery lists it.
const std::string& first_sound() {
    static const std::string key = [] {
        const ClapPresetIndex index = discover_clap_presets(kLink.string(), 1);
        return index.presets.empty() ? std::string() : index.presets.front().load_key;
    }();
    return key;
}

// Loads the first factory sound through the plug-in's preset loading and
// plays blocks until the amp sounds with it (the runtime prepares a sound on
// its own thread). The build's factory captures are small and quiet.
void until_audible(CLAPPluginInstance& inst, Signal& s) {
    const auto* load =
        static_cast<const clap_plugin_preset_load*>(inst.plugin->get_extension(inst.plugin, CLAP_EXT_PRESET_LOAD));
    ASSERT_TRUE(load && load->from_location(inst.plugin, 1, nullptr, first_sound().c_str()));
    for (std::uint64_t b = 0; b < 4000; ++b) {
        s.block(b);
        ASSERT_TRUE(inst.process(s.in, s.out, kBlock, nullptr, 0));
        for (float v : s.ol)
            if (v != 0.0f) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FAIL() << "the amp never sounded";
}

TEST_F(AmpClapBundle, BuiltInTheCollectionLayoutExportingOnlyItsEntry) {
    ASSERT_TRUE(fs::is_symlink(kLink)) << kLink;
    EXPECT_EQ(fs::canonical(kLink), fs::canonical(kCollection / "Zendri Amp.clap"));
    const fs::path libraries = kCollection / "Zendri Amp.native/Contents/x86_64-linux";
    for (const char* name : {"libzendri_amp_native.so", "libzendri_amp_editor.so", "libamp_model_fast.so"})
        EXPECT_TRUE(fs::is_regular_file(libraries / name)) << name;
    EXPECT_EQ(zendri::test::command_output("nm -D --defined-only '" + (kCollection / "Zendri Amp.clap").string() + "' | awk '{print $3}'"),
              "clap_entry\n");
}

TEST_F(AmpClapBundle, TheAmpSoundsAndFollowsAutomationAtItsSample) {
    auto plain = instance();
    auto automated = instance();
    ASSERT_TRUE(plain->plugin && automated->plugin);
    EXPECT_EQ(plain->name, "Zendri Amp");
    EXPECT_EQ(plain->get_latency_samples(), 79u);
    Signal a, b;
    // Both started, then fed the same blocks from the same moment on.
    ASSERT_FALSE(first_sound().empty());
    until_audible(*plain, a);
    until_audible(*automated, b);
    // Both now hold the same sound; run them in step from the same state.
    ASSERT_TRUE(automated->set_state(plain->get_state()));
    // The restored state is prepared in the background and swapped in by the
    // audio side; give it blocks to land before the change is automated, so
    // that it cannot arrive afterwards and take the change back.
    for (std::uint64_t block = 0; block < 300; ++block) {
        a.block(block);
        b.block(block);
        ASSERT_TRUE(plain->process(a.in, a.out, kBlock, nullptr, 0));
        ASSERT_TRUE(automated->process(b.in, b.out, kBlock, nullptr, 0));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    plain->reset_sound();
    automated->reset_sound();
    bool sounded = false;
    std::int64_t first_difference = -1;
    for (std::uint64_t block = 0; block < 40; ++block) {
        a.block(block);
        b.block(block);
        if (block == 20) {
            ASSERT_TRUE(automated->set_param_value(kOutput, -12.0, true, 100, true));
        }
        ASSERT_TRUE(plain->process(a.in, a.out, kBlock, nullptr, 0));
        ASSERT_TRUE(automated->process(b.in, b.out, kBlock, nullptr, 0));
        for (std::uint32_t f = 0; f < kBlock; ++f) {
            ASSERT_TRUE(std::isfinite(a.ol[f]) && std::isfinite(a.orr[f]));
            sounded = sounded || std::fabs(a.ol[f]) > 1e-5f;
            if (first_difference < 0 && a.ol[f] != b.ol[f]) first_difference = std::int64_t(block * kBlock + f);
        }
    }
    EXPECT_TRUE(sounded);
    EXPECT_EQ(first_difference, std::int64_t(20 * kBlock + 100)) << "the change lands on its sample";
    EXPECT_NEAR(automated->get_param_value(kOutput), -12.0, 1e-6);
    // Quieter after the change settles: the last block's level against the plain one's.
    double plain_energy = 0, automated_energy = 0;
    for (std::uint32_t f = 0; f < kBlock; ++f) {
        plain_energy += double(a.ol[f]) * a.ol[f];
        automated_energy += double(b.ol[f]) * b.ol[f];
    }
    EXPECT_LT(automated_energy, plain_energy * 0.25);
}

TEST_F(AmpClapBundle, StateRoundTripsIntoAnotherInstance) {
    // Both made before either plays: the runtime's service thread is then
    // free to prepare the second one's first sound.
    auto first = instance();
    auto second = instance();
    Signal s;
    until_audible(*first, s);
    ASSERT_TRUE(first->set_param_value(kOutput, -7.5, true, 0, true));
    ASSERT_TRUE(first->process(s.in, s.out, kBlock, nullptr, 0));
    const std::vector<std::uint8_t> state = first->get_state();
    ASSERT_GT(state.size(), 6u);
    EXPECT_EQ(std::string(state.begin(), state.begin() + 6), "ZAMPST");

    ASSERT_TRUE(second->set_state(state));
    EXPECT_NEAR(second->get_param_value(kOutput), -7.5, 1e-6);
    EXPECT_EQ(second->get_state(), state);
    EXPECT_FALSE(second->set_state({1, 2, 3}));
}

TEST_F(AmpClapBundle, SoundsAreIndexedAndLoadThroughPresetDiscovery) {
    const ClapPresetIndex index = discover_clap_presets(kLink.string(), 1000);
    EXPECT_TRUE(index.errors.empty()) << index.errors.front();
    ASSERT_TRUE(index.has_factory);
    ASSERT_FALSE(index.presets.empty());
    const ClapPreset& sound = index.presets.front();
    EXPECT_EQ(sound.location_kind, 1u);
    EXPECT_FALSE(sound.load_key.empty());
    EXPECT_EQ(sound.plugin_ids, (std::vector<std::string>{"audio.zendri.amp"}));
    EXPECT_EQ(sound.creators, (std::vector<std::string>{"Zendri"}));
    EXPECT_EQ(index.watched, (std::vector<std::string>{(folder.path() / "Presets").string()}));

    auto inst = instance();
    const auto* load = static_cast<const clap_plugin_preset_load*>(
        inst->plugin->get_extension(inst->plugin, CLAP_EXT_PRESET_LOAD));
    ASSERT_NE(load, nullptr);
    ClapPresetLoadOutcome outcome;
    register_clap_preset_load(&inst->host, &outcome);
    EXPECT_TRUE(load->from_location(inst->plugin, 1, nullptr, sound.load_key.c_str()));
    EXPECT_EQ(outcome.error, "");
    const std::string missing = (folder.path() / "Presets/missing.amppreset").string();
    EXPECT_FALSE(load->from_location(inst->plugin, 0, missing.c_str(), nullptr));
    EXPECT_FALSE(outcome.error.empty());
    EXPECT_NE(outcome.error, "Not a Zendri Amp preset location");
    EXPECT_FALSE(load->from_location(inst->plugin, 1, nullptr, nullptr));
    EXPECT_EQ(outcome.error, "Not a Zendri Amp preset location");
    unregister_clap_preset_load(&inst->host);
}

TEST_F(AmpClapBundle, ThePrivateControlTableDescribesTheAmp) {
    auto inst = instance();
    const auto* table =
        static_cast<const zendri_control_table*>(inst->plugin->get_extension(inst->plugin, clap_ext::kControl));
    ASSERT_NE(table, nullptr);
    std::string text(1 << 16, '\0');
    std::uint32_t size = 0;
    ASSERT_EQ(table->describe(table->context, text.data(), std::uint32_t(text.size()), &size), 0u);
    text.resize(size ? size - 1 : 0);
    const nlohmann::json described = nlohmann::json::parse(text);
    ASSERT_TRUE(described.contains("controls")) << text;
    std::vector<std::string> ids;
    for (const auto& control : described["controls"]) ids.push_back(control["id"]);
    EXPECT_NE(std::find(ids.begin(), ids.end(), "quality"), ids.end()) << text;
    EXPECT_EQ(table->apply(table->context, R"({"id":"quality","value":"lite"})"), 0u);
}

TEST(AmpClapEditorChild, DISABLED_OpensInAnX11Window) {
    ::Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    constexpr unsigned long kHostGreen = 0x00C800;
    const ::Window parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 840, 520, 0, 0, kHostGreen);
    XMapWindow(d, parent);
    XSync(d, False);
    {
        CLAPPluginInstance inst;
        ASSERT_TRUE(inst.load(kLink.string(), kPluginId));
        ASSERT_TRUE(inst.has_editor());
        ASSERT_TRUE(inst.open_editor(parent));
        EXPECT_EQ(inst.editor_size(), (std::pair<std::int32_t, std::int32_t>{840, 520}));
        auto tick = [] { EditorRunLoop::main().run_due(); };
        EXPECT_TRUE(zendri::test::run_host_loop(
            d, tick, [&] { return zendri::test::x_pixel(d, parent, 420, 260) != kHostGreen; }, 15))
            << "the editor never showed";
        inst.close_editor();
        XClearWindow(d, parent);
        EXPECT_TRUE(zendri::test::run_host_loop(
            d, tick, [&] { return zendri::test::x_pixel(d, parent, 420, 260) == kHostGreen; }, 10))
            << "the editor stayed";
    }
    XDestroyWindow(d, parent);
    XCloseDisplay(d);
}

TEST(AmpClapEditor, OpensInAnX11WindowOfOurHost) {
    if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    zendri::test::XServer x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    zendri::test::TempDir folder;
    EXPECT_EQ(zendri::test::run_test_child("AmpClapEditorChild.DISABLED_OpensInAnX11Window", x.display(),
                                           {"QT_QPA_PLATFORM=xcb", "ZENDRI_AMP_USER_DATA_DIR=" + folder.path().string()},
                                           60),
              0);
}

}  // namespace
}  // namespace zendri::amp::clap
