// The engine on a real device: a private JACK server with the dummy driver,
// reached through the audio system's JACK host API. The stream really runs and
// the callback fires on JACK's real-time thread.
#include <gtest/gtest.h>
#include <pa_jack.h>
#include <portaudio.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_test_seam.h"
#include "engine/core/jack_test_server.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/test_plugin_backend.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"
#include "engine/timeline/metronome.h"
#include "tests/support/command_output.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/source_dir.h"

// A dead server's JACK client thread is given up with the stream that cannot be
// closed (see the server-loss test); the thread sanitizer would report it as
// leaked. Only read when the sanitizer is linked.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }

namespace zendri {
namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;

test::JackTestServer* server = nullptr;

class JackEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        server = &jack;
        failure = jack.start();
    }
    void TearDown() override { jack.stop(); }
    test::JackTestServer jack;
    std::string failure;
};

JackEnvironment* environment =
    static_cast<JackEnvironment*>(::testing::AddGlobalTestEnvironment(new JackEnvironment));

// Every wait expects its condition: the deadline only ends a run that went
// wrong, so it leaves a loaded machine's JACK server all the time it needs.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int find_jack_device(AudioEngine& engine) {
    bool first = true;
    int index = -1;
    test::look_again_for_jack([&] {
        if (!first) engine.refresh_device_list();
        first = false;
        index = test::jack_device_index();
        return index >= 0;
    }, 11);
    return index;
}

// Set once the server-loss test has given up a dead server's stream: the
// audio system cannot be cycled in this process afterwards, so a repeated
// run (--gtest_repeat) has nothing left to open.
bool audio_system_given_up = false;

class DeviceStream : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(environment->failure, "");
        if (audio_system_given_up)
            GTEST_SKIP() << "the server-loss test gave up this process's audio system; run the program again";
        engine = std::make_unique<AudioEngine>();
        engine->initialize();
        device = find_jack_device(*engine);
        ASSERT_GE(device, 0) << "no JACK device";
    }
    void open(bool input = false) { engine->open_stream(device, 48000.0, 256, input ? device : -1, input, 0, 0); }
    // Waits until the device has called the engine `blocks` more times.
    bool blocks_pass(std::uint64_t blocks) {
        const std::uint64_t target = engine->callback_epoch_count() + blocks;
        return wait_until([&] { return engine->callback_epoch_count() >= target; });
    }

    std::unique_ptr<AudioEngine> engine;
    int device = -1;
};

TEST_F(DeviceStream, ListsTheJackDevice) {
    const auto devices = enumerate_devices();
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.index == device; });
    ASSERT_NE(it, devices.end());
    EXPECT_GE(it->max_output_channels, 2);
    EXPECT_EQ(it->default_sample_rate, 48000.0);
}

TEST_F(DeviceStream, TestToneReachesTheDeviceOutput) {
    open(true);
    EXPECT_TRUE(engine->input_enabled());
    EXPECT_EQ(engine->input_channels(), 2);
    EXPECT_EQ(engine->output_channels(), 2);
    EXPECT_EQ(engine->sample_rate(), 48000.0);
    EXPECT_EQ(engine->block_frames(), 256);
    EXPECT_TRUE(engine->graph_executor().is_open());

    engine->set_test_tone_enabled(true);
    engine->start_continuity_capture(48000);
    engine->start();
    ASSERT_TRUE(blocks_pass(40));
    ASSERT_TRUE(test::stop_continuity_capture_on_device(*engine));
    engine->stop();

    const ContinuityCaptureSnapshot snap = engine->get_continuity_capture();
    ASSERT_GE(snap.internal_output.size(), 40u * 256u);
    EXPECT_TRUE(snap.loopback_available);
    // A pure 440 Hz tone at 48 kHz obeys x[n+1] = 2 cos(w) x[n] - x[n-1] and
    // peaks at 0.3, across every block boundary.
    const double c = 2.0 * std::cos(kTwoPi * 440.0 / 48000.0);
    const auto& x = snap.internal_output;
    float peak = 0.0f;
    for (size_t n = 1; n + 1 < x.size(); ++n) {
        ASSERT_NEAR(x[n + 1], c * x[n] - x[n - 1], 2e-5) << n;
        peak = std::max(peak, std::fabs(x[n]));
    }
    EXPECT_NEAR(peak, 0.3f, 1e-3f);

    const auto telemetry = engine->get_callback_telemetry(0);
    ASSERT_FALSE(telemetry.empty());
    EXPECT_EQ(telemetry.back().frame_count, 256u);
    EXPECT_EQ(telemetry.back().sample_rate, 48000.0);
    EXPECT_TRUE(telemetry.back().time_info_valid);
    const AudioStats stats = engine->get_audio_stats();
    EXPECT_GE(stats.callback_count, 40u);
    EXPECT_NEAR(stats.budget_us, 256.0 / 48000.0 * 1e6, 1e-9);
    EXPECT_FALSE(engine->get_device_events().stream_died);  // a stop is not a death
    engine->close_stream();
}

