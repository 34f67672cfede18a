// The amp CLAP plug-in against a scripted runtime and editor: translation of
// host events, the editor's edit ring, start retries, host notifications,
// state, preset loading, parameters, ports and the editor's size.
#include "adapters/amp/clap_plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "adapters/amp/clap_ids.h"
#include "adapters/amp/clap_libraries.h"
#include "adapters/amp/clap_test_host.h"
#include "adapters/amp/fake_runtime.h"
#include "platform/clap/vendor.h"
#include "tests/support/alloc_trap.h"

namespace zendri::amp::clap {

zendri_amp_get_api_fn runtime_entry() { return &testing::FakeRuntime::get_api; }
zendri_amp_get_view_api_fn editor_entry() { return &testing::FakeView::get_api; }

namespace {

using testing::Audio;
using testing::FakeRuntime;
using testing::FakeView;
using testing::InputEvents;
using testing::OutputEvents;
using testing::Streams;
using testing::TestHost;

// 19 parameters, id 100 + index: 0 and 1 in dB (-24..24), 2 the bypass
// switch, 3 a switch, 5 in ms, 11..14 not automatable, the rest 0..10.
std::uint32_t parameters(std::uint32_t index, zendri_amp_parameter* out) {
    if (index >= ZENDRI_AMP_PARAMETER_COUNT || out->size < sizeof(zendri_amp_parameter))
        return ZENDRI_AMP_INVALID_ARGUMENT;
    out->id = 100 + index;
    out->flags = index >= 11 && index <= 14 ? 0 : ZENDRI_AMP_PARAMETER_AUTOMATABLE;
    if (index == 2) out->flags |= ZENDRI_AMP_PARAMETER_SWITCH | ZENDRI_AMP_PARAMETER_BYPASS;
    if (index == 3) out->flags |= ZENDRI_AMP_PARAMETER_SWITCH;
    out->minimum = index <= 1 ? -24.0f : 0.0f;
    out->maximum = index <= 1 ? 24.0f : index <= 3 ? 1.0f : 10.0f;
    out->initial = 0.0f;
    out->name = "Parameter";
    out->unit = index <= 1 ? "dB" : index == 5 ? "ms" : "";
    return ZENDRI_AMP_OK;
}

// What reached the runtime, in order: each flushed edit as `name` gives it,
// and the commands by their entry.
template <typename Name>
std::vector<std::string> runtime_order(const FakeRuntime& fake, Name name) {
    std::vector<std::string> order;
    std::size_t f = 0;
    for (const auto& call : fake.calls) {
        if (call == "flush" && f < fake.flushed.size()) {
            for (const auto& e : fake.flushed[f++]) order.push_back(name(e));
        } else if (call == "async_command" || call == "command") {
            order.push_back(call);
        }
    }
    return order;
}

template <typename T>
const T* ext(const clap_plugin* plugin, const char* id) {
    return static_cast<const T*>(plugin->get_extension(plugin, id));
}

// The runtime's answers to a preset load (ticket 4) and to the inspection
// of a ticket: `failed` (0: none) is the one that failed, for want of its
// model file.
testing::Answer load_or_inspect(const nlohmann::json& request, std::uint64_t failed) {
    if (request.value("op", "") != "device.inspect") return {ZENDRI_AMP_OK, nlohmann::json{{"ticket", 4}}.dump()};
    const bool mine = failed != 0 && request.value("ticket", std::uint64_t{0}) == failed;
    return {ZENDRI_AMP_OK, nlohmann::json{{"failed_ticket", mine ? failed : 0},
                                          {"error", ""},
                                          {"load_error", mine ? "model file not found" : "prepared"},
                                          {"ir_error", "cabinet prepared"}}
                               .dump()};
}

// A plug-in playing at 48 kHz whose runtime took a preset load of a file;
// null when any step failed.
const clap_plugin* playing_after_a_load(TestHost& host) {
    const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
    if (!plugin) return nullptr;
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    if (!plugin->init(plugin) || !plugin->activate(plugin, 48000.0, 1, 512) || !plugin->start_processing(plugin) ||
        !load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/p/mine.amppreset", nullptr)) {
        plugin->destroy(plugin);
        return nullptr;
    }
    return plugin;
}

class ClapPluginTest : public ::testing::Test {
protected:
    ClapPluginTest() {
        fake.api.parameter = parameters;
        fake.readback_record.requested = 1;
        fake.readback_record.settled = 1;
        plugin = Plugin::create(&host.host, kPluginId);
        EXPECT_NE(plugin, nullptr);
        EXPECT_TRUE(plugin->init(plugin));
        params = ext<clap_plugin_params>(plugin, CLAP_EXT_PARAMS);
    }
    ~ClapPluginTest() override { plugin->destroy(plugin); }

    void run(std::uint32_t max_frames = 512) {
        ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, max_frames));
        ASSERT_TRUE(plugin->start_processing(plugin));
    }
    clap_process_status process(Audio& audio, InputEvents* in = nullptr, OutputEvents* out = nullptr) {
        audio.process.in_events = in ? &in->list : nullptr;
        audio.process.out_events = out ? &out->list : nullptr;
        return plugin->process(plugin, &audio.process);
    }
    std::int32_t edit(std::uint32_t id, float value, std::uint32_t phase = 0) {
        return view.client.edit(view.client.context, id, value, phase, 7);
    }
    void open_editor() {
        const auto* gui = ext<clap_plugin_gui>(plugin, CLAP_EXT_GUI);
        ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    }
    std::int32_t command(const std::string& text) {
        return view.client.command(view.client.context, text.data(), std::uint32_t(text.size()));
    }
    // An editor command that keeps waiting: the edit before it cannot go in
    // when asked, and the runtime answers the command busy from then on.
    void wait_behind_a_command() {
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        ASSERT_EQ(edit(104, 3.0f), 0);
        ASSERT_EQ(command(kList), 0);
        fake.refuse.clear();
        fake.async_status = ZENDRI_AMP_BUSY;
    }
    // What the control table's description reports as left out of the host's
    // values (promptly with a runtime whose library answers a generation).
    std::uint64_t dropped_events() {
        const auto* table = ext<zendri_control_table>(plugin, clap_ext::kControl);
        char text[65536];
        std::uint32_t size = 0;
        EXPECT_EQ(table->describe(table->context, text, sizeof text, &size), 0u);
        return nlohmann::json::parse(text)["status"].value("dropped_events", std::uint64_t(999));
    }
    static constexpr const char* kList = R"({"op":"library.list"})";

    FakeRuntime fake;
    FakeView view;
    TestHost host;
    const clap_plugin* plugin = nullptr;
    const clap_plugin_params* params = nullptr;
};

TEST(ClapPluginCreate, OnlyTheAmpsIdForACompatibleHost) {
    FakeRuntime fake;
    FakeView view;
    TestHost host;
    EXPECT_EQ(Plugin::create(&host.host, kPresetProviderId), nullptr);
    EXPECT_EQ(Plugin::create(&host.host, nullptr), nullptr);
    EXPECT_EQ(Plugin::create(nullptr, kPluginId), nullptr);
    host.host.clap_version = {0, 9, 0};
    EXPECT_EQ(Plugin::create(&host.host, kPluginId), nullptr);
    host.host.clap_version = {1, 0, 0};
    const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->desc->name, "Zendri Amp");
    EXPECT_STREQ(plugin->desc->id, "audio.zendri.amp");
    EXPECT_STREQ(plugin->desc->version, "0.1.0");
    EXPECT_STREQ(plugin->desc->features[1], "distortion");
    EXPECT_EQ(plugin->desc->features[3], nullptr);
    plugin->destroy(plugin);
}

TEST(ClapPluginCreate, InitFailsWithoutRuntimeTableEditorTableOrInstance) {
    for (int failure = 0; failure < 4; ++failure) {
        FakeRuntime fake;
        FakeView view;
        TestHost host;
        fake.refuse_api = failure == 0;
        if (failure == 1) fake.api.minor = 0;
        view.refuse_table = failure == 2;
        fake.refuse_create = failure == 3;
        const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
        ASSERT_NE(plugin, nullptr);
        EXPECT_FALSE(plugin->init(plugin)) << failure;
        plugin->destroy(plugin);
        EXPECT_EQ(fake.destroyed, 0) << "no instance was made";
    }
}

TEST_F(ClapPluginTest, ActivationChecksTheSetUpBeforeTheRuntime) {
    struct Case {
        double rate;
        std::uint32_t min, max;
    };
    for (const Case& c : {Case{44100.5, 1, 512}, Case{48000, 0, 512}, Case{48000, 600, 512}, Case{0, 1, 512},
                          Case{192000, 1, 512}, Case{NAN, 1, 512}})
        EXPECT_FALSE(plugin->activate(plugin, c.rate, c.min, c.max)) << c.rate << " " << c.min;
    EXPECT_TRUE(fake.calls.empty());
    fake.refuse = {{"activate", ZENDRI_AMP_INVALID_ARGUMENT}};
    EXPECT_FALSE(plugin->activate(plugin, 88200, 1, 512));
    // Still inactive: the port configuration can change.
    EXPECT_TRUE(ext<clap_plugin_audio_ports_config>(plugin, CLAP_EXT_AUDIO_PORTS_CONFIG)->select(plugin, 1));
    fake.refuse.clear();
    EXPECT_TRUE(plugin->activate(plugin, 44100, 64, 1024));
    EXPECT_EQ(fake.last_config.sample_rate, 44100u);
    EXPECT_EQ(fake.last_config.max_frames, 1024u);
    EXPECT_EQ(fake.last_config.channels, 1u);
    EXPECT_FALSE(ext<clap_plugin_audio_ports_config>(plugin, CLAP_EXT_AUDIO_PORTS_CONFIG)->select(plugin, 2));
    plugin->deactivate(plugin);
    EXPECT_TRUE(ext<clap_plugin_audio_ports_config>(plugin, CLAP_EXT_AUDIO_PORTS_CONFIG)->select(plugin, 2));
}

TEST_F(ClapPluginTest, HostEventsBecomeRuntimeEventsAtTheirFrames) {
    run();
    InputEvents in;
    in.add(102, 0.7, 3);          // the bypass switch: truncated to 0
    in.add(100, 40.0, 10);        // clamped to the maximum
    in.add(100, 5.0, 20).note_id = 5;  // per note: not ours
    in.add(111, 1.0, 30);         // not automatable: a host value
    in.add(999, 1.0, 40);         // no such parameter
    in.add(104, NAN, 50);
    in.add(101, -1.5, 900);       // past the block: its last frame
    in.events.back().header.flags = 0;
    auto& foreign = in.add(104, 2.0, 60);
    foreign.header.space_id = 7;
    Audio audio(512);
    ASSERT_EQ(process(audio, &in), CLAP_PROCESS_CONTINUE);
    const std::vector<zendri_amp_event>& got = fake.processed_events;
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].id, 102u);
    EXPECT_EQ(got[0].value, 0.0f);
    EXPECT_EQ(got[0].frame, 3u);
    EXPECT_EQ(got[1].value, 24.0f);
    EXPECT_EQ(got[1].source, 0u);
    EXPECT_EQ(got[2].id, 111u);
    EXPECT_EQ(got[2].source, 3u);
    EXPECT_EQ(got[3].frame, 511u);
    EXPECT_EQ(got[3].value, -1.5f);
    EXPECT_EQ(audio.ol[0], 0.5f);
    EXPECT_EQ(audio.orr[0], 1.0f);
    EXPECT_EQ(audio.output.constant_mask, 0u);
}

TEST_F(ClapPluginTest, ABlockWithoutFramesFlushesItsEventsInChunks) {
    run();
    InputEvents in;
    for (int i = 0; i < 300; ++i) in.add(104, 1.0, std::uint32_t(i));
    Audio audio(0);
    ASSERT_EQ(process(audio, &in), CLAP_PROCESS_CONTINUE);
    ASSERT_EQ(fake.flushed.size(), 2u);
    EXPECT_EQ(fake.flushed[0].size(), 256u);
    EXPECT_EQ(fake.flushed[1].size(), 44u);
    EXPECT_EQ(fake.flushed[1].back().frame, 0u);
    EXPECT_TRUE(fake.processed_events.empty());
}

