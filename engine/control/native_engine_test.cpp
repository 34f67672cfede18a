// A native instrument (the real synth library, loaded by path) as a track's
// instrument inside the engine, driven by its timeline, live MIDI input and
// controller links, rendered block by block without a device.
#include <gtest/gtest.h>

#include "engine/control/native_test_support.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/control/native_access.h"
#include "engine/core/device_transactions.h"
#include "engine/control/native_backend.h"
#include "engine/control/native_editor_channel.h"
#include "engine/core/audio_engine.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/offline_renderer.h"
#include "platform/midi/midi_client.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace zendri {
namespace {

// Runs one synth node on track 0 of a real engine, from loading through playing to saving and
// offline rendering. The fixture prepares the library, publishes the node, inserts it and
// publishes a graph plan; the tests then reach the node through the timeline, a MIDI test source,
// controller links or the editor and effect access calls. The test thread renders the blocks
// itself, so the usual order is to send something, render one or more 256-frame blocks, and then
// look at the peak, the voices, the drained notices or the parameter.
constexpr const char* kUuid = test::kNativeUuid;
using test::peak;
using test::timeline_note;
using test::wait_until;



// gtest builds a new fixture for each TEST_F, so the engine, the node and the controller links
// start afresh and no test depends on the order they run in.
class NativeEngine : public ::testing::Test {
protected:
    // A fatal assertion in here keeps the test body from running, so the tests use `node` and
    // `source` without checking them again.
    void SetUp() override {
        engine.reconfigure_processing(48000.0, 256);
        engine.set_channel_strip_count(1);
        engine.cmd_setup_track_nodes(1, {0}, {});
        // Loading and publishing are separate steps: the prepared object has no id the tests could
        // use, and publishing it gives the node id that the later calls take. An id of 0 counts as
        // failure.
        auto prepared = engine.prepare_native_plugin_node(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", kUuid);
        ASSERT_EQ(prepared.label, "native device publication");
        node_id = engine.publish_prepared_plugin_node(prepared);
        ASSERT_NE(node_id, 0u);
        engine.cmd_insert_plugin(PluginTarget::Channel, 0, 0, node_id);
        // The insertion goes through the command queue, so the queue is flushed before the plan is
        // published; the checks below then find the node as the instrument of track 0.
        engine.flush_command_queue();
        ASSERT_TRUE(engine.publish_graph_plan());
        node = engine.plugin_node(node_id);
        ASSERT_NE(node, nullptr);
        ASSERT_EQ(engine.track_instrument(0), node);
        engine.midi_in().set_source(0);
        source = engine.midi_in().create_test_source("keys");
        // A source of 0 would also break the link tests, since a controller link with source 0 is
        // refused as invalid.
        ASSERT_NE(source, 0u);
    }
    // Settles the MIDI client before rendering, so that events a test has just sent are there for
    // this block. At 48 kHz a block is 256 / 48000 s, about 5.3 ms; the block counts in the tests
    // are chosen against that.
    std::vector<float> block() {
        midi::settle();
        return engine.render_test_block(256, {}, 0);
    }
    // Renders all the blocks asked for and returns the highest peak among them, so it also moves
    // the transport and any release on by blocks * 256 frames.
    float loudest(int blocks) {
        float p = 0.0f;
        for (int i = 0; i < blocks; ++i) p = std::max(p, peak(block()));
        return p;
    }
    // Returns the first parameter that has bit 0 of its flags set and no steps, so that a value
    // such as 0.3 can be expected back as it was set. `skip` gives a second, different parameter.
    // A result of 0 means none was found, which is why callers assert on it before use.
    std::uint32_t automatable_parameter(std::uint32_t skip = 0xFFFFFFFF) {
        for (std::int32_t i = 0; i < node->get_parameter_count(); ++i) {
            const ParameterInfoResult info = node->get_parameter_info(i);
            if ((info.flags & 1) && info.step_count == 0 && info.id != skip) return info.id;
        }
        return 0;
    }

    AudioEngine engine;
    std::uint32_t node_id = 0;
    // Borrowed from the engine, which is asked for it by id; the editor test compares the two
    // again to see that a refused destruction left the same node in place.
    PluginNode* node = nullptr;
    std::uint64_t source = 0;
};

TEST_F(NativeEngine, PreparationRefusesWhatItCannotLoad) {
    try {
        engine.prepare_native_plugin_node("/nonexistent/lib.so", "studio.zendri.synth", kUuid);
        // Reached when the call returns without throwing. FAIL() inside the try, with the message
        // compared in the catch, checks the exact refusal, where EXPECT_THROW would check the type
        // alone.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "native runtime missing or unsupported ABI");
    }
    EXPECT_EQ(node->note_form(), "native");
    EXPECT_EQ(node->plugin_name, "Zendri Synth");
    EXPECT_TRUE(node->is_instrument);
    EXPECT_EQ(node->get_parameter_count(), 78);
    // An index out of range gives a neutral description with id 0 and a maximum of 1.0 instead of
    // throwing.
    const ParameterInfoResult none = native_parameter_info(*node, -1);
    EXPECT_EQ(none.id, 0u);
    EXPECT_EQ(none.max, 1.0);
    EXPECT_TRUE(node->get_parameter_info(0).display_string.size() > 0);
}

TEST_F(NativeEngine, TimelineNotesPlayWithTheTransport) {
    engine.cmd_publish_timeline({{0.0, 120.0, false}}, {{0.0, 4, 4}}, 120.0,
                                {timeline_note(EventType::NoteOn, 0.25, 60), timeline_note(EventType::NoteOff, 0.75, 60)});
    // The transport is still stopped here, so the published note must not sound yet.
    EXPECT_EQ(loudest(4), 0.0f);
    ASSERT_TRUE(engine.cmd_play());
    // At 120 beats a minute a beat is 24,000 frames. The note starts at frame 6,000, inside the
    // 24th block, and 60 blocks reach frame 15,360, still short of the note-off at frame 18,000.
    EXPECT_GT(loudest(60), 0.01f);  // 0.25 beat = 6,000 frames in
    // Released at 0.75 beats; silent after its release.
    float last = 1.0f;
    // `last` starts at 1.0 so that at least one block is rendered. The loop stops at the first
    // block of exact silence or after 600 blocks, 3.2 seconds, so a hanging note fails the check
    // below instead of looping for ever.
    for (int i = 0; i < 600 && last > 0.0f; ++i) last = peak(block());
    EXPECT_EQ(last, 0.0f);
    const auto runtime = native_runtime(*node);
    EXPECT_EQ(runtime->failures(), 0u);
    EXPECT_EQ(runtime->diagnostics(), "");
}

TEST_F(NativeEngine, LiveInputPlaysWhileMonitoredAndIsReleasedAfter) {
    engine.cmd_set_track_armed(0, true);
    engine.cmd_set_track_monitor(0, 1);
    block();
    engine.midi_in().send_test_event(0x90, 64, 110);
    EXPECT_GT(loudest(4), 0.01f);
    const auto voices = native_runtime(*node)->voices();
    ASSERT_EQ(voices.size(), 1u);
    // The voice carries the id of the test source that sent the note, which ties it to live input
    // and not to the timeline or the editor.
    EXPECT_EQ(voices[0].address.source_key, source);
    EXPECT_EQ(engine.native_voice_snapshots(node_id).size(), 1u);

    // Disarming ends monitoring: the held note is released, nothing hangs.
    engine.cmd_set_track_armed(0, false);
    float last = 1.0f;
    for (int i = 0; i < 600 && last > 0.0f; ++i) last = peak(block());
    EXPECT_EQ(last, 0.0f);
    // Voices may still be listed after the release; the rule is that none of them is held.
    for (const auto& v : native_runtime(*node)->voices()) EXPECT_FALSE(v.held);
}

TEST_F(NativeEngine, DeviceStateSnapshotWithTheStreamStopped) {
    const std::uint32_t id = automatable_parameter();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(node->set_parameter(id, 0.3, false, 0, false));
    // No block is rendered between the edit and this call, so the snapshot itself has to get the
    // edit to the runtime; the readback below shows that it did.
    const auto bytes = engine.snapshot_native_plugin_node(node_id);
    EXPECT_FALSE(bytes.empty());
    EXPECT_NEAR(node->get_parameter(id), 0.3, 1e-6);
    EXPECT_THROW(engine.snapshot_native_plugin_node(12345), std::runtime_error);
    const auto patch = NativeEditorAccess::patch(engine, node_id);
    EXPECT_FALSE(patch.empty());
    // A whole sound handed back becomes the playing sound.
    const std::uint64_t before = NativeEditorAccess::status(engine, node_id).generation;
    // Submitting returns the generation of the new sound, which must be higher than the one before
    // and must be what the status reports as soon as the call returns.
    const std::uint64_t generation = NativeEditorAccess::submit(engine, node_id, patch);
    EXPECT_GT(generation, before);
    EXPECT_EQ(NativeEditorAccess::status(engine, node_id).generation, generation);
    // A second sound right after: the first may still fade in, and with the
    // stream stopped the engine drives the blocks that finish it.
    const std::uint64_t next = NativeEditorAccess::submit(engine, node_id, patch);
    EXPECT_GT(next, generation);
    EXPECT_EQ(NativeEditorAccess::status(engine, node_id).generation, next);
    // Three bytes are no whole sound: the submission throws instead of giving out a generation.
    EXPECT_THROW(NativeEditorAccess::submit(engine, node_id, {1, 2, 3}), std::runtime_error);
    try {
        // No editor channel is attached in this test, so a note from the editor is refused with a
        // message, while the panic at the end of the test simply returns.
        NativeEditorAccess::note(engine, node_id, 60, true, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Editor audition is unavailable");
    }
    try {
        NativeEditorAccess::status(engine, 999);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Native device is unavailable");
    }
    NativeEditorAccess::panic(engine, node_id);  // without a channel: nothing
}

TEST_F(NativeEngine, ControllerLinksDriveParametersAsGestures) {
    const std::uint32_t id = automatable_parameter();
    const std::uint32_t second = automatable_parameter(id);
    ASSERT_NE(id, 0u);
    ASSERT_NE(second, 0u);
    ControllerLink absolute;
    absolute.source_id = source;
    absolute.node_id = node_id;
    absolute.parameter_id = id;
    absolute.index = 20;
    // The second link starts as a copy and so keeps the source and the node. It needs its own
    // parameter and its own controller number, or the pair would be refused as a conflict.
    ControllerLink relative = absolute;
    relative.parameter_id = second;
    relative.index = 21;
    relative.mode = 1;
    relative.pickup = false;
    engine.controller_mappings().configure(engine, {absolute, relative});
    EXPECT_EQ(engine.controller_mappings().mapping_count, 2u);

    const double start = node->get_parameter(id);
    // Far from the parameter: nothing until the controller crosses it.
    const std::uint8_t far = start < 0.5 ? 127 : 0;
    engine.midi_in().send_test_event(0xB0, 20, far);
    block();
    EXPECT_TRUE(engine.controller_mappings().drain().empty());
    EXPECT_NEAR(node->get_parameter(id), start, 1e-9);
    const std::uint8_t across = start < 0.5 ? 0 : 127;
    engine.midi_in().send_test_event(0xB0, 20, across);
    block();
    auto notices = engine.controller_mappings().drain();
    // One accepted movement gives two notices in the same drain: phase 1 opens the gesture and
    // phase 2 carries the value. Phase 3, the end, comes later by itself.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].phase, 1u);
    EXPECT_EQ(notices[1].phase, 2u);
    EXPECT_EQ(notices[1].source_id, source);
    EXPECT_EQ(notices[1].index, 20u);
    EXPECT_NEAR(notices[1].value, across / 127.0, 1e-12);
    block();
    EXPECT_NEAR(node->get_parameter(id), across / 127.0, 1e-6);
    // The gesture holds the parameter against automation, and ends 0.2 s later.
    EXPECT_FALSE(node->begin_parameter_gesture(id));
    // 40 blocks are 10,240 frames, just past the 9,600 frames that 0.2 s takes at 48 kHz.
    for (int i = 0; i < 40; ++i) block();
    notices = engine.controller_mappings().drain();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].phase, 3u);
    // The parameter is free again, so this call opens a gesture of its own; resuming automation
    // afterwards ends it, so that nothing stays held for the steps below.
    EXPECT_TRUE(node->begin_parameter_gesture(id));
    node->resume_parameter_automation(id);

