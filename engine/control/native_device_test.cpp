// The synth runtime (loaded by path) as a track instrument on a real device:
// a private JACK server with the dummy driver runs the engine's callback on
// JACK's real-time thread while the control side plays the timeline, sends
// live MIDI, reads state, swaps the sound and links a controller.
#include <gtest/gtest.h>

#include "engine/control/native_test_support.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "engine/control/native_access.h"
#include "engine/control/native_backend.h"
#include "engine/core/audio_engine.h"
#include "engine/core/jack_test_server.h"
#include "engine/hosting/plugin_node.h"

// JACK's client library keeps a thread of its own past the stream's close;
// the thread sanitizer would report it as leaked. Read only when it is linked.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace zendri {
namespace {

constexpr const char* kUuid = test::kNativeUuid;
using test::peak;
using test::timeline_note;
using test::wait_until;

test::JackServerEnvironment* environment = static_cast<test::JackServerEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new test::JackServerEnvironment));



TEST(NativeDevice, TheSynthPlaysTimelineLiveInputAndEditsOnJack) {
    ASSERT_EQ(environment->failure, "");
    AudioEngine engine;
    engine.initialize();
    const int device = test::jack_device_index();
    ASSERT_GE(device, 0);
    engine.set_channel_strip_count(1);
    engine.cmd_setup_track_nodes(1, {0}, {});
    // Published before the stream starts: publishing binds the strips' mix
    // curves without holding off the callback.
    engine.cmd_publish_timeline({{0.0, 120.0, false}}, {{0.0, 4, 4}}, 120.0,
                                {timeline_note(EventType::NoteOn, 0.25, 60),
                                 timeline_note(EventType::NoteOff, 0.5, 60)});
    engine.open_stream(device, 48000.0, 256, -1, false, 0, 0);
    engine.start();
    ASSERT_TRUE(wait_until([&] { return engine.is_running(); }));

    auto prepared = engine.prepare_native_plugin_node(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", kUuid);
    const std::uint32_t id = engine.publish_prepared_plugin_node(prepared);
    ASSERT_NE(id, 0u);
    engine.cmd_insert_plugin(PluginTarget::Channel, 0, 0, id);
    engine.lock_audio_graph(GraphLockReason::PluginInsert, "test");
    ASSERT_TRUE(engine.flush_command_queue_locked());
    engine.unlock_audio_graph();
    ASSERT_EQ(engine.track_instrument(0), engine.plugin_node(id));
    const auto activity = [&] { return NativeEditorAccess::status(engine, id).activity; };
    ASSERT_TRUE(wait_until([&] { return activity() == 0; }));

    // The timeline: a note from beat 0.25 to 0.5, heard, then rung out.
    engine.start_continuity_capture(48000);
    ASSERT_TRUE(engine.cmd_play());
    EXPECT_TRUE(wait_until([&] { return activity() == 1; }));
    EXPECT_TRUE(wait_until([&] { return activity() == 0; }));
    ASSERT_TRUE(test::stop_continuity_capture_on_device(engine));
    engine.cmd_stop();
    const ContinuityCaptureSnapshot heard = engine.get_continuity_capture();
    float peak = 0.0f;
    for (float s : heard.internal_output) peak = std::max(peak, std::fabs(s));
    EXPECT_GT(peak, 0.01f);

    // Voices cannot be read while the device runs; the state can.
    EXPECT_THROW(engine.native_voice_snapshots(id), std::runtime_error);
    const auto device_state = engine.snapshot_native_plugin_node(id);
    EXPECT_FALSE(device_state.empty());
    const auto patch = NativeEditorAccess::patch(engine, id);
    const std::uint64_t generation = NativeEditorAccess::submit(engine, id, patch);
    EXPECT_TRUE(wait_until([&] { return NativeEditorAccess::status(engine, id).generation == generation; }));

    // Live input on the monitored track, and a controller linked to a parameter.
    engine.midi_in().set_source(0);
    const std::uint64_t source = engine.midi_in().create_test_source("keys");
    ASSERT_NE(source, 0u);
    engine.cmd_set_track_armed(0, true);
    engine.cmd_set_track_monitor(0, 1);
    PluginNode* node = engine.plugin_node(id);
    std::uint32_t parameter = 0;
    for (std::int32_t i = 0; i < node->get_parameter_count() && !parameter; ++i) {
        const ParameterInfoResult info = node->get_parameter_info(i);
        if ((info.flags & 1) && info.step_count == 0) parameter = info.id;
    }
    ControllerLink link;
    link.source_id = source;
    link.node_id = id;
    link.parameter_id = parameter;
    link.index = 22;
    link.pickup = false;
    engine.controller_mappings().configure(engine, {link});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    engine.midi_in().send_test_event(0x90, 64, 100);
    EXPECT_TRUE(wait_until([&] { return activity() == 1; }));
    engine.midi_in().send_test_event(0xB0, 22, 0);
    EXPECT_TRUE(wait_until([&] { return node->get_parameter(parameter) == 0.0; }));
    engine.midi_in().send_test_event(0x80, 64, 0);
    EXPECT_TRUE(wait_until([&] { return activity() == 0; }));
    std::vector<ControllerNotice> notices;
    EXPECT_TRUE(wait_until([&] {
        for (const auto& n : engine.controller_mappings().drain()) notices.push_back(n);
        return !notices.empty() && notices.back().phase == 3;
    }));
    ASSERT_GE(notices.size(), 3u);
    EXPECT_EQ(notices.front().phase, 1u);
    EXPECT_EQ(engine.controller_link_failures(), 0u);
    EXPECT_EQ(native_runtime(*node)->failures(), 0u);
    engine.close_stream();
}

}  // namespace
}  // namespace zendri