TEST_F(ClapPluginTest, UnusableBuffersOrAFailedBlockGiveSilenceAndAnError) {
    run();
    Audio failing(64);
    fake.refuse_process = true;
    EXPECT_EQ(process(failing), CLAP_PROCESS_ERROR);
    EXPECT_TRUE(failing.silent());
    fake.refuse_process = false;

    Audio mono(64, 1);  // the stereo configuration is selected
    EXPECT_EQ(process(mono), CLAP_PROCESS_ERROR);
    EXPECT_TRUE(mono.silent());

    Audio two_inputs(64);
    two_inputs.process.audio_inputs_count = 2;
    EXPECT_EQ(process(two_inputs), CLAP_PROCESS_ERROR);
    EXPECT_TRUE(two_inputs.silent());

    Audio no_output(64);
    no_output.output.data32 = nullptr;
    EXPECT_EQ(process(no_output), CLAP_PROCESS_ERROR);
    EXPECT_EQ(plugin->process(plugin, nullptr), CLAP_PROCESS_ERROR);
}

// The start is the runtime's answer, given at once: busy there means a
// restored state not in yet, and the host hears it. A block of the
// runtime's own that still holds it after the start makes the host's first
// block busy: that block is silence, reported as such and not as a failure,
// and the values it carried go in before the next block, which plays.
TEST_F(ClapPluginTest, TheStartIsTheRuntimesAnswerAndABusyBlockIsSilenceThatLosesNothing) {
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 512));
    fake.refuse = {{"start", ZENDRI_AMP_BUSY}};
    EXPECT_FALSE(plugin->start_processing(plugin));
    fake.refuse = {{"start", ZENDRI_AMP_REFUSED}};
    EXPECT_FALSE(plugin->start_processing(plugin));
    fake.refuse.clear();
    ASSERT_TRUE(plugin->start_processing(plugin));
    fake.busy_blocks = 1;
    InputEvents in;
    in.add(104, 3.0, 10);
    Audio first(64);
    EXPECT_EQ(process(first, &in), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE(first.silent());
    EXPECT_TRUE(fake.flushed.empty());
    Audio second(64);
    EXPECT_EQ(process(second), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(second.ol[0], 0.5f) << "the next block plays";
    EXPECT_EQ(second.output.constant_mask, 0u);
    ASSERT_EQ(fake.flushed.size(), 1u) << "the busy block's values go in before the next";
    ASSERT_EQ(fake.flushed[0].size(), 1u);
    EXPECT_EQ(fake.flushed[0][0].id, 104u);
    EXPECT_EQ(fake.flushed[0][0].value, 3.0f);
    // The process entry logs only its busy answer: the flush came between.
    const std::vector<std::string> expected = {"process busy", "flush"};
    EXPECT_EQ(std::vector<std::string>(fake.calls.end() - 2, fake.calls.end()), expected);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "start"), 3) << "started once, by the host";
    plugin->stop_processing(plugin);
    EXPECT_EQ(fake.calls.back(), "stop");
}

TEST_F(ClapPluginTest, EditorEditsAreAppliedOnceAndReturnToTheHost) {
    run();
    open_editor();
    EXPECT_EQ(edit(104, 1.0f, 1), 0);
    EXPECT_EQ(edit(104, 2.5f), 0);
    EXPECT_EQ(edit(104, 2.5f, 2), 0);
    EXPECT_EQ(host.flush_requests, 3);
    OutputEvents out;
    out.room = 2;  // the host's queue fills after two events
    Audio audio(64);
    process(audio, nullptr, &out);
    ASSERT_EQ(out.seen.size(), 2u);
    EXPECT_EQ(out.seen[0].type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(out.seen[1].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(out.seen[1].value, 2.5);
    EXPECT_EQ(out.seen[1].flags, std::uint32_t(CLAP_EVENT_IS_LIVE));
    EXPECT_EQ(fake.flushed.size(), 3u) << "the third edit is applied although the host took no more";
    out.room = 100;
    process(audio, nullptr, &out);
    ASSERT_EQ(out.seen.size(), 3u);
    EXPECT_EQ(out.seen[2].type, CLAP_EVENT_PARAM_GESTURE_END);
    EXPECT_EQ(fake.flushed.size(), 3u) << "never applied twice";
    EXPECT_EQ(fake.flushed[0][0].source, 1u);
    EXPECT_EQ(fake.flushed[0][0].gesture, 7u);

    // A refused edit waits at the head of the ring with those behind it.
    fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
    edit(105, 1.0f);
    edit(106, 1.0f);
    process(audio, nullptr, &out);
    EXPECT_EQ(out.seen.size(), 3u);
    fake.refuse.clear();
    params->flush(plugin, nullptr, &out.list);
    ASSERT_EQ(out.seen.size(), 5u);
    EXPECT_EQ(out.seen[3].id, 105u);
    EXPECT_EQ(out.seen[4].id, 106u);
}

TEST_F(ClapPluginTest, AFullRingRefusesValuesButKeepsRoomForGestureEnds) {
    run();
    open_editor();
    for (int i = 0; i < 237; ++i) ASSERT_EQ(edit(104, 1.0f), 0) << i;
    EXPECT_EQ(edit(104, 1.0f), 3);
    EXPECT_EQ(edit(104, 1.0f, 1), 3);
    EXPECT_EQ(edit(104, 0.0f, 2), 0);
    EXPECT_EQ(edit(104, 0.0f, 3), 0);
    OutputEvents out;
    Audio audio(64);
    process(audio, nullptr, &out);
    EXPECT_EQ(out.seen.size(), 239u);
    EXPECT_EQ(edit(104, 1.0f), 0);
}

TEST_F(ClapPluginTest, EditsWhileInactiveAreKeptAndAppliedAtActivation) {
    open_editor();
    // Nothing drains the ring while inactive, and an inactive runtime takes
    // no editor gestures: edits are kept without filling the ring.
    EXPECT_EQ(edit(104, 1.0f, 1), 0);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(edit(104, float(i % 10)), 0) << i;
    EXPECT_EQ(edit(105, 4.0f), 0);
    EXPECT_TRUE(fake.flushed.empty());
    OutputEvents out;
    params->flush(plugin, nullptr, &out.list);  // the host's flush while inactive
    EXPECT_TRUE(out.seen.empty());
    fake.flushed.clear();
    run();
    Audio audio(64);
    process(audio, nullptr, &out);
    ASSERT_EQ(out.seen.size(), 3u);
    EXPECT_EQ(out.seen[0].type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(out.seen[1].value, 9.0);
    EXPECT_EQ(out.seen[2].id, 105u);
    ASSERT_EQ(fake.flushed.size(), 3u) << "each applied once, as editor edits";
    EXPECT_EQ(fake.flushed[1][0].source, 1u);
    EXPECT_EQ(fake.flushed[1][0].gesture, 7u);
    EXPECT_EQ(edit(104, 0.0f, 2), 0);  // the gesture ends through the ring
    process(audio, nullptr, &out);
    ASSERT_EQ(out.seen.size(), 4u);
    EXPECT_EQ(out.seen[3].type, CLAP_EVENT_PARAM_GESTURE_END);

    // A gesture made whole while inactive leaves only its value.
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    edit(106, 1.0f, 1);
    edit(106, 2.0f);
    edit(106, 2.0f, 2);
    run();
    process(audio, nullptr, &out);
    ASSERT_EQ(out.seen.size(), 5u);
    EXPECT_EQ(out.seen[4].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(out.seen[4].id, 106u);
}

// A host state load overtakes every editor edit made before it, whether the
// audio side had not taken it yet or the instance was inactive and kept it:
// none reaches the runtime after the state, or the host as made after it.
// Gestures stay whole, and edits made after the load follow it.
TEST_F(ClapPluginTest, AStateLoadOvertakesTheEditsMadeBeforeIt) {
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        if (active) run();
        fake.calls.clear();
        fake.flushed.clear();
        ASSERT_EQ(edit(104, 0.0f, 1), 0);
        ASSERT_EQ(edit(104, 3.0f), 0);
        ASSERT_EQ(edit(105, 4.0f), 0);
        Streams s;
        s.bytes.assign(64, 's');
        ASSERT_TRUE(state->load(plugin, &s.in));
        ASSERT_EQ(edit(104, 0.0f, 2), 0);
        ASSERT_EQ(edit(106, 5.0f), 0);
        if (!active) run();
        Audio audio(64);
        OutputEvents out;
        process(audio, nullptr, &out);
        std::vector<std::pair<std::uint32_t, float>> applied;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch)
                if (e.phase == 0) applied.emplace_back(e.id, e.value);
        EXPECT_EQ(applied, (std::vector<std::pair<std::uint32_t, float>>{{106, 5.0f}}));
        std::vector<std::pair<std::uint32_t, double>> reported;
        int begins = 0, ends = 0;
        for (const auto& e : out.seen) {
            if (e.type == CLAP_EVENT_PARAM_VALUE) reported.emplace_back(e.id, e.value);
            begins += e.type == CLAP_EVENT_PARAM_GESTURE_BEGIN;
            ends += e.type == CLAP_EVENT_PARAM_GESTURE_END;
        }
        EXPECT_EQ(reported, (std::vector<std::pair<std::uint32_t, double>>{{106, 5.0}}));
        EXPECT_EQ(begins, ends);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// An editor command asked while an editor edit made just before cannot
// reach the runtime yet (the audio side holds it in a block): the call
// returns at once and the command waits in the plug-in. The edit is applied
// first, the command follows on the main thread's next turn, and an edit
// made after it comes after it. Until the command went out the editor reads
// that its answer is not there yet. A host's preset load asked then is not
// sent and answered "not available" (false, and on_error says why): it
// never waits, and the edits around it go on.
TEST_F(ClapPluginTest, ARequestWaitsForTheEditsMadeBeforeItWithoutWaitingForTheAudioThread) {
    run();
    open_editor();
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    const zendri_amp_view_client& client = view.client;
    for (const bool command : {true, false}) {
        SCOPED_TRACE(command ? "editor command" : "preset load");
        host.errors.clear();
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        ASSERT_EQ(edit(104, 3.0f), 0);
        if (command) {
            const std::string text = R"({"op":"factory.select","id":"factory.metal"})";
            ASSERT_EQ(client.command(client.context, text.data(), std::uint32_t(text.size())), 0);
            std::uint32_t length = 0;
            EXPECT_EQ(client.reply(client.context, nullptr, 0, &length), ZENDRI_AMP_BUSY);
        } else {
            EXPECT_FALSE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "factory.metal"));
            EXPECT_EQ(host.errors, std::vector<std::string>{"Zendri Amp is busy with an earlier change; try again"});
        }
        ASSERT_EQ(edit(105, 4.0f), 0);
        Audio audio(64);
        OutputEvents out;
        process(audio, nullptr, &out);
        plugin->on_main_thread(plugin);
        fake.refuse.clear();
        fake.calls.clear();
        fake.flushed.clear();
        process(audio, nullptr, &out);
        plugin->on_main_thread(plugin);
        process(audio, nullptr, &out);
        EXPECT_EQ(fake.calls, (command ? std::vector<std::string>{"flush", "async_command", "flush"}
                                       : std::vector<std::string>{"flush", "flush"}));
        ASSERT_EQ(fake.flushed.size(), 2u);
        EXPECT_EQ(fake.flushed[0][0].id, 104u);
        EXPECT_EQ(fake.flushed[1][0].id, 105u);
        ASSERT_EQ(out.seen.size(), 2u);
        EXPECT_EQ(out.seen[0].id, 104u);
        EXPECT_EQ(out.seen[1].id, 105u);
    }
}

// The host loads a state while the audio side is applying an editor edit
// made before it: the main thread cannot take the turn without waiting for
// the audio thread, so the load is answered "not available" and dropped.
// The host may load again once the block is done: the runtime then answers,
// and only an edit made after that load follows it.
TEST_F(ClapPluginTest, AStateLoadWhileTheAudioSideAppliesAnEditIsNotAvailable) {
    run();
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(32, 'r');
    Streams loaded;
    loaded.bytes.assign(64, 's');
    bool answer = true;
    fake.during_flush = [&] {
        answer = state->load(plugin, &loaded.in);
        edit(105, 4.0f);
    };
    ASSERT_EQ(edit(104, 3.0f), 0);
    fake.calls.clear();
    Audio audio(64);
    OutputEvents out;
    process(audio, nullptr, &out);
    EXPECT_FALSE(answer);
    plugin->on_main_thread(plugin);
    process(audio, nullptr, &out);
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"flush", "flush"})) << "nothing waited";
    ASSERT_EQ(fake.flushed.size(), 2u);
    EXPECT_EQ(fake.flushed[1][0].id, 105u);
    Streams saved;
    EXPECT_TRUE(state->save(plugin, &saved.out));
    EXPECT_EQ(saved.bytes, fake.state) << "what the runtime has";

    Streams again;
    again.bytes.assign(64, 't');
    const int rescans = host.rescans;
    ASSERT_TRUE(state->load(plugin, &again.in));
    EXPECT_EQ(host.rescans, rescans + 1);
    EXPECT_EQ(fake.restored, again.bytes);
}

