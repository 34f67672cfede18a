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
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "adapters/amp/clap_ids.h"
#include "engine/control/control_tables.h"
#include "engine/hosting/clap_discovery.h"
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
            d, tick, [&] { return zendri::test::x_pixel(d, parent, 420, 260) != kHostGreen; }, 120))
            << "the editor never showed";
        inst.close_editor();
        XClearWindow(d, parent);
        EXPECT_TRUE(zendri::test::run_host_loop(
            d, tick, [&] { return zendri::test::x_pixel(d, parent, 420, 260) == kHostGreen; }, 120))
            << "the editor stayed";
    }
    XDestroyWindow(d, parent);
    XCloseDisplay(d);
}

// A host of its own: it serves the plug-in's timers from its loop and hears
// its flush requests, the first sign of an edit from the editor.
struct ClosingHost {
    clap_host host{};
    clap_host_params params{};
    clap_host_timer_support timers{};
    std::vector<clap_id> registered;
    std::function<void()> on_flush;
    int flushes = 0;

    ClosingHost() {
        host.clap_version = {1, 2, 10};
        host.host_data = this;
        host.name = "closing host";
        host.get_extension = [](const clap_host* h, const char* id) -> const void* {
            ClosingHost& c = of(h);
            if (std::strcmp(id, CLAP_EXT_TIMER_SUPPORT) == 0) return &c.timers;
            if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) return &c.params;
            return nullptr;
        };
        host.request_restart = host.request_process = host.request_callback = [](const clap_host*) {};
        params.rescan = [](const clap_host*, std::uint32_t) {};
        params.clear = [](const clap_host*, clap_id, std::uint32_t) {};
        params.request_flush = [](const clap_host* h) {
            ClosingHost& c = of(h);
            ++c.flushes;
            if (c.on_flush) c.on_flush();
        };
        timers.register_timer = [](const clap_host* h, std::uint32_t, clap_id* id) {
            ClosingHost& c = of(h);
            *id = clap_id(c.registered.size() + 1);
            c.registered.push_back(*id);
            return true;
        };
        timers.unregister_timer = [](const clap_host* h, clap_id id) {
            auto& r = of(h).registered;
            const auto it = std::find(r.begin(), r.end(), id);
            if (it == r.end()) return false;
            r.erase(it);
            return true;
        };
    }
    static ClosingHost& of(const clap_host* h) { return *static_cast<ClosingHost*>(h->host_data); }
};

// An active amp of that host, whose editor it opens in a window of its own.
struct OpenAmp {
    ClosingHost host;
    const clap_plugin* plugin = nullptr;
    const clap_plugin_gui* gui = nullptr;
    const clap_plugin_timer_support* timer = nullptr;

    ~OpenAmp() {
        if (!plugin) return;
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
    bool make(const clap_plugin_factory* factory) {
        plugin = factory->create_plugin(factory, &host.host, kPluginId);
        if (!plugin || !plugin->init(plugin) || !plugin->activate(plugin, 48000.0, 1, kBlock)) return false;
        gui = static_cast<const clap_plugin_gui*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
        timer = static_cast<const clap_plugin_timer_support*>(plugin->get_extension(plugin, CLAP_EXT_TIMER_SUPPORT));
        return gui && timer;
    }
    bool open(unsigned long x11) {
        clap_window parent{};
        parent.api = CLAP_WINDOW_API_X11;
        parent.x11 = x11;
        return gui->create(plugin, CLAP_WINDOW_API_X11, false) && gui->set_parent(plugin, &parent) && gui->show(plugin);
    }
    void fire() {
        for (clap_id id : std::vector<clap_id>(host.registered)) timer->on_timer(plugin, id);
    }
};

// A click on a knob starts a gesture, which the plug-in passes on as a flush
// request: the host destroys the editor inside its answer, returning or
// running its loop there (a second amp's editor keeps the loop busy), or
// destroys the whole plug-in there. The window that delivered the click, and
// the editor it runs in, outlive that event (a memory checker sees any touch
// after) and go once it returned; the editor, cancelling the gesture it
// began as it goes, never reaches a plug-in that went.
TEST(AmpClapEditorChild, DISABLED_DestroyedByTheHostInsideItsOwnClick) {
    void* library = dlopen(resolve_clap_binary(kLink.string()).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto* entry = static_cast<const clap_plugin_entry*>(dlsym(library, "clap_entry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(kLink.c_str()));
    const auto* factory = static_cast<const clap_plugin_factory*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    constexpr unsigned long kHostGreen = 0x00C800;
    {
        OpenAmp other;
        ASSERT_TRUE(other.make(factory));
        // The second amp's window first: the window under test maps above it.
        zendri::test::HostWindow second(840, 520, kHostGreen), window(840, 520, kHostGreen);
        ASSERT_TRUE(window.ok() && second.ok());
        ASSERT_TRUE(other.open(second.id()));
        enum class Host { Returns, Pumps, DestroysThePlugin };
        for (Host mode : {Host::Returns, Host::Pumps, Host::DestroysThePlugin}) {
            SCOPED_TRACE(mode == Host::Returns ? "the host returns"
                         : mode == Host::Pumps ? "the host pumps its loop inside"
                                               : "the host destroys the plug-in");
            OpenAmp closing;
            ASSERT_TRUE(closing.make(factory));
            ASSERT_TRUE(closing.open(window.id()));
            const auto fire = [&] {
                if (closing.plugin) closing.fire();
                other.fire();
            };
            bool open = true;
            closing.host.on_flush = [&] {
                if (!open) return;
                open = false;
                if (mode == Host::DestroysThePlugin) {
                    closing.plugin->deactivate(closing.plugin);
                    closing.plugin->destroy(closing.plugin);
                    closing.plugin = nullptr;
                    return;
                }
                closing.gui->destroy(closing.plugin);
                if (mode == Host::Pumps)
                    for (int i = 0; i < 3; ++i) other.fire();
            };
            // The first of the three knobs under the toolbar, clicked until
            // the editor takes it (it enables its knobs once it has read the
            // amp).
            int ticks = 0;
            EXPECT_TRUE(window.run_until(
                [&] {
                    if (open && ticks++ % 20 == 0) window.click_embedded(150, 315);
                    fire();
                },
                [&] { return closing.host.flushes > 0; }, 120))
                << "the click never reached a knob";
            EXPECT_FALSE(open);
            EXPECT_TRUE(closing.host.registered.empty()) << "the destroyed editor's timer stayed";
            window.clear();
            EXPECT_TRUE(window.run_until(fire, [&] { return window.pixel(420, 260) == kHostGreen; }, 120))
                << "the editor stayed";
            closing.host.on_flush = nullptr;
        }
        other.gui->destroy(other.plugin);
    }
    entry->deinit();
    dlclose(library);
}

TEST(AmpClapEditor, TheHostDestroysTheEditorInsideItsOwnClick) {
    if (!zendri::test::x_server_available()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    zendri::test::XServer x;
    ASSERT_TRUE(x.running()) << "Xvfb did not start";
    zendri::test::TempDir folder;
    // The bundle carries no sanitizer: the C library fills freed memory
    // with a pattern, so that a plug-in reached after its destruction reads
    // pointers that crash the child rather than values that still look
    // right.
    EXPECT_EQ(zendri::test::run_test_child("AmpClapEditorChild.DISABLED_DestroyedByTheHostInsideItsOwnClick",
                                           x.display(),
                                           {"QT_QPA_PLATFORM=xcb", "ZENDRI_AMP_USER_DATA_DIR=" + folder.path().string(),
                                            "MALLOC_PERTURB_=165"},
                                           120),
              0);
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