TEST_F(DeviceStream, MetronomeClickReachesTheDeviceOutputOnTime) {
    open();
    ScheduledEvent click;
    click.type = EventType::MetronomeClick;
    click.sample_position = 4800;
    click.data1 = 1;  // accented
    engine->cmd_set_scheduled_events({click});
    ASSERT_TRUE(engine->cmd_play());  // taken by the first block
    engine->start_continuity_capture(48000);
    engine->start();
    ASSERT_TRUE(blocks_pass(30));
    ASSERT_TRUE(test::stop_continuity_capture_on_device(*engine));
    engine->stop();

    const auto& x = engine->get_continuity_capture().internal_output;
    ASSERT_GT(x.size(), 4800u + 1323u);
    for (size_t n = 0; n <= 4800; ++n) ASSERT_EQ(x[n], 0.0f) << n;
    // The accented click: 0.8 × sin(phase) × exp((1 − remaining / 1323) × −6),
    // its phase stepping by 1200 Hz at the click's own 44.1 kHz.
    for (int k = 0; k < 1323; ++k) {
        const double phase = std::fmod(kTwoPi * 1200.0 / 44100.0 * k, kTwoPi);
        const double expected = 0.8 * std::sin(phase) * std::exp((1.0 - (1323.0 - k) / 1323.0) * -6.0);
        ASSERT_NEAR(x[4800 + static_cast<size_t>(k)], expected, 1e-4) << k;
    }
    for (size_t n = 4800 + 1323; n < x.size(); ++n) ASSERT_EQ(x[n], 0.0f) << n;
}

// The hand-offs the control side publishes are taken by the device's own
// callback at a block boundary: commands drained, a timeline claimed without
// the graph lock.
TEST_F(DeviceStream, PublicationsAreClaimedByTheDeviceCallback) {
    open();
    engine->start();
    ASSERT_TRUE(blocks_pass(2));
    const std::uint64_t locks = engine->graph_lock_state().acquire_count.load();
    ASSERT_TRUE(engine->cmd_set_master_gain(0.5f));
    ASSERT_TRUE(engine->cmd_play());
    engine->cmd_set_tempo(90.0);
    EXPECT_EQ(engine->timeline_generation_count(), 1u);
    EXPECT_EQ(engine->graph_lock_state().acquire_count.load(), locks) << "claimed by the callback, never forced";
    ASSERT_TRUE(blocks_pass(2));
    EXPECT_TRUE(engine->command_queue_empty());
    EXPECT_FLOAT_EQ(engine->master_strip_node()->gain.load(), 0.5f);
    EXPECT_TRUE(engine->transport_state().is_playing);
    EXPECT_DOUBLE_EQ(engine->tempo_map_state().bpm_at_beat(0.0), 90.0);
    EXPECT_FALSE(engine->get_device_events().stream_died);
    engine->close_stream();
}