// A state load the runtime cannot take (busy, or refused for good) is
// answered false at the call and never sent again: the plug-in keeps no
// load the host heard of as refused, and no main-thread turn retries one
// (a busy runtime may keep the caller for a while on each try).
TEST_F(ClapPluginTest, AStateLoadTheRuntimeCannotTakeIsAnsweredFalseOnce) {
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    run();
    open_editor();
    for (const std::uint32_t status : {ZENDRI_AMP_BUSY, ZENDRI_AMP_REFUSED}) {
        SCOPED_TRACE(status);
        Streams loaded;
        loaded.bytes.assign(64, char('a' + status));
        fake.refuse = {{"set_state", status}};
        fake.calls.clear();
        EXPECT_FALSE(state->load(plugin, &loaded.in));
        for (int i = 0; i < 3; ++i) plugin->on_main_thread(plugin);
        fake.refuse.clear();
        plugin->on_main_thread(plugin);
        EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "set_state"), 1);
    }
    // Behind an editor command the runtime keeps answering busy, a load is
    // not available at all: nothing is tried on later turns, even once the
    // command went out and the runtime would answer the load busy.
    wait_behind_a_command();
    plugin->on_main_thread(plugin);
    Streams loaded;
    loaded.bytes.assign(64, 'w');
    fake.calls.clear();
    fake.restored.clear();
    EXPECT_FALSE(state->load(plugin, &loaded.in));
    for (int i = 0; i < 3; ++i) plugin->on_main_thread(plugin);
    fake.async_status = ZENDRI_AMP_OK;
    fake.refuse = {{"set_state", ZENDRI_AMP_BUSY}};
    for (int i = 0; i < 3; ++i) plugin->on_main_thread(plugin);
    fake.refuse.clear();
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "async_command"), 5);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "set_state"), 0);
    EXPECT_TRUE(fake.restored.empty());
    EXPECT_TRUE(host.errors.empty());
}

// Edits kept while inactive, a gesture among them, and a state load behind
// an editor command that waits (it outlives a deactivation): the load is
// answered false and overtakes nothing, so the kept edits reach the runtime
// once it is active again. A save meanwhile fails: the kept value cannot go
// in ahead of the command, and the runtime's state lacks it.
TEST_F(ClapPluginTest, AStateLoadBehindAWaitingCommandLosesNoKeptEdit) {
    run();
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(32, 'r');
    wait_behind_a_command();
    plugin->on_main_thread(plugin);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    ASSERT_EQ(edit(106, 0.0f, 1), 0);
    ASSERT_EQ(edit(106, 9.0f), 0);
    Streams loaded;
    loaded.bytes.assign(64, 's');
    EXPECT_FALSE(state->load(plugin, &loaded.in));
    Streams before;
    EXPECT_FALSE(state->save(plugin, &before.out));
    fake.flushed.clear();
    fake.calls.clear();
    run();
    Streams after;
    EXPECT_TRUE(state->save(plugin, &after.out));
    EXPECT_EQ(after.bytes, fake.state);
    fake.async_status = ZENDRI_AMP_OK;
    fake.refuse = {{"set_state", ZENDRI_AMP_REFUSED}};  // would a load go out now, the runtime refuses it
    Audio audio(64);
    OutputEvents out;
    for (int i = 0; i < 3; ++i) {
        plugin->on_main_thread(plugin);
        process(audio, nullptr, &out);
    }
    fake.refuse.clear();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> applied;  // id, phase
    for (const auto& flushed : fake.flushed)
        for (const auto& e : flushed) applied.emplace_back(e.id, e.phase);
    EXPECT_EQ(applied, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{106, 1}, {106, 0}}));
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "set_state"), 0);
}

// Edits kept while inactive around editor commands that wait through the
// deactivation reach the runtime in the order made: one made before a
// command before it, one made after it after it.
TEST_F(ClapPluginTest, KeptEditsAndWaitingCommandsReachTheRuntimeInTheOrderMade) {
    run();
    open_editor();
    wait_behind_a_command();
    plugin->on_main_thread(plugin);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    ASSERT_EQ(edit(106, 9.0f), 0);
    ASSERT_EQ(edit(107, 0.0f, 1), 0);
    ASSERT_EQ(command(R"({"op":"factory.select","id":"factory.metal"})"), 0);
    ASSERT_EQ(edit(107, 2.0f), 0);
    ASSERT_EQ(edit(108, 0.0f, 1), 0);
    ASSERT_EQ(edit(108, 3.0f), 0);
    ASSERT_EQ(edit(108, 0.0f, 2), 0);
    run();
    fake.async_status = ZENDRI_AMP_OK;
    fake.calls.clear();
    fake.flushed.clear();
    fake.async_text.clear();
    Audio audio(64);
    OutputEvents out;
    for (int i = 0; i < 3; ++i) {
        plugin->on_main_thread(plugin);
        process(audio, nullptr, &out);
    }
    const auto order = runtime_order(fake, [](const zendri_amp_event& e) {
        return std::to_string(e.id) + ":" + std::to_string(e.phase);
    });
    EXPECT_EQ(order, (std::vector<std::string>{"async_command", "106:0", "107:1", "async_command", "107:0", "108:0"}));
    EXPECT_NE(fake.async_text.find("factory.select"), std::string::npos);
    std::vector<std::pair<clap_id, std::uint16_t>> heard;  // the edit before the first command too
    for (const auto& e : out.seen) heard.emplace_back(e.id, e.type);
    EXPECT_EQ(heard, (std::vector<std::pair<clap_id, std::uint16_t>>{{104, CLAP_EVENT_PARAM_VALUE},
                                                                      {106, CLAP_EVENT_PARAM_VALUE},
                                                                      {107, CLAP_EVENT_PARAM_GESTURE_BEGIN},
                                                                      {107, CLAP_EVENT_PARAM_VALUE},
                                                                      {108, CLAP_EVENT_PARAM_VALUE}}));
}

// A save while inactive answers the sound the edits kept since the
// deactivation make: they go to the inactive runtime first, once, and the
// host rescans the values it did not hear as edits, from its next
// main-thread callback. A runtime that cannot take them for the moment makes
// the save fail, never answer a state without them.
TEST_F(ClapPluginTest, ASaveWhileInactiveHoldsTheEditsKeptSinceTheDeactivation) {
    run();
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(32, 'r');
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    ASSERT_EQ(edit(106, 9.0f), 0);
    ASSERT_EQ(edit(107, 2.0f), 0);
    fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
    Streams refused;
    EXPECT_FALSE(state->save(plugin, &refused.out));
    fake.refuse.clear();
    fake.flushed.clear();
    const int rescans = host.rescans;
    fake.during_flush = [&] { fake.state.assign(32, 'e'); };  // the runtime's state once an edit is in
    Streams saved;
    EXPECT_TRUE(state->save(plugin, &saved.out));
    EXPECT_EQ(saved.bytes, std::vector<char>(32, 'e'));
    plugin->on_main_thread(plugin);
    EXPECT_GT(host.rescans, rescans);
    run();
    Audio audio(64);
    OutputEvents out;
    process(audio, nullptr, &out);
    std::vector<std::pair<std::uint32_t, float>> applied;
    for (const auto& batch : fake.flushed)
        for (const zendri_amp_event& e : batch) applied.emplace_back(e.id, e.value);
    EXPECT_EQ(applied, (std::vector<std::pair<std::uint32_t, float>>{{106, 9.0f}, {107, 2.0f}})) << "each once";
}

// Active but stopped, no block puts in a value the host sent with a busy
// block: a save puts it in first, and is refused while the runtime is busy
// for it rather than answering the older sound.
TEST_F(ClapPluginTest, ASaveWhileStoppedHoldsTheValuesABusyBlockOwes) {
    run();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(32, 'r');
    fake.busy_blocks = 1;
    InputEvents in;
    in.add(104, 3.0, 10);
    Audio busy(64);
    ASSERT_EQ(process(busy, &in), CLAP_PROCESS_CONTINUE);
    plugin->stop_processing(plugin);
    fake.flushed.clear();
    fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
    Streams refused;
    EXPECT_FALSE(state->save(plugin, &refused.out)) << "a save without the owed value";
    fake.refuse.clear();
    fake.flushed.clear();
    fake.during_flush = [&] { fake.state.assign(32, 'h'); };  // the runtime's state once the value is in
    Streams saved;
    EXPECT_TRUE(state->save(plugin, &saved.out));
    EXPECT_EQ(saved.bytes, std::vector<char>(32, 'h'));
    std::vector<std::pair<std::uint32_t, float>> applied;
    for (const auto& batch : fake.flushed)
        for (const zendri_amp_event& e : batch) applied.emplace_back(e.id, e.value);
    EXPECT_EQ(applied, (std::vector<std::pair<std::uint32_t, float>>{{104, 3.0f}}));
}