    // Relative two's complement: 1 adds one step, 127 takes one away.
    const double base = node->get_parameter(second);
    engine.midi_in().send_test_event(0xB0, 21, 127);
    block();
    block();
    const double down = node->get_parameter(second);
    // The step is 1/127 and the result is clamped to the range 0 to 1, so the expected value is
    // clamped too: from a base of 0, one step down stays at 0. The two steps up are sent before
    // one block and must add up to 2/127.
    EXPECT_NEAR(down, std::max(0.0, base - 1.0 / 127.0), 1e-6);
    engine.midi_in().send_test_event(0xB0, 21, 1);
    engine.midi_in().send_test_event(0xB0, 21, 1);
    block();
    block();
    EXPECT_NEAR(node->get_parameter(second), std::min(1.0, down + 2.0 / 127.0), 1e-6);
    EXPECT_EQ(engine.controller_link_failures(), 0u);

    // The same list again changes nothing; errors leave the links as they were.
    engine.controller_mappings().configure(engine, {absolute, relative});
    ControllerLink clash = relative;
    clash.parameter_id = id;
    // Expects an invalid_argument with exactly this text, then checks that the two links
    // configured before are still there: a refused list replaces nothing, not even in part.
    const auto refused = [&](std::vector<ControllerLink> links, const char* text) {
        try {
            engine.controller_mappings().configure(engine, links);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), text);
        }
        EXPECT_EQ(engine.controller_mappings().mapping_count, 2u);
    };
    // Two different controllers on one parameter conflict, and so do two links on one controller,
    // even when their parameters differ.
    refused({absolute, clash}, "Controller link conflict");
    ControllerLink same_controller = relative;
    same_controller.index = 20;
    refused({absolute, same_controller}, "Controller link conflict");
    ControllerLink volume = absolute;
    // Controller 7 is reserved unless the link sets `override_performance`, as the link in the
    // performance test below does.
    volume.index = 7;
    refused({volume}, "Invalid or reserved controller link");
    ControllerLink zero = absolute;
    zero.source_id = 0;
    refused({zero}, "Invalid or reserved controller link");
    ControllerLink missing = absolute;
    missing.node_id = 77;
    refused({missing}, "Controller target is unavailable");
    ControllerLink unknown = absolute;
    unknown.parameter_id = 0xFFFFFF;
    refused({unknown}, "Controller parameter is unavailable");
    // The 65 links are identical and would also conflict with one another; the message shows that
    // the count is checked first.
    refused(std::vector<ControllerLink>(65, absolute), "At most 64 controller links are supported");
    engine.controller_mappings().configure(engine, {});
    EXPECT_EQ(engine.controller_mappings().mapping_count, 0u);
}

