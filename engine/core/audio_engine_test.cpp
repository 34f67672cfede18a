/*
 * Exercises AudioEngine through its public calls and, where those do not reach, through
 * EngineTestSeam: the built-in graph, environment switches, start-up and shutdown, processing
 * reconfiguration, device events, output routing and the offline-render guard. Engines are built
 * inside the tests, so no state passes from one test to another except the process environment and
 * the audio library. The stream is never really opened: open_stream and start are called only
 * where they must be refused, and the device side is played by calling the stream callbacks and
 * the property listener directly. The reconfiguration tests make chosen allocations fail and then
 * compare the whole engine with its earlier state.
 */
#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/engine_test_seam.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/graph/graph_executor.h"
#include "engine/hosting/test_plugin_backend.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/input_node.h"
#include "engine/midi/midi_input.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/master_strip.h"
#include "tests/support/alloc_trap.h"

namespace zendri {
namespace {

using test::error_of;

TEST(AudioEngine, ConstructionBuildsTheFixedNodesAndEdges) {
    AudioEngine engine;
    AudioGraph& g = engine.audio_graph();
    // The totals close the lookups below: four nodes found by id out of a count of 4, and three
    // connections out of 3 edges, leave no room for an extra node or edge. The edges all lead into
    // node 3, which is also the sole output.
    EXPECT_EQ(g.node_count(), 4u);
    for (std::uint32_t id : {1u, 3u, 4u, 5u}) EXPECT_NE(g.find_node(id), nullptr) << id;
    EXPECT_TRUE(g.has_connection(1, 3));
    EXPECT_TRUE(g.has_connection(4, 3));
    EXPECT_TRUE(g.has_connection(5, 3));
    EXPECT_EQ(g.edges.size(), 3u);
    EXPECT_EQ(g.output_ids, std::vector<std::uint32_t>{3});
    EXPECT_EQ(engine.sfizz_node_block_frames(), 512u);
    // 1024 is two floats for each of the 512 frames the sampler node is prepared for, although the
    // engine's own block starts at 256 frames.
    EXPECT_EQ(EngineTestSeam::output_scratch_size(engine), 1024u);
    // Numbering for added buses starts at 100 and for added nodes at 1048576 (2 to the 20th), so
    // neither begins among the fixed ids 1, 3, 4 and 5.
    EXPECT_EQ(engine.next_bus_id(), 100u);
    EXPECT_EQ(EngineTestSeam::next_node_id(engine), 1048576u);
    for (int channel : engine.channel_track_map()) EXPECT_EQ(channel, -1);
    // Capacity is checked, not size: the room is reserved at construction, so growing up to these
    // counts does not have to move the storage.
    EXPECT_GE(EngineTestSeam::mixer(engine).strips().capacity(), 500u);
    EXPECT_GE(EngineTestSeam::mixer(engine).buses().capacity(), 64u);
    EXPECT_EQ(EngineTestSeam::device_stream(engine).callback_sample_rate(), 44100.0);
    EXPECT_TRUE(engine.callback_telemetry().enabled.load());
    EXPECT_FALSE(engine.test_tone_enabled());
    EXPECT_FALSE(engine.continuity_probe_enabled());
    EXPECT_DOUBLE_EQ(EngineTestSeam::device_stream(engine).host_tick_seconds(), 1e-9);
    // The addresses are compared because the strip must point at the engine's own chain; a copy
    // with equal contents would miss later edits.
    EXPECT_EQ(engine.master_strip_node()->master_inserts, &engine.master_chain());
}

TEST(AudioEngine, PreviewSamplerCanBeRetiredAndRebuilt) {
    AudioEngine engine;
    SfizzNode* first = engine.preview_sampler_node();
    // With the node still present this reports success and changes nothing, which the unchanged
    // pointer shows.
    EXPECT_TRUE(engine.ensure_global_sfizz_node());
    EXPECT_EQ(engine.preview_sampler_node(), first);

    engine.retire_global_sfizz_node();
    // Retiring clears three things that must agree: the engine's pointer, the graph's node 4 and
    // its edge into node 3. A leftover in one of them would refer to a node that is gone.
    EXPECT_EQ(engine.preview_sampler_node(), nullptr);
    EXPECT_EQ(engine.audio_graph().find_node(4), nullptr);
    EXPECT_FALSE(engine.audio_graph().has_connection(4, 3));

    EXPECT_TRUE(engine.ensure_global_sfizz_node());
    ASSERT_NE(engine.preview_sampler_node(), nullptr);
    EXPECT_EQ(engine.audio_graph().find_node(4), engine.preview_sampler_node());
    // Whoever rebuilds the sampler has to connect it again; until then node 4 exists but does not
    // feed node 3.
    EXPECT_FALSE(engine.audio_graph().has_connection(4, 3));  // rebuilt without edges
}

struct EnvCase {
    const char* value;  // nullptr: unset
    bool on;
};

// Holds an environment variable at a value for one scope. The destructor removes the variable
// whatever it held before, so the cases of a loop cannot leak into each other. The name is kept as
// a pointer and has to outlive the object; the callers pass string literals.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Null and the empty string are different cases: null removes the variable, while ""
        // leaves it set with no text.
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char* name_;
};

TEST(AudioEngine, StreamingSwitchNeedsExactlyOne) {
    const EnvCase cases[] = {{"1", true},  {"true", false}, {"01", false}, {"1 ", false},
                             {"", false},  {"0", false},    {nullptr, false}};
    for (const auto& c : cases) {
        // Declared before the engine, so the variable is in place while the engine is constructed
        // and is removed after the engine is destroyed.
        ScopedEnv env("ZENDRI_AUDIO_STREAMING", c.value);
        AudioEngine engine;
        EXPECT_EQ(engine.audio_streaming(), c.on) << (c.value ? c.value : "<unset>");
    }
}

TEST(AudioEngine, ProfilerArmsWhenTheValueStartsWithOne) {
    // "10" and "1x" arm the profiler because the first character decides, unlike the streaming
    // switch, which refuses "01" and "1 ". The two tables should not be merged.
    const EnvCase cases[] = {{"1", true}, {"10", true}, {"1x", true}, {"0", false},
                             {"yes", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        ScopedEnv env("ZENDRI_NODE_PROFILER", c.value);
        AudioEngine engine;
        // Just the lowest bit of the armed word is tested; the other bits may hold anything
        // without failing this check.
        EXPECT_EQ((engine.audio_graph().profile_control.armed.load() & 1) != 0, c.on)
            << (c.value ? c.value : "<unset>");
    }
}

TEST(AudioEngine, MisuseBeforeInitialisationIsRefused) {
    AudioEngine engine;
    EXPECT_EQ(error_of([&] { engine.open_stream(-1, 48000, 256, -1, false, 0, 0); }), "Engine not initialized");
    EXPECT_EQ(error_of([&] { engine.start(); }), "No stream open");
    engine.stop();          // nothing to stop
    engine.close_stream();  // nothing to close
    engine.halt_stream_after_device_loss();
    // MIDI input and output are given something to hold without initialise, so that the shutdown
    // below has state to close and the checks after it mean something.
    engine.midi_in().set_source(0);
    ASSERT_NE(engine.midi_out_routes().create_test_destination("out"), 0u);
    engine.shutdown();  // never initialised: closes MIDI and returns
    EXPECT_FALSE(engine.midi_in().ump_available());
    EXPECT_FALSE(engine.midi_out_routes().thread_running());
    EXPECT_FALSE(engine.is_initialized());
}

TEST(AudioEngine, InitialiseIsIdempotentAndShutdownUndoesIt) {
    AudioEngine engine;
    engine.initialize();
    engine.initialize();
    EXPECT_TRUE(engine.is_initialized());
    engine.shutdown();
    // PortAudio counts its initialisations and needs as many terminations. Had the second
    // initialise reached it, one shutdown would leave the count at 1 and the device count would
    // not come back as paNotInitialized.
    EXPECT_FALSE(engine.is_initialized());
    // One shutdown fully terminated the audio system: it was initialised once.
    EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
    // Refreshing the list from the shut-down state brings the engine up again, so it needs its own
    // shutdown.
    EXPECT_TRUE(engine.refresh_device_list());
    EXPECT_TRUE(engine.is_initialized());
    engine.shutdown();
    engine.initialize();  // may be initialised again
    EXPECT_TRUE(engine.is_initialized());
}

TEST(AudioEngine, OpenStreamRejectsBadRateOrBlockBeforeTouchingTheDevice) {
    AudioEngine engine;
    // Initialised first, so that the refusal cannot be the "Engine not initialized" one and has to
    // come from the rate and block check.
    engine.initialize();
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // NaN has its own case because comparisons with it are false: a check written as "rate <= 0"
    // would let it through. Infinity passes such a check too and needs the upper limit.
    const std::pair<double, int> cases[] = {{0.0, 256}, {-48000.0, 256}, {inf, 256}, {nan, 256}, {48000.0, 0},
                                            {48000.0, -1}};
    for (const auto& [rate, frames] : cases) {
        // C++17 does not let a lambda capture structured bindings by name, so rate and frames are
        // captured through references made from them.
        EXPECT_EQ(error_of([&, &rate = rate, &frames = frames] {
                      engine.open_stream(-1, rate, frames, -1, false, 0, 0);
                  }),
                  "Processing configuration requires a positive sample rate and block size (a rate of 1..768000 Hz, a "
                  "block of 1..32768 frames)")
            << rate << " " << frames;
        EXPECT_FALSE(engine.has_stream());
    }
    // The control mutex was released on the way out.
    EXPECT_TRUE(engine.control_mutex().try_lock());
    // Undoes the successful try_lock, so the mutex is not held when the engine is destroyed.
    engine.control_mutex().unlock();
}

TEST(AudioEngine, ReconfigureRejectsBadValuesAndChangesNothing) {
    AudioEngine engine;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A block past 32768 frames would size buffers of gigabytes; the largest
    // int once left the rate changed and the plug-ins inactive.
    const std::pair<double, int> cases[] = {{0.0, 256},     {-1.0, 256},       {inf, 256},
                                            {nan, 256},     {48000.0, 0},      {48000.0, 32769},
                                            {768001.0, 256}, {1e10, 256},      {5e-324, 256},
                                            {48000.0, 400000000}, {48000.0, std::numeric_limits<int>::max()}};
    for (const auto& [rate, frames] : cases) {
        // The type is pinned as well as the text: a different exception escapes the handler and
        // fails the test, and the ADD_FAILURE line is reached only if the call returns. The cases
        // sit just past the limits (32769 frames, 768001 Hz) and far beyond them, down to 5e-324,
        // the smallest positive double, which is above zero but below 1 Hz.
        try {
            engine.reconfigure_processing(rate, frames);
            ADD_FAILURE() << "accepted " << rate << " " << frames;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Processing configuration requires a positive sample rate and block size (a rate of 1..768000 Hz, a "
                  "block of 1..32768 frames)");
        }
    }
    // These are the values a new engine starts with, so none of the refused calls left a part of
    // its change behind.
    EXPECT_EQ(engine.sample_rate(), 44100.0);
    EXPECT_EQ(engine.block_frames(), 256);
}

// A reconfiguration that fails at any of its allocations leaves the engine
// as it was: rate, block, transport, master, clips, and its plug-ins active
// with their latency. One whose failure a plug-in takes offline goes ahead.
TEST(AudioEngine, AReconfigurationFailingAtAnyAllocationChangesNothing) {
    // One complete engine in a known state: 48000 Hz, 256 frames, an active plug-in in the master
    // chain and a clip. It is built anew for each failing allocation, because a pass that
    // succeeds, or takes the plug-in offline, would spoil the next one.
    struct Rig {
        AudioEngine engine;
        PluginNode* plugin = nullptr;
        std::uint32_t clip = 0;
        float loudness = 0.0f;
        Rig() {
            engine.reconfigure_processing(48000.0, 256);
            engine.set_channel_strip_count(1);
            engine.setup_track_nodes(1, {0}, {});
            auto node = std::make_unique<PluginNode>();
            node->id = 7300;
            auto backend = std::make_unique<test::TestPluginBackend>("Delay");
            backend->latency_now = 100;
            node->attach_backend(std::move(backend));
            // The engine takes over the node and the raw pointer is kept just for looking at it,
            // so it is valid no longer than the engine in the same Rig.
            plugin = &EngineTestSeam::adopt_plugin_node(engine, std::move(node));
            EngineTestSeam::set_plugin_chain(engine, PluginTarget::Master, 0, {{7300, false}});
            // The plug-in has to be active with a latency of 100 samples beforehand; otherwise the
            // later checks that it is still active would prove nothing.
            EXPECT_TRUE(plugin->activate(512, 48000.0));
            clip = engine.create_audio_file_node(std::vector<float>(2 * 4096, 0.25f), 2, 44100, 0.0, 4.0, 0.0, 1.0f,
                                                 0, true, "");
            engine.master_strip_node()->set_loudness_enabled(true);
            // No audio is rendered here, so -17 serves as a marker: it survives unless the meter
            // is started over.
            engine.master_strip_node()->loudness.momentary_lufs = loudness = -17.0f;
        }
    };
    bool took = false;
    // Moves the failure one allocation further on each pass, starting with the first. If the
    // change makes n allocations, passes 0 to n-1 each break one of them; pass n reaches the end
    // with no failure fired, which sets took and ends the loop.
    for (std::size_t skip = 0; !took; ++skip) {
        SCOPED_TRACE(skip);
        Rig rig;
        ASSERT_EQ(rig.plugin->latency_samples(), 100);
        bool threw = false;
        {
            // The failure is confined to this block so that the checks below, which may allocate
            // themselves, run with memory available. Whether it fired has to be read before it
            // goes out of scope.
            test::AllocFailure failure(skip);
            try {
                rig.engine.reconfigure_processing(96000.0, 1024);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            took = !failure.fired();
        }
        AudioEngine& e = rig.engine;
        if (threw) {
            EXPECT_EQ(e.sample_rate(), 48000.0);
            EXPECT_EQ(e.block_frames(), 256);
            EXPECT_EQ(e.transport_state().sample_rate, 48000.0);
            EXPECT_EQ(e.master_strip_node()->sample_rate, 48000.0);
            EXPECT_EQ(e.master_strip_node()->loudness.momentary_lufs, rig.loudness) << "the meter was not started over";
            // The clip must still have its converter for the old rate. If this had been replaced
            // before a later step failed, engine and clip would disagree about the rate.
            EXPECT_NE(e.audio_file_node(rig.clip)->active_rate_kernel(48000.0), nullptr);
            EXPECT_FALSE(rig.plugin->is_offline_placeholder.load());
            EXPECT_TRUE(rig.plugin->backend_ptr()->is_active());
            EXPECT_EQ(rig.plugin->latency_samples(), 100);
        } else {
            // Reached in two ways: no allocation failed, or one failed inside the plug-in and was
            // absorbed. That is why the last check accepts either an offline placeholder or a
            // plug-in still reporting 100 samples.
            EXPECT_EQ(e.sample_rate(), 96000.0);
            EXPECT_EQ(e.transport_state().sample_rate, 96000.0);
            EXPECT_EQ(e.master_strip_node()->sample_rate, 96000.0);
            EXPECT_NE(e.audio_file_node(rig.clip)->active_rate_kernel(96000.0), nullptr);
            EXPECT_TRUE(rig.plugin->is_offline_placeholder.load() || rig.plugin->latency_samples() == 100);
        }
    }
}

// Memory running out in a reconfiguration while the graph still waits for
// its plan (clips added, no unlock since): the change fails with the engine
// as it was, and nothing on its way out (unwinding, releasing the graph
// lock) throws again. Memory that ran out may stay out, so both a single
// failure and every allocation from then on are walked.
TEST(AudioEngine, AReconfigurationRunningOutOfMemoryWithAnUnsortedGraphFailsCleanly) {
    using Lasting = test::AllocFailure::Lasting;
    // Once lets the clean-up after the failure allocate again; FromThenOn denies it that too, so
    // unwinding and the lock release are tested with no memory at all.
    for (const Lasting lasting : {Lasting::Once, Lasting::FromThenOn}) {
        bool took = false;
        for (std::size_t skip = 0; !took; ++skip) {
            SCOPED_TRACE(testing::Message() << (lasting == Lasting::Once ? "once, " : "from then on, ") << skip);
            AudioEngine engine;
            engine.reconfigure_processing(48000.0, 256);
            std::vector<std::uint32_t> clips;
            for (int i = 0; i < 3; ++i)
                clips.push_back(engine.create_audio_file_node(std::vector<float>(2 * 4096, 0.25f), 2, 44100, 0.0,
                                                              4.0, 0.0, 1.0f, 0, true, ""));
            // Guards the premise: adding the clips must have left the graph dirty, or the loop
            // would only repeat the case of a graph already sorted.
            ASSERT_TRUE(engine.audio_graph().is_dirty());
            bool threw = false;
            {
                test::AllocFailure failure(skip, lasting);
                try {
                    engine.reconfigure_processing(96000.0, 1024);
                } catch (const std::bad_alloc&) {
                    threw = true;
                }
                took = !failure.fired();
            }
            // The depth must be back at zero on both outcomes; a hold left behind by the exception
            // would show up here as 1 or more.
            EXPECT_EQ(engine.graph_lock_state().depth.load(), 0);
            // Only memory that stays out keeps a release from publishing the graph.
            if (lasting == Lasting::Once) { EXPECT_EQ(engine.graph_lock_state().unpublished_releases.load(), 0u); }
            // All or nothing: a throw must leave 48000 Hz and 256 frames everywhere, a return must
            // give 96000 Hz and 1024 frames everywhere. A mixture fails one of the checks below.
            const double rate = threw ? 48000.0 : 96000.0;
            EXPECT_EQ(engine.sample_rate(), rate);
            EXPECT_EQ(engine.block_frames(), threw ? 256 : 1024);
            EXPECT_EQ(engine.transport_state().sample_rate, rate);
            EXPECT_EQ(engine.master_strip_node()->sample_rate, rate);
            for (std::uint32_t clip : clips) EXPECT_NE(engine.audio_file_node(clip)->active_rate_kernel(rate), nullptr);
            // Whatever a failure left unsorted, the next change publishes it.
            EXPECT_TRUE(engine.reconfigure_processing(44100.0, 512));
            EXPECT_FALSE(engine.audio_graph().is_dirty());
        }
    }
}

// Every hold lets the graph lock go through one release, run from
// destructors too: a plan the memory cannot hold there is counted, the graph
// stays dirty, and the next release publishes it.
TEST(AudioEngine, AGraphLockReleaseThatCannotPublishThrowsNothingAndLetsGo) {
    AudioEngine engine;
    engine.create_audio_file_node(std::vector<float>(2 * 64, 0.25f), 2, 44100, 0.0, 1.0, 0.0, 1.0f, 0, true, "");
    ASSERT_TRUE(engine.audio_graph().is_dirty());
    {
        // The optional lets the test pick the moment the destructor runs. The hold is taken while
        // memory is available, and the failure starts afterwards, so it strikes the release and
        // not the taking of the lock.
        std::optional<GraphLockHold> hold;
        hold.emplace(engine, GraphLockReason::Unspecified, "test");
        test::AllocFailure failure(0, test::AllocFailure::Lasting::FromThenOn);
        hold.reset();  // the destructor's release
        EXPECT_TRUE(failure.fired());
    }
    // The lock is let go even though the plan was not published: depth 0, one counted release,
    // graph still dirty.
    EXPECT_EQ(engine.graph_lock_state().depth.load(), 0);
    EXPECT_EQ(engine.graph_lock_state().unpublished_releases.load(), 1u);
    EXPECT_TRUE(engine.audio_graph().is_dirty());
    {
        // Taking and dropping the lock with no other change is enough to publish the waiting plan.
        GraphLockHold hold(engine, GraphLockReason::Unspecified, "test");
    }
    EXPECT_FALSE(engine.audio_graph().is_dirty());
    // The count is a running total: the successful release neither adds to it nor resets it.
    EXPECT_EQ(engine.graph_lock_state().unpublished_releases.load(), 1u);
}

TEST(AudioEngine, ReconfigurePreparesEveryPartForTheNewRateAndBlock) {
    AudioEngine engine;
    EngineTestSeam::fake_device_input(engine, 1);
    engine.set_channel_strip_count(1);
    // A non-zero delay is planted so that its return to 0 below shows the reconfiguration clearing
    // it.
    engine.channel_fx_node(0)->compensation_delay = 5;
    EXPECT_TRUE(engine.reconfigure_processing(48000.0, 1024));
    EXPECT_EQ(engine.channel_fx_node(0)->delay_ring_frames, 16384u);
    EXPECT_EQ(engine.channel_fx_node(0)->compensation_delay, 0u);
    EXPECT_EQ(engine.sample_rate(), 48000.0);
    EXPECT_EQ(EngineTestSeam::device_stream(engine).callback_sample_rate(), 48000.0);
    EXPECT_EQ(engine.block_frames(), 1024);
    EXPECT_EQ(engine.transport_state().sample_rate, 48000.0);
    // Two floats per frame: 1024 frames need 2048. The reserved graph blocks are checked with "at
    // least", since they may be larger.
    EXPECT_EQ(EngineTestSeam::output_scratch_size(engine), 2048u);
    EXPECT_GE(engine.audio_graph().reserved_block_floats, 2048u);
    EXPECT_EQ(engine.device_input_node()->prepared_frames, 1024u);
    EXPECT_EQ(engine.device_input_node()->channels, 1);
    EXPECT_EQ(engine.preview_sampler_node()->dry_left.size(), 1024u);
    EXPECT_EQ(engine.preview_sampler_node()->space.sample_rate, 48000.0);
    EXPECT_EQ(engine.sfizz_node_block_frames(), 1024u);
    // The graph lock taken for the change is released again.
    EXPECT_EQ(engine.graph_lock_state().depth.load(), 0);
    // The parts are prepared inside a single lock window, not one window each.
    EXPECT_EQ(engine.graph_lock_state().window_count.load(), 1u);
}

TEST(AudioEngine, InjectedDeviceEventsAreReportedUntilCleared) {
    AudioEngine engine;
    // A rate of 0 stands for "none given" and is reported as 96000; the 44100 below is passed on
    // as it is.
    engine.inject_device_event_for_test("sample_rate_changed", 0.0);
    DeviceEvents events = engine.get_device_events();
    EXPECT_TRUE(events.sample_rate_changed);
    EXPECT_EQ(events.new_sample_rate, 96000.0);
    engine.inject_device_event_for_test("sample_rate_changed", 44100.0);
    EXPECT_EQ(engine.get_device_events().new_sample_rate, 44100.0);
    engine.inject_device_event_for_test("stream_died", 0);
    engine.inject_device_event_for_test("device_gone", 0);
    engine.inject_device_event_for_test("default_output_changed", 0);
    // The events add up: three separate injections are seen together in one read, and reading does
    // not clear them.
    events = engine.get_device_events();
    EXPECT_TRUE(events.stream_died && events.device_gone && events.default_output_changed);
    EXPECT_EQ(error_of([&] { engine.inject_device_event_for_test("meteor", 1); }),
              "unknown device event kind: meteor");

    // Set before clearing, so that the clear can be seen to leave it alone.
    EngineTestSeam::mark_stream_stopping(engine, true);
    engine.clear_device_events();
    events = engine.get_device_events();
    EXPECT_FALSE(events.stream_died || events.device_gone || events.default_output_changed ||
                 events.sample_rate_changed);
    EXPECT_EQ(events.new_sample_rate, 0.0);
    EXPECT_TRUE(EngineTestSeam::device_stream(engine).is_stopping());  // not one of the reported events
}

TEST(AudioEngine, StreamFinishingByItselfIsReportedButAStopIsNot) {
    AudioEngine engine;
    EngineTestSeam::mark_stream_running(engine, true);
    // The same end notice is delivered twice and only this flag differs. While a stop is under way
    // the notice is expected and not reported; without the flag it means the stream died, and the
    // engine no longer counts as running.
    EngineTestSeam::mark_stream_stopping(engine, true);
    StreamLink link(&engine, 2);
    AudioEngine::pa_stream_finished(&link);
    EXPECT_FALSE(engine.get_device_events().stream_died);

    EngineTestSeam::mark_stream_stopping(engine, false);
    AudioEngine::pa_stream_finished(&link);
    EXPECT_TRUE(engine.get_device_events().stream_died);
    EXPECT_FALSE(engine.get_device_events().device_gone);  // only the device's watch says that
    EXPECT_FALSE(engine.is_running());
}

// The device may call for a stream long after the engine let it go (a call
// given up): through a cut link an end notice is dropped and a block is
// silence on every output, the engine untouched.
TEST(AudioEngine, ACutStreamLinkReachesTheEngineNoMore) {
    AudioEngine engine;
    EngineTestSeam::mark_stream_running(engine, true);
    StreamLink link(&engine, 4);
    link.engine.cut();
    AudioEngine::pa_stream_finished(&link);
    EXPECT_FALSE(engine.get_device_events().stream_died);
    EXPECT_TRUE(engine.is_running());

    // Four channels of 64 frames make 256 samples, plus one guard sample. Filled with 1.0, the
    // buffer shows both faults: clearing just two channels would leave 128 samples at 1.0, and
    // writing too far would change the guard.
    std::vector<float> output(4 * 64 + 1, 1.0f);
    // The returned 0 is paContinue, so a cut link does not itself ask PortAudio to end the stream.
    EXPECT_EQ(AudioEngine::pa_callback(nullptr, output.data(), 64, nullptr, 0, &link), 0);
    EXPECT_TRUE(std::all_of(output.begin(), output.end() - 1, [](float s) { return s == 0.0f; }));
    EXPECT_EQ(output.back(), 1.0f);  // nothing past the block
}

TEST(AudioEngine, DeviceListenerSetsOnlyTheFlagThatChanged) {
    struct Case {
        DeviceProperty property;
        bool read_ok;
        double value;
        bool gone, default_changed, rate_changed;
        double new_rate;
    };
    // The stream runs at 48000 Hz. A reading of 47999.5 differs by exactly 0.5 and still counts as
    // unchanged, and a reading of 0 is not taken as a rate. Where no change is reported, the new
    // rate stays 0.
    const Case cases[] = {
        {DeviceProperty::NominalSampleRate, true, 48000.4, false, false, false, 0.0},  // within half a hertz
        {DeviceProperty::NominalSampleRate, true, 47999.5, false, false, false, 0.0},
        {DeviceProperty::NominalSampleRate, true, 44100.0, false, false, true, 44100.0},
        {DeviceProperty::NominalSampleRate, false, 44100.0, false, false, false, 0.0},  // unreadable
        {DeviceProperty::NominalSampleRate, true, 0.0, false, false, false, 0.0},
        {DeviceProperty::Alive, true, 1.0, false, false, false, 0.0},
        {DeviceProperty::Alive, true, 0.0, true, false, false, 0.0},
        {DeviceProperty::Alive, false, 1.0, true, false, false, 0.0},  // unreadable counts as gone
        {DeviceProperty::DefaultOutput, true, 0.0, false, true, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(&c - cases));
        // A fresh engine for each case, because event flags stay set until they are cleared.
        AudioEngine engine;
        EngineTestSeam::set_callback_sample_rate(engine, 48000.0);
        engine.device_property_listener(c.property, c.read_ok, c.value);
        const DeviceEvents events = engine.get_device_events();
        EXPECT_EQ(events.device_gone, c.gone);
        EXPECT_EQ(events.default_output_changed, c.default_changed);
        EXPECT_EQ(events.sample_rate_changed, c.rate_changed);
        EXPECT_EQ(events.new_sample_rate, c.new_rate);
        EXPECT_FALSE(events.stream_died);
        // Losing the device marks the stream as lost; a changed rate or default output does not.
        EXPECT_EQ(EngineTestSeam::device_stream(engine).stream_lost(), c.gone);
    }
}

TEST(AudioEngine, OutputChannelRules) {
    struct Case {
        int requested, device, expected;
    };
    // Requests below 2 become 2, odd ones drop to the even number below, and the device and a
    // limit of 64 cap the result. So 7 on 8 gives 6, 12 on 8 gives 8, and 200 on 128 gives 64.
    const Case cases[] = {{0, 2, 2},   {1, 2, 2},    {2, 2, 2},      {3, 2, 2},   {7, 8, 6},
                          {5, 8, 4},   {12, 8, 8},   {100, 128, 64}, {200, 128, 64},
                          // A one-channel device gets what it has.
                          {0, 1, 1},   {2, 1, 1},    {4, 1, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(stream_output_channels(c.requested, c.device), c.expected) << c.requested << " on " << c.device;
}

TEST(AudioEngine, OutputMappingFollowsChannelsAndRouting) {
    AudioEngine engine;
    engine.refresh_output_mapping();
    EXPECT_FALSE(engine.output_mapping_active());
    engine.set_test_output_channels(4);
    engine.refresh_output_mapping();
    EXPECT_TRUE(engine.output_mapping_active());
    // Back to two channels, so that from here on the routing alone decides whether mapping is
    // needed.
    engine.set_test_output_channels(2);
    engine.cmd_set_master_output_channel(0);
    // Routing commands are queued; they have to be flushed before the refresh, or it would still
    // see the old route.
    engine.flush_command_queue();
    engine.refresh_output_mapping();
    EXPECT_TRUE(engine.output_mapping_active());
    engine.cmd_set_master_output_pair(1);
    engine.flush_command_queue();
    // Choosing a pair cancels the single-channel route, shown as -1. Pair 1 on a two-channel
    // output still needs mapping; pair 0, the plain case, does not.
    EXPECT_EQ(engine.master_output_channel(), -1);
    engine.refresh_output_mapping();
    EXPECT_TRUE(engine.output_mapping_active());
    engine.cmd_set_master_output_pair(0);
    engine.flush_command_queue();
    engine.refresh_output_mapping();
    EXPECT_FALSE(engine.output_mapping_active());
}

TEST(AudioEngine, StateReadWaitsForTheAudioSideAndMakesItSkipItsDrain) {
    AudioEngine engine;
    engine.begin_state_read();
    EXPECT_EQ(engine.drain_commands(false), 0);
    EXPECT_EQ(engine.drains_skipped_count(), 1u);
    // The skipped drain must not leave its busy flag set, since a state read waits for the audio
    // side.
    EXPECT_FALSE(EngineTestSeam::draining_commands(engine));
    engine.end_state_read();
    engine.drain_commands(false);
    EXPECT_EQ(engine.drains_skipped_count(), 1u);
}

TEST(AudioEngine, OfflineRenderOwnedElsewhereRejectsGuardedEntryPoints) {
    AudioEngine engine;
    engine.initialize();
    // Ownership belongs to the render, not to the life of the thread: it outlasts the join, so the
    // main thread is refused below.
    std::thread owner([&] { EXPECT_TRUE(engine.begin_offline_render()); });
    owner.join();
    EXPECT_FALSE(engine.begin_offline_render());
    EXPECT_EQ(error_of([&] { engine.open_stream(-1, 48000, 256, -1, false, 0, 0); }),
              "AudioEngine::open_stream rejected: offline render in progress (cancel or wait for the render, then "
              "retry)");
    EXPECT_EQ(error_of([&] { engine.render_test_block(64, {}, 0); }),
              "AudioEngine::render_test_block rejected: offline render in progress (cancel or wait for the render, "
              "then retry)");
    // Two, not three: the refused begin_offline_render returned false and is not counted, while
    // the two calls that threw are.
    EXPECT_EQ(engine.structural_ops_rejected_count(), 2u);
    engine.end_offline_render();
    // Ending the render from this thread, which did not begin it, opens the entry points again. 64
    // frames of two channels give 128 samples.
    EXPECT_EQ(engine.render_test_block(64, {}, 0).size(), 128u);
}

}  // namespace
}  // namespace zendri