// Edits kept while inactive, then a preset or an editor command sent to the
// inactive runtime: no value kept before it plays over it at the
// activation. They reach the runtime before it. While the inactive runtime
// cannot take them for the moment, a command waits behind them.
TEST_F(ClapPluginTest, AKeptEditDoesNotPlayOverAPresetOrCommandSentWhileInactive) {
    open_editor();
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    enum Case { preset, command_taken, command_waits };
    for (const Case c : {preset, command_taken, command_waits}) {
        SCOPED_TRACE(c);
        run();
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        fake.calls.clear();
        fake.flushed.clear();
        ASSERT_EQ(edit(106, 9.0f), 0);
        const bool refused = c == command_waits;
        if (refused) fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        if (c == preset)
            ASSERT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "factory.metal"));
        else
            ASSERT_EQ(command(R"({"op":"factory.select","id":"factory.metal"})"), 0);
        ASSERT_EQ(edit(108, 3.0f), 0);
        plugin->on_main_thread(plugin);  // still inactive
        if (refused) {
            fake.refuse.clear();
            fake.calls.clear();  // the refused tries
            fake.flushed.clear();
        }
        run();
        Audio audio(64);
        OutputEvents out;
        for (int i = 0; i < 2; ++i) {
            plugin->on_main_thread(plugin);
            process(audio, nullptr, &out);
        }
        const auto order = runtime_order(fake, [](const zendri_amp_event& e) {
            return std::to_string(e.id) + "=" + std::to_string(int(e.value));
        });
        const std::vector<std::vector<std::string>> expected{{"106=9", "command", "108=3"},
                                                             {"106=9", "async_command", "108=3"},
                                                             {"106=9", "async_command", "108=3"}};
        EXPECT_EQ(order, expected[c]);
        std::vector<clap_id> heard;
        for (const auto& e : out.seen) heard.push_back(e.id);
        EXPECT_EQ(heard, (c == command_waits ? std::vector<clap_id>{106, 108} : std::vector<clap_id>{108}));
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// An editor edit the audio side had not taken when the host deactivated,
// then one of the same control kept while inactive: whatever settles the
// kept one (a save, an editor command, a host value) puts the older one in
// first, so the last edit made is the one that stays.
TEST_F(ClapPluginTest, AnEditLeftInTheRingAtTheDeactivationGoesInBeforeTheKeptOnes) {
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(16, 'x');
    for (const std::string via : {"save", "command", "host value"}) {
        SCOPED_TRACE(via);
        run();
        Audio audio(64);
        OutputEvents out;
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};  // the audio side cannot take it in its block
        ASSERT_EQ(edit(106, 1.0f), 0);
        process(audio, nullptr, &out);
        fake.refuse.clear();
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        ASSERT_EQ(edit(106, 9.0f), 0);
        fake.calls.clear();
        fake.flushed.clear();
        if (via == "save") {
            Streams saved;
            EXPECT_TRUE(state->save(plugin, &saved.out));
        } else if (via == "command") {
            EXPECT_EQ(command(kList), 0);
        } else {
            InputEvents in;
            in.add(107, 4.0);
            params->flush(plugin, &in.list, nullptr);
        }
        run();
        for (int i = 0; i < 3; ++i) {
            process(audio, nullptr, &out);
            plugin->on_main_thread(plugin);
        }
        std::vector<std::string> values;
        for (const std::string& e : runtime_order(fake, [](const zendri_amp_event& e) {
                 return std::to_string(e.id) + "=" + std::to_string(int(e.value));
             }))
            if (e.rfind("106=", 0) == 0) values.push_back(e);
        EXPECT_EQ(values, (std::vector<std::string>{"106=1", "106=9"}));
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// A preset asked for while inactive, with a kept edit the runtime cannot
// take before it for the moment: the preset is not available then (as a
// state load is), and the edit stays. One the runtime took that fails later
// is reported and overtook nothing: the kept edit went in before it.
TEST_F(ClapPluginTest, AKeptEditOutlivesAPresetThatDidNotLand) {
    open_editor();
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    fake.handler = [](const nlohmann::json& request) -> testing::Answer {
        if (request.value("op", "") == "device.inspect")
            return {ZENDRI_AMP_OK, nlohmann::json{{"failed_ticket", 4}, {"error", "Request failed"},
                                                  {"load_error", "model file not found"}}
                                       .dump()};
        return {ZENDRI_AMP_OK, nlohmann::json{{"ticket", 4}}.dump()};
    };
    for (const bool busy : {true, false}) {
        SCOPED_TRACE(busy ? "runtime busy at the load" : "runtime free at the load");
        run();
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        ASSERT_EQ(edit(106, 9.0f), 0);
        if (busy) fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        zendri_amp_readback& r = fake.readback_record;
        r = {};
        r.size = sizeof r;
        r.applied = r.settled = 3;
        r.requested = 4;
        EXPECT_EQ(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "factory.metal"), !busy);
        fake.refuse.clear();
        fake.calls.clear();
        fake.flushed.clear();
        const std::size_t errors = host.errors.size();
        r.flags = ZENDRI_AMP_READBACK_REQUEST_FAILED;
        plugin->on_main_thread(plugin);
        run();
        Audio audio(64);
        OutputEvents out;
        for (int i = 0; i < 3; ++i) {
            process(audio, nullptr, &out);
            plugin->on_main_thread(plugin);
        }
        const auto order = runtime_order(fake, [](const zendri_amp_event& e) {
            return std::to_string(e.id) + "=" + std::to_string(int(e.value));
        });
        EXPECT_EQ(std::count(order.begin(), order.end(), "106=9"), busy ? 1 : 0) << "in before the preset, or after";
        EXPECT_EQ(host.errors.size(), errors + (busy ? 0 : 1));
        r.flags = 0;
        r.requested = r.settled = r.applied = 1;
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// A kept value the inactive runtime refuses for good is left out, as the
// ring leaves such an edit out: the saves and editor commands behind it go
// on, and the host never hears it as an edit.
TEST_F(ClapPluginTest, AKeptValueRefusedForGoodIsLeftOutAndTheRestGoesOn) {
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(16, 'x');
    run();
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    ASSERT_EQ(edit(105, 4.0f), 0);
    ASSERT_EQ(edit(106, 9.0f), 0);
    fake.refused_flush = 105;
    fake.calls.clear();
    fake.flushed.clear();
    Streams saved;
    EXPECT_TRUE(state->save(plugin, &saved.out));
    ASSERT_EQ(edit(107, 2.0f), 0);
    EXPECT_EQ(command(kList), 0);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "async_command"), 1);
    fake.refused_flush = 0;
    run();
    Audio audio(64);
    OutputEvents out;
    for (int i = 0; i < 2; ++i) {
        process(audio, nullptr, &out);
        plugin->on_main_thread(plugin);
    }
    const auto order = runtime_order(fake, [](const zendri_amp_event& e) {
        return std::to_string(e.id) + "=" + std::to_string(int(e.value));
    });
    EXPECT_EQ(order, (std::vector<std::string>{"105=4", "106=9", "107=2", "async_command"}));
    for (const auto& e : out.seen) EXPECT_NE(e.id, 105u);
}

// The host sets a value while inactive (its flush), after an editor edit
// kept then: the edit reaches the runtime first, and the host's value stays.
TEST_F(ClapPluginTest, AKeptEditDoesNotPlayOverALaterHostValue) {
    open_editor();
    run();
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    fake.flushed.clear();
    ASSERT_EQ(edit(106, 9.0f), 0);
    InputEvents in;
    in.add(106, 2.0);
    params->flush(plugin, &in.list, nullptr);
    run();
    Audio audio(64);
    process(audio);
    std::vector<std::pair<std::uint32_t, float>> applied;
    for (const auto& batch : fake.flushed)
        for (const zendri_amp_event& e : batch) applied.emplace_back(e.id, e.value);
    EXPECT_EQ(applied, (std::vector<std::pair<std::uint32_t, float>>{{106, 9.0f}, {106, 2.0f}}));
}

// An editor value kept while inactive enters at the activation even behind a
// ring the host has not drained yet: none stays kept into the active period,
// to land over a newer edit of its control at the next save or activation.
// Past activations with no block between them (the room left for kept values
// used up), a value still kept goes in before any edit made after it.
TEST_F(ClapPluginTest, AKeptValueNeverLandsOverANewerEditOfItsControl) {
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(32, 'r');
    Audio audio(64);
    OutputEvents out;
    auto cycle = [&] {
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    };
    for (const int idle_activations : {0, 8}) {
        SCOPED_TRACE(idle_activations);
        run();
        while (edit(104, 1.0f) == 0) {  // a drag the host has taken no block for
        }
        for (int i = 0; i < idle_activations; ++i) {
            cycle();
            for (std::uint32_t id = 100; id < 100 + ZENDRI_AMP_PARAMETER_COUNT; ++id) {
                ASSERT_EQ(edit(id, 0.0f, 1), 0);
                ASSERT_EQ(edit(id, 1.0f), 0);
            }
            run();
        }
        cycle();
        fake.flushed.clear();
        ASSERT_EQ(edit(106, 9.0f), 0);
        run();
        for (int i = 0; i < 2; ++i) process(audio, nullptr, &out);
        ASSERT_EQ(edit(106, 2.0f), 0);
        for (int i = 0; i < 2; ++i) process(audio, nullptr, &out);
        cycle();
        Streams saved;
        EXPECT_TRUE(state->save(plugin, &saved.out));
        run();
        for (int i = 0; i < 2; ++i) process(audio, nullptr, &out);
        std::vector<float> values;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch)
                if (e.id == 106 && e.phase == 0) values.push_back(e.value);
        ASSERT_GE(values.size(), 2u);
        EXPECT_EQ(std::vector<float>(values.end() - 2, values.end()), (std::vector<float>{9.0f, 2.0f}));
        cycle();
    }
}

// A kept value the playing sound refuses, while a sound asked for is still
// coming: it may be that sound's, so a save while inactive keeps it (and
// fails, its state lacking the value) as the ring keeps such an edit. Once
// the sound lands the value reaches it.
TEST_F(ClapPluginTest, AKeptValueRefusedWhileASoundIsComingWaitsForIt) {
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(16, 'x');
    for (const bool save_first : {false, true}) {
        SCOPED_TRACE(save_first ? "saved while inactive" : "no save");
        run();
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        fake.readback_record.requested = 3;
        fake.readback_record.settled = 1;
        fake.refused_flush = 105;
        ASSERT_EQ(edit(105, 4.0f), 0);
        if (save_first) {
            Streams saved;
            EXPECT_FALSE(state->save(plugin, &saved.out));
        }
        fake.flushed.clear();
        fake.readback_record.settled = 3;
        fake.refused_flush = 0;
        run();
        Audio audio(64);
        OutputEvents out;
        for (int i = 0; i < 2; ++i) {
            process(audio, nullptr, &out);
            plugin->on_main_thread(plugin);
        }
        int landed = 0;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch) landed += e.id == 105 && e.value == 4.0f;
        EXPECT_EQ(landed, 1);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// Editor values made before a host value of the same parameter, still
// waiting behind an editor command when the host's reaches the runtime, are
// older and yield to it: played or inactive alike, the host's value stays
// and the host hears nothing of the older edit. An edit of another
// parameter waiting beside it still goes in.
TEST_F(ClapPluginTest, AHostValueReplacesOlderEditorValuesThatStillWait) {
    open_editor();
    for (const bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "playing" : "inactive");
        run();
        Audio audio(64);
        OutputEvents out;
        if (playing) {
            wait_behind_a_command();
        } else {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
            fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};  // the inactive runtime busy for a moment
            ASSERT_EQ(edit(105, 1.0f), 0);
            ASSERT_EQ(command(kList), 0);  // waits behind the kept 105
            fake.refuse.clear();
        }
        ASSERT_EQ(edit(106, 9.0f), 0);  // made after the command, which keeps it waiting
        ASSERT_EQ(edit(107, 4.0f), 0);
        fake.flushed.clear();
        InputEvents in;
        in.add(106, 2.0);  // made last
        if (playing)
            process(audio, &in, &out);
        else
            params->flush(plugin, &in.list, nullptr);
        fake.async_status = ZENDRI_AMP_OK;
        plugin->on_main_thread(plugin);
        if (!playing) run();
        for (int i = 0; i < 3; ++i) {
            process(audio, nullptr, &out);
            plugin->on_main_thread(plugin);
        }
        std::vector<std::pair<std::uint32_t, float>> values;  // reached the runtime after the host's value
        bool after = playing;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch) {
                if (after && e.phase == 0 && (e.id == 106 || e.id == 107)) values.emplace_back(e.id, e.value);
                if (e.id == 106 && e.value == 2.0f) after = true;
            }
        EXPECT_EQ(values, (std::vector<std::pair<std::uint32_t, float>>{{107, 4.0f}}));
        for (const auto& e : out.seen) EXPECT_FALSE(e.id == 106 && e.type == CLAP_EVENT_PARAM_VALUE) << e.value;
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// A save while inactive behind an editor command still waiting, the runtime
// free again: the command goes out first, then the value kept after it, and
// the save answers the state they make.
TEST_F(ClapPluginTest, ASaveSendsTheWaitingCommandBeforeTheValuesKeptAfterIt) {
    run();
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(32, 'r');
    wait_behind_a_command();
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    fake.async_status = ZENDRI_AMP_OK;
    ASSERT_EQ(edit(106, 9.0f), 0);
    fake.calls.clear();
    fake.flushed.clear();
    Streams saved;
    EXPECT_TRUE(state->save(plugin, &saved.out));
    EXPECT_EQ(saved.bytes, fake.state);
    const auto order = runtime_order(fake, [](const zendri_amp_event& e) {
        return std::to_string(e.id) + "=" + std::to_string(int(e.value));
    });
    EXPECT_EQ(order, (std::vector<std::string>{"104=3", "async_command", "106=9"}));
}