TEST_F(NativeEngine, AHeldGestureDuringPlaybackEndsAtASeek) {
    ControllerLink link;
    link.source_id = source;
    link.node_id = node_id;
    link.parameter_id = automatable_parameter();
    link.pickup = false;
    // With `hold` set the end after 0.2 s does not apply while the transport plays. The link
    // leaves its controller number unset, and the default answers to controller 16 below.
    link.hold = true;
    engine.controller_mappings().configure(engine, {link});
    engine.cmd_publish_timeline({{0.0, 120.0, false}}, {{0.0, 4, 4}}, 120.0, {});
    ASSERT_TRUE(engine.cmd_play());
    block();
    engine.midi_in().send_test_event(0xB0, 16, 30);
    block();
    auto notices = engine.controller_mappings().drain();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[0].playing);
    // 60 blocks are 0.32 s, so the gesture would have ended by now without the hold.
    for (int i = 0; i < 60; ++i) block();  // well past 0.2 s: held while playing
    EXPECT_TRUE(engine.controller_mappings().drain().empty());
    ASSERT_TRUE(engine.cmd_seek(8.0));
    block();
    block();
    notices = engine.controller_mappings().drain();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].phase, 3u);
    // The closing notice repeats the last value of the gesture, 30 / 127 or about 0.236, although
    // no new controller event came with the seek.
    EXPECT_NEAR(notices[0].value, 30.0 / 127.0, 1e-12);
}