TEST_F(DeviceStream, EveryTeardownOrderLeavesTheEngineClean) {
    using Step = std::function<void(AudioEngine&)>;
    const Step stop = [](AudioEngine& e) { e.stop(); };
    const Step close = [](AudioEngine& e) { e.close_stream(); };
    const Step shutdown = [](AudioEngine& e) { e.shutdown(); };
    const Step halt = [](AudioEngine& e) { e.halt_stream_after_device_loss(); };
    const std::vector<std::vector<Step>> orders = {
        {stop, close, shutdown}, {close, shutdown}, {shutdown}, {halt, close}, {stop, stop, close}, {}};
    for (size_t i = 0; i < orders.size(); ++i) {
        SCOPED_TRACE(i);
        engine = std::make_unique<AudioEngine>();
        engine->initialize();
        // The previous engine terminated the audio system, so the device is
        // looked up afresh: an index is only good for the enumeration that gave it.
        device = find_jack_device(*engine);
        ASSERT_GE(device, 0) << "no JACK device";
        open();
        engine->start();
        engine->start();  // already running: nothing
        ASSERT_TRUE(blocks_pass(3));
        for (const auto& step : orders[i]) step(*engine);
        EXPECT_EQ(engine->is_running(), orders[i].empty());
        EXPECT_FALSE(engine->get_device_events().stream_died);
        engine.reset();  // destruction completes whatever is missing
        EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);  // the audio system was terminated
    }
}

// Engines set up at once on several threads share one audio system, set up
// once and counted for each; shut down at once, they leave it down, with no
// client of ours on the server.
TEST_F(DeviceStream, EnginesSettingUpAtOnceShareOneAudioSystem) {
    const char* own = nullptr;
    ASSERT_EQ(PaJack_GetClientName(&own), paNoError);
    const std::string base = own;
    engine.reset();
    ASSERT_EQ(Pa_GetDeviceCount(), paNotInitialized);
    // Counted by a process of its own: once a loaded server drops a client of
    // this process, libjack lets every client of the process go at its next
    // open (an engine's set-up), a looking client of the test's among them.
    const auto clients_of_ours = [&] {
        std::string out;
        const int status = test::run_command("/usr/bin/python3 " + test::shell_source_path("tools/jack_clients_named.py") +
                                                 " " + server->name() + " " + base, out);
        EXPECT_EQ(status, 0) << out;
        return status == 0 ? std::stoi(out) : -1;
    };
    constexpr int kEngines = 3;
    // Each engine's step on a thread of its own, all let go at once.
    const auto all_at_once = [](std::vector<std::unique_ptr<AudioEngine>>& engines,
                                const std::function<void(AudioEngine&)>& step) {
        std::atomic<int> waiting{static_cast<int>(engines.size())};
        test::ScopedThreads threads;
        for (auto& e : engines)
            threads.start([&, e = e.get()] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                step(*e);
            });
    };
    // A loaded server may refuse the audio system's client now and then (it
    // is set up without JACK then): never more than one, and one at least once.
    int rounds_with_one = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<AudioEngine>> engines;
        for (int k = 0; k < kEngines; ++k) engines.push_back(std::make_unique<AudioEngine>());
        all_at_once(engines, [](AudioEngine& e) { e.initialize(); });
        for (auto& e : engines) EXPECT_TRUE(e->is_initialized());
        const int up = clients_of_ours();
        EXPECT_LE(up, 1);
        rounds_with_one += up == 1;
        // One engine gone: the others keep the audio system.
        engines.pop_back();
        EXPECT_NE(Pa_GetDeviceCount(), paNotInitialized);
        all_at_once(engines, [](AudioEngine& e) { e.shutdown(); });
        EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);
        EXPECT_EQ(clients_of_ours(), 0);
    }
    EXPECT_GE(rounds_with_one, 1);
}

// A loaded server may refuse a client now and then: refusals short of
// every look do not keep the audio system up for the rest of the process.
TEST_F(DeviceStream, AServerThatRefusesSomeLooksStillLetsTheAudioSystemGo) {
    int looks = 0;
    EngineTestSeam::probe_jack_server_with(*engine, [&](const std::string&, const std::string&) { return ++looks > 4; });
    open();
    engine->start();
    ASSERT_TRUE(blocks_pass(2));
    engine->shutdown();
    // The close looks before it asks the server (four refused, the fifth
    // answered), and the take-down once more.
    EXPECT_EQ(looks, 6);
    EXPECT_FALSE(EngineTestSeam::device_stream(*engine).stream_abandoned());
    EXPECT_EQ(Pa_GetDeviceCount(), paNotInitialized);  // terminated, not kept up
}