// A host block that comes while the main thread holds the edit turn for a
// request, putting in the editor's edits made before it: the editor's
// older value of the same parameter does not go in after the host's.
TEST_F(ClapPluginTest, AHostBlockWhileTheMainThreadAppliesEditsKeepsItsValue) {
    run();
    open_editor();
    fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
    ASSERT_EQ(edit(104, 3.0f), 0);
    ASSERT_EQ(edit(106, 9.0f), 0);
    ASSERT_EQ(command(kList), 0);  // waits for both
    fake.refuse.clear();
    Audio audio(64);
    OutputEvents out;
    InputEvents in;
    in.add(106, 2.0);
    bool blocked = false;
    fake.during_flush = [&] {  // the audio thread's block, while 104 goes in
        process(audio, &in, &out);
        blocked = true;
    };
    fake.flushed.clear();
    plugin->on_main_thread(plugin);
    ASSERT_TRUE(blocked);
    EXPECT_EQ(fake.processed_events.size(), 1u);
    for (int i = 0; i < 2; ++i) {
        process(audio, nullptr, &out);
        plugin->on_main_thread(plugin);
    }
    for (const auto& batch : fake.flushed)
        for (const zendri_amp_event& e : batch) EXPECT_FALSE(e.id == 106 && e.value == 9.0f);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "async_command"), 1);
}

// Past the stated bound an editor command is refused at the call.
TEST_F(ClapPluginTest, WaitingCommandsAreBounded) {
    run();
    open_editor();
    wait_behind_a_command();
    for (std::size_t i = 1; i < Plugin::kMaxWaitingRequests; ++i) ASSERT_EQ(command(kList), 0) << i;
    EXPECT_EQ(command(kList), ZENDRI_AMP_BUSY);
    fake.async_status = ZENDRI_AMP_OK;
    fake.calls.clear();
    plugin->on_main_thread(plugin);
    EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "async_command"),
              std::ptrdiff_t(Plugin::kMaxWaitingRequests));
}

// An editor edit the playing sound refuses, made before an editor command
// beside a good one: the good one is applied and reported, the command goes
// out, and the refused one is left out unheard. While a sound asked for
// earlier is still coming it may be the one the edit was made for: the
// command then waits for it, and the edit lands on it.
TEST_F(ClapPluginTest, ARefusedEditBeforeACommandIsLeftOutUnlessItsSoundIsComing) {
    run();
    open_editor();
    const zendri_amp_view_client& client = view.client;
    for (const bool coming : {false, true}) {
        SCOPED_TRACE(coming ? "a sound still coming" : "settled");
        fake.readback_record.requested = coming ? 3 : 1;
        fake.readback_record.settled = 1;
        fake.refused_flush = 105;
        fake.calls.clear();
        ASSERT_EQ(edit(104, 3.0f), 0);
        ASSERT_EQ(edit(105, 1.0f), 0);
        const std::string text = R"({"op":"library.list"})";
        ASSERT_EQ(client.command(client.context, text.data(), std::uint32_t(text.size())), 0);
        Audio audio(64);
        OutputEvents out;
        process(audio, nullptr, &out);
        plugin->on_main_thread(plugin);
        if (coming) {
            EXPECT_EQ(std::count(fake.calls.begin(), fake.calls.end(), "async_command"), 0);
            fake.readback_record.settled = 3;
            fake.refused_flush = 0;
            process(audio, nullptr, &out);
            plugin->on_main_thread(plugin);
        }
        EXPECT_EQ(fake.calls.back(), "async_command");
        std::vector<clap_id> heard;
        for (const auto& e : out.seen) heard.push_back(e.id);
        EXPECT_EQ(heard, (coming ? std::vector<clap_id>{104, 105} : std::vector<clap_id>{104}));
        fake.refused_flush = 0;
    }
}

// A save while inactive holds all the editor's work made before it: an edit
// the ring still holds, a command waiting behind it, values kept since the
// deactivation, whether or not any value was kept. They go in first, in the
// order made; what cannot go in fails the save.
TEST_F(ClapPluginTest, ASaveWhileInactiveHoldsEveryEditAndCommandMadeBeforeIt) {
    open_editor();
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    const auto name = [](const zendri_amp_event& e) { return std::to_string(e.id) + "=" + std::to_string(int(e.value)); };
    struct Case {
        bool command, kept;
        std::vector<std::string> sent;
    };
    for (const Case& c : {Case{false, false, {"104=3"}}, Case{true, false, {"104=3", "async_command"}},
                          Case{true, true, {"104=3", "async_command", "106=9"}}}) {
        SCOPED_TRACE(::testing::PrintToString(c.sent));
        run();
        fake.state.assign(32, 'r');
        if (c.command) wait_behind_a_command();
        else ASSERT_EQ(edit(104, 3.0f), 0);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        fake.async_status = ZENDRI_AMP_OK;
        if (c.kept) { ASSERT_EQ(edit(106, 9.0f), 0); }
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        Streams refused;
        EXPECT_FALSE(state->save(plugin, &refused.out)) << "the edit could not go in";
        fake.refuse.clear();
        fake.calls.clear();
        fake.flushed.clear();
        fake.during_flush = [&] { fake.state.assign(32, 'e'); };  // the runtime's state once an edit is in
        Streams saved;
        EXPECT_TRUE(state->save(plugin, &saved.out));
        EXPECT_EQ(saved.bytes, std::vector<char>(32, 'e'));
        EXPECT_EQ(runtime_order(fake, name), c.sent);
        fake.during_flush = nullptr;
    }
}

// The host's value of a control is newer than every editor value of it made
// before it that has not reached the runtime yet: kept behind a full ring
// while active, or waiting for a sound still coming (the host's own refused
// by the playing sound, and counted as left out). None lands after it.
TEST_F(ClapPluginTest, NoOlderEditorValueLandsAfterAHostValue) {
    open_editor();
    fake.handler = [](const nlohmann::json&) { return testing::Answer{ZENDRI_AMP_OK, R"({"generation":1})"}; };
    const auto dropped = [&] { return dropped_events(); };
    Audio audio(64);
    OutputEvents out;
    enum Path { kept_active, coming_flush, coming_block };
    for (const Path path : {kept_active, coming_flush, coming_block}) {
        SCOPED_TRACE(int(path));
        fake.readback_record.requested = fake.readback_record.settled = 1;
        run();
        const std::uint64_t dropped_before = dropped();
        if (path == kept_active) {
            // Activations with no block between them fill the ring with kept
            // values: the editor's next value is kept while active.
            for (int cycle = 0; cycle < 40; ++cycle) {
                plugin->stop_processing(plugin);
                plugin->deactivate(plugin);
                for (std::uint32_t id = 100; id < 119; ++id)
                    if (id != 105) { ASSERT_EQ(edit(id, float(cycle % 10)), 0); }
                run();
            }
        } else {
            if (path == coming_flush) {
                plugin->stop_processing(plugin);
                plugin->deactivate(plugin);
            }
            // A sound asked for is being prepared; the playing one refuses 105.
            fake.readback_record.requested = 3;
            fake.refused_flush = fake.refused_event = 105;
        }
        ASSERT_EQ(edit(105, 4.0f), 0);
        if (path == coming_block) process(audio, nullptr, &out);  // 105 = 4 waits for the sound
        InputEvents in;
        in.add(105, 8.0);
        in.add(106, 6.0);
        if (path == coming_flush) params->flush(plugin, &in.list, &out.list);
        else process(audio, &in, &out);
        if (path == coming_flush) {
            // The batch the sound refuses for 105 still brings 106 in.
            bool six = false;
            for (const auto& batch : fake.flushed) {
                bool has105 = false, has106 = false;
                for (const zendri_amp_event& e : batch) {
                    has105 |= e.id == 105;
                    has106 |= e.id == 106 && e.value == 6.0f;
                }
                six |= has106 && !has105;
            }
            EXPECT_TRUE(six);
        }
        fake.readback_record.settled = 3;  // the sound lands
        fake.refused_flush = fake.refused_event = 0;
        fake.flushed.clear();
        fake.processed_events.clear();
        if (path == coming_flush) run();
        for (int i = 0; i < 8; ++i) {
            plugin->on_main_thread(plugin);
            process(audio, nullptr, &out);
        }
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch) EXPECT_FALSE(e.id == 105 && e.value == 4.0f) << "landed late";
        for (const auto& e : out.seen) EXPECT_FALSE(e.id == 105 && e.value == 4.0) << "told";
        EXPECT_EQ(dropped() - dropped_before, path == kept_active ? 0u : 1u) << "the host's 105 = 8, refused";
        out.seen.clear();
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// A host flush the runtime answers busy for a moment: the host's value goes
// in later, before every editor value of the same control made after it and
// after none made before it, whatever settles the kept values next (the
// activation, a host flush of another control, an editor command, a save).
// The editor's older value (kept while inactive, or waiting in the ring
// while active) never lands; its newer one is the last to land. A host
// value the sound then refuses for good is counted as left out.
TEST_F(ClapPluginTest, AHostFlushRefusedBusyGoesInLaterInTheOrderMade) {
    open_editor();
    fake.handler = [](const nlohmann::json&) { return testing::Answer{ZENDRI_AMP_OK, R"({"generation":1})"}; };
    enum Next { activation, host_flush, editor_command, save };
    struct Case {
        const char* name;
        bool inactive, editor_first;
        Next next;
        bool refused = false;  // the sound refuses 105 once the host's value goes in
    };
    for (const Case c : {Case{"inactive, the editor's value before", true, true, activation},
                         Case{"active, not processing, the editor's value before", false, true, activation},
                         Case{"inactive, the editor's value after, then the activation", true, false, activation},
                         Case{"inactive, the editor's value after, then a host flush", true, false, host_flush},
                         Case{"inactive, the editor's value after, then an editor command", true, false,
                              editor_command},
                         Case{"inactive, the editor's value after, then a save", true, false, save},
                         Case{"inactive, the editor's value before, the host's refused for good", true, true, activation,
                              true},
                         Case{"active, not processing, the editor's value before, the host's refused for good", false,
                              true, activation, true}}) {
        SCOPED_TRACE(c.name);
        run();
        const std::uint64_t dropped_before = dropped_events();
        plugin->stop_processing(plugin);
        if (c.inactive) plugin->deactivate(plugin);
        else fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};  // the edit waits in the ring
        fake.flushed.clear();
        if (c.editor_first) {
            ASSERT_EQ(edit(105, 4.0f), 0);
        }
        fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
        InputEvents in;
        in.add(105, 8.0);
        OutputEvents out;
        params->flush(plugin, &in.list, &out.list);
        fake.refuse.clear();
        if (c.refused) fake.refused_flush = 105;
        if (!c.editor_first) {
            ASSERT_EQ(edit(105, 4.0f), 0);
        }
        if (c.next == host_flush) {
            InputEvents other;
            other.add(106, 1.0);
            params->flush(plugin, &other.list, &out.list);
        } else if (c.next == editor_command) {
            ASSERT_EQ(command(kList), 0);
        } else if (c.next == save) {
            fake.state.assign(32, 'r');
            Streams saved;
            EXPECT_TRUE(ext<clap_plugin_state>(plugin, CLAP_EXT_STATE)->save(plugin, &saved.out));
        }
        if (c.inactive) run();
        else ASSERT_TRUE(plugin->start_processing(plugin));
        Audio audio(64);
        for (int i = 0; i < 4; ++i) {
            plugin->on_main_thread(plugin);
            process(audio, nullptr, &out);
        }
        std::vector<float> seen;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch)
                if (e.id == 105 && e.phase == 0) seen.push_back(e.value);
        if (c.refused) EXPECT_EQ(std::count(seen.begin(), seen.end(), 4.0f), 0) << "the editor's older value landed";
        else EXPECT_EQ(seen, c.editor_first ? std::vector<float>{8.0f} : (std::vector<float>{8.0f, 4.0f}));
        EXPECT_EQ(dropped_events() - dropped_before, c.refused ? 1u : 0u);
        fake.refused_flush = 0;
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// A host's values that meet a busy runtime once they go in, not only at a
// flush's probe, are owed the same way: a parameter flush the probe found
// free while a main-thread turn then took the runtime (stopped), or a block
// of no frames (playing). The save or the next block puts them in, and none
// counts as left out.
TEST_F(ClapPluginTest, HostValuesMeetingABusyRuntimeAfterTheProbeOrInAnEmptyBlockAreOwed) {
    fake.handler = [](const nlohmann::json&) { return testing::Answer{ZENDRI_AMP_OK, R"({"generation":1})"}; };
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(8, 's');
    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "a block of no frames while playing" : "a parameter flush while stopped");
        run();
        const std::uint64_t dropped_before = dropped_events();
        InputEvents in;
        in.add(104, 3.0);
        if (playing) {
            fake.refuse = {{"flush", ZENDRI_AMP_BUSY}};
            Audio empty(0);
            EXPECT_EQ(process(empty, &in), CLAP_PROCESS_CONTINUE);
        } else {
            plugin->stop_processing(plugin);
            fake.during_flush = [&] { fake.refuse = {{"flush", ZENDRI_AMP_BUSY}}; };  // busy right after the probe
            params->flush(plugin, &in.list, nullptr);
        }
        fake.refuse.clear();
        fake.flushed.clear();
        fake.processed_events.clear();
        if (playing) {
            Audio block(64);
            EXPECT_EQ(process(block), CLAP_PROCESS_CONTINUE);
        } else {
            Streams saved;
            EXPECT_TRUE(state->save(plugin, &saved.out));
        }
        std::vector<float> seen;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch)
                if (e.id == 104) seen.push_back(e.value);
        for (const zendri_amp_event& e : fake.processed_events)
            if (e.id == 104) seen.push_back(e.value);
        EXPECT_EQ(seen, std::vector<float>{3.0f}) << "the host's value, once";
        EXPECT_EQ(dropped_events() - dropped_before, 0u) << "counted as left out by the sound";
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// Values kept while inactive that enter the ring at the activation take no
// room of the live edits: a gesture the editor opened before can still
// close once its values filled their room.
TEST_F(ClapPluginTest, KeptValuesLeaveTheRoomForGestureEnds) {
    open_editor();
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "values kept while inactive" : "none kept");
        run();
        ASSERT_EQ(edit(104, 0.0f, 1), 0);
        for (int i = 0; i < 236; ++i) ASSERT_EQ(edit(104, float(i % 10)), 0) << i;
        if (kept) {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
            ASSERT_EQ(edit(105, 0.0f, 1), 0);
            for (std::uint32_t id = 100; id < 119; ++id)
                if (id != 104) { ASSERT_EQ(edit(id, 1.0f), 0); }
            run();
        }
        EXPECT_EQ(edit(104, 1.0f), 3) << "the values' room is full";
        EXPECT_EQ(edit(104, 0.0f, 2), 0) << "the open gesture closes";
        Audio audio(64);
        OutputEvents out;
        process(audio, nullptr, &out);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

