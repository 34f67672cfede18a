// A plug-in no one here wrote, hosted inside the engine: the third-party
// framework's gain effect (64 frames of latency) as an insert on one track
// of two. The other track is delayed to match, and its gain parameter,
// reached through the engine's command queue, changes the mix.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/command.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_test_support.h"
#include "engine/media/audio_file_reader.h"
#include "engine/media/offline_renderer.h"
#include "tests/support/temp_dir.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:zendri_dpf_gain.so\nleak:zendri_dpf_gain.clap\nleak:zendri_dpf_delay.so\n";
}

namespace zendri {
namespace {

namespace fs = std::filesystem;

using test::Click;

// Builds the framework's plug-in `name` from `source`, loads it into a node
// and inserts that on track 0's effect chain with its latency solved; the
// reason lands in `error` when any step fails.
// With `clap_id` the framework's CLAP file of the plug-in is hosted instead.
PluginNode* insert_dpf_plugin(AudioEngine& e, const char* source, const char* name, std::string& error,
                              const char* clap_id = nullptr) {
    const std::string bundle = test::build_dpf_bundle(source, name, ZENDRI_DPF_BUILD_DIR, error);
    if (bundle.empty()) return nullptr;
    std::string path = bundle, id = clap_id ? clap_id : "";
    if (clap_id) {
        path = fs::path(bundle).replace_extension(".clap").string();
    } else {
        const auto list = scan_vst3_bundle_in_process(bundle);
        if (list.size() != 1) {
            error = "the bundle lists " + std::to_string(list.size()) + " classes";
            return nullptr;
        }
        id = tuid_to_hex(list[0].uid);
    }
    auto owned = std::make_unique<PluginNode>();
    PluginNode* node = owned.get();
    node->id = 1048576;
    if (!node->load_plugin(path, id) || !node->activate(512, e.sample_rate())) {
        error = node->last_error.empty() ? "load or activation failed" : node->last_error;
        return nullptr;
    }
    e.audio_graph().add_node(node);
    EngineTestSeam::adopt_plugin_node(e, std::move(owned));
    if (!e.enqueue_command(Command::make(kCmdInsertPlugin, InsertPluginOperands{2, 0, 0, node->id}))) {
        error = "the insert was not queued";
        return nullptr;
    }
    e.flush_command_queue();
    e.solve_and_apply_pdc();
    e.service_graph_plan();
    return node;
}

TEST(HostedPlugin, ThirdPartyInsertIsLatencyCompensatedAndFollowsItsParameter) {
    if (!fs::exists(test::kDpfMakefile)) GTEST_SKIP() << "dpf-source is not installed: no third-party plug-in to host";
    Click first(600, 0.5f, 1000), second(601, 0.25f, 1000);
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(2);
    e.setup_track_nodes(2, {0, 0}, {});
    for (Click* c : {&first, &second}) {
        e.audio_graph().add_node(c);
        e.audio_graph().connect(c->id, 2500 + (c->id - 600));
    }
    std::string error;
    PluginNode* node = insert_dpf_plugin(e, ZENDRI_DPF_GAIN_SOURCE, "zendri_dpf_gain", error);
    ASSERT_NE(node, nullptr) << error;
    ASSERT_EQ(node->latency_samples(), 64);

    // Where the two clicks come out, and how loud, over 3,000 frames.
    auto render = [&] {
        std::vector<std::pair<std::int64_t, float>> heard;
        for (std::int64_t frame = 0; frame < 3072; frame += 256) {
            const std::vector<float> out = e.render_test_block(256, {}, 0);
            for (std::size_t i = 0; i < 256; ++i)
                if (out[2 * i] != 0.0f) heard.emplace_back(frame + static_cast<std::int64_t>(i), out[2 * i]);
        }
        return heard;
    };
    const auto heard = render();
    ASSERT_EQ(heard.size(), 1u) << "both clicks arrive together";
    EXPECT_EQ(heard[0].first, 1000 + e.max_pipeline_latency_samples());
    EXPECT_GE(e.max_pipeline_latency_samples(), 64);
    const float both = heard[0].second;

    // The plug-in's gain down to -60 dB: the mix keeps only the other track
    // and a thousandth of this one.
    std::uint32_t gain = 0;
    for (std::int32_t i = 0; i < node->get_parameter_count(); ++i)
        if (node->get_parameter_info(i).title == "Gain") gain = node->get_parameter_info(i).id;
    ASSERT_TRUE(e.enqueue_command(Command::make(kCmdPluginParameter, PluginParameterOperands{node->id, gain, 0.0f})));
    e.flush_command_queue();
    first.position = second.position = 0;
    const auto quiet = render();
    ASSERT_EQ(quiet.size(), 1u);
    EXPECT_EQ(quiet[0].first, heard[0].first);
    EXPECT_NEAR(quiet[0].second / both, (0.25f + 0.5f * 1e-3f) / 0.75f, 1e-4f);
}

// The third-party framework's long-tail delay (an echo 0.75 s after its
// input, a reported tail of 1.5 s) as an insert, rendered offline with a
// shorter tail_seconds: the render switches it to offline processing, lasts
// as long as its tail and keeps the echo; afterwards it is back in real time.
TEST(HostedPlugin, ALongTailPluginExtendsAnOfflineRender) {
    if (!fs::exists(test::kDpfMakefile)) GTEST_SKIP() << "dpf-source is not installed: no third-party plug-in to host";
    Click click(600, 0.5f, 1000);
    AudioEngine e;
    e.initialize();
    e.set_channel_strip_count(1);
    e.setup_track_nodes(1, {0}, {});
    e.audio_graph().add_node(&click);
    e.audio_graph().connect(click.id, 2500);
    std::string error;
    PluginNode* node = insert_dpf_plugin(e, ZENDRI_DPF_DELAY_SOURCE, "zendri_dpf_delay", error);
    ASSERT_NE(node, nullptr) << error;
    const auto echo = static_cast<std::int64_t>(e.sample_rate() * 0.75);

    zendri::test::TempDir dir;
    auto renderer = make_engine_offline_renderer(e, nullptr, {});
    RenderConfig config;
    config.output_path = dir.file("delay.wav");
    config.sample_rate = e.sample_rate();
    config.end_beat = 1.0;  // half a second at 120 bpm
    config.tail_seconds = 0.25;
    bool offline = false;
    const RenderResult r = renderer->render(config, [&](const RenderProgress&) { offline = node->offline_render_mode(); });
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_TRUE(offline);
    EXPECT_FALSE(node->offline_render_mode());
    EXPECT_EQ(node->tail_samples(), static_cast<std::int64_t>(e.sample_rate() * 1.5));
    const auto expected =
        static_cast<std::uint64_t>(e.sample_rate() * 0.5) + static_cast<std::uint64_t>(e.sample_rate() * 1.5);
    EXPECT_EQ(r.total_frames, expected);

    std::vector<float> samples;
    AudioFileInfo info{};
    ASSERT_TRUE(AudioFileReader::read(config.output_path, samples, info));
    ASSERT_EQ(samples.size(), 2 * expected);
    // The leading trim takes the path's latency off again: the click is where it was played.
    const std::int64_t heard = 1000;
    std::vector<std::int64_t> loud;
    for (std::size_t f = 0; f < expected; ++f)
        if (samples[2 * f] != 0.0f) loud.push_back(static_cast<std::int64_t>(f));
    ASSERT_EQ(loud.size(), 2u) << (loud.empty() ? -1 : loud[0]) << " " << (loud.empty() ? 0.0f : samples[2 * loud[0]]);
    EXPECT_EQ(loud[0], heard);
    EXPECT_EQ(loud[1], heard + echo);
    EXPECT_NEAR(samples[2 * static_cast<std::size_t>(loud[1])] / samples[2 * static_cast<std::size_t>(loud[0])], 0.5f,
                1e-6f);
    e.audio_graph().remove_node(click.id);
}

// Stems of the whole mix, its gain automated down half a second in: every
// stem starts from the gain the plug-in had before the render, as a single
// pass does, however the plug-in takes values queued for its next block.
// After each render the plug-in holds the live value again, with no block
// run since (no stream plays): it answers it, and a state saved then keeps it.
TEST(HostedPlugin, EveryStemStartsFromTheParameterValueBeforeTheRender) {
    if (!fs::exists(test::kDpfMakefile)) GTEST_SKIP() << "dpf-source is not installed: no third-party plug-in to host";
    for (const char* clap_id : {static_cast<const char*>(nullptr), "studio.zendri.test.dpf-gain"}) {
        SCOPED_TRACE(clap_id ? "CLAP" : "VST3");
        AudioEngine e;
        e.initialize();
        e.set_channel_strip_count(1);
        e.setup_track_nodes(1, {0}, {});
        const int rate = static_cast<int>(e.sample_rate());
        ASSERT_NE(e.create_audio_file_node(std::vector<float>(2 * static_cast<std::size_t>(rate), 0.5f), 2, rate, 0.0,
                                           2.0, 0.0, 1.0f, 0, true, ""),
                  0u);
        std::string error;
        PluginNode* node = insert_dpf_plugin(e, ZENDRI_DPF_GAIN_SOURCE, "zendri_dpf_gain", error, clap_id);
        ASSERT_NE(node, nullptr) << error;
        std::uint32_t gain = 0;
        for (std::int32_t i = 0; i < node->get_parameter_count(); ++i)
            if (node->get_parameter_info(i).title == "Gain") gain = node->get_parameter_info(i).id;
        ScheduledEvent down{};
        down.type = EventType::PluginParameter;
        down.plugin_node_id = node->id;
        down.plugin_param_id = gain;
        down.plugin_param_value = 0.0;  // -60 dB
        down.beat_position = 1.0;
        down.sample_position = rate / 2;
        const std::vector<ScheduledEvent> selection = {down};
        const double live = node->get_parameter(gain);
        ASSERT_GT(live, 0.5);
        // What the live plug-in holds: its answer, and the value a state it
        // saves brings back.
        const auto expect_live = [&](const char* after) {
            EXPECT_EQ(node->get_parameter(gain), live) << after;
            const std::vector<std::uint8_t> state = node->get_component_state();
            ASSERT_TRUE(node->set_parameter(gain, 0.25, false, 0, false)) << after;
            ASSERT_TRUE(node->set_component_state(state)) << after;
            EXPECT_EQ(node->get_parameter(gain), live) << after << ", saved and restored";
        };

        zendri::test::TempDir dir;
        auto renderer = make_engine_offline_renderer(e, &selection, {});
        RenderConfig config;
        config.output_path = dir.file("mix.wav");
        config.sample_rate = e.sample_rate();
        config.end_beat = 2.0;
        config.tail_seconds = 0.0;
        const RenderResult mix = renderer->render(config);
        ASSERT_TRUE(mix.success) << mix.error;
        expect_live("after the mix");
        std::vector<float> expected;
        AudioFileInfo info{};
        ASSERT_TRUE(AudioFileReader::read(config.output_path, expected, info));
        ASSERT_GT(expected.size(), 2u * static_cast<std::size_t>(rate / 4));
        ASSERT_GT(expected[2 * static_cast<std::size_t>(rate / 4)], 0.25f) << "the gain before the point";
        config.source = RenderSource::Stems;
        config.stems = {{"a", {}, {}, {}}, {"b", {}, {}, {}}, {"c", {}, {}, {}}};
        const RenderResult stems = renderer->render(config);
        ASSERT_TRUE(stems.success) << stems.error;
        ASSERT_EQ(stems.output_paths.size(), 3u);
        expect_live("after the stems");
        for (const std::string& path : stems.output_paths) {
            std::vector<float> got;
            ASSERT_TRUE(AudioFileReader::read(path, got, info)) << path;
            ASSERT_EQ(got.size(), expected.size()) << path;
            EXPECT_EQ(got[2 * static_cast<std::size_t>(rate / 4)], expected[2 * static_cast<std::size_t>(rate / 4)])
                << path;
            EXPECT_TRUE(got == expected) << path;
        }
    }
}

}  // namespace
}  // namespace zendri