TEST_F(DeviceStream, FailedOpenLeavesNoHalfOpenStream) {
    // The server runs at 48 kHz: the audio system refuses another rate.
    EXPECT_THROW(engine->open_stream(device, 44100.0, 256, -1, false, 0, 0), std::runtime_error);
    EXPECT_FALSE(engine->has_stream());
    EXPECT_FALSE(engine->graph_executor().is_open());
    EXPECT_THROW(engine->start(), std::runtime_error);
    open();  // and a good request still opens
    engine->start();
    EXPECT_TRUE(blocks_pass(2));
}

TEST_F(DeviceStream, StreamCanBeReopenedButNotOpenedTwice) {
    open();
    try {
        open();
        ADD_FAILURE() << "second open accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Stream already open");
    }
    engine->start();
    ASSERT_TRUE(blocks_pass(3));
    engine->stop();
    engine->close_stream();
    EXPECT_FALSE(engine->has_stream());
    EXPECT_FALSE(engine->graph_executor().is_open());

    open();
    engine->start();
    EXPECT_TRUE(blocks_pass(3));
    EXPECT_EQ(engine->refresh_device_list(), false);  // not with a stream open
    engine->close_stream();
    EXPECT_TRUE(engine->refresh_device_list());
}

TEST_F(DeviceStream, ReconfigureWhileRunningIsRefused) {
    open();
    engine->start();
    try {
        engine->reconfigure_processing(44100.0, 128);
        ADD_FAILURE() << "reconfigured a running stream";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Processing configuration requires the realtime stream to be stopped");
    }
    EXPECT_EQ(engine->sample_rate(), 48000.0);
}

TEST_F(DeviceStream, GraphLockSilencesTheLiveStream) {
    open();
    engine->set_test_tone_enabled(true);
    engine->start();
    ASSERT_TRUE(blocks_pass(2));
    engine->lock_audio_graph(GraphLockReason::ControlExplicit, "test");
    // Returned only once a silent block acknowledged the lock.
    EXPECT_GE(engine->graph_lock_state().ack_generation.load(), engine->graph_lock_state().generation.load());
    EXPECT_GE(engine->silence_callback_total(), 1u);
    engine->start_continuity_capture(4096);
    ASSERT_TRUE(blocks_pass(4));
    ASSERT_TRUE(test::stop_continuity_capture_on_device(*engine));
    engine->unlock_audio_graph();
    for (float v : engine->get_continuity_capture().internal_output) ASSERT_EQ(v, 0.0f);
    EXPECT_FALSE(engine->get_device_events().stream_died);
    const std::uint64_t silent = engine->silence_callback_total();
    ASSERT_TRUE(blocks_pass(4));
    EXPECT_EQ(engine->silence_callback_total(), silent);
    engine->close_stream();
}

