// Device sidechain routes into a plug-in no one here wrote: the third-party
// framework's keyed effect (output = main + level x key), built at test time,
// as an insert of track 0, keyed from track 1.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/core/device_sidechains.h"
#include "engine/control/controller_links.h"
#include "engine/control/key_tap.h"
#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/command.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_test_support.h"
#include "engine/media/audio_file_reader.h"
#include "engine/media/offline_renderer.h"
#include "engine/timeline/channel_strip.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/source_dir.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:zendri_dpf_keyed.so\n"; }

namespace zendri {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kFrames = 2048;

using test::Click;

DeviceSidechainRoute route(std::uint32_t source, std::uint32_t target, bool post_fader = false) {
    DeviceSidechainRoute r;
    r.source = source;
    r.target = target;
    r.post_fader = post_fader;
    return r;
}

class DeviceSidechain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (fs::exists(test::kDpfMakefile))
            keyed_ = test::build_dpf_bundle(test::source_path("tests/plugins/dpf_keyed"), "zendri_dpf_keyed",
                                            ZENDRI_DPF_BUILD_DIR, log_);
    }
    void SetUp() override {
        if (!fs::exists(test::kDpfMakefile)) GTEST_SKIP() << "dpf-source is not installed: no keyed plug-in to host";
        ASSERT_FALSE(keyed_.empty()) << log_;
        e.initialize();
        e.set_channel_strip_count(2);
        e.setup_track_nodes(2, {0, 0}, {});
        for (Click* c : {&a, &b}) {
            e.audio_graph().add_node(c);
            e.audio_graph().connect(c->id, 2500 + (c->id - 600));
        }
        keyed = insert(0, 1048576);
    }
    PluginNode* insert(std::uint32_t track, std::uint32_t id) {
        const auto list = scan_vst3_bundle_in_process(keyed_);
        auto owned = std::make_unique<PluginNode>();
        PluginNode* node = owned.get();
        node->id = id;
        EXPECT_TRUE(node->load_plugin(keyed_, tuid_to_hex(list.at(0).uid))) << node->last_error;
        EXPECT_TRUE(node->activate(512, e.sample_rate()));
        e.audio_graph().add_node(node);
        EngineTestSeam::adopt_plugin_node(e, std::move(owned));
        EXPECT_TRUE(e.enqueue_command(Command::make(kCmdInsertPlugin, InsertPluginOperands{2, track, 0, id})));
        e.flush_command_queue();
        e.solve_and_apply_pdc();
        e.service_graph_plan();
        return node;
    }
    // The left and right channels of the master output over kFrames.
    std::vector<float> render() {
        a.position = b.position = 0;
        std::vector<float> out;
        for (std::int64_t f = 0; f < kFrames; f += 256) {
            const auto block = e.render_test_block(256, {}, 0);
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
    static inline std::string keyed_, log_;
    Click a{600, 0.5f, 1000}, b{601, 0.25f, 1500};
    AudioEngine e;
    PluginNode* keyed = nullptr;
};

TEST_F(DeviceSidechain, KeyArrivesOnTheSampleAndRoutesAlternateTheirTapBanks) {
    const std::vector<float> dry = render();
    ASSERT_GT(dry[2 * 1500], 0.0f);

    DeviceSidechains::replace(e, {route(2501, keyed->id)});
    auto routes = DeviceSidechains::read(e);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].proxy, 0x70000000u);
    EXPECT_EQ(routes[0].owner, 2500u) << "an inline insert is processed by its track's effect input";
    EXPECT_TRUE(keyed->sidechain_input_on());

    // Both strips are alike: the key through track 0 equals track 1's own
    // signal, on the same sample and nowhere else.
    const std::vector<float> keyed_out = render();
    for (std::int64_t f = 0; f < kFrames; ++f) {
        const float expect = f == 1500 ? 2.0f * dry[2 * f] : dry[2 * f];
        ASSERT_FLOAT_EQ(keyed_out[2 * f], expect) << "frame " << f;
    }

    DeviceSidechains::replace(e, {route(2501, keyed->id)});
    EXPECT_EQ(DeviceSidechains::read(e)[0].proxy, 0x70000040u);
    DeviceSidechains::replace(e, {route(2501, keyed->id)});
    EXPECT_EQ(DeviceSidechains::read(e)[0].proxy, 0x70000000u);

    DeviceSidechains::replace(e, {});
    EXPECT_TRUE(DeviceSidechains::read(e).empty());
    EXPECT_FALSE(keyed->sidechain_input_on());
    for (std::uint32_t id = 0x70000000u; id < 0x70000080u; ++id) ASSERT_EQ(e.audio_graph().find_node(id), nullptr);
    EXPECT_EQ(render(), dry);
}