// Kept values that take the ring's last slots, exactly or all but one or
// more than there are: the open gesture's end is kept behind them, as any
// edit behind a full ring is, and reaches runtime and host after them.
// The editor grabbing the control again before a slot frees (`close`: its
// end or its cancel) does not take the kept end: that gesture ends first, in
// its own phase, and the new one reaches the runtime whole or as a plain
// value, never in part under an id the runtime saw no begin of.
TEST_F(ClapPluginTest, AGestureEndIsKeptWhenKeptValuesTakeTheRingsLastSlots) {
    open_editor();
    constexpr int kLeft = int(Plugin::kRingSize - Plugin::kValueRoom);  // after the begin and 236 values
    struct Case {
        int total;
        std::uint32_t close = 2;  // the open gesture's end (2) or cancel (3)
        bool again = false;       // gesture 8 on the same control while the first one's end is kept
    };
    for (const Case c : {Case{kLeft - 1}, Case{kLeft}, Case{kLeft + 1}, Case{kLeft + 1, 2, true},
                         Case{kLeft + 1, 3, true}}) {
        const int total = c.total;
        SCOPED_TRACE(::testing::Message() << total << " phase " << c.close << (c.again ? ", grabbed again" : ""));
        run();
        ASSERT_EQ(edit(104, 0.0f, 1), 0);
        for (int i = 0; i < 236; ++i) ASSERT_EQ(edit(104, float(i % 10)), 0) << i;
        // Activations with no block between them, the editor changing other
        // controls while inactive.
        for (int kept = 0; kept < total;) {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
            for (std::uint32_t id = 100; id < 119 && kept < total; ++id)
                if (id != 104) {
                    ASSERT_EQ(edit(id, float(kept % 10)), 0);
                    ++kept;
                }
            run();
        }
        EXPECT_EQ(edit(104, 0.0f, c.close), 0) << "the open gesture closes";
        if (c.again) {
            for (const std::uint32_t phase : {1u, 0u, 2u})
                ASSERT_EQ(view.client.edit(view.client.context, 104, 5.5f, phase, 8), 0);
        }
        Audio audio(64);
        OutputEvents out;
        fake.flushed.clear();
        for (int i = 0; i < 8; ++i) {
            process(audio, nullptr, &out);
            plugin->on_main_thread(plugin);
        }
        bool ended = false, begun8 = false;
        for (const auto& batch : fake.flushed)
            for (const zendri_amp_event& e : batch) {
                if (e.id != 104) continue;
                ended |= e.phase == c.close && e.gesture == 7;
                begun8 |= e.phase == 1 && e.gesture == 8;
                EXPECT_FALSE(e.gesture == 8 && !begun8) << "gesture 8 went in without its begin, phase " << e.phase;
                EXPECT_FALSE(e.phase == 0 && e.value == 5.5f && !ended) << "the new value went in before the end";
            }
        EXPECT_TRUE(ended) << "the runtime never saw the gesture end";
        bool told = false;
        for (const auto& e : out.seen) told |= e.id == 104 && e.type == CLAP_EVENT_PARAM_GESTURE_END;
        EXPECT_TRUE(told) << "the host never heard the gesture end";
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    }
}

TEST_F(ClapPluginTest, RealTimePathsDoNotAllocate) {
    run();
    open_editor();
    InputEvents in;
    for (int i = 0; i < 64; ++i) in.add(100 + i % 5, 0.5, std::uint32_t(i));
    OutputEvents out;
    Audio audio(256);
    fake.processed_events.reserve(1024);
    fake.flushed.reserve(64);
    fake.calls.reserve(64);
    for (int i = 0; i < 8; ++i) edit(104, float(i));
    std::size_t allocations = 0;
    {
        zendri::test::AllocTrap trap;
        process(audio, &in, &out);
        allocations = trap.count();
    }
    // Only the scripted runtime allocates: a vector for each flush it records.
    EXPECT_EQ(allocations, 8u);
    EXPECT_EQ(out.seen.size(), 8u);
    EXPECT_EQ(fake.processed_events.size(), 64u);
}

TEST_F(ClapPluginTest, HostHearsOfAppliedRequestedAndUnsettledChanges) {
    open_editor();
    zendri_amp_readback& r = fake.readback_record;
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.rescans + host.dirty + host.callbacks, 0);
    r.applied = 5;
    r.requested = 3;
    r.settled = 2;
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.rescans, 1);
    EXPECT_EQ(host.dirty, 1);
    EXPECT_EQ(host.callbacks, 1);
    r.settled = 3;
    zendri_amp_readback seen{};
    seen.size = sizeof seen;
    EXPECT_EQ(view.client.read(view.client.context, &seen), 0);
    EXPECT_EQ(seen.applied, 5u);
    EXPECT_EQ(host.rescans, 1) << "once per change";
    EXPECT_EQ(host.dirty, 1);
    EXPECT_EQ(host.callbacks, 1);
    r.requested = 0;  // a fresh instance counts again
    r.settled = 0;
    plugin->on_main_thread(plugin);
    r.requested = 2;
    r.settled = 2;
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.dirty, 2);
    fake.readback_status = ZENDRI_AMP_BUSY;
    EXPECT_EQ(view.client.read(view.client.context, &seen), ZENDRI_AMP_BUSY);
}

// A host may remove the plug-in inside a notification the plug-in sends it
// (a rescan or a dirty mark that runs the host's own loop) and free what it
// kept for that instance once destroy returned. The plug-in, asked from its
// main-thread callback or from the editor's poll, is freed only once that
// call returned, and calls the host no more.
struct Remover {
    static inline const clap_plugin* victim = nullptr;
    static inline const FakeRuntime* runtime = nullptr;
    static inline std::string on;  // the notification that removes it
    static inline int freed_inside = -1, calls_after = 0;

    static bool removed(const char* what) {
        if (!victim) {
            ++calls_after;
            return true;
        }
        if (on != what) return false;
        const clap_plugin* p = std::exchange(victim, nullptr);
        p->destroy(p);
        freed_inside = runtime->destroyed;
        return true;
    }
    static void install(TestHost& host) {
        host.params.rescan = [](const clap_host* h, std::uint32_t) {
            if (!removed("rescan")) ++TestHost::of(h).rescans;
        };
        host.state.mark_dirty = [](const clap_host* h) {
            if (!removed("mark_dirty")) ++TestHost::of(h).dirty;
        };
        host.host.request_callback = [](const clap_host* h) {
            if (!removed("request_callback")) ++TestHost::of(h).callbacks;
        };
        host.preset_load.on_error = [](const clap_host*, std::uint32_t, const char*, const char*, std::int32_t,
                                       const char*) { removed("on_error"); };
    }
};

TEST(ClapPluginRemoved, InsideItsOwnNotificationItIsFreedAfterwardsAndCallsTheHostNoMore) {
    for (const bool from_editor : {false, true})
        for (const char* notification : {"rescan", "mark_dirty"}) {
            SCOPED_TRACE(std::string(from_editor ? "editor's poll, " : "main-thread callback, ") + notification);
            FakeRuntime fake;
            fake.api.parameter = parameters;
            fake.readback_record.requested = fake.readback_record.settled = 1;
            FakeView view;
            TestHost host;
            Remover::install(host);
            Remover::runtime = &fake;
            Remover::on = notification;
            Remover::freed_inside = -1;
            Remover::calls_after = 0;
            const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
            ASSERT_TRUE(plugin->init(plugin));
            if (from_editor) {
                ASSERT_TRUE(ext<clap_plugin_gui>(plugin, CLAP_EXT_GUI)->create(plugin, CLAP_WINDOW_API_X11, false));
            }
            Remover::victim = plugin;
            // An applied change (rescan), a new request (dirty), not settled (callback).
            fake.readback_record.applied = 5;
            fake.readback_record.requested = 3;
            fake.readback_record.settled = 2;
            if (from_editor) {
                zendri_amp_readback seen{};
                seen.size = sizeof seen;
                view.client.read(view.client.context, &seen);
            } else {
                plugin->on_main_thread(plugin);
            }
            EXPECT_EQ(Remover::victim, nullptr);
            EXPECT_EQ(Remover::freed_inside, 0) << "freed while its own call still ran";
            EXPECT_EQ(Remover::calls_after, 0) << "the host was called after it destroyed the plug-in";
            EXPECT_EQ(fake.destroyed, 1) << "freed once the call returned";
        }
}