// A plug-in that throws inside each of the engine's plug-in maintenance steps
// on a running stream, with a steady signal on another track: only its node
// goes offline, said once; the graph lock is free and every window closed, and
// the other track sounds in every block after, none silenced.
TEST_F(DeviceStream, AThrowInPluginMaintenanceTakesOnlyThatNodeOffline) {
    struct Site {
        const char* throws_in;
        const char* words;
        void (*ask)(test::TestPluginBackend&);
        void (*run)(AudioEngine&, std::uint32_t);
    };
    const Site sites[] = {
        {"latency", "reading its latency failed: test backend failure in latency",
         [](test::TestPluginBackend& p) { p.report_latency(64); },
         [](AudioEngine& e, std::uint32_t) { e.poll_plugin_latency_changes(); }},
        {"activate", "restarting failed: test backend failure in activate",
         [](test::TestPluginBackend& p) { p.io_flag = true; },
         [](AudioEngine& e, std::uint32_t) { e.poll_plugin_io_changes(); }},
        {"activate", "reactivating after a state restore failed: test backend failure in activate",
         [](test::TestPluginBackend&) {},
         [](AudioEngine& e, std::uint32_t id) { e.refresh_plugin_after_state_restore(id); }},
        {"activate", "switching multiple outputs failed: test backend failure in activate",
         [](test::TestPluginBackend&) {},
         [](AudioEngine& e, std::uint32_t id) { e.set_plugin_multi_out(id, true); }},
        {"flush_parameters", "flushing parameters failed: test backend failure in flush_parameters",
         [](test::TestPluginBackend& p) { p.flush_pending = true; },
         [](AudioEngine& e, std::uint32_t id) { e.flush_plugin_parameters(id); }},
    };
    for (const Site& site : sites) {
        SCOPED_TRACE(site.words);
        SetUp();
        AudioEngine& e = *engine;
        e.set_channel_strip_count(2);
        e.setup_track_nodes(2, {0, 0}, {});
        // Twenty seconds of a steady level on track 1.
        ASSERT_NE(e.create_audio_file_node(std::vector<float>(2 * 48000 * 20, 0.5f), 2, 48000, 0.0, 40.0, 0.0, 1.0f,
                                           1, true, ""),
                  0u);
        open();
        e.start();
        e.cmd_play();
        auto node = std::make_unique<PluginNode>();
        auto owned = std::make_unique<test::TestPluginBackend>("Thrower");
        test::TestPluginBackend& plugin = *owned;
        node->attach_backend(std::move(owned));
        ASSERT_TRUE(node->activate(512, 48000.0));
        PluginNode& fx = *node;
        const std::uint32_t id = e.publish_plugin_node(node, 512, "test");
        ASSERT_NE(id, 0u);
        e.cmd_insert_plugin(PluginTarget::Channel, 0, 0, id);
        {
            GraphLockHold hold(e, GraphLockReason::ControlExplicit, "test");
            ASSERT_TRUE(e.flush_command_queue_locked());
        }
        ASSERT_TRUE(blocks_pass(8));

        plugin.throws_in = site.throws_in;
        site.ask(plugin);
        EXPECT_NO_THROW(site.run(e, id));
        EXPECT_EQ(e.graph_lock_state().depth.load(), 0) << "the graph lock is free";
        EXPECT_TRUE(fx.is_offline_placeholder.load());
        EXPECT_EQ(fx.consume_diagnostics(), std::string("PluginNode 'Thrower': plugin went offline (") + site.words + ")");
        EXPECT_EQ(fx.consume_diagnostics(), "") << "said once";
        ASSERT_TRUE(e.cmd_play());
        EXPECT_TRUE(wait_until([&] { return e.command_queue_empty(); })) << "commands still reach the callback";

        const std::uint64_t silenced = e.silence_callback_total();
        for (int quarter = 0; quarter < 4; ++quarter) {
            ASSERT_TRUE(blocks_pass(48));  // a quarter of a second of 256-frame blocks
            EXPECT_GT(e.channel_strip(1)->meter.peak_left.load(), 0.1f) << "the other track sounds";
            EXPECT_EQ(e.silence_callback_total(), silenced) << "no callback silenced";
        }
        EXPECT_EQ(e.graph_lock_state().window_count.load(), e.graph_lock_state().acquire_count.load());
        EXPECT_TRUE(e.is_running());
        e.stop();
        e.close_stream();
        engine.reset();
    }
}

