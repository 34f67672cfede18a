// Hosted VST3 instances of our own test plug-ins: the failure paths against
// plug-ins that misbehave on purpose, and the instance's queues and rules.
#include "engine/hosting/vst3_plugin_instance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/graph/test_key_sets.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_instance_objects.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/limited_child.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;

enum Kind {
    kNoProcessor = 1, kRefusesOffer, kFailsActivate, kStateErrors, kNaNOutput, kStalls, kLatencyChange, kThrows, kKeyed, kMono, kKeyFirst,
    kAnyLatency, kManyParameters, kHugeBusCount, kHugeChannels, kStateSize, kCountAfterLoad = 25,
    kChannelsAfterFirst
};

std::string misbehaving_uid(int kind) {
    char text[33];
    std::snprintf(text, sizeof text, "5A454E444D4953424548415600000%03X", kind);
    return text;
}

class Misbehaving : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root_ = new test::TempDir();
        bundle_ = test::make_bundle(root_->path(), "Misbehaving", test::fixture("zendri_test_misbehaving"));
        pass_ = test::make_bundle(root_->path(), "Pass", test::fixture("zendri_test_pass_through"));
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    // A node with the plug-in of `kind` loaded (not activated).
    static std::unique_ptr<PluginNode> load(int kind) {
        auto node = std::make_unique<PluginNode>();
        EXPECT_TRUE(node->load_plugin(bundle_, misbehaving_uid(kind))) << node->last_error;
        return node;
    }
    static std::vector<float> run(PluginNode& node, std::size_t frames, float level) {
        std::vector<float> block(2 * frames, level);
        AudioBuffer buffer{block.data(), frames, 2};
        node.process(buffer, frames);
        return block;
    }
    // A key of 0.5 on the left and 0.25 on the right, interleaved.
    static std::vector<float> stereo_key(std::size_t frames) {
        std::vector<float> key(2 * frames);
        for (std::size_t i = 0; i < frames; ++i) {
            key[2 * i] = 0.5f;
            key[2 * i + 1] = 0.25f;
        }
        return key;
    }
    static inline test::TempDir* root_ = nullptr;
    static inline std::string bundle_, pass_;
};

TEST_F(Misbehaving, LoadAndActivationFailuresLeaveTheNodeDry) {
    PluginNode none;
    EXPECT_FALSE(none.load_plugin(bundle_, misbehaving_uid(kNoProcessor)));
    EXPECT_EQ(none.last_error, "Failed to create VST3 plugin instance");
    EXPECT_FALSE(none.is_loaded());
    PluginNode unknown;
    EXPECT_FALSE(unknown.load_plugin(bundle_, misbehaving_uid(99)));
    EXPECT_EQ(unknown.last_error, "Failed to create VST3 plugin instance");

    auto node = load(kFailsActivate);
    EXPECT_EQ(node->plugin_name, "Fails Activate");
    EXPECT_EQ(node->plugin_vendor, "Zendri Test");
    EXPECT_FALSE(node->activate(256, 48000.0));
    EXPECT_FALSE(node->is_loaded());
    EXPECT_EQ(run(*node, 64, 0.5f)[0], 0.5f);
}

TEST_F(Misbehaving, RefusedOfferKeepsThePluginsOwnArrangement) {
    auto node = load(kRefusesOffer);
    ASSERT_TRUE(node->activate(256, 48000.0));
    EXPECT_EQ(node->negotiated_arrangement(), "in:[2] out:[6] adapted (offer rejected)");
    const auto layout = node->bus_layout();
    ASSERT_EQ(layout.size(), 2u);
    EXPECT_EQ(layout[1].channels, 6);
    EXPECT_TRUE(layout[1].is_main);
    EXPECT_EQ(node->vst3_instance()->multi_bus, true);
    const auto out = run(*node, 256, 0.25f);
    for (float s : out) ASSERT_EQ(s, 0.25f) << "left and right reach the caller; channels 2-5 are discarded";
}

// The process record is kept from block to block. Activated again for
// longer blocks, the plug-in's four extra output channels go to the new,
// longer discard buffer (not the one of before); a block after a valid
// transport went away carries none of its values in the context.
TEST_F(Misbehaving, BlocksAfterAnActivationOrTransportChangeCarryNothingOfBefore) {
    auto node = load(kRefusesOffer);
    ASSERT_TRUE(node->activate(64, 48000.0));
    VST3PluginInstance& v = *node->vst3_instance();
    for (float s : run(*node, 64, 0.25f)) ASSERT_EQ(s, 0.25f);
    node->deactivate();
    ASSERT_TRUE(node->activate(4096, 48000.0));
    for (float s : run(*node, 4096, 0.5f)) ASSERT_EQ(s, 0.5f);

    Steinberg::Vst::ProcessContext* context = v.build_process_context();
    HostTransportBlock t;
    t.valid = t.playing = t.loop_active = true;
    t.tempo_bpm = 120.0;
    t.position_samples = 960;
    t.ppq_position = 4.0;
    t.loop_start_ppq = 2.0;
    t.loop_end_ppq = 8.0;
    t.time_sig_numerator = 3;
    t.time_sig_denominator = 4;
    node->set_host_transport(&t);
    run(*node, 64, 0.5f);
    EXPECT_EQ(context->state, 0x3606u);
    EXPECT_EQ(context->cycleEndMusic, 8.0);
    t.loop_active = false;
    run(*node, 64, 0.5f);
    EXPECT_EQ(context->state, 0x2602u);
    EXPECT_EQ(context->cycleStartMusic, 0.0);
    EXPECT_EQ(context->cycleEndMusic, 0.0);
    t.valid = false;
    run(*node, 64, 0.5f);
    Steinberg::Vst::ProcessContext bare{};
    bare.sampleRate = 48000.0;
    EXPECT_EQ(std::memcmp(context, &bare, sizeof bare), 0) << "only the sample rate is left";
    node->set_host_transport(nullptr);
}