TEST_F(NativeEngine, PerformanceControllerLinkIsConsumedAndListenHearsOnce) {
    const std::uint32_t id = automatable_parameter();
    ControllerLink volume;
    volume.source_id = source;
    volume.node_id = node_id;
    volume.parameter_id = id;
    volume.index = 7;
    volume.override_performance = true;
    volume.pickup = false;
    engine.controller_mappings().configure(engine, {volume});
    MidiInEvent cc7;
    cc7.source_id = source;
    cc7.status = 0xB0;
    cc7.data1 = 7;
    cc7.data2 = 100;
    EXPECT_TRUE(engine.controller_mappings().consumes(cc7, false));
    EXPECT_FALSE(engine.controller_mappings().consumes(cc7, true));
    cc7.data1 = 8;
    // Controller 8 has no link, so it is not consumed and passes on as ordinary input.
    EXPECT_FALSE(engine.controller_mappings().consumes(cc7, false));

    engine.listen_controller(true, false);
    engine.midi_in().send_test_event(0xB0, 1, 50);  // performance: not heard without override
    engine.midi_in().send_test_event(0xB0, 30, 64);
    engine.midi_in().send_test_event(0xB0, 31, 64);
    block();
    const auto notices = engine.controller_mappings().drain();
    // Listening takes one controller and stops: 1 is passed over, 30 is caught, and 31 in the same
    // block is no longer heard.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].phase, 0u);
    EXPECT_EQ(notices[0].index, 30u);
    EXPECT_EQ(notices[0].raw, 64u);
    // Phase 0 marks a heard controller. It belongs to no link, so its node id is 0, and it reports
    // the raw controller value.
    EXPECT_EQ(notices[0].node_id, 0u);
    EXPECT_TRUE(engine.controller_mappings().drain().empty());
}

