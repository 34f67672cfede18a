// The CLAP instance against our event-logging plug-in: what reaches the
// plug-in, in which order and form, and its parameters, state and ports.
#include "engine/hosting/clap_plugin_instance.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_test_support.h"
#include "engine/media/plugin_sleep.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/limited_child.h"
#include "engine/hosting/plugin_node_test_seam.h"

namespace zendri {
namespace {

struct LoggedEvent {
    std::uint32_t time;
    std::uint16_t type;
    std::uint8_t midi[3];
    double value;
};
struct Log {
    LoggedEvent events[4096];
    std::uint32_t count, resets, flushes;
    double transport_tempo;
    std::uint32_t transport_flags;
    std::int64_t song_pos_beats;
    std::uint32_t input_ports;
    std::uint64_t constant_mask1;
    float key_peak;
};

std::string recorder() { return std::string(ZENDRI_TEST_PLUGIN_DIR) + "/zendri_test_clap_recorder.clap"; }

// The plug-in's log, from the library the instance loaded.
const Log& plugin_log() {
    void* handle = dlopen(recorder().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    auto fn = reinterpret_cast<const void* (*)()>(dlsym(handle, "fixture_log"));
    const Log* log = static_cast<const Log*>(fn());
    dlclose(handle);
    return *log;
}

// A function the recorder exports for its tests.
template <typename Fn>
Fn* fixture_function(const char* name) {
    void* handle = dlopen(recorder().c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(handle, nullptr);
    auto* fn = reinterpret_cast<Fn*>(dlsym(handle, name));
    dlclose(handle);
    return fn;
}

struct Block {
    std::vector<float> l, r, ol, or_;
    float* in[2];
    float* out[2];
    explicit Block(std::size_t n, float a = 0.25f, float b = 0.75f) : l(n, a), r(n, b), ol(n), or_(n) {
        in[0] = l.data();
        in[1] = r.data();
        out[0] = ol.data();
        out[1] = or_.data();
    }
};

std::unique_ptr<CLAPPluginInstance> loaded(const char* id) {
    auto inst = std::make_unique<CLAPPluginInstance>();
    EXPECT_TRUE(inst->load(recorder(), id));
    EXPECT_TRUE(inst->activate(48000.0, 1, 256));
    return inst;
}

TEST(ClapInstance, EventsReachThePluginInTimeOrderWithParametersLastAtEqualTimes) {
    auto inst = loaded("test.recorder");
    EXPECT_FALSE(inst->use_midi_dialect);
    inst->queue_note_on(0, 60, 0.001f, 5, 11);
    inst->queue_raw_midi(0xB0, 7, 99, 3);
    inst->queue_note_expression(11, CLAP_NOTE_EXPRESSION_TUNING, 60, -0.5, 3);
    ASSERT_TRUE(inst->set_param_value(3, 2.0, true, 3, true));
    inst->queue_note_off(0, 60, 0.0f, -4, 11);  // a negative offset is the block's start
    Block b(64);
    ASSERT_TRUE(inst->process(b.in, b.out, 64, nullptr, 0));
    const Log& log = plugin_log();
    ASSERT_EQ(log.count, 5u);
    const std::uint16_t types[] = {CLAP_EVENT_NOTE_OFF, CLAP_EVENT_MIDI, CLAP_EVENT_NOTE_EXPRESSION,
                                   CLAP_EVENT_PARAM_VALUE, CLAP_EVENT_NOTE_ON};
    const std::uint32_t times[] = {0, 3, 3, 3, 5};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(log.events[i].type, types[i]) << i;
        EXPECT_EQ(log.events[i].time, times[i]) << i;
    }
    EXPECT_FLOAT_EQ(log.events[4].value, 0.001f);
    EXPECT_EQ(log.events[1].midi[2], 99);
    EXPECT_DOUBLE_EQ(log.events[3].value, 2.0);
    EXPECT_EQ(inst->get_param_value(3), 2.0);
    EXPECT_EQ(inst->pending_param_events.load(), 0);

    // The queues were emptied by the block.
    ASSERT_TRUE(inst->process(b.in, b.out, 64, nullptr, 0));
    EXPECT_EQ(plugin_log().count, 0u);
}

TEST(ClapInstance, MidiOnlyInstrumentGetsVelocityBytesAndMasks) {
    auto inst = loaded("test.midi");
    EXPECT_TRUE(inst->use_midi_dialect);
    EXPECT_TRUE(inst->has_note_input());
    EXPECT_EQ(inst->main_input, -1);
    inst->queue_note_on(17, 200, 0.001f, 0, -1);
    inst->queue_note_on(1, 61, 0.0f, 1, -1);
    inst->queue_note_off(1, 61, 1.5f, 2, -1);
    inst->queue_pitch_bend(2, 0xFF, 0x80, 3);
    inst->queue_poly_pressure(3, 64, 200, 4);
    inst->queue_channel_aftertouch(4, 0x90, 5);
    Block b(16);
    ASSERT_TRUE(inst->process(b.in, b.out, 16, nullptr, 0));
    const Log& log = plugin_log();
    ASSERT_EQ(log.count, 6u);
    const std::uint8_t expected[6][3] = {{0x91, 200 & 127, 1}, {0x91, 61, 0},    {0x81, 61, 127},
                                         {0xE2, 0x7F, 0},      {0xA3, 64, 72}, {0xD4, 0x10, 0}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(log.events[i].type, CLAP_EVENT_MIDI);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(log.events[i].midi[k], expected[i][k]) << i << "," << k;
    }

    PluginNode node;
    ASSERT_TRUE(node.load_plugin(recorder(), "test.midi"));
    EXPECT_EQ(node.note_form(), "midi");
    EXPECT_EQ(node.clap_note_dialects(), CLAP_NOTE_DIALECT_MIDI);
    PluginNode effect;
    ASSERT_TRUE(effect.load_plugin(recorder(), "test.recorder"));
    EXPECT_EQ(effect.note_form(), "clap");
    EXPECT_EQ(effect.clap_note_dialects(), 0u);
}

TEST(ClapInstance, ParametersMapTheirRangesAndCheckWhatThePluginKept) {
    auto inst = std::make_unique<CLAPPluginInstance>();
    ASSERT_TRUE(inst->load(recorder(), "test.recorder"));
    EXPECT_EQ(inst->get_parameter_count(), 3);
    ParameterInfoResult level, fixed;
    ASSERT_TRUE(inst->get_parameter_info(0, level));
    ASSERT_TRUE(inst->get_parameter_info(1, fixed));
    EXPECT_FALSE(inst->get_parameter_info(3, fixed));
    EXPECT_EQ(level.title, "Level");
    EXPECT_EQ(level.step_count, 1);
    EXPECT_DOUBLE_EQ(level.default_normalized_value, 0.75);
    EXPECT_EQ(level.display_string, "5.00 u");
    EXPECT_DOUBLE_EQ(fixed.default_normalized_value, 0.0);
    EXPECT_DOUBLE_EQ(inst->plain_to_normalized(7, 2.0), 0.0);
    EXPECT_DOUBLE_EQ(inst->normalized_to_plain(3, 0.25), -5.0);
    EXPECT_DOUBLE_EQ(inst->normalized_to_plain(55, 1.5), 1.0);  // unknown id: the clamped value
    EXPECT_DOUBLE_EQ(inst->plain_to_normalized(55, 42.0), 42.0);
    EXPECT_EQ(inst->display_for_normalized(3, 1.0), "10.00 u");
    double n = 0;
    ASSERT_TRUE(inst->normalized_for_display(3, "0", n));
    EXPECT_DOUBLE_EQ(n, 0.5);

    // Not processing: delivered at once and read back.
    EXPECT_TRUE(inst->set_param_normalized(3, 0.0, false, 0, false));
    EXPECT_DOUBLE_EQ(inst->get_param_value(3), -10.0);
    EXPECT_FALSE(inst->set_param_value(9, 3.4, false, 0, false)) << "the plug-in kept 3";
    EXPECT_TRUE(inst->set_param_value(9, 3.00001, false, 0, false));
    // An unknown id goes out unclamped.
    EXPECT_TRUE(inst->set_param_normalized(8, 1.5, false, 0, false));
    EXPECT_DOUBLE_EQ(inst->get_param_value(8), 1.5);

    // State round trip through streams read in small pieces.
    const std::vector<std::uint8_t> saved = inst->get_state();
    ASSERT_EQ(saved.size(), 80u);
    EXPECT_TRUE(inst->set_param_value(3, 7.0, false, 0, false));
    ASSERT_TRUE(inst->set_state(saved));
    EXPECT_DOUBLE_EQ(inst->get_param_value(3), -10.0);
    EXPECT_FALSE(inst->set_state({}));
    EXPECT_FALSE(inst->set_state({1, 2, 3}));
}

// Ranges, defaults and values a plug-in reports reach callers normalized:
// always a number in [0, 1], whatever the plug-in says.
TEST(ClapInstance, NormalizedValuesAreNumbersInTheUnitRangeWhateverThePluginReports) {
    constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double min, max, def, value;
        double normalized_default, normalized_value;
    } cases[] = {
        {0, 1, 0.25, 0.5, 0.25, 0.5},
        {-1e308, 1e308, 0, inf, 0, 0},  // a span past double range
        {0, 1, 5, 0.5, 1, 0.5},
        {0, 1, -5, nan, 0, 0},
        {0, 1, nan, inf, 0, 1},
        {-inf, 1, 0, 0.5, 0, 0},
        {0, nan, 0, 0.5, 0, 0},
    };
    CLAPPluginInstance probe;  // loads the library, for its test functions
    ASSERT_TRUE(probe.load(recorder(), "test.recorder"));
    fixture_function<void(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>("fixture_report_counts")(1, 2, 1,
                                                                                                                 1);
    auto* range = fixture_function<void(double, double, double, double)>("fixture_report_range");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << " " << c.max << " " << c.def << " " << c.value);
        range(c.min, c.max, c.def, c.value);
        CLAPPluginInstance inst;
        ASSERT_TRUE(inst.load(recorder(), "test.counts"));
        ParameterInfoResult info;
        ASSERT_TRUE(inst.get_parameter_info(0, info));
        EXPECT_EQ(info.default_normalized_value, c.normalized_default);
        EXPECT_EQ(inst.get_param_normalized(0), c.normalized_value);
    }
    range(0, 1, 0, 0);
}

TEST(ClapInstance, ControlThreadValuesWhileProcessingWaitForTheNextBlockAndFullQueuesKeepTheLastValue) {
    auto inst = loaded("test.recorder");
    Block b(32);
    ASSERT_TRUE(inst->process(b.in, b.out, 32, nullptr, 0));
    ASSERT_TRUE(inst->processing);
    ASSERT_TRUE(inst->set_param_value(3, 1.0, false, 9, false));
    EXPECT_TRUE(inst->params_pending());
    ASSERT_TRUE(inst->process(b.in, b.out, 32, nullptr, 0));
    EXPECT_EQ(plugin_log().count, 1u);
    EXPECT_EQ(plugin_log().events[0].time, 9u);
    EXPECT_DOUBLE_EQ(inst->get_param_value(3), 1.0);
    EXPECT_FALSE(inst->params_pending());

    // Past the block's room beyond one event per listed id, a value takes
    // the place of its id's latest event: none is refused, so the id's last
    // value is never pushed out. An id the plug-in does not list is refused
    // and counted.
    std::size_t queued = 0;
    for (int i = 0; i < 600; ++i) queued += inst->set_param_value(3, i % 10, true, i % 32, true);
    EXPECT_EQ(queued, 600u);
    EXPECT_FALSE(inst->set_param_value(4, 1.0, true, 0, true));
    EXPECT_FALSE(inst->set_param_value(4, 1.0, false, 0, false));
    EXPECT_EQ(inst->refused_changes(), 2u);
    ASSERT_TRUE(inst->process(b.in, b.out, 32, nullptr, 0));
    EXPECT_EQ(plugin_log().count, CLAPPluginInstance::kQueueCapacity + 1);

    // Control-side values past the control ring's room are refused and
    // counted with the other refused changes; the block takes those before.
    std::size_t sent = 0;
    for (std::size_t i = 0; i < CLAPPluginInstance::kQueueCapacity + 2; ++i)
        sent += inst->set_param_value(3, static_cast<double>(i % 10), false, 0, false);
    EXPECT_EQ(sent, CLAPPluginInstance::kQueueCapacity);
    EXPECT_EQ(inst->refused_changes(), 4u);
    ASSERT_TRUE(inst->process(b.in, b.out, 32, nullptr, 0));
    EXPECT_DOUBLE_EQ(inst->get_param_value(3), static_cast<double>((CLAPPluginInstance::kQueueCapacity - 1) % 10));

    // A flush with nothing queued and no request does not call the plug-in.
    const std::uint32_t flushes = plugin_log().flushes;
    EXPECT_TRUE(inst->flush_parameters(false));
    EXPECT_EQ(plugin_log().flushes, flushes);
    ASSERT_TRUE(inst->set_param_value(3, -2.0, true, 5, true));
    EXPECT_TRUE(inst->flush_parameters(false));
    EXPECT_EQ(plugin_log().flushes, flushes + 1);
    EXPECT_FALSE(inst->processing) << "a flush stops processing; the next block starts it";
    EXPECT_DOUBLE_EQ(inst->get_param_value(3), -2.0);
}

// Found by the torture host (the amp's fresh sound): a control-side value
// sent while blocks run waited for the next block and then overrode a state
// loaded after it. Values sent after the load still reach the plug-in.
TEST(ClapInstance, ControlThreadValuesSentBeforeAStateLoadNeverOverrideIt) {
    auto inst = loaded("test.recorder");
    Block b(32);
    ASSERT_TRUE(inst->process(b.in, b.out, 32, nullptr, 0));
    const std::vector<std::uint8_t> saved = inst->get_state();
    const double kept = inst->get_param_value(3);
    ASSERT_NE(kept, 1.0);
    ASSERT_TRUE(inst->set_param_value(3, 1.0, false, 0, false));
    ASSERT_TRUE(inst->set_state(saved));
    EXPECT_FALSE(inst->params_pending());
    const std::uint32_t before = plugin_log().count;
    ASSERT_TRUE(inst->process(b.in, b.out, 32, nullptr, 0));
    EXPECT_EQ(plugin_log().count, before);
    EXPECT_DOUBLE_EQ(inst->get_param_value(3), kept);

    ASSERT_TRUE(inst->set_param_value(3, 1.0, false, 0, false));
    ASSERT_TRUE(inst->process(b.in, b.out, 32, nullptr, 0));
    EXPECT_DOUBLE_EQ(inst->get_param_value(3), 1.0);
}

TEST(ClapInstance, PortFormsMonoPortlessAndAnIdleKeyInput) {
    {
        auto mono = loaded("test.mono");
        EXPECT_EQ(mono->negotiated_arrangement, "ports in:[1] out:[1]");
        Block b(8, 0.25f, 0.75f);
        ASSERT_TRUE(mono->process(b.in, b.out, 8, nullptr, 0));
        for (int k = 0; k < 8; ++k) {
            EXPECT_FLOAT_EQ(b.ol[k], 0.5f);
            EXPECT_FLOAT_EQ(b.or_[k], 0.5f);
        }
    }
    {
        // Finite full-scale stereo folds to its finite mean, never to an infinity.
        auto mono = loaded("test.mono");
        struct Row { float left, right, mean; };
        for (const Row row : {Row{2e38f, 2e38f, 2e38f}, Row{3e38f, 1e38f, 2e38f}, Row{-3e38f, -3e38f, -3e38f}}) {
            SCOPED_TRACE(row.left);
            Block b(8, row.left, row.right);
            ASSERT_TRUE(mono->process(b.in, b.out, 8, nullptr, 0));
            EXPECT_EQ(b.ol[5], row.mean);
            EXPECT_EQ(b.or_[5], row.mean);
        }
    }
    {
        auto bare = loaded("test.portless");
        EXPECT_EQ(bare->negotiated_arrangement, "ports in:[] out:[]");
        Block b(8, 0.25f, 0.75f);
        ASSERT_TRUE(bare->process(b.in, b.out, 8, nullptr, 0));
        EXPECT_FLOAT_EQ(b.ol[3], 0.5f);
        EXPECT_FLOAT_EQ(b.or_[3], 1.5f);
    }
    auto inst = loaded("test.recorder");
    EXPECT_EQ(inst->negotiated_arrangement, "ports in:[2,2] out:[2]");
    EXPECT_EQ(inst->main_input, 0);
    EXPECT_EQ(inst->aux_input, 1);
    Block b(8);
    ASSERT_TRUE(inst->process(b.in, b.out, 8, nullptr, 0));
    EXPECT_EQ(plugin_log().input_ports, 2u);
    EXPECT_EQ(plugin_log().constant_mask1, 3u) << "no key signal: silence flagged constant";
    float* key[1] = {b.l.data()};
    ASSERT_TRUE(inst->process(b.in, b.out, 8, key, 1));
    EXPECT_EQ(plugin_log().constant_mask1, 0u);
    const auto buses = inst->bus_layout().buses;
    ASSERT_EQ(buses.size(), 3u);
    EXPECT_TRUE(buses[1].is_input && !buses[1].is_main && buses[1].active);
    EXPECT_EQ(buses[1].name, "Key");
}

// A port asked again may answer another channel count: the load asks each
// port once and keeps that answer, so nothing is sized or handed to the
// plug-in from a later one. Each answer runs in a child under memory and time
// limits (a count kept raw crashed the first block).
TEST(ClapInstance, ChannelCountsAreAskedOnceAndKept) {
    for (const std::uint32_t later : {65u, 1'000'000u, 2147483647u, 4294967295u}) {
        SCOPED_TRACE(later);
        const int code = test::in_limited_child(
            [&] {
                CLAPPluginInstance probe;  // loads the library, for its test functions
                if (!probe.load(recorder(), "test.recorder")) return 1;
                fixture_function<void(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>(
                    "fixture_report_counts")(1, 2, 1, 1);
                fixture_function<void(std::uint32_t)>("fixture_report_later_channels")(later);
                CLAPPluginInstance inst;
                if (!inst.load(recorder(), "test.counts") || !inst.activate(48000.0, 1, 256)) return 2;
                if (inst.negotiated_arrangement != "ports in:[2] out:[2]") return 3;
                Block b(64);
                if (!inst.process(b.in, b.out, 64, nullptr, 0)) return 4;
                return b.ol == b.l && b.or_ == b.r ? 0 : 5;
            },
            rlim_t{1} << 30, 120);
        EXPECT_EQ(code, 0);
    }
}

TEST(ClapInstance, LifecycleTailLatencyRenderModeAndTransport) {
    auto inst = std::make_unique<CLAPPluginInstance>();
    EXPECT_FALSE(inst->activate_like_before());
    ASSERT_TRUE(inst->load(recorder(), "test.recorder"));
    EXPECT_EQ(inst->get_latency_samples(), 0u) << "not activated";
    ASSERT_TRUE(inst->activate(48000.0, 1, 128));
    EXPECT_FALSE(inst->activate(48000.0, 1, 128));
    EXPECT_EQ(inst->get_latency_samples(), 32u);
    EXPECT_EQ(inst->get_tail_samples(), -1);

    const std::uint32_t resets = plugin_log().resets;
    inst->queue_note_on(0, 60, 1.0f, 0, 1);
    EXPECT_TRUE(inst->set_render_mode(true));
    EXPECT_TRUE(inst->set_render_mode(true));
    EXPECT_EQ(plugin_log().resets, resets + 2);
    EXPECT_EQ(inst->note_queue.size(), 0u);

    HostTransportBlock t;
    t.valid = true;
    t.playing = true;
    t.tempo_bpm = 93.5;
    t.ppq_position = 2.5;
    inst->host_transport = &t;
    Block b(16);
    test::AllocTrap trap;
    inst->queue_note_on(0, 60, 1.0f, 4, 1);
    inst->queue_cc(0, 1, 2, 1);
    ASSERT_TRUE(inst->set_param_value(3, 1.0, true, 2, true));
    ASSERT_TRUE(inst->process(b.in, b.out, 16, nullptr, 0));
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_EQ(plugin_log().transport_tempo, 93.5);
    EXPECT_EQ(plugin_log().transport_flags, 15u | CLAP_TRANSPORT_IS_PLAYING);
    EXPECT_EQ(plugin_log().song_pos_beats, 5ll << 30);

    Block longer(129);
    EXPECT_FALSE(inst->process(longer.in, longer.out, 129, nullptr, 0)) << "longer than the activation allows";
    inst->deactivate();
    EXPECT_TRUE(inst->activate_like_before());
    inst->unload();
    EXPECT_FALSE(inst->process(b.in, b.out, 16, nullptr, 0));
    EXPECT_EQ(inst->get_parameter_count(), 0);
}

// The ports and the transport event are kept from block to block: a block
// after a valid transport went away carries none of its values, and a block
// after a reactivation for longer blocks hands the plug-in the new, longer
// silence for its idle key input rather than the buffers of before.
TEST(ClapInstance, BlocksAfterATransportOrAnActivationChangeCarryNothingOfBefore) {
    auto inst = loaded("test.recorder");
    HostTransportBlock t;
    t.valid = t.playing = t.loop_active = true;
    t.tempo_bpm = 120.0;
    t.ppq_position = 4.0;
    t.loop_end_ppq = 8.0;
    inst->host_transport = &t;
    Block b(256);
    ASSERT_TRUE(inst->process(b.in, b.out, 256, nullptr, 0));
    EXPECT_EQ(plugin_log().transport_tempo, 120.0);
    EXPECT_EQ(plugin_log().transport_flags, 15u | CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_IS_LOOP_ACTIVE);
    t.loop_active = t.playing = false;
    ASSERT_TRUE(inst->process(b.in, b.out, 256, nullptr, 0));
    EXPECT_EQ(plugin_log().transport_flags, 15u);
    t.valid = false;
    ASSERT_TRUE(inst->process(b.in, b.out, 256, nullptr, 0));
    EXPECT_EQ(plugin_log().transport_flags, 0u);
    EXPECT_EQ(plugin_log().transport_tempo, 0.0);
    EXPECT_EQ(plugin_log().song_pos_beats, 0);

    inst->deactivate();
    ASSERT_TRUE(inst->activate(48000.0, 1, 4096));
    Block big(4096);
    big.l.back() = 1.0f;
    ASSERT_TRUE(inst->process(big.in, big.out, 4096, nullptr, 0));
    EXPECT_EQ(plugin_log().constant_mask1, 3u);
    EXPECT_EQ(plugin_log().key_peak, 0.0f);
    EXPECT_EQ(big.ol.back(), 1.0f);
    EXPECT_EQ(big.or_.back(), 0.75f);
    float* key[1] = {big.l.data()};
    ASSERT_TRUE(inst->process(big.in, big.out, 4096, key, 1));
    EXPECT_EQ(plugin_log().constant_mask1, 0u);
    EXPECT_EQ(plugin_log().key_peak, 1.0f);
}

// A plug-in asleep with the transport stopped and its input silent asks for
// blocks (request_process, from its own thread): the next block runs it. It
// then sleeps again once quiet, and a second request wakes it again.
TEST(ClapSleep, RequestProcessWakesASleepingNode) {
    set_plugin_sleep_armed(true);
    PluginNode node;
    ASSERT_TRUE(node.load_plugin(recorder(), "test.recorder")) << node.last_error;
    ASSERT_TRUE(node.activate(512, 48000.0));
    HostTransportBlock t;
    t.valid = true;
    t.stopped = true;
    t.sample_rate = 48000.0;
    node.set_host_transport(&t);
    auto* blocks = fixture_function<std::uint64_t()>("fixture_blocks");
    auto* request = fixture_function<void()>("fixture_request_process");
    ASSERT_TRUE(blocks && request);
    std::vector<float> silence(1024);
    auto run = [&] {
        std::fill(silence.begin(), silence.end(), 0.0f);
        AudioBuffer buffer{silence.data(), 512, 2};
        node.process(buffer, 512);
    };
    auto sleep_out = [&] {
        for (int i = 0; i < 2000 && !node.asleep(); ++i) run();
        return node.asleep();
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(sleep_out());
        const std::uint64_t before = blocks();
        run();
        EXPECT_EQ(blocks(), before) << "asleep: the plug-in is not run";
        std::thread([&] { request(); }).join();
        run();
        EXPECT_FALSE(node.asleep());
        EXPECT_EQ(blocks(), before + 1) << "the request woke it";
    }
}

// Key ports switched through the ports-activation extension: inside the next
// block when the plug-in can switch while processing, else by a restart; a
// switch the plug-in refused at activation is not asked for again.
TEST(ClapKeyInput, SwitchedWhileProcessingOrByARestart) {
    PluginNode live;
    ASSERT_TRUE(live.load_plugin(recorder(), "test.keyswitch")) << live.last_error;
    ASSERT_TRUE(live.activate(128, 48000.0));
    auto* key_on = fixture_function<bool()>("fixture_key_on");
    EXPECT_EQ(live.sidechain_input_switch(), "while_processing");
    EXPECT_FALSE(live.sidechain_input_on()) << "off until asked for";
    PluginNodeTestSeam::set_last_sidechain_restart_us(live, 5.0);
    EXPECT_TRUE(live.set_sidechain_input_on(true));
    EXPECT_EQ(live.last_sidechain_restart_us, 0.0);
    std::vector<float> block(2 * 128, 0.1f);
    AudioBuffer buffer{block.data(), 128, 2};
    live.process(buffer, 128);
    EXPECT_TRUE(live.sidechain_input_on());
    EXPECT_TRUE(key_on());

    PluginNode restart;
    ASSERT_TRUE(restart.load_plugin(recorder(), "test.keyrestart")) << restart.last_error;
    ASSERT_TRUE(restart.activate(128, 48000.0));
    EXPECT_EQ(restart.sidechain_input_switch(), "restart");
    EXPECT_EQ(restart.latency_samples(), 0);
    EXPECT_FALSE(restart.latency_change_pending());
    EXPECT_TRUE(restart.set_sidechain_input_on(true));
    EXPECT_TRUE(restart.sidechain_input_on());
    EXPECT_GT(restart.last_sidechain_restart_us, 0.0);
    EXPECT_TRUE(restart.latency_change_pending()) << "the restart changed its latency from 0 to 256";
    std::int32_t latency = 0;
    EXPECT_TRUE(restart.take_latency_change(latency));
    EXPECT_EQ(latency, 256);

    auto* refuse = fixture_function<void(bool)>("fixture_refuse_key");
    refuse(true);
    EXPECT_FALSE(restart.set_sidechain_input_on(false)) << "the plug-in kept its key port on";
    EXPECT_TRUE(restart.sidechain_input_on());
    PluginNodeTestSeam::set_last_sidechain_restart_us(restart, 5.0);
    EXPECT_FALSE(restart.set_sidechain_input_on(false)) << "refused before: no second restart";
    EXPECT_EQ(restart.last_sidechain_restart_us, 5.0);
    refuse(false);

    PluginNode plain;
    ASSERT_TRUE(plain.load_plugin(recorder(), "test.recorder"));
    ASSERT_TRUE(plain.activate(128, 48000.0));
    EXPECT_EQ(plain.sidechain_input_switch(), "none") << "a key port without ports activation is always on";
    EXPECT_TRUE(plain.sidechain_input_on());
    EXPECT_FALSE(plain.set_sidechain_input_on(false));
}

TEST(ClapDiscovery, DescriptorsBecomeRecordsAndNamelessOnesAreLeftOut) {
    const auto list = scan_clap_bundle_in_process(recorder());
    ASSERT_EQ(list.size(), 9u);
    EXPECT_EQ(list[0].clap_id, "test.recorder");
    EXPECT_EQ(list[0].category, "Audio Effect");
    EXPECT_EQ(list[0].subcategories, (std::vector<std::string>{"audio-effect", "stereo"}));
    EXPECT_EQ(list[3].clap_id, "test.midi");
    EXPECT_EQ(list[3].category, "Instrument");
    EXPECT_TRUE(list[3].is_instrument);
    EXPECT_EQ(list[3].vendor, "");

    const char* both[] = {"instrument", "audio-effect", nullptr};
    const char* none[] = {nullptr};
    EXPECT_EQ(clap_plugin_info("p", "i", "n", nullptr, both).category, "Audio Effect");
    EXPECT_TRUE(clap_plugin_info("p", "i", "n", nullptr, both).is_instrument);
    EXPECT_EQ(clap_plugin_info("p", "i", "n", nullptr, none).category, "CLAP");

    // A folder bundle whose binary folder holds only a folder has no binary.
    test::TempDir dir;
    std::filesystem::create_directories(dir.path() / "B.clap" / "Contents" / "MacOS" / "sub");
    EXPECT_EQ(resolve_clap_binary((dir.path() / "B.clap").string()), "");
    EXPECT_TRUE(scan_clap_bundle_in_process((dir.path() / "B.clap").string()).empty());
}

// A factory listing more plug-ins than the list keeps, or a report longer
// than the host reads, is listed as one refused entry with the count and the
// limit, before an entry is built for each; at the limit every plug-in is
// listed. Through the scanner process, in a child under memory and time limits.
TEST(ClapDiscovery, ClassesAndReportsPastTheirLimitsListTheBundleRefused) {
    using plugin_limits::Kind;
    constexpr std::uint64_t own = 10, limit = plugin_limits::kMaxBundleClasses;  // its own: 10, one nameless
    struct Case {
        std::uint64_t listed;  // by the factory in all
        const char* name_bytes;
        std::string refusal;  // empty: every named plug-in listed
    } cases[] = {
        {limit, nullptr, ""},
        {limit + 1, nullptr, plugin_limits::refusal_text(Kind::BundleClasses, limit + 1)},
        {1'000'000, nullptr, plugin_limits::refusal_text(Kind::BundleClasses, 1'000'000)},
        {4294967295u, nullptr, plugin_limits::refusal_text(Kind::BundleClasses, 4294967295u)},
        // 16,384 names of 9,000 bytes: past what the host reads of a report.
        {limit, "9000",
         plugin_limits::refusal_text(Kind::ReportBytes,
                                     static_cast<std::int64_t>(plugin_limits::kMaxScannerReportBytes + 1))},
        // A class's texts past their own limit: refused before any is copied.
        {1000, "1000000",
         plugin_limits::refusal_text(Kind::ClassTextBytes,
                                     static_cast<std::int64_t>(plugin_limits::kMaxClassTextBytes + 1))},
        {own + 1, "60000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listed);
        test::ScopedEnv classes("ZENDRI_FIXTURE_CLAP_CLASSES", std::to_string(c.listed - own).c_str());
        test::ScopedEnv names("ZENDRI_FIXTURE_CLAP_NAME_BYTES", c.name_bytes);
        const int code = test::in_limited_child(
            [&] {
                const auto list = scan_clap_bundle_path(recorder());
                if (c.refusal.empty()) return list.size() == c.listed - 1 && list.back().ok ? 0 : 1;
                if (list.size() != 1) return 2;
                return !list[0].ok && list[0].error == c.refusal ? 0 : 3;
            },
            rlim_t{1} << 30, 240);
        EXPECT_EQ(code, 0);
    }
}

// A class is measured by what its texts cost to hold, not by their bytes
// alone: thousands of empty features pass no byte limit, yet each is a
// string in the scanner and in the host.
TEST(ClapDiscovery, EachFeatureCostsWhatItTakesToHold) {
    constexpr std::uint64_t limit = plugin_limits::kMaxClassTextBytes, item = plugin_limits::kListedItemBytes;
    struct Case {
        std::uint64_t features;  // empty ones
        bool within;
    } cases[] = {
        {0, true},
        {(limit - 3) / item, true},  // the id, name and vendor take one byte each
        {(limit - 3) / item + 1, false},
        {65000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.features);
        std::vector<const char*> features(c.features, "");
        features.push_back(nullptr);
        clap_plugin_descriptor d{};
        d.id = "i";
        d.name = "n";
        d.vendor = "v";
        d.features = features.data();
        EXPECT_EQ(plugin_limits::within(plugin_limits::Kind::ClassTextBytes, class_text_bytes(d)), c.within);
    }
}

// A saved state is kept up to the engine's limit with storage never past it;
// one byte more fails the save, though the plug-in ignores the refused writes
// and answers true, and the node reports the size and the limit once and
// gives its last good state.
TEST(ClapInstance, StatesPastTheLimitAreRefusedWithTheSizeAndTheLimit) {
    constexpr std::uint64_t kMax = plugin_limits::kMaxStateBytes;
    {
        std::vector<std::uint8_t> bytes;
        ClapOutputStream out(bytes, 1000);
        char piece[7] = {};
        for (std::uint64_t at = 0; at < 1000; at += 7)
            ASSERT_EQ(out.stream.write(&out.stream, piece, std::min<std::uint64_t>(7, 1000 - at)),
                      static_cast<std::int64_t>(std::min<std::uint64_t>(7, 1000 - at)));
        EXPECT_LE(bytes.capacity(), 1000u);
        EXPECT_EQ(out.stream.write(&out.stream, piece, 1), -1);
        EXPECT_EQ(out.stream.write(&out.stream, piece, UINT64_MAX), -1);
        EXPECT_EQ(out.refused_size, UINT64_MAX);
        EXPECT_EQ(bytes.size(), 1000u);
    }
    PluginNode node;
    ASSERT_TRUE(node.load_plugin(recorder(), "test.recorder")) << node.last_error;
    ASSERT_TRUE(node.activate(256, 48000.0));
    auto* state_size = fixture_function<void(std::uint64_t)>("fixture_state_size");
    ASSERT_NE(state_size, nullptr);
    state_size(0);
    const std::vector<std::uint8_t> values = node.get_component_state();
    ASSERT_EQ(values.size(), 80u);
    state_size(kMax);
    EXPECT_EQ(node.get_component_state().size(), kMax);
    EXPECT_EQ(node.consume_diagnostics().find("refused"), std::string::npos);
    ASSERT_TRUE(node.set_component_state(values));
    state_size(kMax + 1);
    EXPECT_EQ(node.get_component_state(), values) << "a refused save gives the last good state";
    EXPECT_NE(node.consume_diagnostics().find("plugin state refused (reported a state of " + std::to_string(kMax + 1) +
                                              " bytes; the engine keeps at most " + std::to_string(kMax) + ")"),
              std::string::npos);
    EXPECT_EQ(node.consume_diagnostics().find("refused"), std::string::npos) << "reported once";
    state_size(0);
    EXPECT_FALSE(node.is_offline_placeholder.load());
    EXPECT_EQ(node.get_component_state(), values);
}

// Port counts and channels may change after activation checked them:
// listing the ports checks what it is given before it lists the first, and
// past a limit lists none and takes the node offline in that limit's words.
TEST(ClapInstance, ListingPortsChecksTheCountsAskedThen) {
    using plugin_limits::Kind;
    PluginNode holder;  // keeps the library, and so its counts, loaded
    ASSERT_TRUE(holder.load_plugin(recorder(), "test.recorder")) << holder.last_error;
    auto* report = fixture_function<void(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>(
        "fixture_report_counts");
    ASSERT_NE(report, nullptr);
    struct Case {
        std::uint32_t inputs, channels;
        std::string refusal;  // empty: listed, inputs and one output
    } cases[] = {
        {64, 64, ""},
        {65, 2, plugin_limits::refusal_text(Kind::AudioBuses, 65)},
        {4294967295u, 2, plugin_limits::refusal_text(Kind::AudioBuses, 4294967295u)},
        {1, 65, plugin_limits::refusal_text(Kind::BusChannels, 65)},
        {1, 4294967295u, plugin_limits::refusal_text(Kind::BusChannels, 4294967295u)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << " inputs, " << c.channels << " channels");
        PluginNode node;
        report(1, 2, 1, 1);
        ASSERT_TRUE(node.load_plugin(recorder(), "test.counts")) << node.last_error;
        ASSERT_TRUE(node.activate(256, 48000.0));
        report(c.inputs, c.channels, 1, 1);
        const auto listed = node.bus_layout();
        if (c.refusal.empty()) {
            EXPECT_EQ(listed.size(), c.inputs + 1u);
            EXPECT_TRUE(node.is_loaded());
        } else {
            EXPECT_TRUE(listed.empty());
            EXPECT_FALSE(node.is_loaded());
            EXPECT_EQ(node.offline_reason, c.refusal);
        }
        report(1, 2, 1, 1);
    }
}

// A parameter count may grow after the load checked it: asking for the
// count and activating check it again and take the node offline past the
// limit, in words giving the count the plug-in reported, up to 2^32 - 1.
TEST(ClapInstance, AParameterCountGrownAfterTheLoadIsRefusedAsReported) {
    PluginNode holder;  // keeps the library, and so its counts, loaded
    ASSERT_TRUE(holder.load_plugin(recorder(), "test.recorder")) << holder.last_error;
    auto* report = fixture_function<void(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>(
        "fixture_report_counts");
    ASSERT_NE(report, nullptr);
    constexpr std::uint32_t limit = plugin_limits::kMaxParameters;
    for (const bool activating : {false, true}) {
        for (const std::uint32_t count : {limit, limit + 1, 2147483648u, 4294967295u}) {
            SCOPED_TRACE(testing::Message() << (activating ? "activating, " : "asking, ") << count);
            PluginNode node;
            report(1, 2, 1, 1);
            ASSERT_TRUE(node.load_plugin(recorder(), "test.counts")) << node.last_error;
            report(1, 2, 1, count);
            if (activating) { ASSERT_TRUE(node.activate(256, 48000.0)); }
            const std::int32_t asked = node.get_parameter_count();
            if (count == limit) {
                EXPECT_EQ(asked, static_cast<std::int32_t>(limit));
                EXPECT_FALSE(node.is_offline_placeholder.load());
            } else {
                EXPECT_EQ(asked, 0);
                EXPECT_TRUE(node.is_offline_placeholder.load());
                EXPECT_EQ(node.offline_reason, "reported " + std::to_string(count) +
                                                   " parameters; the engine hosts at most " + std::to_string(limit));
            }
            report(1, 2, 1, 1);
        }
    }
}

TEST(ClapInstance, LoadFailuresAreReportedAndReleased) {
    CLAPPluginInstance inst;
    EXPECT_FALSE(inst.load("/nowhere/x.clap", "test.recorder"));
    EXPECT_FALSE(inst.load(recorder(), "test.unknown"));
    EXPECT_EQ(inst.library, nullptr);
    EXPECT_EQ(inst.plugin, nullptr);
}

}  // namespace
}  // namespace zendri