TEST_F(Misbehaving, StateStreamErrorsKeepTheLastGoodStateAndRestoresRetry) {
    auto node = load(kStateErrors);
    ASSERT_TRUE(node->activate(256, 48000.0));
    const auto first = node->get_component_state();
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(node->get_component_state(), first) << "a failed save returns the last good state";
    const auto r = restore_component_state_with_retry(*node, first, 4, 1);
    EXPECT_EQ(r.outcome, 1);
    EXPECT_EQ(r.attempts, 3);
    EXPECT_FALSE(node->set_component_state({})) << "empty bytes are refused";
}

TEST_F(Misbehaving, NaNIsScrubbedStallsAndThrowsEndInAutoBypass) {
    auto nan = load(kNaNOutput);
    ASSERT_TRUE(nan->activate(256, 48000.0));
    const auto out = run(*nan, 64, 0.5f);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2 * 63 + 1], 0.0f);
    EXPECT_EQ(out[2], 0.5f);
    EXPECT_EQ(nan->scrubbed_samples.load(), 2);

    auto stall = load(kStalls);
    ASSERT_TRUE(stall->activate(256, 48000.0));
    stall->set_callback_budget(1000.0, nullptr);  // no engine link: half of it is the limit
    for (int i = 0; i < 3; ++i) run(*stall, 64, 0.5f);
    EXPECT_TRUE(stall->is_auto_bypassed.load());
    EXPECT_EQ(stall->consume_diagnostics(), "PluginNode 'Stalls': auto-bypassed after exceeding the callback budget");

    auto thrower = load(kThrows);
    ASSERT_TRUE(thrower->activate(256, 48000.0));
    EXPECT_EQ(run(*thrower, 64, 0.5f)[5], 0.5f);
    EXPECT_TRUE(thrower->is_auto_bypassed.load());
    EXPECT_EQ(thrower->consume_diagnostics(), "PluginNode 'Throws': auto-bypassed after an exception in process()");
}

TEST_F(Misbehaving, LatencyChangeMidStreamReachesTheNode) {
    auto node = load(kLatencyChange);
    ASSERT_TRUE(node->activate(256, 48000.0));
    EXPECT_EQ(node->latency_samples(), 100);
    EXPECT_EQ(node->quarantine_delay.size(), 2348u);
    EXPECT_FALSE(node->latency_change_pending());
    ASSERT_TRUE(node->set_parameter(1, 0.25, false, 0, false));
    EXPECT_TRUE(node->latency_change_pending()) << "announced by the controller";
    EXPECT_TRUE(node->params_flush_pending());
    run(*node, 64, 0.0f);  // the processor takes the value
    EXPECT_FALSE(node->params_flush_pending());
    std::int32_t latency = 0;
    ASSERT_TRUE(node->take_latency_change(latency));
    EXPECT_EQ(latency, 250);
    EXPECT_FALSE(node->take_latency_change(latency));
}

// The controller announces the change as it takes the edit, before the
// processor has it: a poll in between reads nothing yet and loses nothing;
// the latency it takes is the processor's after the block that took the edit.
TEST_F(Misbehaving, ALatencyPolledBeforeTheBlockThatTakesTheEditIsNotLost) {
    auto node = load(kLatencyChange);
    ASSERT_TRUE(node->activate(256, 48000.0));
    run(*node, 64, 0.0f);
    std::int32_t latency = 0;
    for (const double value : {0.5, 0.75}) {
        ASSERT_TRUE(node->set_parameter(1, value, false, 0, false));
        EXPECT_FALSE(node->take_latency_change(latency)) << value;
        EXPECT_TRUE(node->latency_change_pending()) << value;
        run(*node, 64, 0.0f);
        ASSERT_TRUE(node->take_latency_change(latency)) << value;
        EXPECT_EQ(latency, static_cast<std::int32_t>(value * 1000)) << value;
        EXPECT_FALSE(node->take_latency_change(latency)) << value;
    }
    // A flush between blocks hands the processor the edit as a block would.
    ASSERT_TRUE(node->set_parameter(1, 0.25, false, 0, false));
    EXPECT_FALSE(node->take_latency_change(latency));
    ASSERT_TRUE(node->flush_parameters());
    ASSERT_TRUE(node->take_latency_change(latency));
    EXPECT_EQ(latency, 250);
}

// Automation places a value in a block before that block's process call,
// and the control side's pump may hand it to the controller in between: the
// controller announces its latency while the processor still has the old
// value. A poll then reads nothing yet and loses nothing; the latency it
// takes is the processor's after the call.
TEST_F(Misbehaving, ALatencyAnnouncedForABlocksValueBeforeItsProcessCallIsNotLost) {
    auto node = load(kLatencyChange);
    ASSERT_TRUE(node->activate(256, 48000.0));
    VST3PluginInstance& v = *node->vst3_instance();
    run(*node, 64, 0.0f);
    std::vector<float> block(2 * 64, 0.0f);
    AudioBuffer buffer{block.data(), 64, 2};
    // Each step of the block on the audio thread, ended before the control side goes on.
    const auto on_audio_thread = [](auto step) {
        test::ScopedThreads audio;
        audio.start(step);
        audio.join();
    };
    std::int32_t latency = 0;
    for (const double value : {0.5, 0.75}) {
        bool placed = false;
        on_audio_thread([&] { placed = node->set_parameter(1, value, true, 0, true); });
        ASSERT_TRUE(placed) << value;
        ASSERT_EQ(v.deliver_controller_changes(), 1u) << value;
        EXPECT_TRUE(node->latency_change_pending()) << value << ": announced by the controller";
        EXPECT_FALSE(node->take_latency_change(latency))
            << value << ": took latency " << latency << " before the processor had the value";
        on_audio_thread([&] { node->process(buffer, 64); });
        ASSERT_TRUE(node->take_latency_change(latency)) << value << ": the announcement was lost";
        EXPECT_EQ(latency, static_cast<std::int32_t>(value * 1000)) << value;
        EXPECT_FALSE(node->take_latency_change(latency)) << value;
    }
}