// While stop() waits for the device it has released the control mutex, and
// the device may still play its last blocks: every member that acts because
// "no block runs" must take the stop for a stream that still plays. The test
// holds the stop at the start of its wait for as long as it looks.
TEST_F(DeviceStream, AStopWaitingForTheDeviceStillCountsAsPlaying) {
    AudioEngine& e = *engine;
    e.set_channel_strip_count(1);
    e.setup_track_nodes(1, {0}, {});
    auto node = std::make_unique<PluginNode>();
    node->attach_backend(std::make_unique<test::TestPluginBackend>("Primed"));
    ASSERT_TRUE(node->activate(512, 48000.0));
    PluginNode& fx = *node;
    ASSERT_NE(e.publish_plugin_node(node, 512, "test"), 0u);
    open();
    e.start();
    ASSERT_TRUE(blocks_pass(4));

    std::mutex gate;
    std::unique_lock<std::mutex> held(gate);
    std::atomic<bool> stop_waits{false};
    EngineTestSeam::hold_stop_wait(e, [&] {
        stop_waits.store(true);
        std::lock_guard<std::mutex> wait(gate);
    });
    struct Unhook {
        AudioEngine& e;
        ~Unhook() { EngineTestSeam::hold_stop_wait(e, {}); }
    } unhook{e};
    std::atomic<bool> stopped{false};
    test::ScopedThreads threads([&] {
        if (held.owns_lock()) held.unlock();
    });
    threads.start([&] {
        e.stop();
        stopped.store(true);
    });
    ASSERT_TRUE(wait_until([&] { return stop_waits.load(); }));
    ASSERT_FALSE(e.is_running()) << "the stop has begun";

    EXPECT_TRUE(e.blocks_may_run());
    const char* why = e.held_change_refusal(true);
    EXPECT_STREQ(why ? why : "", "the running stream plays it (stop the stream first)");
    try {
        fx.prime(2);
        ADD_FAILURE() << "prime went ahead beside the stopping stream";
    } catch (const std::runtime_error& err) {
        EXPECT_STREQ(err.what(), "PluginNode::prime rejected: the running stream plays it (stop the stream first)");
    }
    // The command ring has one consumer, the block: a flush leaves it alone.
    ASSERT_TRUE(e.cmd_set_master_gain(0.5f));
    EXPECT_FALSE(e.flush_command_queue());
    EXPECT_THROW(e.render_test_block(64, {}, 0), std::logic_error);
    EXPECT_THROW(e.reconfigure_processing(48000.0, 512), std::runtime_error);
    EXPECT_FALSE(stopped.load());

    held.unlock();
    threads.join();
    ASSERT_TRUE(stopped.load());
    EXPECT_FALSE(e.blocks_may_run());
    EXPECT_EQ(e.held_change_refusal(true), nullptr);
    EXPECT_TRUE(e.flush_command_queue());
    EXPECT_TRUE(e.command_queue_empty());
    EXPECT_FLOAT_EQ(e.master_strip_node()->gain.load(), 0.5f) << "the gain came through";
    EXPECT_NO_THROW(fx.prime(2));
    e.close_stream();
}

// A take on a running stream: starting and stopping wait for the callback's
// acknowledgement of the graph lock, and closing the stream ends the take.
TEST_F(DeviceStream, TakeOnARunningStreamEndsWithTheStream) {
    open(true);
    if (!engine->input_enabled()) GTEST_SKIP() << "the JACK device has no capture ports";
    engine->start();
    ASSERT_TRUE(blocks_pass(2));
    // Several test programs (plain and sanitizer builds) may run at once.
    const std::string path = ::testing::TempDir() + "zendri_device_take_" + std::to_string(::getpid()) + ".wav";
    ASSERT_TRUE(engine->start_recording(path));
    EXPECT_TRUE(engine->is_recording());
    EXPECT_TRUE(wait_until([&] { return engine->recording_frames_written() >= 256 * 8; }));
    engine->close_stream();  // stops the take first
    EXPECT_FALSE(engine->is_recording());
    const auto results = engine->recording_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].ok);
    EXPECT_EQ(results[0].channels, engine->input_channels());
    EXPECT_EQ(results[0].frames_written % 256, 0);  // whole device blocks
    std::vector<std::string> sites;
    for (const auto& window : engine->get_graph_lock_windows(0))
        if (window.reason == static_cast<std::uint8_t>(GraphLockReason::RecordingEdge)) sites.push_back(window.lock_site);
    EXPECT_EQ(sites, (std::vector<std::string>{"start_multitrack_recording", "stop_multitrack_recording"}));
    std::remove(path.c_str());
}