TEST_F(NativeEngine, TheMidiStepAllocatesNothing) {
    engine.cmd_set_track_armed(0, true);
    engine.cmd_set_track_monitor(0, 2);
    ControllerLink link;
    link.source_id = source;
    link.node_id = node_id;
    link.parameter_id = automatable_parameter();
    link.pickup = false;
    engine.controller_mappings().configure(engine, {link});
    block();
    engine.midi_in().send_test_event(0x90, 60, 100);
    engine.midi_in().send_test_event(0xB0, 16, 10);
    // Everything that may allocate comes before the trap: the buffers, the links, a first block
    // and the delivery of the events. block() is not used under the trap because it returns a new
    // vector.
    midi::settle();
    std::vector<float> out(512);
    AudioBuffer buffer{out.data(), 256, 2};
    test::AllocTrap trap;
    engine.process_midi_input(256);
    // The count is checked after each of the two steps, so that a failure tells whether the MIDI
    // step or the node's own processing allocated.
    EXPECT_EQ(trap.count(), 0u);
    node->process(buffer, 256);
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_GT(peak(out), 0.0f);
}

TEST_F(NativeEngine, EditorChannelAuditionsThroughItsBridgeAndLeasesOutliveTheNode) {
    try {
        NativeEditorAccess::attach(engine, node_id, "/nonexistent/libeditor.so");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Native editor library is unavailable");
    }
    try {
        NativeEditorAccess::attach(engine, node_id, ZENDRI_SYNTH_LIBRARY);  // not an editor
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Native editor ABI mismatch");
    }
    const NativeEditorLease lease = NativeEditorAccess::attach(engine, node_id, ZENDRI_TEST_SYNTH_EDITOR);
    EXPECT_NE(lease.handle, 0u);
    EXPECT_EQ(lease.library, ZENDRI_TEST_SYNTH_EDITOR);
    // Attaching again with the same library returns the same lease handle; a different library for
    // the same node is refused further down. The two failed attempts before left nothing that
    // stands in the way of the first good one.
    EXPECT_EQ(NativeEditorAccess::attach(engine, node_id, ZENDRI_TEST_SYNTH_EDITOR).handle, lease.handle);
    try {
        NativeEditorAccess::attach(engine, node_id, ZENDRI_TEST_LIMITER);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Device already has a different editor adapter");
    }
    EXPECT_GT(NativeEditorAccess::note(engine, node_id, 67, true, 5), 0u);
    EXPECT_GT(loudest(3), 0.01f);
    const auto voices = native_runtime(*node)->voices();
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voices[0].address.source_key, NativeEditorChannel::kEditorSource);
    // The serial given by the editor comes back on the voice together with the editor's own source
    // key, so its notes can be told apart from live ones with the same pitch.
    EXPECT_EQ(voices[0].address.note_serial, 5u);
    // Note numbers end at 127, and a serial of 0 is refused as well.
    EXPECT_THROW(NativeEditorAccess::note(engine, node_id, 128, true, 5), std::runtime_error);
    EXPECT_THROW(NativeEditorAccess::note(engine, node_id, 60, true, 0), std::runtime_error);
    NativeEditorAccess::panic(engine, node_id);
    block();
    for (const auto& v : native_runtime(*node)->voices()) EXPECT_FALSE(v.held);

    std::uint64_t generation = 0, changes = 0;
    std::uint32_t activity = 0;
    lease.status(generation, changes, activity);
    EXPECT_EQ(generation, NativeEditorAccess::status(engine, node_id).generation);
    // An attached editor channel is an open editor: the node is not
    // destroyed under it, in any of the ways a host may ask.
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        try {
            if (way == 0) engine.destroy_plugin_node(node_id);
            if (way == 1) engine.destroy_all_plugin_chains();
            if (way == 2) DeviceTransactions::renumber(engine, {-1}, 0);  // drops the node's track
            FAIL() << "destroyed under its editor";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Close the native editor on the GUI thread before destroying its plugin");
        }
        // The refusal must come before anything is taken apart: after each attempt the same node
        // is still found under its id.
        EXPECT_EQ(engine.plugin_node(node_id), node);
    }
    EXPECT_TRUE(node->editor_in_use());
    // A native instrument has no controller state: it takes only none.
    EXPECT_TRUE(node->set_controller_state({}));
    EXPECT_FALSE(node->set_controller_state({1, 2}));
    lease.status(generation, changes, activity);
    EXPECT_EQ(lease.runtime->display_name(), "Zendri Synth");
    EXPECT_EQ(NativeEditorAccess::status(engine, node_id).generation, generation);
}