// A block that runs without the node (its chain unheard, its slot bypassed,
// the idle gate) has the plug-in take what the block's command pass placed
// for it, on the audio thread and allocating nothing, so a save reads it
// from the plug-in. A CLAP plug-in's pending parameter events go the same way.
TEST_F(Misbehaving, ABlockThatPassesTheNodeByHasItTakeItsPlacedValues) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<PluginNode>()> make;
        std::uint32_t param;
        std::function<void(PluginNode&)> check;
    } cases[] = {
        {"vst3", [] { return load(kLatencyChange); }, 1,
         [](PluginNode& node) {
             std::int32_t latency = 0;
             node.vst3_instance()->deliver_controller_changes();
             ASSERT_TRUE(node.take_latency_change(latency)) << "the processor has not taken the value";
             EXPECT_EQ(latency, 500);
         }},
        {"clap",
         [] {
             auto node = std::make_unique<PluginNode>();
             EXPECT_TRUE(node->load_plugin(std::string(ZENDRI_TEST_PLUGIN_DIR) + "/zendri_test_clap_recorder.clap",
                                           "test.recorder"))
                 << node->last_error;
             return node;
         },
         3, [](PluginNode& node) { EXPECT_EQ(node.get_parameter(3), 0.5) << "the plug-in has not taken the value"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = c.make();
        ASSERT_TRUE(node->activate(256, 48000.0));
        run(*node, 64, 0.0f);
        std::size_t allocations = 0, releases = 0;
        test::ScopedThreads audio;
        audio.start([&] {
            ASSERT_TRUE(node->set_parameter(c.param, 0.5, true, 0, true));
            test::AllocTrap trap;
            node->passed_by();
            allocations = trap.count();
            releases = trap.releases();
        });
        audio.join();
        EXPECT_EQ(allocations, 0u);
        EXPECT_EQ(releases, 0u);
        c.check(*node);
    }
}

// A user's edit waits in the ring for the next block while a block's changes
// of ids the controller never listed arrive first: they are refused and
// counted, so they neither take the queue the edit needs nor part the
// processor from the controller; the edit reaches both, whatever their number.
TEST_F(Misbehaving, UnlistedInBlockIdsNeitherPushAnEditOutNorRevertIt) {
    for (const std::uint32_t unlisted : {0u, 64u, 65u, 100u}) {
        auto node = load(kLatencyChange);
        node->plugin_name = "Latency";
        ASSERT_TRUE(node->activate(256, 48000.0));
        VST3PluginInstance& v = *node->vst3_instance();
        run(*node, 64, 0.0f);
        ASSERT_TRUE(node->set_parameter(1, 0.9, false, 0, false));
        std::size_t refused = 0;
        std::thread audio([&] {
            for (std::uint32_t i = 0; i < unlisted; ++i)
                refused += node->set_parameter(1000000 + i, 0.5, true, 0, false) ? 0 : 1;
            run(*node, 64, 0.0f);
        });
        audio.join();
        v.deliver_controller_changes();
        for (int b = 0; b < 3; ++b) run(*node, 64, 0.0f);
        EXPECT_EQ(v.get_latency_samples(), 900u) << unlisted << " unlisted: the processor has the edit";
        EXPECT_EQ(node->get_parameter(1), 0.9) << unlisted << " unlisted: the controller keeps it";
        EXPECT_EQ(refused, unlisted);
        EXPECT_EQ(node->controller_misses(), unlisted);
        EXPECT_EQ(node->consume_diagnostics(),
                  unlisted ? "PluginNode 'Latency': refused " + std::to_string(unlisted) +
                                 " parameter change(s) its controller could not take (ids it does not list, or past a full edit ring)"
                           : "");
    }
}

// A block's change list finds each id within a stated number of slots,
// whatever ids the plug-in or the host moves: ids crowded onto one home slot
// are refused past the bound and counted, as ids past the list's room are.
// Probes are counted, not timed.
TEST(ParameterChangeList, EverySearchStaysWithinTheBoundWhateverTheIds) {
    using Changes = VST3PluginInstance::SimpleParameterChanges;
    constexpr std::uint32_t kIds = 4096;
    constexpr std::size_t kRoom = kIds + 64;
    constexpr std::uint64_t kMask = 16383;  // the list's slots for its room
    for (const auto& [name, ids] : test::probe_key_sets(kIds, 32, kMask)) {
        Changes changes;
        changes.resize(kRoom);
        std::size_t longest = 0, taken = 0;
        for (int pass = 0; pass < 2; ++pass)  // each id added, then found again
            for (const std::uint32_t id : ids) {
                Steinberg::int32 index = -1;
                taken += changes.addParameterData(id, index) && pass == 1 ? 1 : 0;
                longest = std::max(longest, changes.last_probes);
            }
        EXPECT_LE(longest, plugin_limits::limit_of(plugin_limits::Kind::HandOverProbe)) << name;
        EXPECT_EQ(taken + changes.refused.load() / 2, kIds) << name;
        if (name == "crowded")
            EXPECT_GT(changes.refused.load(), 0u) << name;
        else
            EXPECT_EQ(changes.refused.load(), 0u) << name;
    }
}

// Bus and channel counts size the host's lists: a plug-in reporting more than
// the engine hosts is refused with the value and the limit, before anything
// is sized from them.
TEST_F(Misbehaving, AbsurdBusAndChannelCountsAreRefusedWithTheirLimits) {
    PluginNode buses, channels;
    EXPECT_FALSE(buses.load_plugin(bundle_, misbehaving_uid(kHugeBusCount)));
    EXPECT_EQ(buses.last_error, "Plugin refused: reported 2147483647 audio buses; the engine hosts at most 64");
    EXPECT_FALSE(channels.load_plugin(bundle_, misbehaving_uid(kHugeChannels)));
    EXPECT_EQ(channels.last_error,
              "Plugin refused: reported 2147483647 channels on a bus; the engine hosts at most 64");
    EXPECT_FALSE(buses.is_loaded());
}

// A bus asked again may answer another channel count: the load asks each bus
// once and keeps that answer, so nothing is sized or handed to the plug-in
// from a later one. Each answer runs in a child under memory and time limits.
TEST_F(Misbehaving, ChannelCountsAreAskedOnceAndKept) {
    for (const char* later : {"65", "2147483647", "4294967295"}) {
        SCOPED_TRACE(later);
        test::ScopedEnv env("ZENDRI_FIXTURE_LATER_CHANNELS", later);
        const int code = test::in_limited_child(
            [&] {
                auto node = load(kChannelsAfterFirst);
                if (!node->activate(256, 48000.0) || !node->is_loaded()) return 2;
                if (node->negotiated_arrangement().rfind("in:[2] out:[2]", 0) != 0) return 3;
                const std::vector<float> out = run(*node, 256, 0.5f);
                return std::all_of(out.begin(), out.end(), [](float v) { return v == 0.5f; }) ? 0 : 4;
            },
            rlim_t{1} << 30, 120);
        EXPECT_EQ(code, 0);
    }
}

// A controller may change its parameter count after activation; priming
// sizes the output changes from it, so a count past the limit takes the node
// offline with the count and the limit (as activation does) instead of
// sizing for it. Each count runs in a child under memory and time limits.
TEST_F(Misbehaving, PrimingChecksTheParameterCountAskedThen) {
    const std::uint64_t limit = plugin_limits::kMaxParameters;
    for (const std::uint64_t count : {limit, limit + 1, std::uint64_t{100000}, std::uint64_t{2147483647},
                                      std::uint64_t{4294967295}}) {
        SCOPED_TRACE(count);
        const int code = test::in_limited_child(
            [&] {
                auto node = load(kCountAfterLoad);
                node->plugin_name = "Count";
                if (!node->activate(256, 48000.0)) return 2;
                ::setenv("ZENDRI_FIXTURE_PARAMETER_COUNT", std::to_string(count).c_str(), 1);
                node->prime(1);
                const std::int64_t reported = static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
                if (count <= limit) return node->is_loaded() && node->consume_diagnostics().empty() ? 0 : 3;
                if (node->is_loaded() || !node->is_offline_placeholder.load()) return 4;
                return node->offline_reason == plugin_limits::refusal_text(plugin_limits::Kind::Parameters, reported)
                           ? 0
                           : 5;
            },
            rlim_t{1} << 30, 120);
        EXPECT_EQ(code, 0);
    }
}

// Counts may change after the load: listing the buses and the parameter
// count callers loop over check what the plug-in reports then, before the
// first bus is listed or the count is handed on, and past the limit list
// nothing and take the node offline with the count and the limit, as the load
// refuses. 2^32 - 1 reads as -1: no buses, as at the load; a parameter count
// of -1 is refused, as at activation. Each count runs in a child under memory
// and time limits.
TEST_F(Misbehaving, CountsAskedAfterActivationAreCheckedThen) {
    using plugin_limits::Kind;
    struct Ask {
        const char* variable;
        Kind kind;
        std::size_t (*count)(PluginNode&);  // what the node hands on
        std::int64_t own;                   // the fixture's count besides the reported one
        bool negative_is_none;
    } asks[] = {
        {"ZENDRI_FIXTURE_BUS_COUNT", Kind::AudioBuses, [](PluginNode& n) { return n.bus_layout().size(); }, 1, true},
        {"ZENDRI_FIXTURE_PARAMETER_COUNT", Kind::Parameters,
         [](PluginNode& n) { return static_cast<std::size_t>(n.get_parameter_count()); }, 0, false},
    };
    for (const Ask& ask : asks) {
        const std::uint64_t limit = plugin_limits::limit_of(ask.kind);
        for (const std::uint64_t count : {limit, limit + 1, std::uint64_t{2147483647}, std::uint64_t{4294967295}}) {
            SCOPED_TRACE(testing::Message() << ask.variable << " " << count);
            const int code = test::in_limited_child(
                [&] {
                    auto node = load(kCountAfterLoad);
                    if (!node->activate(256, 48000.0)) return 2;
                    ::setenv(ask.variable, std::to_string(count).c_str(), 1);
                    const std::size_t listed = ask.count(*node);
                    std::int64_t reported = static_cast<std::int32_t>(static_cast<std::uint32_t>(count));
                    if (reported < 0 && ask.negative_is_none) reported = 0;
                    if (reported >= 0 && reported <= static_cast<std::int64_t>(limit))
                        return node->is_loaded() && listed == static_cast<std::size_t>(reported + ask.own) ? 0 : 3;
                    if (listed != 0 || node->is_loaded() || !node->is_offline_placeholder.load()) return 4;
                    return node->offline_reason == plugin_limits::refusal_text(ask.kind, reported) ? 0 : 5;
                },
                rlim_t{1} << 30, 120);
            EXPECT_EQ(code, 0);
        }
    }
}

// A saved state is kept up to the engine's limit; one byte more fails the
// save (the last good state stands in for it) with one diagnostic naming the
// size and the limit, though the plug-in ignores the refused writes and
// answers success; the node runs on.
TEST_F(Misbehaving, StatesPastTheLimitAreRefusedWithTheSizeAndTheLimit) {
    auto node = load(kStateSize);
    ASSERT_TRUE(node->activate(256, 48000.0));
    constexpr std::uint64_t kMax = plugin_limits::kMaxStateBytes;
    const std::string limit = "; the engine keeps at most " + std::to_string(kMax) + ")";
    struct Case {
        std::uint64_t size;
        std::string refusal;  // empty: kept
    } cases[] = {
        {kMax, ""},
        {kMax + 1, "plugin state refused (reported a state of " + std::to_string(kMax + 1) + " bytes" + limit},
        // Written in 1 MiB pieces: the first refused piece names the size it asked for.
        {std::uint64_t{1} << 33,
         "plugin state refused (reported a state of " + std::to_string(kMax + (1 << 20)) + " bytes" + limit},
        {16, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<std::uint8_t> ask(8);
        std::memcpy(ask.data(), &c.size, 8);
        ASSERT_TRUE(node->set_component_state(ask));
        const std::vector<std::uint8_t> saved = node->get_component_state();
        const std::string said = node->consume_diagnostics();
        if (c.refusal.empty()) {
            EXPECT_EQ(saved.size(), c.size);
            EXPECT_EQ(said.find("refused"), std::string::npos) << said;
        } else {
            EXPECT_EQ(saved, ask) << "a refused save gives the last good state";
            EXPECT_NE(said.find(c.refusal), std::string::npos) << said;
            EXPECT_EQ(node->consume_diagnostics().find("refused"), std::string::npos) << "reported once";
        }
        EXPECT_FALSE(node->is_offline_placeholder.load());
        const std::vector<float> out = run(*node, 256, 0.5f);
        EXPECT_EQ(out.front(), 0.5f);
        EXPECT_EQ(out.back(), 0.5f);
    }
}

// A real plug-in reporting any unsigned 32-bit latency (and the same tail)
// while it runs: up to 16,384 the node takes it; past it the node goes
// offline with the last latency it accepted, never a negative one.
TEST_F(Misbehaving, AnyUnsigned32BitLatencyIsCheckedBeforeItSizesAnything) {
    for (const std::uint64_t reported : {0ull, 16384ull, 16385ull, 2147483647ull, 2147483648ull, 4294967295ull}) {
        SCOPED_TRACE(reported);
        auto node = load(kAnyLatency);
        node->plugin_name = "Any";
        ASSERT_TRUE(node->activate(256, 48000.0));
        ASSERT_EQ(node->latency_samples(), 100);
        ASSERT_TRUE(node->set_parameter(1, static_cast<double>(reported) / 4294967295.0, false, 0, false));
        run(*node, 64, 0.0f);  // the processor takes the value
        std::int32_t latency = -1;
        const bool accepted = reported <= 16384;
        EXPECT_EQ(node->take_latency_change(latency), accepted);
        if (accepted) {
            EXPECT_EQ(latency, static_cast<std::int32_t>(reported));
            node->adopt_latency(latency);
            EXPECT_TRUE(node->refresh_tail_samples() || reported == 0);
            EXPECT_EQ(node->tail_samples(), static_cast<std::int64_t>(reported));
            EXPECT_EQ(node->consume_diagnostics(), "");
            continue;
        }
        EXPECT_TRUE(node->is_offline_placeholder.load());
        EXPECT_EQ(node->latency_samples(), 100);
        EXPECT_LE(node->quarantine_delay.size(), 2u * (16384 * 3 / 2) + 2048);
        EXPECT_EQ(node->consume_diagnostics(), "PluginNode 'Any': plugin went offline (reported latency " +
                                                   std::to_string(reported) +
                                                   " samples; the engine compensates at most 16384)");
        // A restart of the plug-in is refused the same way.
        node->deactivate();
        EXPECT_TRUE(node->activate(256, 48000.0));
        EXPECT_EQ(node->latency_samples(), 100);
    }
}

// Parameter changes made in blocks reach the edit controller from the
// control side's pump, never on the audio thread: this controller announces a
// latency change as it takes parameter 1, and that announcement waits for the
// pump. Each parameter's last value of the blocks arrives, once.
TEST_F(Misbehaving, BlockChangesReachTheControllerFromTheControlSideWithTheirLastValues) {
    auto node = load(kLatencyChange);
    ASSERT_TRUE(node->activate(256, 48000.0));
    VST3PluginInstance& v = *node->vst3_instance();
    // What the controller holds, read without delivering the blocks' changes.
    const auto shown = [&v](Steinberg::Vst::ParamID id) { return v.edit_controller()->getParamNormalized(id); };
    const double before[2] = {shown(0), shown(1)};
    std::thread audio([&] {
        std::vector<float> block(2 * 64, 0.0f);
        AudioBuffer buffer{block.data(), 64, 2};
        for (int b = 1; b <= 4; ++b) {
            node->set_parameter(1, 0.0625 * b, true, 5, true);
            node->set_parameter(0, 0.125 * b, true, 3, true);
            node->set_parameter(1, 0.03125 * b, true, 9, true);
            node->process(buffer, 64);
        }
    });
    audio.join();
    EXPECT_FALSE(node->latency_change_pending()) << "the controller was called on the audio thread";
    EXPECT_EQ(shown(0), before[0]);
    EXPECT_EQ(shown(1), before[1]);

    EXPECT_EQ(v.deliver_controller_changes(), 2u);
    EXPECT_EQ(shown(0), 0.5);
    EXPECT_EQ(shown(1), 0.125);
    EXPECT_TRUE(node->latency_change_pending()) << "announced on the control side";
    EXPECT_EQ(v.deliver_controller_changes(), 0u);
    EXPECT_EQ(v.controller_misses(), 0u);

    // The host's reads and edits on the control side deliver first: a block's
    // value is read back at once, and a later control edit is not undone.
    std::thread later([&] { node->set_parameter(0, 0.75, true, 0, true); });
    later.join();
    EXPECT_EQ(node->get_parameter(0), 0.75);
    std::thread again([&] { node->set_parameter(0, 0.25, true, 0, true); });
    again.join();
    ASSERT_TRUE(node->set_parameter(0, 0.875, false, 0, false));
    EXPECT_EQ(shown(0), 0.875);
    EXPECT_EQ(v.deliver_controller_changes(), 0u);
}

// Ten thousand parameters all moved in one block: the hand-over is sized
// from the controller's list, so every last value reaches the controller,
// nothing is lost and no block searches more than a few slots. Ids the
// controller never listed are refused, counted and reported once.
TEST_F(Misbehaving, TenThousandParametersMovedInOneBlockAllReachTheController) {
    constexpr std::uint32_t kParams = 10000;
    auto node = load(kManyParameters);
    node->plugin_name = "Many";
    ASSERT_EQ(node->get_parameter_count(), static_cast<std::int32_t>(kParams));
    ASSERT_TRUE(node->activate(256, 48000.0));
    VST3PluginInstance& v = *node->vst3_instance();
    std::size_t allocations = 0;
    std::thread audio([&] {
        std::vector<float> block(2 * 64, 0.25f);
        AudioBuffer buffer{block.data(), 64, 2};
        test::AllocTrap trap;
        for (std::uint32_t id = 0; id < kParams; ++id) node->set_parameter(id, 0.75, true, 0, true);
        node->process(buffer, 64);
        node->set_parameter(kParams - 1, 0.125, true, 3, true);
        node->process(buffer, 64);
        allocations = trap.count();
    });
    audio.join();
    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(v.deliver_controller_changes(), kParams);
    for (std::uint32_t id = 0; id + 1 < kParams; ++id) ASSERT_EQ(node->get_parameter(id), 0.75) << id;
    EXPECT_EQ(node->get_parameter(kParams - 1), 0.125);
    EXPECT_EQ(node->controller_misses(), 0u);
    EXPECT_EQ(node->consume_diagnostics(), "");

    std::thread strangers([&] {
        std::vector<float> block(2 * 64, 0.25f);
        AudioBuffer buffer{block.data(), 64, 2};
        for (std::uint32_t id = 0; id < 200; ++id) node->set_parameter(1000000 + id, 0.5, true, 0, true);
        node->process(buffer, 64);
    });
    strangers.join();
    EXPECT_GT(node->controller_misses(), 0u);
    v.deliver_controller_changes();
    const std::string report = node->consume_diagnostics();
    EXPECT_EQ(node->controller_misses(), 200u) << "each change of an id nobody listed is refused";
    EXPECT_EQ(report, "PluginNode 'Many': refused 200 parameter change(s) its controller could not take "
                      "(ids it does not list, or past a full edit ring)");
    EXPECT_EQ(node->consume_diagnostics(), "") << "reported once";
    EXPECT_EQ(node->get_parameter(5), 0.75) << "listed parameters keep their values";
}

// Found by the torture host (the compressor's twins): a save of the
// controller's state handed it the values blocks had changed, so a program
// change reached the processor at the block after that save, on the one
// instance the host saved, and two instances fed the same calls parted.
TEST_F(Misbehaving, TwinsAControllerSaveLeavesBlockChangesToThePump) {
    auto node = load(kLatencyChange);
    ASSERT_TRUE(node->activate(256, 48000.0));
    VST3PluginInstance& v = *node->vst3_instance();
    std::thread audio([&] {
        std::vector<float> block(2 * 64, 0.0f);
        AudioBuffer buffer{block.data(), 64, 2};
        node->set_parameter(1, 0.5, true, 0, true);
        node->process(buffer, 64);
    });
    audio.join();
    std::vector<std::uint8_t> saved;
    v.save_controller_state(saved);
    EXPECT_FALSE(node->latency_change_pending());
    EXPECT_EQ(v.deliver_controller_changes(), 1u);
    EXPECT_TRUE(node->latency_change_pending());
}

// Found by the torture host (the compressor's fresh sound): a control-side
// edit made before a restore waited in the ring for the next block and then
// overrode the restored state in the processor, while the controller showed
// the state's value.
TEST_F(Misbehaving, AnEditMadeBeforeARestoreDoesNotReachTheProcessorAfterIt) {
    auto node = load(kLatencyChange);
    ASSERT_TRUE(node->activate(256, 48000.0));
    VST3PluginInstance& v = *node->vst3_instance();
    std::vector<std::uint8_t> state;
    ASSERT_TRUE(v.save_component_state(state));
    ASSERT_TRUE(v.set_param_normalized(1, 0.5, false, 0));
    ASSERT_TRUE(v.edits_pending());
    ASSERT_TRUE(v.set_component_state(state));
    EXPECT_FALSE(v.edits_pending());
    run(*node, 64, 0.0f);
    EXPECT_EQ(v.processor->getLatencySamples(), 100u);
    // Edits after the restore go as usual, also once the ring has wrapped
    // (the last one after the last restore, whose state holds latency 100).
    for (int i = 1; i <= 1101; ++i) {
        ASSERT_TRUE(v.set_param_normalized(1, 0.25, false, 0));
        if (i % 100 == 0) {
            ASSERT_TRUE(v.set_component_state(state));
        }
        if (i % 7 == 0) run(*node, 16, 0.0f);
    }
    run(*node, 16, 0.0f);
    EXPECT_EQ(v.processor->getLatencySamples(), 250u);
    EXPECT_EQ(v.controller_misses(), 0u);
}

// Found by an attack review: a bypassed block hands its points over in a
// call without samples and keeps them for the next block, where they stood at
// their old offsets. A newer point at a lower offset, or a control edit placed
// at the old block's latest offset, then came ahead of them, and the processor
// ended on the older value while the controller showed the newer one.
TEST_F(Misbehaving, PointsABypassedBlockKeptNeverOverrideNewerOnes) {
    enum class Form { TwoBypassedBlocks, NextBlockAfterBypass, ControlEditAfterBypass };
    for (const Form form : {Form::TwoBypassedBlocks, Form::NextBlockAfterBypass, Form::ControlEditAfterBypass}) {
        const int at = static_cast<int>(form);
        auto node = load(kLatencyChange);
        ASSERT_TRUE(node->activate(256, 48000.0));
        VST3PluginInstance& v = *node->vst3_instance();
        run(*node, 64, 0.0f);
        node->switch_bypass(true, false);
        run(*node, 64, 0.0f);
        // Parameter 0 leaves parameter 1 alone: only the offset it was placed at stays behind.
        const std::uint32_t first_id = form == Form::ControlEditAfterBypass ? 0u : 1u;
        ASSERT_TRUE(node->set_parameter(first_id, 0.2, true, 50, true)) << at;
        run(*node, 64, 0.0f);
        if (form != Form::TwoBypassedBlocks) node->switch_bypass(false, false);
        if (form == Form::ControlEditAfterBypass) {
            ASSERT_TRUE(node->set_parameter(1, 0.9, false, 0, false)) << at;
        }
        ASSERT_TRUE(node->set_parameter(1, 0.6, true, 10, true)) << at;
        for (int b = 0; b < 3; ++b) run(*node, 64, 0.0f);
        v.deliver_controller_changes();
        EXPECT_EQ(v.processor->getLatencySamples(), 600u) << at << ": the processor keeps the newest value";
        EXPECT_EQ(node->get_parameter(1), 0.6) << at << ": the controller shows it";
        node->switch_bypass(false, false);
        for (int b = 0; b < 3; ++b) run(*node, 64, 0.0f);
        EXPECT_EQ(v.processor->getLatencySamples(), 600u) << at << ": still after the bypass";
    }
}

TEST_F(Misbehaving, MonoKeyBusTakesTheAverageOfAStereoKeyOrSilence) {
    auto node = load(kKeyed);
    VST3PluginInstance& v = *node->vst3_instance();
    EXPECT_EQ(v.aux_input_bus, 1);
    EXPECT_EQ(v.main_input_bus, 0);
    EXPECT_TRUE(node->has_aux_input());
    ASSERT_TRUE(node->activate(64, 48000.0));
    EXPECT_TRUE(v.multi_bus);
    EXPECT_EQ(node->negotiated_arrangement(), "in:[2,1] out:[2] accepted");

    const std::vector<float> key = stereo_key(64);
    node->set_sidechain_input(key.data(), 64, 2);
    EXPECT_EQ(run(*node, 64, 0.125f)[7], 0.125f) << "key bus switched off: it gets silence";
    EXPECT_TRUE(node->has_sidechain_input.load());

    node->deactivate();
    v.sidechain_wanted = true;
    ASSERT_TRUE(node->activate(64, 48000.0));
    const auto layout = node->bus_layout();
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(layout[1].name, "Key");
    EXPECT_TRUE(layout[1].active);
    EXPECT_FALSE(layout[1].is_main);
    node->set_sidechain_input(key.data(), 64, 2);
    const auto out = run(*node, 64, 0.125f);
    EXPECT_EQ(out[7], 0.125f + 0.375f);
    EXPECT_EQ(out[8], 0.125f + 0.375f);
    EXPECT_EQ(run(*node, 64, 0.125f)[7], 0.125f) << "no key fed this block";

    // A finite full-scale key folds to its finite mean, never to an infinity.
    std::vector<float> loud(2 * 64);
    for (std::size_t i = 0; i < 64; ++i) {
        loud[2 * i] = 3e38f;
        loud[2 * i + 1] = 1e38f;
    }
    node->set_sidechain_input(loud.data(), 64, 2);
    EXPECT_EQ(run(*node, 64, 0.125f)[7], 0.125f + 2e38f);
}

// A plug-in that lists its key bus before its main bus. The host takes each
// bus for what it is declared: the main bus is offered stereo, fed and stays
// on while the key is off, and switching the key touches only the key bus.
TEST_F(Misbehaving, KeyBusListedFirstLeavesTheMainBusOn) {
    auto node = load(kKeyFirst);
    ASSERT_TRUE(node->activate(64, 48000.0));
    VST3PluginInstance& v = *node->vst3_instance();
    EXPECT_EQ(v.aux_input_bus, 0);
    EXPECT_EQ(v.main_input_bus, 1);
    EXPECT_TRUE(v.has_main_input);
    EXPECT_TRUE(v.multi_bus);
    EXPECT_EQ(node->negotiated_arrangement(), "in:[2,2] out:[2] accepted");

    const std::vector<float> key = stereo_key(64);
    struct Expect { bool key_on; float left, right; };
    for (const Expect e : {Expect{false, 0.125f, 0.125f}, Expect{true, 0.625f, 0.375f}, Expect{false, 0.125f, 0.125f}}) {
        SCOPED_TRACE(testing::Message() << "key on " << e.key_on);
        ASSERT_TRUE(node->set_sidechain_input_on(e.key_on));
        const auto layout = node->bus_layout();
        ASSERT_EQ(layout.size(), 3u);
        EXPECT_TRUE(layout[0].is_input);
        EXPECT_FALSE(layout[0].is_main);
        EXPECT_EQ(layout[0].active, e.key_on);
        EXPECT_TRUE(layout[1].is_main);
        EXPECT_TRUE(layout[1].active);
        node->set_sidechain_input(key.data(), 64, 2);
        const auto out = run(*node, 64, 0.125f);
        EXPECT_EQ(out[2 * 7], e.left);
        EXPECT_EQ(out[2 * 7 + 1], e.right);
    }
}

TEST_F(Misbehaving, MonoPluginGetsADownmixAndItsOutputIsDuplicated) {
    auto node = load(kMono);
    ASSERT_TRUE(node->activate(64, 48000.0));
    EXPECT_EQ(node->negotiated_arrangement(), "in:[1] out:[1] adapted (offer rejected)");
    EXPECT_TRUE(node->vst3_instance()->multi_bus);
    std::vector<float> block(2 * 64);
    for (std::size_t i = 0; i < 64; ++i) {
        block[2 * i] = 0.5f;
        block[2 * i + 1] = 0.25f;
    }
    AudioBuffer buffer{block.data(), 64, 2};
    node->process(buffer, 64);
    for (std::size_t i = 0; i < 64; ++i) {
        ASSERT_EQ(block[2 * i], 0.75f) << i;  // (0.5 + 0.25) / 2, doubled by the plug-in
        ASSERT_EQ(block[2 * i + 1], 0.75f) << i;
    }
}

TEST_F(Misbehaving, InstanceRulesOnTheSimplePlugin) {
    PluginNode node;
    ASSERT_TRUE(node.load_plugin(pass_, "5A454E445249505450524F4300000001")) << node.last_error;
    ASSERT_TRUE(node.activate(64, 48000.0));
    VST3PluginInstance& v = *node.vst3_instance();
    EXPECT_EQ(v.negotiated_arrangement(), "in:[2] out:[2] accepted");
    EXPECT_FALSE(v.multi_bus);

    EXPECT_FALSE(v.set_process_mode(1));
    EXPECT_TRUE(v.set_process_mode(0));
    EXPECT_TRUE(node.set_offline_render_mode(true));
    EXPECT_EQ(v.process_mode, 2);
    EXPECT_TRUE(v.active);
    EXPECT_TRUE(node.set_offline_render_mode(false));

    // 1025 edits between two blocks: 1023 fit the ring, and the two it
    // refuses are counted where the host reads refused changes, once.
    node.consume_diagnostics();
    int accepted = 0;
    for (int i = 0; i < 1025; ++i) accepted += v.perform_editor_edit_(0, 0.5);
    EXPECT_EQ(accepted, 1023);
    EXPECT_EQ(node.controller_misses(), 2u);
    EXPECT_NE(node.consume_diagnostics().find("refused 2 parameter change(s)"), std::string::npos);
    EXPECT_EQ(node.consume_diagnostics(), "");
    EXPECT_FALSE(v.perform_editor_edit_(0, std::nan("")));
    EXPECT_TRUE(node.flush_parameters());
    EXPECT_FALSE(v.edits_pending());

    // Offsets within a block never decrease; events of one frame share it,
    // and none goes past the block's last frame.
    for (const auto& [cap, asked, placed] : {std::tuple{-1, 10, 10}, {10, 10, 10}, {10, 12, 10}, {-1, 3, 10}}) {
        v.last_event_offset = -1;
        v.max_event_offset = cap;
        v.queue_cc(0, 7, 1, 10);
        v.queue_cc(0, 7, 2, asked);
        EXPECT_EQ(v.last_event_offset, placed) << cap << " " << asked;
    }
    run(node, 64, 0.0f);
    EXPECT_EQ(v.last_event_offset, -1);

    ParameterInfoResult info = node.get_parameter_info(0);
    EXPECT_EQ(info.title, "Level");
    EXPECT_EQ(node.get_parameter_count(), 1);
    EXPECT_TRUE(node.set_parameter(0, 0.25, false, 0, false));
    EXPECT_DOUBLE_EQ(node.get_parameter(0), 0.25);
    EXPECT_EQ(VST3PluginInstance::string128_to_string(u"A\u00e9B"), "A?B");
    EXPECT_EQ(node.note_form(), "vst3");
    EXPECT_FALSE(node.supports_note_expression());
}

// Found by the torture host: a control-side edit drained at offset 0 after
// the block's own points put the queue out of order, and plug-ins that check
// the order refused the whole block.
TEST(VST3ParameterQueue, PointsStayInOffsetOrderWhateverOrderTheyArrive) {
    using Queue = VST3PluginInstance::SimpleParamValueQueue;
    auto points = [](Queue& q) {
        std::vector<std::pair<int, double>> out;
        for (Steinberg::int32 i = 0; i < q.getPointCount(); ++i) {
            Steinberg::int32 offset = -1;
            double value = -1;
            EXPECT_EQ(q.getPoint(i, offset, value), Steinberg::kResultOk);
            out.emplace_back(offset, value);
        }
        return out;
    };
    Queue q;
    Steinberg::int32 index = -1;
    q.addPoint(40, 0.5, index);
    q.addPoint(90, 0.75, index);
    q.addPoint(0, 0.25, index);  // the drained control-side edit
    EXPECT_EQ(index, 0);
    q.addPoint(40, 0.625, index);  // the same offset again: the newer value
    EXPECT_EQ(index, 1);
    EXPECT_EQ(points(q), (std::vector<std::pair<int, double>>{{0, 0.25}, {40, 0.625}, {90, 0.75}}));

    // A full queue keeps its order and its earliest points.
    Queue full;
    for (int i = Queue::kPoints; i > 0; --i) full.addPoint(10 * i, i, index);
    full.addPoint(5, 0.0, index);
    full.addPoint(1000, 99.0, index);
    const auto kept = points(full);
    ASSERT_EQ(kept.size(), std::size_t(Queue::kPoints));
    EXPECT_EQ(kept.front().first, 5);
    EXPECT_EQ(kept.back().first, 1000);
    for (std::size_t i = 1; i < kept.size(); ++i) EXPECT_LT(kept[i - 1].first, kept[i].first) << i;
}

// A value the user set from the host, then an edit in the plug-in's own
// editor (its controller shows it, the processor gets it from the ring), no
// block since: the engine stopped, or the node bypassed (its blocks only
// flush). A mark of the parameter (a sidechain transaction, a render's
// automation) holds the editor's value, and the put-back restores it.
TEST(Vst3EditorEdit, AnEditorEditMadeWhileAHostValueWaitsStandsAfterAPutBack) {
    for (const bool bypassed : {false, true}) {
        SCOPED_TRACE(bypassed ? "bypassed" : "stopped");
        test::TempDir root;
        const std::string bundle =
            test::make_bundle(root.path(), "Misbehaving", test::fixture("zendri_test_misbehaving"));
        PluginNode node;
        ASSERT_TRUE(node.load_plugin(bundle, "5A454E444D4953424548415600000009")) << node.last_error;
        ASSERT_TRUE(node.activate(128, 48000.0));
        VST3PluginInstance& v = *node.vst3_instance();
        std::vector<float> block(2 * 128, 0.25f);
        AudioBuffer buffer{block.data(), 128, 2};
        node.process(buffer, 128);
        if (bypassed) node.switch_bypass(true, false);

        ASSERT_TRUE(node.set_parameter(0, 0.2, false, 0, false));
        if (bypassed) node.process(buffer, 128);
        v.begin_editor_edit_(0);
        v.edit_controller()->setParamNormalized(0, 0.9);
        ASSERT_TRUE(v.perform_editor_edit_(0, 0.9));
        v.end_editor_edit_(0);
        if (bypassed) node.process(buffer, 128);

        const PluginNode::ParameterMark mark = node.mark_parameter(0);
        EXPECT_DOUBLE_EQ(mark.value, 0.9) << "the mark holds the host's value the editor replaced";
        ASSERT_TRUE(node.set_parameter(0, 0.5, false, 0, false));
        ASSERT_TRUE(node.put_back_parameter(mark));
        if (bypassed) node.switch_bypass(false, false);
        for (int i = 0; i < 3; ++i) node.process(buffer, 128);
        EXPECT_DOUBLE_EQ(node.get_parameter(0), 0.9) << "the editor's edit is lost";
    }
}

}  // namespace
}  // namespace zendri