// Values kept while inactive that a save or a host's flush settles are
// rescanned from the next main-thread callback, never inside that call: a
// host may remove the plug-in inside its rescan, and the save or flush went
// on with the freed plug-in.
TEST(ClapPluginRemoved, InsideTheRescanOfValuesSettledByASaveOrAFlushOnlyFromTheCallback) {
    for (const std::string via : {"save", "flush"}) {
        SCOPED_TRACE(via);
        FakeRuntime fake;
        fake.api.parameter = parameters;
        fake.readback_record.requested = fake.readback_record.settled = 1;
        fake.state.assign(16, 'x');
        FakeView view;
        TestHost host;
        Remover::install(host);
        Remover::runtime = &fake;
        Remover::on = "rescan";
        Remover::freed_inside = -1;
        Remover::calls_after = 0;
        const clap_plugin* plugin = Plugin::create(&host.host, kPluginId);
        ASSERT_TRUE(plugin->init(plugin));
        ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 512));
        plugin->deactivate(plugin);
        ASSERT_TRUE(ext<clap_plugin_gui>(plugin, CLAP_EXT_GUI)->create(plugin, CLAP_WINDOW_API_X11, false));
        ASSERT_EQ(view.client.edit(view.client.context, 106, 9.0f, 0, 7), 0);
        // Inside the call the host only counts its rescans: removing the
        // plug-in there is what this guards against.
        Remover::on = "none";
        Remover::victim = plugin;
        Remover::calls_after = 0;
        if (via == "save") {
            Streams saved;
            EXPECT_TRUE(ext<clap_plugin_state>(plugin, CLAP_EXT_STATE)->save(plugin, &saved.out));
        } else {
            InputEvents in;
            in.add(107, 4.0);
            ext<clap_plugin_params>(plugin, CLAP_EXT_PARAMS)->flush(plugin, &in.list, nullptr);
        }
        EXPECT_EQ(host.rescans, 0) << "rescanned inside the host's own call";
        Remover::on = "rescan";
        plugin->on_main_thread(plugin);
        EXPECT_EQ(Remover::victim, nullptr) << "the callback rescans";
        if (Remover::victim) std::exchange(Remover::victim, nullptr)->destroy(plugin);
        EXPECT_EQ(Remover::freed_inside, 0);
        EXPECT_EQ(Remover::calls_after, 0);
        EXPECT_EQ(fake.destroyed, 1);
    }
}

// A preset load the runtime took, whose request fails afterwards (its model
// file changed after it was listed): the host hears why through on_error,
// once, and the plug-in stops asking for main-thread callbacks; it asked
// while the request stayed unsettled, for ever. A load that lands reports
// nothing.
TEST_F(ClapPluginTest, APresetLoadThatFailsLaterIsReportedAndItsCallbacksStop) {
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    std::uint64_t ticket = 4;
    fake.handler = [&](const nlohmann::json& request) -> testing::Answer {
        if (request.value("op", "") == "device.inspect")
            return {ZENDRI_AMP_OK, nlohmann::json{{"failed_ticket", 4},
                                                  {"error", "Request failed"},
                                                  {"load_error", "model bytes do not match the requested SHA-256 identity"},
                                                  {"ir_error", "cabinet prepared"}}
                                       .dump()};
        return {ZENDRI_AMP_OK, nlohmann::json{{"ticket", ticket}}.dump()};
    };
    zendri_amp_readback& r = fake.readback_record;
    r.applied = r.settled = 3;
    r.requested = 4;
    ASSERT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/p/mine.amppreset", nullptr));
    plugin->on_main_thread(plugin);  // still preparing: called back
    EXPECT_TRUE(host.errors.empty());
    const int asked = host.callbacks;
    EXPECT_EQ(asked, 2);
    r.flags = ZENDRI_AMP_READBACK_REQUEST_FAILED;
    for (int i = 0; i < 5; ++i) plugin->on_main_thread(plugin);
    EXPECT_EQ(host.callbacks, asked);
    EXPECT_EQ(host.errors,
              std::vector<std::string>{"Request failed: model bytes do not match the requested SHA-256 identity"});

    ticket = 5;
    r.flags = 0;
    r.requested = 5;
    ASSERT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "metal"));
    r.applied = r.settled = 5;
    plugin->on_main_thread(plugin);
    r.flags = ZENDRI_AMP_READBACK_REQUEST_FAILED;  // a later request of the editor's
    r.requested = 6;
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.errors.size(), 1u);
}

// A preset load fails, and a later change lands before the plug-in looked:
// the runtime has settled past the load's ticket and flags no failure any
// more, yet the load never played. The plug-in asks after its own ticket and
// the host hears why; a load that landed reports nothing.
TEST_F(ClapPluginTest, APresetLoadThatFailedBeforeALaterChangeLandedIsStillReported) {
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    std::uint64_t ticket = 4;
    const std::uint64_t failed = 4;
    fake.handler = [&](const nlohmann::json& request) -> testing::Answer {
        if (request.value("op", "") != "device.inspect")
            return {ZENDRI_AMP_OK, nlohmann::json{{"ticket", ticket}}.dump()};
        const bool mine = request.value("ticket", std::uint64_t{0}) == failed;
        return {ZENDRI_AMP_OK, nlohmann::json{{"failed_ticket", mine ? failed : 0},
                                              {"error", ""},
                                              {"load_error", mine ? "model file not found" : "prepared"},
                                              {"ir_error", "cabinet prepared"}}
                                   .dump()};
    };
    zendri_amp_readback& r = fake.readback_record;
    r.applied = r.settled = 3;
    r.requested = 4;
    ASSERT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/p/mine.amppreset", nullptr));
    r.requested = r.applied = r.settled = 5;  // an edit of the editor's, after the failure
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.errors, std::vector<std::string>{"model file not found"});
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.errors.size(), 1u) << "once";

    ticket = 6;
    r.requested = 6;
    ASSERT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "metal"));
    r.applied = r.settled = 7;
    r.requested = 7;
    plugin->on_main_thread(plugin);
    EXPECT_EQ(host.errors.size(), 1u) << "a load that landed reports nothing";
}

// A preset load fails and a later change lands, and the runtime refuses to
// inspect the load's ticket: a refusal that asks for a retry is asked again
// on a later main-thread turn, never read as a load that played; a ticket
// the runtime no longer knows, or one it keeps refusing, is reported as a
// load it cannot vouch for.
TEST_F(ClapPluginTest, APresetLoadWhoseInspectionIsRefusedIsNeverTakenAsLoaded) {
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    struct Case {
        const char* refusal;
        int refusals;  // then the runtime answers; -1: never
        const char* heard;
    };
    for (const Case c : {Case{"Readback busy; retry", 2, "model file not found"},
                         Case{"Unknown ticket", 1, "Zendri Amp could not confirm that preset loaded: Unknown ticket"},
                         Case{"Readback busy; retry", -1,
                              "Zendri Amp could not confirm that preset loaded: Readback busy; retry"}}) {
        SCOPED_TRACE(std::string(c.refusal) + " x" + std::to_string(c.refusals));
        int refused = 0;
        fake.handler = [&](const nlohmann::json& request) -> testing::Answer {
            if (request.value("op", "") == "device.inspect" && (c.refusals < 0 || refused < c.refusals)) {
                ++refused;
                return {ZENDRI_AMP_REFUSED, nlohmann::json{{"error", c.refusal}}.dump()};
            }
            return load_or_inspect(request, 4);
        };
        zendri_amp_readback& r = fake.readback_record;
        r = {};
        r.applied = r.settled = r.requested = 3;
        host.errors.clear();
        ASSERT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/p/mine.amppreset", nullptr));
        r.requested = r.applied = r.settled = 5;  // the load failed, a later change landed
        for (int turn = 0; turn < 100 && host.errors.empty(); ++turn) {
            const int asked = host.callbacks;
            plugin->on_main_thread(plugin);
            if (host.errors.empty()) {
                ASSERT_GT(host.callbacks, asked) << "the plug-in asks to be called again";
            }
        }
        EXPECT_EQ(host.errors, std::vector<std::string>{c.heard});
        const int asked = host.callbacks;
        plugin->on_main_thread(plugin);
        EXPECT_EQ(host.callbacks, asked) << "nothing more to ask about";
        EXPECT_EQ(host.errors.size(), 1u);
    }
}

// A preset load across a re-activation before the plug-in's next
// main-thread callback. One that failed while the host played is reported,
// once, whatever the rate. At another rate the runtime is replaced and
// counts its tickets anew: a load still undecided then that the old runtime
// had taken (still fading in) is prepared anew by the new one, whose failure
// the host hears and whose success it does not; one not taken yet never
// plays, and the host hears that too. A readback the old runtime answers
// busy says neither: read again, it tells; never read, the host hears that
// the load could not be confirmed, not that it did not play. A request of
// the editor made before the new runtime could be read waits until the
// load's ticket there is read, so that the load never takes the request's
// ticket; a host state load then goes at once, and the load is reported
// unconfirmed.
TEST(ClapPluginReactivation, APresetLoadAcrossItEndsReported) {
    enum Between { nothing, editor_command, host_state };
    struct Case {
        const char* name;
        double rate;  // 0: no re-activation
        bool failed_before, taken, fails_anew;
        const char* heard;  // null: nothing
        bool busy = false;  // the first activation answers busy (the runtime replaced all the same), then one succeeds
        int busy_reads = 0;  // readbacks the old runtime answers busy at the change; -1: all
        int new_busy_reads = 0;  // likewise, the new runtime's first ones (it is still preparing)
        Between between = nothing;  // asked after the activation, while the new runtime's readback is busy
    };
    const char* const kNotFound = "model file not found";
    for (const Case c :
         {Case{"failed, no re-activation", 0, true, false, false, kNotFound},
          Case{"failed, the same rate", 48000, true, false, false, kNotFound},
          Case{"failed, another rate", 44100, true, false, false, kNotFound},
          Case{"undecided and not taken, another rate", 44100, false, false, false,
               "Zendri Amp did not load that preset: the sample rate changed before it was ready"},
          Case{"taken, fails anew at another rate", 44100, false, true, true, kNotFound},
          Case{"taken, lands anew at another rate", 44100, false, true, false, nullptr},
          Case{"taken, lands anew at another rate after a busy activation", 44100, false, true, false, nullptr,
               true},
          Case{"taken, its readback busy for a moment at another rate", 44100, false, true, false, nullptr, false, 3},
          Case{"taken, its readback busy throughout at another rate", 44100, false, true, false,
               "Zendri Amp could not confirm that preset loaded: the sample rate changed before it could be read", false,
               -1},
          Case{"taken, fails anew, the new runtime's first readback busy", 44100, false, true, true, kNotFound, false,
               0, 1},
          Case{"taken, fails anew, a busy activation and the new runtime's first readback busy", 44100, false, true,
               true, kNotFound, true, 0, 1},
          Case{"taken, the new runtime never read", 44100, false, true, false,
               "Zendri Amp could not confirm that preset loaded: the sample rate changed before it could be read", false,
               0, -1},
          Case{"taken, fails anew, an editor command before the new runtime's first readback", 44100, false, true, true,
               kNotFound, false, 0, -1, editor_command},
          Case{"taken, lands anew, an editor command before the new runtime's first readback", 44100, false, true,
               false, nullptr, false, 0, -1, editor_command},
          Case{"taken, a host state load before the new runtime's first readback", 44100, false, true, true,
               "Zendri Amp could not confirm that preset loaded: the sample rate changed before it could be read", false,
               0, -1, host_state}}) {
        SCOPED_TRACE(c.name);
        FakeRuntime fake;
        fake.api.parameter = parameters;
        FakeView view;
        TestHost host;
        zendri_amp_readback& r = fake.readback_record;
        r.applied = r.settled = r.requested = 3;
        bool replaced = false;  // the new runtime answers now; its first request is ticket 2
        fake.handler = [&](const nlohmann::json& request) {
            return load_or_inspect(request, replaced ? (c.fails_anew ? 2 : 0) : (c.failed_before ? 4 : 0));
        };
        const clap_plugin* plugin = playing_after_a_load(host);
        ASSERT_NE(plugin, nullptr);
        if (c.between == editor_command) {
            ASSERT_TRUE(ext<clap_plugin_gui>(plugin, CLAP_EXT_GUI)->create(plugin, CLAP_WINDOW_API_X11, false));
        }
        r.requested = 4;
        if (c.failed_before) r.flags = ZENDRI_AMP_READBACK_REQUEST_FAILED;  // while the host played
        if (c.taken) r.applied = 4;
        if (c.rate != 0) {
            plugin->stop_processing(plugin);
            plugin->deactivate(plugin);
            fake.readback_refusals = c.busy_reads;
            fake.during_activate = [&] {  // another rate: the new runtime restores what the old one had taken
                fake.readback_refusals = 0;
                if (c.rate == 48000) return;
                fake.readback_refusals = c.new_busy_reads;
                replaced = true;
                r = {};
                r.requested = 2;
                r.applied = r.settled = 1;
            };
            if (c.busy) {
                fake.refuse = {{"activate", ZENDRI_AMP_BUSY}};
                EXPECT_FALSE(plugin->activate(plugin, c.rate, 1, 512));
                fake.refuse.clear();
            }
            ASSERT_TRUE(plugin->activate(plugin, c.rate, 1, 512));
            ASSERT_TRUE(plugin->start_processing(plugin));
        }
        plugin->on_main_thread(plugin);
        const auto reached = [&](const char* entry) { return std::count(fake.calls.begin(), fake.calls.end(), entry); };
        const char* const entry = c.between == editor_command ? "async_command" : "set_state";
        const auto before = reached(entry);
        if (c.between == editor_command) {
            const std::string text = R"({"op":"library.load","path":"/p/other.amppreset"})";
            ASSERT_EQ(view.client.command(view.client.context, text.data(), std::uint32_t(text.size())), 0);
        } else if (c.between == host_state) {
            Streams project;
            project.bytes.assign(16, 's');
            EXPECT_TRUE(ext<clap_plugin_state>(plugin, CLAP_EXT_STATE)->load(plugin, &project.in));
        }
        if (c.between != nothing) fake.readback_refusals = 0;
        if (replaced && c.fails_anew) r.flags = ZENDRI_AMP_READBACK_REQUEST_FAILED;
        else if (replaced) r.applied = r.settled = 2;
        // Turns enough for a runtime never read to be given up on. The
        // runtime counts the request asked in between as its next ticket once
        // it has it, and that request lands (its failure forgotten then).
        bool counted = c.between == nothing;
        for (int i = 0; i < 70; ++i) {
            if (!counted && reached(entry) > before) {
                counted = true;
                r.requested = 3;
                r.applied = r.settled = 3;
                r.flags = 0;
            }
            plugin->on_main_thread(plugin);
        }
        EXPECT_TRUE(counted) << "the request in between never reached the runtime";
        EXPECT_EQ(host.errors, c.heard ? std::vector<std::string>{c.heard} : std::vector<std::string>{});
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
    }
}