TEST_F(DeviceSidechain, PostFaderKeyTakesTheSourceFaderAndPan) {
    const std::vector<float> centre = render();
    ASSERT_TRUE(e.cmd_set_channel_gain(1, 0.5f));
    ASSERT_TRUE(e.cmd_set_channel_pan(1, -1.0f));
    e.flush_command_queue();
    const std::vector<float> dry = render();
    DeviceSidechains::replace(e, {route(2501, keyed->id, true)});
    EXPECT_NE(e.device_sidechains().taps().at(0)->strip, nullptr);
    const std::vector<float> wet = render();
    // Track 0's strip scales the key it carries as track 1's strip scaled click b at unity.
    const float law = centre[2 * 1500] / 0.25f;
    EXPECT_FLOAT_EQ(wet[2 * 1500] - dry[2 * 1500], 0.25f * 0.5f * law) << "hard left: the left key at the fader";
    EXPECT_FLOAT_EQ(wet[2 * 1500 + 1], dry[2 * 1500 + 1]) << "and nothing on the right";
}

TEST_F(DeviceSidechain, RefusalsLeaveTheInstalledRoutes) {
    DeviceSidechains::replace(e, {route(2501, keyed->id)});
    const auto before = DeviceSidechains::read(e);

    std::vector<DeviceSidechainRoute> many(65, route(2501, keyed->id));
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::replace(e, many); }), "At most 64 device sidechains are supported");
    const std::string unique = "Sidechain needs an available source and a unique plug-in with a sidechain input";
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::replace(e, {route(2501, keyed->id), route(2500, keyed->id)}); }),
              unique);
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::replace(e, {route(4242, keyed->id)}); }), unique);
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::replace(e, {route(2501, 2500)}); }), unique) << "not a plug-in";
    // A cycle: track 0's own output keys a device that feeds it.
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::replace(e, {route(1500, keyed->id)}); }),
              "Sidechain would create an audio feedback cycle");

    auto after = DeviceSidechains::read(e);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].proxy, before[0].proxy);
    EXPECT_EQ(after[0].owner, before[0].owner);
    ASSERT_NE(e.audio_graph().find_node(before[0].proxy), nullptr);

    // An exact route already owns the input.
    DeviceSidechains::replace(e, {});
    e.audio_graph().connect(601, keyed->id);
    e.audio_graph().set_edge_dest_input(601, keyed->id, 1);
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::replace(e, {route(2501, keyed->id)}); }),
              "Auxiliary input is already owned by an exact route");
    e.audio_graph().disconnect(601, keyed->id);
}

TEST_F(DeviceSidechain, ApplyEditsParametersWithTheRoutesOrNeither) {
    std::uint32_t key_param = 0xFFFFFFFFu;
    for (std::int32_t i = 0; i < keyed->get_parameter_count(); ++i)
        if (keyed->get_parameter_info(i).title == "Key") key_param = keyed->get_parameter_info(i).id;
    ASSERT_NE(key_param, 0xFFFFFFFFu);
    DeviceSidechains::apply(e, {route(2501, keyed->id)}, {{keyed->id, key_param, 0.5}});
    ASSERT_EQ(DeviceSidechains::read(e).size(), 1u);
    EXPECT_DOUBLE_EQ(keyed->get_parameter(key_param), 0.5);

    // Refused edits change neither the routes nor the parameters.
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::apply(e, {}, {{keyed->id, key_param, 1.5}}); }),
              "Invalid sidechain parameter edit");
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::apply(e, {}, {{keyed->id, key_param + 99, 0.5}}); }),
              "Sidechain parameter is unavailable or pending");
    std::vector<SidechainParameterEdit> edits(257, SidechainParameterEdit{keyed->id, key_param, 0.5});
    EXPECT_EQ(test::error_of([&] { DeviceSidechains::apply(e, {}, edits); }), "Too many sidechain parameter edits");
    EXPECT_EQ(DeviceSidechains::read(e).size(), 1u);
    EXPECT_DOUBLE_EQ(keyed->get_parameter(key_param), 0.5);
}