TEST_F(NativeEngine, EffectNodesAndTheirLease) {
    try {
        NativeEffectAccess::attach(engine, node_id);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Native effect is unavailable");
    }
    auto prepared = engine.prepare_native_plugin_node(ZENDRI_TEST_LIMITER, kLimiterCapability, kUuid);
    // The effect is published but not inserted into a chain, so no block runs it in this test.
    const std::uint32_t effect_id = engine.publish_prepared_plugin_node(prepared);
    ASSERT_NE(effect_id, 0u);
    const NativeEffectLease lease = NativeEffectAccess::attach(engine, effect_id);
    EXPECT_EQ(lease.library, ZENDRI_TEST_LIMITER);
    PluginNode* effect = engine.plugin_node(effect_id);
    EXPECT_TRUE(effect->supports_note_expression());  // the editor capability
    ASSERT_TRUE(effect->set_parameter(10, 0.5, false, 0, false));
    bool pending = false;
    std::uint64_t failures = 0;
    lease.status(pending, failures);
    // With no block to take it, the edit stays pending until the snapshot below, which must
    // deliver it without counting a failure.
    EXPECT_TRUE(pending);
    EXPECT_EQ(engine.snapshot_native_plugin_node(effect_id).size(), 48u);
    lease.status(pending, failures);
    EXPECT_FALSE(pending);
    EXPECT_EQ(failures, 0u);
    EXPECT_TRUE(engine.native_voice_snapshots(effect_id).empty());
}

