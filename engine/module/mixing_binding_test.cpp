// The engine's mixing and bus members driven from Python in an embedded
// interpreter, with the command queue drained natively in between: what a
// member queues must arrive in the engine with the values and defaults the
// host passed.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "engine/bindings/mixing_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/hosting/plugin_node.h"
#include "engine/module/embedded_module.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"

namespace py = pybind11;

namespace zendri {
namespace {

// Each test builds one Fixture and drives an engine from both sides: run() and eval() call its
// members from Python, flush() drains the command queue natively, and the test reads the result
// through the engine pointer. Python names live in one scope dict, with the module as ze and the
// engine as e, so a name set by one run() is there for the next. Member order matters, because the
// dict needs the interpreter that the first member starts.
struct Fixture {
    py::module_& ze = module::embedded_module();  // starts the interpreter before the members below
    py::dict scope;
    // Borrowed from the Python object e, which owns the engine; it is valid only while something
    // in Python keeps that object alive.
    AudioEngine* engine = nullptr;

    Fixture() {
        scope["ze"] = ze;
        run("e = ze.AudioEngine()");
        // Casting to a reference gives the native object inside the Python one, so both sides work
        // on the same engine.
        engine = &scope["e"].cast<AudioEngine&>();
    }
    // Globals and locals are separate dicts here: assignments land in scope, but a function body
    // in the statements would look its free names up in the globals and not find e.
    void run(const char* statements) { py::exec(statements, py::globals(), scope); }
    template <class T>
    T eval(const char* expression) {
        return py::eval(expression, py::globals(), scope).cast<T>();
    }
    // ASSERT_TRUE needs a void function and on failure returns from flush() alone; the calling
    // test carries on.
    void flush() { ASSERT_TRUE(engine->flush_command_queue()); }
};

TEST(MixingBinding, QueuedTrackAndMasterCommandsReachTheEngine) {
    Fixture f;
    // Positional and keyword calls are mixed on purpose of coverage: the keyword ones also pin the
    // argument names a host may use.
    f.run(
        "e.set_channel_strip_count(2)\n"
        "e.cmd_set_channel_gain(1, 0.25)\n"
        "e.cmd_set_channel_pan(track_index=1, pan=-0.5)\n"
        "e.cmd_set_channel_mute(0, True)\n"
        "e.cmd_set_channel_solo(1, True)\n"
        "e.cmd_set_master_gain(0.5)\n"
        "e.cmd_set_master_width_state(True, 1.5, 2.0, -3.0, 120.0, 1)\n");
    // The strip count takes effect at the call, before any flush, unlike the cmd_ members. The
    // strips are dereferenced below, hence an ASSERT.
    ASSERT_EQ(f.engine->channel_strip_count(), 2u);
    EXPECT_EQ(f.engine->channel_strip(1)->gain.load(), 1.0f);  // queued, not applied yet
    f.flush();
    const ChannelStrip& s0 = *f.engine->channel_strip(0);
    const ChannelStrip& s1 = *f.engine->channel_strip(1);
    EXPECT_EQ(s1.gain.load(), 0.25f);
    EXPECT_EQ(s1.pan.load(), -0.5f);
    EXPECT_EQ(s0.muted.load(), 1);
    EXPECT_EQ(s1.solo.load(), 1);
    EXPECT_EQ(f.engine->master_strip_node()->gain.load(), 0.5f);
    // The last argument of cmd_set_master_width_state is the anchor slot; the separate command
    // below moves it from 1 to 3.
    EXPECT_EQ(f.engine->master_strip_node()->width_anchor_slot.load(), 1u);
    f.run("e.cmd_set_master_width_anchor_slot(anchor_slot=3)");
    f.flush();
    EXPECT_EQ(f.engine->master_strip_node()->width_anchor_slot.load(), 3u);
}

TEST(MixingBinding, GesturesAreQueuedAndAClearVoidsTheQueuedOnes) {
    Fixture f;
    f.run("e.set_channel_strip_count(2)");
    // The arguments are track, parameter and value: parameter 1 lands in manual_pan and 0 in
    // manual_gain, as the checks here and below show.
    EXPECT_TRUE(f.eval<bool>("e.begin_track_mix_gesture(1, 1, -1.0)"));
    f.flush();
    const ChannelStrip& s1 = *f.engine->channel_strip(1);
    EXPECT_TRUE(s1.manual_pan.held);
    EXPECT_EQ(s1.manual_pan.target, -1.0f);
    // A pan gesture leaves the same strip's gain ride alone.
    EXPECT_FALSE(s1.manual_gain.busy());

    // The clear raises this count by one at the call itself, before anything is drained. The 0.5
    // queued just ahead of it then has no effect at the flush, so the pan target stays at -1.0.
    const std::uint32_t generation = f.engine->mix_gesture_generation_count();
    EXPECT_TRUE(f.eval<bool>("e.set_track_mix_gesture(1, 1, 0.5)"));
    EXPECT_TRUE(f.eval<bool>("e.clear_track_mix_gestures()"));
    EXPECT_EQ(f.engine->mix_gesture_generation_count(), generation + 1);
    f.flush();
    EXPECT_EQ(s1.manual_pan.target, -1.0f);  // queued before the clear: dropped

    // Gestures begun after the clear work again. Begin and end are drained by one flush, so the
    // end's value wins: the target goes past 1.27 to 1.0 and the hold is released.
    EXPECT_TRUE(f.eval<bool>("e.begin_track_mix_gesture(0, 0, 1.27)"));
    EXPECT_TRUE(f.eval<bool>("e.end_track_mix_gesture(0, 0, 1.0)"));
    f.flush();
    EXPECT_EQ(f.engine->channel_strip(0)->manual_gain.target, 1.0f);
    EXPECT_FALSE(f.engine->channel_strip(0)->manual_gain.held);

    // Refusals queue nothing.
    for (const char* refused : {"e.begin_track_mix_gesture(0, 0, 1.28)", "e.begin_track_mix_gesture(0, 2, 0.5)",
                                "e.begin_track_mix_gesture(2, 0, 0.5)", "e.begin_track_mix_gesture(-1, 0, 0.5)",
                                "e.set_track_mix_gesture(0, 1, -1.01)", "e.set_track_mix_gesture(0, 0, float('nan'))",
                                "e.end_track_mix_gesture(0, 1, float('inf'))"}) {
        // The refused calls cover a gain just past the accepted 1.27, a parameter other than 0 and
        // 1, track 2 where only 0 and 1 exist, a negative track, a pan below -1, and values that
        // are not finite.
        EXPECT_FALSE(f.eval<bool>(refused)) << refused;
    }
    // This holds only because the flush above emptied the queue, so anything found here would come
    // from a refused call.
    EXPECT_TRUE(f.engine->command_queue_empty());

    // An offline render refuses every gesture but the clear.
    ASSERT_TRUE(f.engine->begin_offline_render());
    // Track, parameter and value are all in range, so the refusal can only come from the render.
    EXPECT_FALSE(f.eval<bool>("e.begin_track_mix_gesture(0, 1, -1.0)"));
    EXPECT_TRUE(f.eval<bool>("e.clear_track_mix_gestures()"));
    f.engine->end_offline_render();
}

TEST(MixingBinding, AudibilityIsOneRequestTiedToTheLayout) {
    Fixture f;
    f.run("e.set_channel_strip_count(2)\ne.setup_track_nodes(2, [0, 0])");
    ASSERT_EQ(f.engine->channel_strip_count(), 2u);
    // The first status entry is the layout generation, which a request must hand back to be
    // accepted.
    const auto layout = f.eval<std::uint64_t>("e.track_audibility_status()[0]");
    EXPECT_EQ(layout, f.engine->track_layout_generation());
    f.scope["layout"] = layout;
    // A request for a layout the engine is not on returns 0 and queues nothing. The same call with
    // the current layout returns 1, and one flush then applies both lists: mute to strip 0, solo
    // to strip 1.
    EXPECT_EQ(f.eval<std::uint64_t>("e.cmd_set_track_audibility([True, False], [False, False], layout + 1)"), 0u);
    EXPECT_TRUE(f.engine->command_queue_empty());
    EXPECT_EQ(f.eval<std::uint64_t>("e.cmd_set_track_audibility([True, False], [False, True], layout)"), 1u);
    f.flush();
    EXPECT_EQ(f.engine->channel_strip(0)->muted.load(), 1);
    EXPECT_EQ(f.engine->channel_strip(1)->solo.load(), 1);
    EXPECT_TRUE(f.eval<bool>("e.track_audibility_status() == [layout, 1, 1, 0]"));
}

// With no stream to drain it, a full ring is drained on the control side
// before any producer pushes, the send level too (whose ride is decided
// behind the drain); each producer says whether its command was queued.
TEST(MixingBinding, ProducersOnAFullRingWithoutAStreamQueueAndSaySo) {
    Fixture f;
    f.run(
        "e.set_channel_strip_count(2)\n"
        "e.setup_track_nodes(2, [0, 0])\n"
        "e.cmd_create_bus(200)\n"
        "e.cmd_set_bus_send_level(0, 200, 0.25, False)\n");
    // The setup commands must be out of the ring first, so that the fill below starts from empty.
    f.flush();
    for (const char* producer : {"e.cmd_set_bus_send_level(0, 200, 0.75, False)", "e.cmd_set_channel_gain(1, 0.5)",
                                 "e.cmd_set_loop(1.0, 5.0, True)", "e.cmd_play()"}) {
        // The 255 mutes are there to fill the ring, so this count is tied to the ring's size. The
        // drop count is read before the fill, which makes the later comparison cover the mutes as
        // well as the producer.
        f.run("dropped = e.commands_dropped\nfor _ in range(255): e.cmd_set_bus_mute(200, True)\n");
        EXPECT_TRUE(f.eval<bool>(producer)) << producer;
        EXPECT_TRUE(f.eval<bool>("e.commands_dropped == dropped")) << producer;
        // Empties the ring again so each producer meets the same state.
        f.flush();
    }
    // The second level replaced the 0.25 from the setup instead of adding another send.
    EXPECT_TRUE(f.eval<bool>("[(s.strip_index, s.level) for s in e.sends] == [(0, 0.75)]"));
    EXPECT_EQ(f.engine->channel_strip(1)->gain.load(), 0.5f);
}

TEST(MixingBinding, BusCommandsWithTheirDefaults) {
    Fixture f;
    f.run(
        "e.set_channel_strip_count(1)\n"
        "e.setup_track_nodes(1, [0])\n"
        "e.cmd_create_bus(200)\n"
        "e.cmd_create_bus(201, 'Drums')\n"
        "before = e.routings\n");
    EXPECT_EQ(f.eval<std::uint64_t>("e.bus_count"), 0u);  // still queued
    f.flush();
    EXPECT_EQ(f.eval<std::uint64_t>("e.bus_count"), 2u);
    EXPECT_TRUE(f.eval<bool>("e.bus(0).label == '' and e.bus_by_id(201).label == 'Drums'"));
    // An index past the end and an unknown id both give None, not an exception. bus() takes a
    // position, bus_by_id() the id.
    EXPECT_TRUE(f.eval<bool>("type(e.bus(0)) is ze.BusNode and e.bus(2) is None and e.bus_by_id(7) is None"));

    // The send level is given without its pre-fader flag, which must arrive as False in the check
    // on e.sends.
    f.run(
        "e.cmd_set_bus_gain(200, 0.5)\n"
        "e.cmd_set_bus_pan(bus_id=200, pan=-0.25)\n"
        "e.cmd_set_bus_mute(200, True)\n"
        "e.cmd_set_bus_solo(201, True)\n"
        "e.cmd_set_bus_send_level(0, 201, 0.75)\n"
        "e.cmd_set_routing(0, 200, False)\n"
        "e.cmd_set_bus_sidechain(200, ze.SidechainSourceType.Bus, 201)\n"
        "e.cmd_set_sidechain_route(201, 200)\n");
    f.flush();
    const BusNode& b200 = *f.engine->bus_by_id(200);
    EXPECT_EQ(b200.gain.load(), 0.5f);
    EXPECT_EQ(b200.pan.load(), -0.25f);
    EXPECT_EQ(b200.muted.load(), 1);
    EXPECT_EQ(f.engine->bus_by_id(201)->solo.load(), 1);
    EXPECT_EQ(b200.sidechain_source_type, 2);
    EXPECT_EQ(b200.sidechain_source_id, 201u);
    EXPECT_TRUE(f.eval<bool>(
        "[(s.strip_index, s.bus_id, s.level, s.pre_fader) for s in e.sends] == [(0, 201, 0.75, False)]"));
    // before was read ahead of the routing command and is still empty, so e.routings hands out a
    // copy and not a live view.
    EXPECT_TRUE(f.eval<bool>("before == [] and [(r.source_id, r.dest_id, r.is_bus_source) for r in e.routings] "
                             "== [(0, 200, False)]"));
    // The sidechain route's defaults: input 1, unity gain, connected.
    const auto& edges = f.engine->audio_graph().connections();
    // Buses appear in the graph under their own ids, so the sidechain route is the edge from 201
    // to 200.
    const auto edge = std::find_if(edges.begin(), edges.end(),
                                   [](const Connection& c) { return c.source_id == 201 && c.dest_id == 200; });
    ASSERT_NE(edge, edges.end());
    EXPECT_EQ(edge->dest_input, 1);
    EXPECT_EQ(edge->gain, 1.0f);
    // With 201 feeding 200, an edge from 200 back to 201 would close a loop, while 201 to 200 only
    // repeats the existing direction.
    EXPECT_TRUE(f.eval<bool>("e.would_create_cycle(200, 201) and not e.would_create_cycle(201, 200)"));
    f.run("e.cmd_set_sidechain_route(201, 200, connect=False)");
    f.flush();
    EXPECT_FALSE(f.engine->audio_graph().has_connection(201, 200));

    f.run("e.clear_routing_state()");
    // No flush comes before this check: clearing the routing state acts at once.
    EXPECT_TRUE(f.eval<bool>("e.routings == [] and e.sends == []"));
    f.run("e.cmd_remove_bus(201)");
    f.flush();
    EXPECT_EQ(f.engine->bus_count(), 1u);

    // A bus handed out keeps its engine alive.
    f.run("b = e.bus(0)\ndel e\nimport gc\ngc.collect()\nb.gain = 0.125");
    // Bus 201 is gone, so position 0 is bus 200. With the name e deleted, b is what keeps the
    // engine, and with it the fixture's pointer, alive.
    EXPECT_TRUE(f.eval<bool>("b.gain == 0.125 and b.id == 200"));
}

TEST(MixingBinding, TrackSpaceIsStoredForTheTrackAndItsSampler) {
    Fixture f;
    f.run("e.setup_track_nodes(1)");
    // Neighbouring values differ, so two swapped arguments would show up in the checks below.
    EXPECT_TRUE(f.eval<bool>(
        "e.cmd_set_track_space(0, True, 0.3, 0.4, 0.6, 0.2, 0.9, True, 0.5, 3.5, 0.7, 6)"));
    ASSERT_EQ(f.engine->track_spaces().size(), 1u);
    const SpaceParams s = f.engine->track_sampler(0)->space_params();
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.reverb_send, 0.3f);
    EXPECT_EQ(s.reverb_level, 0.4f);
    EXPECT_EQ(s.reverb_room, 0.6f);
    EXPECT_EQ(s.reverb_damp, 0.2f);
    EXPECT_EQ(s.reverb_width, 0.9f);
    EXPECT_TRUE(s.chorus_enabled);
    EXPECT_EQ(s.chorus_level, 0.5f);
    EXPECT_EQ(s.chorus_depth_ms, 3.5f);
    EXPECT_EQ(s.chorus_rate_hz, 0.7f);
    EXPECT_EQ(s.chorus_voices, 6);
    // Only one track was set up, so index 1 is refused.
    EXPECT_FALSE(f.eval<bool>("e.cmd_set_track_space(1, True, 0, 0, 0, 0, 0, False, 0, 0, 0, 0)"));
    // Wider than the engine addresses: no track, never track 0 again.
    EXPECT_FALSE(f.eval<bool>("e.cmd_set_track_space(2**32, False, 0, 0, 0, 0, 0, False, 0, 0, 0, 0)"));
    // 2**32 cut to 32 bits would be 0, and that call passes False for enabled; track 0 still being
    // enabled shows it was not reached.
    EXPECT_TRUE(f.engine->track_sampler(0)->space_params().enabled);
}

// Room, damping and width past 0..1 (a comb feedback past 1 grows without
// end) and a send or level past the gain bound are refused with their name;
// the space stored before stays.
TEST(MixingBinding, TrackSpaceValuesPastTheirRangesAreRefused) {
    Fixture f;
    f.run("e.setup_track_nodes(1)");
    // The largest accepted values: the bounds themselves are allowed.
    ASSERT_TRUE(f.eval<bool>("e.cmd_set_track_space(0, True, 1e6, 1e6, 1.0, 1.0, 1.0, True, 1e6, 3.5, 0.7, 6)"));
    // The smallest room, damping and width are accepted too. This call also stores a room of 0.0,
    // which the last check looks for.
    ASSERT_TRUE(f.eval<bool>("e.cmd_set_track_space(0, True, 0.3, 0.4, 0.0, 0.0, 0.0, True, 0.5, 3.5, 0.7, 6)"));
    // Valid values for the seven arguments after enabled; each case swaps in one bad value at
    // index `at`. The ones just past a bound stay past it as floats, and 3e38 still fits a float,
    // so the range check sees a finite number.
    const char* args[] = {"0.3", "0.4", "0.5", "0.2", "0.9", "True", "0.5"};
    const struct {
        int at;
        const char* value;
        const char* words;
    } cases[] = {
        {0, "1.0000002e6", "gain must be within"}, {0, "-3e38", "gain must be within"},
        {1, "3e38", "gain must be within"},        {6, "1.0000002e6", "gain must be within"},
        {2, "1.0000001", "reverb_room must be within 0..1"}, {2, "1e6", "reverb_room must be within 0..1"},
        {2, "-0.01", "reverb_room must be within 0..1"},    {3, "2.0", "reverb_damp must be within 0..1"},
        {4, "-1.0", "reverb_width must be within 0..1"},
    };
    for (const auto& c : cases) {
        std::string call = "e.cmd_set_track_space(0, True";
        // For the case {2, "-0.01"} this builds "0, True, 0.3, 0.4, -0.01, 0.2, 0.9, True, 0.5",
        // followed by the fixed chorus values.
        for (int i = 0; i < 7; ++i) call += std::string(", ") + (i == c.at ? c.value : args[i]);
        call += ", 3.5, 0.7, 6)";
        // An accepted value leaves "taken" in said, which matches none of the expected words and
        // so fails the case.
        const std::string attempt = "try:\n    " + call + "\n    said = 'taken'\nexcept ValueError as exc:\n    said = str(exc)";
        f.run(attempt.c_str());
        EXPECT_NE(f.eval<std::string>("said").find(c.words), std::string::npos) << call << ": " << f.eval<std::string>("said");
    }
    // The valid arguments carry a room of 0.5, so a call that slipped through with them would show
    // here.
    EXPECT_EQ(f.engine->track_sampler(0)->space_params().reverb_room, 0.0f);
}

// Members that wait on the engine's control mutex (or the graph lock behind
// it) must let other Python threads run meanwhile: with the mutex held
// natively, the main thread must get the interpreter back while a Python
// thread is still inside the member.
TEST(MixingBinding, WaitingMembersLetOtherPythonThreadsRun) {
    Fixture f;
    f.run("e.set_channel_strip_count(1)\ne.setup_track_nodes(1)");
    for (const char* call :
         {"e.set_channel_strip_count(2)", "e.prepare_track_nodes(1)", "e.discard_prepared_sfz_nodes()",
          "e.setup_track_nodes(1)", "e.cmd_setup_track_nodes(1)", "e.cmd_ensure_track_sfizz(0)",
          "e.cmd_set_track_space(0, False, 0, 0, 0, 0, 0, False, 0, 0, 0, 0)", "e.cmd_create_bus(300)",
          "e.cmd_set_bus_send_level(0, 300, 0.5)", "e.clear_routing_state()"}) {
        // A member that kept the interpreter lock while waiting would stop the main thread from
        // ticking, and the count would fall short of 3.
        EXPECT_GE(module::ticks_while_waiting(f.engine->control_mutex(), f.scope["e"], call), 3) << call;
    }
}

// Plug-in nodes only the engine creates, seen through the state reads: counts
// and instrument ids from Python, chains as copies that later edits leave alone.
TEST(MixingBinding, PluginStateReads) {
    Fixture f;
    AudioEngine& e = *f.engine;
    e.set_channel_strip_count(2);
    e.setup_track_nodes(2, {0, 0}, {"", ""});
    EXPECT_EQ(f.eval<int>("e.plugin_node_count"), 0);
    EXPECT_EQ(f.eval<std::uint32_t>("e.track_instrument_node_id(1)"), 0u);
    // Bus 5 does not exist; its chain reads as empty and does not raise.
    EXPECT_EQ(f.eval<std::size_t>("len(e.channel_plugin_chain(0)) + len(e.bus_plugin_chain(5)) + "
                                  "len(e.master_plugin_chain)"),
              0u);
    auto plugin = std::make_unique<PluginNode>();
    plugin->id = 1048600;
    // The raw pointer is taken before ownership moves into the engine below; the graph and the
    // track refer to the node through it.
    PluginNode* node = plugin.get();
    e.audio_graph().add_node(node);
    EngineTestSeam::adopt_plugin_node(e, std::move(plugin));
    EngineTestSeam::set_track_instrument(e, 1, node);
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 1, {});
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 0, {{node->id, true}});
    EXPECT_EQ(f.eval<int>("e.plugin_node_count"), 1);
    EXPECT_EQ(f.eval<std::uint32_t>("e.track_instrument_node_id(1)"), 1048600u);
    // A track index wider than 32 bits reads as no instrument, 0, and does not raise.
    EXPECT_EQ(f.eval<std::uint32_t>("e.track_instrument_node_id(2**40)"), 0u);
    EXPECT_EQ(bindings::audio_engine_plugin_node(e, 1048600), node);
    EXPECT_EQ(bindings::audio_engine_plugin_node(e, 7), nullptr);
    // Taken before the engine's chain is emptied on the next line; the copy must still hold the
    // one slot with its bypass flag.
    std::vector<PluginSlot> chain = bindings::audio_engine_channel_plugin_chain(e, 0);
    EngineTestSeam::set_plugin_chain(e, PluginTarget::Channel, 0, {});
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].node_id, 1048600u);
    EXPECT_TRUE(chain[0].bypass);
    EXPECT_TRUE(bindings::audio_engine_channel_plugin_chain(e, 9).empty());
    EXPECT_TRUE(EngineTestSeam::state_reads_idle(e));
    // The node was wired in by hand, so it is unhooked by hand before the fixture ends: first the
    // track's pointer, then the graph's entry.
    EngineTestSeam::set_track_instrument(e, 1, nullptr);
    e.audio_graph().remove_node(node->id);
}

}  // namespace
}  // namespace zendri