// The offline renderer syncs the key inputs and renders what the device plays.
TEST_F(DeviceSidechain, OfflineRenderEqualsTheLiveOutput) {
    DeviceSidechains::replace(e, {route(2501, keyed->id)});
    const std::vector<float> live = render();
    const fs::path dir = fs::temp_directory_path() / ("zendri_sidechain_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    RenderConfig config;
    config.output_path = (dir / "keyed.wav").string();
    config.end_beat = 4.0 * kFrames / e.sample_rate();  // 120 bpm: two beats a second
    config.tail_seconds = 0.0;
    a.position = b.position = 0;
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const RenderResult r = renderer->render(config);
    ASSERT_TRUE(r.success) << r.error;
    std::vector<float> got;
    AudioFileInfo info;
    ASSERT_TRUE(AudioFileReader::read(config.output_path, got, info));
    fs::remove_all(dir);
    ASSERT_GE(got.size(), live.size());
    for (std::size_t i = 0; i < live.size(); ++i) ASSERT_FLOAT_EQ(got[i], live[i]) << "sample " << i;
    EXPECT_TRUE(keyed->sidechain_input_on());
}

// A local-latency computation re-places every key tap. Beside a running
// stream it waits for the callback to leave its block: a block never meets a
// post-fader tap with its strip taken away (which played the key at its
// pre-fader level, or read the strip through a null pointer).
struct Steady : AudioNode {
    explicit Steady(std::uint32_t node_id) {
        id = node_id;
        num_inputs = 0;
    }
    void process(AudioBuffer& buffer, size_t frames) override {
        std::fill(buffer.data, buffer.data + frames * static_cast<std::size_t>(buffer.channels), 0.25f);
    }
};

// Track 1 plays a steady signal at a fader of zero and keys the insert on
// track 0 post-fader: nothing is heard unless the key escapes its fader.
class SilentPostFaderKey : public DeviceSidechain {
protected:
    void SetUp() override {
        DeviceSidechain::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        e.audio_graph().add_node(&steady);
        e.audio_graph().connect(steady.id, 2501);
        ASSERT_TRUE(e.cmd_set_channel_gain(1, 0.0f));
        e.flush_command_queue();
        DeviceSidechains::replace(e, {route(2501, keyed->id, true)});
        ASSERT_NE(e.device_sidechains().taps().at(0)->strip, nullptr);
    }
    void TearDown() override { e.audio_graph().remove_node(steady.id); }
    Steady steady{602};
};

TEST_F(SilentPostFaderKey, RefreshBesideTheCallbackKeepsTheKeyAtItsFader) {

    std::atomic<bool> counting{false};
    std::atomic<int> heard{0};
    std::atomic<float> loudest{0.0f};
    test::CallbackPace pace;
    pace.each_block = [&](const std::vector<float>& out) {
        if (!counting.load()) return;
        float peak = 0.0f;
        for (float v : out) peak = std::max(peak, std::fabs(v));
        if (peak > 0.0f) {
            heard.fetch_add(1);
            loudest.store(peak);
        }
    };
    {
        test::CallbackThread device(e, pace);
        device.wait_blocks(4);  // the clicks have passed
        counting.store(true);
        const std::uint64_t until = device.blocks() + 200;
        std::uint64_t calls = 0;
        while (device.blocks() < until) {
            e.compute_local_latencies();
            ++calls;
        }
        counting.store(false);
        EXPECT_EQ(heard.load(), 0) << "blocks that played the key at " << loudest.load() << " over " << calls
                                   << " refreshes";
    }
    EXPECT_NE(e.device_sidechains().taps().at(0)->strip, nullptr);
}

// From another thread during a render the refresh is refused: the render's
// blocks never meet a tap it is re-placing.
TEST_F(SilentPostFaderKey, RefreshFromAnotherThreadDuringARenderLeavesTheFile) {
    const fs::path dir = fs::temp_directory_path() / ("zendri_refresh_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    RenderConfig config;
    config.output_path = (dir / "keyed.wav").string();
    config.end_beat = 40.0;
    config.tail_seconds = 0.0;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> tries{0}, refused{0};
    test::ScopedThreads other([&] { done.store(true); });
    other.start([&] {
        while (!done.load()) {
            try {
                e.compute_local_latencies();
            } catch (const std::runtime_error&) {
                refused.fetch_add(1);
            }
            tries.fetch_add(1);
        }
    });
    int calls = 0;
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
        // Blocks go on while the other thread calls.
        if (++calls > 4) return;
        const std::uint64_t until = tries.load() + 200;
        while (tries.load() < until) std::this_thread::yield();
    });
    done.store(true);
    other.join();
    ASSERT_TRUE(r.success) << r.error;
    std::vector<float> got;
    AudioFileInfo info;
    ASSERT_TRUE(AudioFileReader::read(config.output_path, got, info));
    fs::remove_all(dir);
    std::size_t heard = 0;
    for (std::size_t i = 2 * 3000; i < got.size(); ++i)  // past the clicks
        if (got[i] != 0.0f) ++heard;
    EXPECT_EQ(heard, 0u) << "of " << got.size() << " samples; " << refused.load() << " of " << tries.load()
                         << " refreshes refused";
    EXPECT_GT(refused.load(), 0u);
}