// A render hears only its own events: live MIDI handed to the instrument while
// a render plays it, taken or refused with a reset asked for, is not in the
// file and does not cut the render's notes. The file equals a clean render.
TEST_F(NativeEngine, ARenderHearsOnlyItsOwnEvents) {
    const std::vector<ScheduledEvent> song{timeline_note(EventType::NoteOn, 0.0, 60),
                                           timeline_note(EventType::NoteOff, 1.5, 60)};
    // The renderer is given a pointer to the song, so the song is declared first and outlives it.
    auto renderer = make_engine_offline_renderer(engine, &song, {});
    test::TempDir dir;
    RenderConfig config;
    config.sample_rate = 48000.0;
    config.end_beat = 2.0;
    config.tail_seconds = 0.0;
    config.output_path = dir.file("clean.wav");
    const RenderResult clean = renderer->render(config);
    ASSERT_TRUE(clean.success) << clean.error;
    const std::vector<std::uint8_t> expected = test::read_bytes(config.output_path);
    ASSERT_FALSE(expected.empty());

    MidiInEvent taken;
    taken.source_id = 3;
    taken.status = 0x90;
    taken.data1 = 64;
    taken.data2 = 110;
    MidiInEvent refused = taken;
    refused.kind = 4;  // not a channel message
    // All the renders use the same renderer and node, so equal files also require that each one
    // starts from the same state and leaves nothing of the injected event behind for the next.
    for (const MidiInEvent& live : {taken, refused}) {
        SCOPED_TRACE(live.kind == 0 ? "taken" : "refused");
        config.output_path = dir.file(live.kind == 0 ? "taken.wav" : "refused.wav");
        int calls = 0;
        const RenderResult r = renderer->render(config, [&](const RenderProgress&) {
            // Injects the event once, in the middle of a render, from the progress callback.
            if (++calls == 10) native_midi(*node, live, 0);
        });
        ASSERT_TRUE(r.success) << r.error;
        // Without this check a render that reported progress fewer than ten times would pass with
        // no event injected.
        EXPECT_GE(calls, 10);
        EXPECT_TRUE(test::read_bytes(config.output_path) == expected);
    }
}

// A render that automates a parameter gives the live value back: with no
// block run since (no stream plays), the runtime answers it.
TEST_F(NativeEngine, ARenderGivesAnAutomatedParameterItsLiveValueBack) {
    const std::uint32_t id = automatable_parameter();
    ASSERT_NE(id, 0u);
    const double live = node->get_parameter(id);
    ScheduledEvent point{};
    point.type = EventType::PluginParameter;
    point.plugin_node_id = node_id;
    point.plugin_param_id = id;
    // The point goes to the far end of the range, at least 0.5 away from the live value: 0.3 is
    // automated to 1.0, and 0.8 to 0.0. A value left over from the render can therefore not pass
    // the 1e-6 tolerance.
    point.plugin_param_value = live > 0.5 ? 0.0 : 1.0;
    point.beat_position = 1.0;
    // Beat 1 at 120 beats a minute and 48 kHz, the same place as the beat position and inside the
    // note.
    point.sample_position = 24000;
    const std::vector<ScheduledEvent> song{timeline_note(EventType::NoteOn, 0.0, 60), point,
                                           timeline_note(EventType::NoteOff, 1.5, 60)};
    auto renderer = make_engine_offline_renderer(engine, &song, {});
    test::TempDir dir;
    RenderConfig config;
    config.sample_rate = 48000.0;
    config.end_beat = 2.0;
    config.tail_seconds = 0.0;
    config.output_path = dir.file("mix.wav");
    const RenderResult r = renderer->render(config);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_NEAR(node->get_parameter(id), live, 1e-6);
}

}  // namespace
}  // namespace zendri