TEST_F(DeviceStream, DefaultOutputChangeIsReportedUntilCleared) {
    std::mutex mutex;
    std::string default_output = "speakers";
    std::atomic<int> looks{0};
    EngineTestSeam::watch_devices_with(
        *engine,
        [&] {
            ++looks;
            std::lock_guard<std::mutex> lock(mutex);
            return DeviceListSnapshot{true, default_output, {}};
        },
        std::chrono::milliseconds(2));
    const auto polls = [&](int n) {
        const int target = looks.load() + n;
        return wait_until([&] { return looks.load() >= target; });
    };
    open();
    engine->start();
    ASSERT_TRUE(polls(3));
    EXPECT_FALSE(engine->get_device_events().default_output_changed);
    {
        std::lock_guard<std::mutex> lock(mutex);
        default_output = "headphones";
    }
    ASSERT_TRUE(wait_until([&] { return engine->get_device_events().default_output_changed; }));
    engine->clear_device_events();
    ASSERT_TRUE(polls(3));
    const DeviceEvents events = engine->get_device_events();
    EXPECT_FALSE(events.default_output_changed || events.stream_died || events.device_gone ||
                 events.sample_rate_changed);
    EXPECT_TRUE(engine->is_running());  // the engine reports; the host decides
    engine->close_stream();
    const int after_close = looks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(looks.load(), after_close);  // closing the stream ends the watch
}

// The server dies under a running stream, then comes back under the same name
// at another rate: a dead stream, a gone device and the new rate are reported.
// The audio system keeps calling the stream active throughout, as it does on a
// loaded machine until its own client hears the server go (seen to take over
// 30 s): the engine's own watch of the server reports the death.
TEST_F(DeviceStream, ServerLossAndARestartAtAnotherRateAreReported) {
    // A server of its own, so the shared one stays up for the other tests.
    test::JackTestServer doomed;
    ASSERT_EQ(doomed.start(), "");
    const std::string name = doomed.name();
    engine = std::make_unique<AudioEngine>();
    engine->initialize();
    device = find_jack_device(*engine);
    setenv("JACK_DEFAULT_SERVER", server->name().c_str(), 1);
    ASSERT_GE(device, 0);
    EngineTestSeam::watch_devices_with(*engine, nullptr, std::chrono::milliseconds(20));
    EngineTestSeam::answer_stream_active_with(*engine, [](void*) { return 1; });
    open();
    engine->start();
    ASSERT_TRUE(blocks_pass(3));
    EXPECT_FALSE(engine->get_device_events().sample_rate_changed);  // the watch saw 48 kHz: no change
    audio_system_given_up = true;  // whatever follows, the stream dies with its server
    doomed.stop();
    EXPECT_TRUE(wait_until([&] { return engine->get_device_events().stream_died; }));
    EXPECT_TRUE(wait_until([&] { return engine->get_device_events().device_gone; }));
    EXPECT_FALSE(engine->is_running());
    const std::uint64_t epoch = engine->callback_epoch_count();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(engine->callback_epoch_count(), epoch);  // the liveness counter stopped
    engine->clear_device_events();  // a host that cleared first still closes safely

    test::JackTestServer restarted;
    ASSERT_EQ(restarted.start(name, 44100), "");
    setenv("JACK_DEFAULT_SERVER", server->name().c_str(), 1);
    EXPECT_TRUE(wait_until([&] { return engine->get_device_events().sample_rate_changed; }));
    EXPECT_EQ(engine->get_device_events().new_sample_rate, 44100.0);
    engine->halt_stream_after_device_loss();
    engine->close_stream();
    EXPECT_FALSE(engine->has_stream());
    // The dead server's stream was given up, so the audio system cannot be
    // cycled in this process any more: a refresh enumerates nothing new and
    // says so, leaving the engine initialised.
    ASSERT_TRUE(EngineTestSeam::device_stream(*engine).stream_abandoned());
    EXPECT_FALSE(engine->refresh_device_list());
    EXPECT_TRUE(engine->is_initialized());
    restarted.stop();

    // Every engine gone, the audio system still stays on the server that went:
    // an engine naming another server is told it cannot move in this
    // process, not that it will once the others have shut it down.
    engine.reset();
    AudioEngine other;
    try {
        other.initialize();
        ADD_FAILURE() << "initialised on a server the audio system cannot reach";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot reconnect in this process"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(other.is_initialized());
    // Nor does one naming the server it stays on join it: its client there is
    // one the server that went had, and nothing may call into it again.
    setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    AudioEngine same;
    try {
        same.initialize();
        ADD_FAILURE() << "initialised on an audio system stranded on its server";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot reconnect in this process"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(same.is_initialized());
    setenv("JACK_DEFAULT_SERVER", server->name().c_str(), 1);
}

}  // namespace
}  // namespace zendri