// Parameter ids of sidechain edits and controller links are looked up in the
// node's id map: the plug-in is asked once per link (for its flags) and never
// walked row by row, whether the ids are the last of 65,536 parameters or the
// plug-in's count grew to 2^32 - 1 after it was loaded.
TEST(ParameterIdLookup, EditsAndLinksNeverWalkThePluginsList) {
    const std::string recorder = std::string(ZENDRI_TEST_PLUGIN_DIR) + "/zendri_test_clap_recorder.clap";
    void* library = dlopen(recorder.c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto* counts = reinterpret_cast<void (*)(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>(
        dlsym(library, "fixture_report_counts"));
    auto* asks = reinterpret_cast<std::uint64_t (*)()>(dlsym(library, "fixture_parameter_asks"));
    ASSERT_TRUE(counts && asks);
    counts(1, 2, 1, 65536);
    {
        AudioEngine e;
        e.initialize();
        auto owned = std::make_unique<PluginNode>();
        PluginNode* node = owned.get();
        node->id = 1048576;
        ASSERT_TRUE(node->load_plugin(recorder, "test.counts")) << node->last_error;
        ASSERT_TRUE(node->activate(512, e.sample_rate()));
        e.audio_graph().add_node(node);
        EngineTestSeam::adopt_plugin_node(e, std::move(owned));

        std::vector<SidechainParameterEdit> edits;
        for (std::uint32_t k = 0; k < DeviceSidechains::kMaxEdits; ++k) edits.push_back({node->id, 65535 - k, 0.5});
        std::vector<ControllerLink> links(ControllerLinks::kMaxLinks);
        for (std::uint32_t k = 0; k < links.size(); ++k) {
            links[k].source_id = 1;
            links[k].node_id = node->id;
            links[k].parameter_id = 65535 - k;
            links[k].channel = k % 16;
            links[k].index = 20 + k / 16;
        }
        std::uint64_t before = asks();
        DeviceSidechains::apply(e, {}, edits);
        EXPECT_EQ(asks() - before, 0u) << "edits of the last ids";
        before = asks();
        e.controller_mappings().configure(e, links);
        EXPECT_EQ(asks() - before, links.size()) << "links to the last ids";
        e.controller_mappings().configure(e, {});

        // The count grows past every limit after the load: an id it never
        // listed is refused at once.
        counts(1, 2, 1, 4294967295u);
        before = asks();
        EXPECT_EQ(test::error_of([&] { DeviceSidechains::apply(e, {}, {{node->id, 0xFFFFFFF0u, 0.5}}); }),
                  "Sidechain parameter is unavailable or pending");
        links.resize(1);
        links[0].parameter_id = 0xFFFFFFF0u;
        EXPECT_EQ(test::error_of([&] { e.controller_mappings().configure(e, links); }),
                  "Controller parameter is unavailable");
        EXPECT_EQ(asks() - before, 0u) << "unlisted ids after the count grew";
    }
    counts(1, 2, 1, 1);
    dlclose(library);
}

}  // namespace
}  // namespace zendri