TEST_F(ClapPluginTest, StateMovesWholeThroughShortStreamsWithinLimits) {
    const auto* state = ext<clap_plugin_state>(plugin, CLAP_EXT_STATE);
    fake.state.assign(10000, 'z');
    fake.state[9999] = 'e';
    Streams s;
    s.step = 3;
    ASSERT_TRUE(state->save(plugin, &s.out));
    EXPECT_EQ(s.bytes, fake.state);
    s.step = 4096;
    ASSERT_TRUE(state->load(plugin, &s.in));
    EXPECT_EQ(fake.restored, fake.state);
    EXPECT_EQ(host.rescans, 1);

    Streams refusing;
    refusing.force = true;
    EXPECT_FALSE(state->save(plugin, &refusing.out));
    refusing.force = false;
    fake.state.clear();
    EXPECT_FALSE(state->save(plugin, &refusing.out)) << "the runtime has no state to give";
    EXPECT_FALSE(state->save(plugin, nullptr));
    EXPECT_FALSE(state->load(plugin, nullptr));

    Streams broken;
    broken.force = true;
    broken.forced = 5000;  // more than asked for
    EXPECT_FALSE(state->load(plugin, &broken.in));
    Streams failing;
    failing.force = true;
    failing.forced = -2;
    EXPECT_FALSE(state->load(plugin, &failing.in));

    Streams huge;
    huge.bytes.assign(ZENDRI_AMP_MAX_STATE_BYTES + 1, 'x');
    EXPECT_FALSE(state->load(plugin, &huge.in));
    Streams refused;
    refused.bytes.assign(10, 'x');
    fake.refuse = {{"set_state", ZENDRI_AMP_INVALID_ARGUMENT}};
    EXPECT_FALSE(state->load(plugin, &refused.in));
    EXPECT_EQ(host.rescans, 1);
}

TEST_F(ClapPluginTest, PresetLoadsRunTheCatalogueCommandOrReportWhy) {
    const auto* load = ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD);
    ASSERT_EQ(load, ext<clap_plugin_preset_load>(plugin, CLAP_EXT_PRESET_LOAD_COMPAT));
    fake.handler = [](const nlohmann::json& request) -> testing::Answer {
        if (request.value("path", "") == "/p/bad.amppreset")
            return {ZENDRI_AMP_REFUSED, R"({"error":"Preset needs a newer version"})"};
        return {};
    };
    EXPECT_TRUE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, "clean"));
    EXPECT_EQ(fake.texts.back(), R"({"background":true,"id":"clean","op":"factory.select"})");
    EXPECT_EQ(host.callbacks, 1);
    EXPECT_TRUE(host.errors.empty());

    EXPECT_FALSE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_FILE, "/p/bad.amppreset", nullptr));
    EXPECT_FALSE(load->from_location(plugin, 2, "/p/x", "k"));
    EXPECT_FALSE(load->from_location(plugin, CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr, nullptr));
    EXPECT_EQ(host.errors, (std::vector<std::string>{"Preset needs a newer version", "Not a Zendri Amp preset location",
                                                     "Not a Zendri Amp preset location"}));
    EXPECT_EQ(fake.texts.size(), 2u);
    host.with_preset_load = false;
    EXPECT_FALSE(load->from_location(plugin, 2, "/p/x", "k"));
}

TEST_F(ClapPluginTest, ParametersReadAndWriteTheirValuesAndTexts) {
    EXPECT_EQ(params->count(plugin), 19u);
    clap_param_info info{};
    ASSERT_TRUE(params->get_info(plugin, 2, &info));
    EXPECT_EQ(info.id, 102u);
    EXPECT_EQ(info.flags, std::uint32_t(CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_AUTOMATABLE |
                                        CLAP_PARAM_REQUIRES_PROCESS));
    ASSERT_TRUE(params->get_info(plugin, 12, &info));
    EXPECT_EQ(info.flags, std::uint32_t(CLAP_PARAM_REQUIRES_PROCESS));
    EXPECT_STREQ(info.name, "Parameter");
    EXPECT_FALSE(params->get_info(plugin, 19, &info));

    fake.readback_record.values[1] = -6.5f;
    double value = 0;
    ASSERT_TRUE(params->get_value(plugin, 101, &value));
    EXPECT_EQ(value, -6.5);
    EXPECT_FALSE(params->get_value(plugin, 99, &value));

    char text[32];
    ASSERT_TRUE(params->value_to_text(plugin, 100, 3.0, text, sizeof text));
    EXPECT_STREQ(text, "3 dB");
    ASSERT_TRUE(params->value_to_text(plugin, 104, 1.0 / 3.0, text, sizeof text));
    EXPECT_STREQ(text, "0.333333");
    EXPECT_FALSE(params->value_to_text(plugin, 100, 3.0, text, 4)) << "does not fit";
    EXPECT_FALSE(params->value_to_text(plugin, 100, 30.0, text, sizeof text));
    EXPECT_FALSE(params->value_to_text(plugin, 100, INFINITY, text, sizeof text));

    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    for (const Case& c : {Case{"3 dB", true, 3.0}, Case{"3    dB", true, 3.0}, Case{"3", true, 3.0},
                          Case{"-2.5dB", true, -2.5}, Case{"3 db", false, 0}, Case{"3 dB more", false, 0},
                          Case{"dB", false, 0}, Case{"30 dB", false, 0}, Case{"inf", false, 0}, Case{"", false, 0}}) {
        double parsed = 0;
        EXPECT_EQ(params->text_to_value(plugin, 100, c.text, &parsed), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(parsed, c.value) << c.text;
        }
    }
    EXPECT_FALSE(params->text_to_value(plugin, 100, nullptr, &value));
}

TEST_F(ClapPluginTest, PortsLatencyTailAndRenderMode) {
    const auto* ports = ext<clap_plugin_audio_ports>(plugin, CLAP_EXT_AUDIO_PORTS);
    const auto* configs = ext<clap_plugin_audio_ports_config>(plugin, CLAP_EXT_AUDIO_PORTS_CONFIG);
    clap_audio_port_info port{};
    ASSERT_TRUE(ports->get(plugin, 0, true, &port));
    EXPECT_EQ(port.in_place_pair, 1u);
    EXPECT_STREQ(port.port_type, "stereo");
    EXPECT_FALSE(ports->get(plugin, 1, true, &port));
    clap_audio_ports_config config{};
    ASSERT_TRUE(configs->get(plugin, 0, &config));
    EXPECT_STREQ(config.name, "Mono to stereo");
    EXPECT_EQ(config.main_input_channel_count, 1u);
    EXPECT_FALSE(configs->get(plugin, 2, &config));
    ASSERT_TRUE(configs->select(plugin, 1));
    ASSERT_TRUE(ports->get(plugin, 0, true, &port));
    EXPECT_EQ(port.channel_count, 1u);
    EXPECT_STREQ(port.port_type, "mono");
    EXPECT_EQ(port.in_place_pair, CLAP_INVALID_ID);
    ASSERT_TRUE(ports->get(plugin, 0, false, &port));
    EXPECT_EQ(port.channel_count, 2u);
    EXPECT_FALSE(configs->select(plugin, 3));

    EXPECT_EQ(ext<clap_plugin_latency>(plugin, CLAP_EXT_LATENCY)->get(plugin), 64u);
    const auto* tail = ext<clap_plugin_tail>(plugin, CLAP_EXT_TAIL);
    fake.readback_record.drain_frames = 4800;
    EXPECT_EQ(tail->get(plugin), 4800u);
    fake.readback_record.flags = 16;
    EXPECT_EQ(tail->get(plugin), std::uint32_t(INT32_MAX));
    const auto* render = ext<clap_plugin_render>(plugin, CLAP_EXT_RENDER);
    EXPECT_TRUE(render->set(plugin, CLAP_RENDER_OFFLINE));
    EXPECT_FALSE(render->set(plugin, 2));
    EXPECT_EQ(plugin->get_extension(plugin, CLAP_EXT_NOTE_PORTS), nullptr);
    EXPECT_EQ(plugin->get_extension(plugin, nullptr), nullptr);
    const auto* control = ext<zendri_control_table>(plugin, clap_ext::kControl);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->size, 40u);
}

TEST_F(ClapPluginTest, EditorSizeFollowsTheEditorsAnswers) {
    const auto* gui = ext<clap_plugin_gui>(plugin, CLAP_EXT_GUI);
    std::uint32_t w = 0, h = 0;
    EXPECT_FALSE(gui->get_size(plugin, &w, &h));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, true));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_COCOA, false));
    EXPECT_FALSE(gui->is_api_supported(plugin, CLAP_WINDOW_API_X11, true));
    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE(gui->get_preferred_api(plugin, &api, &floating));
    EXPECT_STREQ(api, "x11");
    EXPECT_FALSE(floating);
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE(gui->create(plugin, CLAP_WINDOW_API_X11, false)) << "one editor at a time";
    EXPECT_EQ(view.client.size, 48u);
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w * 10000 + h, 840u * 10000 + 520u);
    ASSERT_TRUE(gui->set_size(plugin, 1000, 600));
    view.refuse = "resize";
    EXPECT_FALSE(gui->set_size(plugin, 800, 600));
    ASSERT_TRUE(gui->get_size(plugin, &w, &h));
    EXPECT_EQ(w * 10000 + h, 1000u * 10000 + 600u);
    w = 2000;
    h = 100;
    ASSERT_TRUE(gui->adjust_size(plugin, &w, &h));
    EXPECT_EQ(w * 10000 + h, 1600u * 10000 + 520u);
    clap_window window{};
    window.api = CLAP_WINDOW_API_COCOA;
    window.x11 = 5;
    EXPECT_FALSE(gui->set_parent(plugin, &window));
    EXPECT_FALSE(gui->set_parent(plugin, nullptr));
    EXPECT_TRUE(gui->show(plugin));
    EXPECT_FALSE(gui->set_scale(plugin, 2.0));
    gui->destroy(plugin);
    EXPECT_EQ(view.calls.back(), "destroy");
    EXPECT_FALSE(gui->show(plugin));
}

}  // namespace
}  // namespace zendri::amp::clap
