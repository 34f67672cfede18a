// Plug-in nodes running their plug-in in a sandbox worker: the same output as
// in process, and workers that crash, hang or report nonsense while the node
// keeps passing audio.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <thread>

#include "engine/graph/control_mutex.h"
#include "engine/hosting/graph_hold_link.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_sandbox_host.h"
#include "engine/hosting/sandbox_point_log.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/temp_dir.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:zendri_dpf_gain.so\n"; }

namespace zendri {
namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 256;

float input_at(std::size_t t, int c) { return (c ? -1.0f : 1.0f) * static_cast<float>(t % 997 + 1) * 1e-3f; }

// Feeds the node block after block of the test signal; the output of the block.
struct Feed {
    PluginNode& node;
    std::size_t t = 0;
    std::vector<float> run(std::size_t frames = kFrames) {
        std::vector<float> block(2 * frames);
        for (std::size_t i = 0; i < frames; ++i)
            for (int c = 0; c < 2; ++c) block[2 * i + c] = input_at(t + i, c);
        AudioBuffer buffer{block.data(), frames, 2};
        node.process(buffer, frames);
        t += frames;
        return block;
    }
};

std::unique_ptr<PluginNode> sandboxed(const std::string& path, const std::string& uid) {
    auto node = std::make_unique<PluginNode>();
    EXPECT_TRUE(node->load_plugin_sandboxed(path, uid, kFrames, ZENDRI_SANDBOX_WORKER, "/nowhere")) << node->last_error;
    EXPECT_TRUE(node->is_sandboxed);
    EXPECT_TRUE(node->activate(kFrames, 48000.0)) << node->last_error;
    return node;
}

TEST(SandboxedNode, HostsTheThirdPartyGainWithTheSameOutputAsInProcess) {
    if (!fs::exists(test::kDpfMakefile)) GTEST_SKIP() << "dpf-source is not installed: no third-party plug-in to host";
    std::string log;
    const std::string gain = test::build_dpf_bundle(ZENDRI_DPF_GAIN_SOURCE, "zendri_dpf_gain", ZENDRI_DPF_BUILD_DIR, log);
    ASSERT_FALSE(gain.empty()) << log;
    const auto list = scan_vst3_bundle_in_process(gain);
    ASSERT_EQ(list.size(), 1u);
    const std::string uid = tuid_to_hex(list[0].uid);

    PluginNode local;
    ASSERT_TRUE(local.load_plugin(gain, uid)) << local.last_error;
    ASSERT_TRUE(local.activate(kFrames, 48000.0));
    std::uint32_t gain_id = 0;
    for (std::int32_t i = 0; i < local.get_parameter_count(); ++i)
        if (local.get_parameter_info(i).title == "Gain") gain_id = local.get_parameter_info(i).id;

    auto remote = sandboxed(gain, "vst3:" + uid);
    EXPECT_EQ(remote->plugin_name, "Zendri DPF Gain");
    EXPECT_TRUE(remote->is_loaded());
    EXPECT_EQ(remote->latency_samples(), 64);
    EXPECT_EQ(remote->negotiated_arrangement(), "in:[2] out:[2] accepted");
    EXPECT_EQ(remote->get_parameter_count(), 0);

    Feed a{local}, b{*remote};
    for (int block = 0; block < 4; ++block) ASSERT_EQ(a.run(), b.run()) << "block " << block;
    // A parameter change and a state round trip reach the worker's plug-in.
    ASSERT_TRUE(local.set_parameter(gain_id, 0.25, false, 0, false));
    ASSERT_TRUE(remote->set_parameter(gain_id, 0.25, false, 0, false));
    EXPECT_TRUE(remote->params_flush_pending());
    for (int block = 0; block < 3; ++block) ASSERT_EQ(a.run(), b.run()) << "block " << block;
    EXPECT_DOUBLE_EQ(remote->get_parameter(gain_id), 0.25);
    EXPECT_TRUE(remote->flush_parameters());
    EXPECT_FALSE(remote->params_flush_pending());
    const auto saved = remote->get_component_state();
    EXPECT_EQ(saved, local.get_component_state());
    EXPECT_EQ(remote->last_good_component_state, saved);
    for (PluginNode* n : {&local, remote.get()}) {
        ASSERT_TRUE(n->set_parameter(gain_id, 1.0, false, 0, false));
        ASSERT_TRUE(n->set_component_state(saved));
    }
    EXPECT_DOUBLE_EQ(remote->get_parameter(gain_id), 0.25);
    for (int block = 0; block < 2; ++block) ASSERT_EQ(a.run(), b.run()) << "block " << block;
    EXPECT_TRUE(remote->set_offline_render_mode(true));
    EXPECT_TRUE(remote->set_offline_render_mode(false));
    EXPECT_TRUE(remote->is_loaded());

    // The block waits on the worker but allocates nothing.
    std::vector<float> block = b.run();
    AudioBuffer buffer{block.data(), kFrames, 2};
    test::AllocTrap trap;
    remote->process(buffer, kFrames);
    EXPECT_EQ(trap.count(), 0u);
    EXPECT_TRUE(remote->is_loaded());
}

TEST(SandboxedNode, AFailingWorkerTakesTheNodeOfflineAndAudioGoesOn) {
    struct Case {
        const char* uid;
        const char* fault;
    } cases[] = {
        {"crash-in-block", "sandbox worker exited during audio block"},
        {"hang-in-block", "sandbox worker hung during audio block"},
        {"absurd-latency", "sandbox worker reported an invalid latency (1099511627776 samples)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        auto node = sandboxed("/plugins/worker.vst3", c.uid);
        Feed feed{*node};
        const pid_t pid = node->sandbox_host()->worker_pid();
        std::vector<float> dry = feed.run();  // the plain worker passes audio through
        feed.t -= kFrames;
        EXPECT_EQ(feed.run(), dry);
        feed.run();  // fails: the block passes dry
        EXPECT_TRUE(node->is_offline_placeholder.load());
        EXPECT_FALSE(node->is_loaded());
        EXPECT_EQ(node->offline_reason_text(), c.fault);
        EXPECT_EQ(node->consume_diagnostics().find(std::string("sandboxed plugin went offline (") + c.fault + ")") !=
                      std::string::npos,
                  true);
        EXPECT_NE(::kill(pid, 0), 0);
        // Offline: the dry signal, in time, without asking the worker.
        const std::size_t t = feed.t;
        const auto out = feed.run();
        for (std::size_t i = 0; i < kFrames; ++i) ASSERT_EQ(out[2 * i], input_at(t + i, 0));
        EXPECT_FALSE(node->set_parameter(1, 0.5, false, 0, false));
        EXPECT_TRUE(node->set_component_state({1, 2}));
        EXPECT_EQ(node->get_component_state(), (std::vector<std::uint8_t>{1, 2}));
    }
}

// Wherever the worker dies, inside a block or between two, the node goes
// offline, says why once, and its dry signal keeps the latency the graph
// compensates for; the block that finds out neither allocates nor waits on
// the process.
TEST(SandboxedNode, AWorkerThatDiesAnywhereIsReportedAndTheDelayIsKept) {
    constexpr int kLatency = 32;
    struct Case {
        const char* uid;
        bool kill_between;
        const char* fault;
    } cases[] = {
        {"plain:latency=32", true, "sandbox worker exited between audio blocks"},
        {"crash-in-block:latency=32", false, "sandbox worker exited during audio block"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        auto node = sandboxed("/plugins/worker.vst3", c.uid);
        ASSERT_EQ(node->latency_samples(), kLatency);
        Feed feed{*node};
        feed.run();
        EXPECT_FALSE(node->is_offline_placeholder.load());
        PluginSandboxHost* host = node->sandbox_host();
        if (c.kill_between) {
            ASSERT_EQ(::kill(host->worker_pid(), SIGKILL), 0);
            for (int i = 0; i < 60000 && host->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_FALSE(host->alive());
        }
        const std::size_t t = feed.t;
        std::vector<float> out(2 * kFrames);
        for (std::size_t i = 0; i < kFrames; ++i)
            for (int ch = 0; ch < 2; ++ch) out[2 * i + ch] = input_at(t + i, ch);
        {
            AudioBuffer buffer{out.data(), kFrames, 2};
            test::AllocTrap trap;
            node->process(buffer, kFrames);
            EXPECT_EQ(trap.count(), 0u);
        }
        feed.t += kFrames;
        EXPECT_TRUE(node->is_offline_placeholder.load());
        EXPECT_FALSE(node->is_loaded());
        EXPECT_EQ(node->offline_reason_text(), c.fault);
        EXPECT_EQ(node->last_error_text(), c.fault);
        for (std::size_t i = 0; i < kFrames; ++i) {
            const float want_l = i < kLatency ? 0.0f : input_at(t + i - kLatency, 0);
            const float want_r = i < kLatency ? 0.0f : input_at(t + i - kLatency, 1);
            ASSERT_EQ(out[2 * i], want_l) << i;
            ASSERT_EQ(out[2 * i + 1], want_r) << i;
        }
        const std::string report = node->consume_diagnostics();
        EXPECT_NE(report.find(std::string("sandboxed plugin went offline (") + c.fault + ")"), std::string::npos)
            << report;
        EXPECT_EQ(node->offline_reason, c.fault);
        EXPECT_EQ(node->consume_diagnostics(), "");
        // Later blocks stay in time without the worker.
        const std::size_t t2 = feed.t;
        out = feed.run();
        for (std::size_t i = 0; i < kFrames; ++i) ASSERT_EQ(out[2 * i], input_at(t2 + i - kLatency, 0)) << i;
    }
}

// A request that finds the worker dead takes the node offline as a failed
// block does: reported exactly once, the latency kept. From the audio thread
// (automation) it only records the code: nothing allocated, no text written.
TEST(SandboxedNode, ARequestThatFindsTheWorkerDeadIsReportedOnce) {
    for (const bool from_audio_thread : {false, true}) {
        SCOPED_TRACE(from_audio_thread ? "audio thread" : "control thread");
        auto node = sandboxed("/plugins/worker.vst3", "plain:latency=32");
        node->plugin_name = "Remote";
        Feed feed{*node};
        feed.run();
        PluginSandboxHost* host = node->sandbox_host();
        ASSERT_EQ(::kill(host->worker_pid(), SIGKILL), 0);
        for (int i = 0; i < 60000 && host->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(host->alive());
        if (from_audio_thread) {
            test::AllocTrap trap;
            EXPECT_FALSE(node->set_parameter(1, 0.5, true, 0, true));
            EXPECT_EQ(trap.count(), 0u);
        } else {
            EXPECT_FALSE(node->set_parameter(1, 0.5, false, 0, false));
        }
        EXPECT_TRUE(node->is_offline_placeholder.load());
        EXPECT_EQ(node->latency_samples(), 32);
        feed.run();  // the block sees the node offline, and says nothing more
        const std::string report = node->consume_diagnostics();
        const std::string line = "sandboxed plugin went offline (";
        EXPECT_EQ(report.rfind("PluginNode 'Remote': " + line, 0), 0u) << report;
        EXPECT_EQ(report.find(line), report.rfind(line)) << "one line: " << report;
        EXPECT_EQ(report.find("()"), std::string::npos) << report;
        EXPECT_FALSE(node->offline_reason_text().empty());
        EXPECT_EQ(node->consume_diagnostics(), "");
        EXPECT_FALSE(node->set_parameter(1, 0.5, false, 0, false));
        EXPECT_EQ(node->consume_diagnostics(), "") << "an offline node is not reported again";
    }
}

// A worker offering a state larger than the payload area carries fails the
// save: the node gives its last good state, says so once with the size and
// the limit, and runs on.
TEST(SandboxedNode, AStateTooLargeToCarryIsRefusedWithTheSizeAndTheLimit) {
    auto node = sandboxed("/plugins/worker.vst3", "oversize-state");
    Feed feed{*node};
    feed.run();
    const std::string refusal = "plugin state refused (reported a state of 1048577 bytes; the engine keeps at most "
                                "1048576)";
    EXPECT_TRUE(node->get_component_state().empty()) << "no earlier good state";
    EXPECT_NE(node->consume_diagnostics().find(refusal), std::string::npos);
    ASSERT_TRUE(node->set_component_state({1, 2}));
    ASSERT_TRUE(node->set_controller_state({3}));
    EXPECT_EQ(node->get_component_state(), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(node->get_controller_state(), (std::vector<std::uint8_t>{3}));
    const std::string said = node->consume_diagnostics();
    EXPECT_NE(said.find(refusal), std::string::npos) << said;
    EXPECT_EQ(said.find(refusal), said.rfind(refusal)) << "once per report";
    EXPECT_EQ(node->consume_diagnostics().find("refused"), std::string::npos);
    EXPECT_FALSE(node->is_offline_placeholder.load());
    EXPECT_FALSE(node->sandbox_host()->faulted());
}

// A value set on the control side is the last one set: points the audio side
// queued for the next block before it, of that parameter, no longer revert
// it; points of other parameters still go, and a point queued after it wins.
TEST(SandboxedNode, AControlSideSetWinsOverThePointsQueuedBeforeIt) {
    using P = test::SandboxPoint;
    struct Op {
        bool control;
        P point;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<P> applied;
        double gain_at_start, gain_at_end;  // the plain worker's one gain follows every id
    } cases[] = {
        {"point then set", {{false, {1, 3, 0.25}}, {true, {1, 0, 0.5}}}, {}, 0.5, 0.5},
        {"set then point", {{true, {1, 0, 0.5}}, {false, {1, 3, 0.25}}}, {{1, 3, 0.25}}, 0.5, 0.25},
        {"another id's point stays",
         {{false, {2, 5, 0.125}}, {false, {1, 3, 0.25}}, {true, {1, 0, 0.5}}},
         {{2, 5, 0.125}},
         0.5,
         0.125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = sandboxed("/plugins/worker.vst3", "plain:log-points");
        for (const Op& op : c.ops)
            ASSERT_TRUE(node->set_parameter(op.point.id, op.point.value, !op.control,
                                            static_cast<std::int32_t>(op.point.offset), !op.control));
        std::vector<float> block(2 * kFrames, 1.0f);
        AudioBuffer buffer{block.data(), kFrames, 2};
        node->process(buffer, kFrames);
        EXPECT_EQ(block.front(), static_cast<float>(c.gain_at_start));
        EXPECT_EQ(block.back(), static_cast<float>(c.gain_at_end));
        EXPECT_EQ(node->get_parameter(1), c.gain_at_end);
        EXPECT_EQ(test::sandbox_point_log(node->get_component_state()), c.applied);
    }
}

// A block carries a bounded number of parameter points to the worker: one
// more is refused, and the node says how many once.
TEST(SandboxedNode, PointsPastWhatABlockCarriesAreRefusedAndReported) {
    auto node = sandboxed("/plugins/worker.vst3", "plain");
    node->consume_diagnostics();
    const auto room = sandbox_layout::kMaxBlockPoints;
    for (std::uint32_t i = 0; i < room; ++i) ASSERT_TRUE(node->set_parameter(1, 0.5, true, 0, true)) << i;
    EXPECT_FALSE(node->set_parameter(1, 0.25, true, 0, true));
    EXPECT_FALSE(node->set_parameter(1, 0.25, true, 0, true));
    EXPECT_EQ(node->consume_diagnostics(),
              "PluginNode 'Test Worker': refused 2 in-block parameter change(s) past the " + std::to_string(room) +
                  " one block carries to the sandbox worker");
    EXPECT_EQ(node->consume_diagnostics(), "");
    Feed{*node}.run();
    EXPECT_TRUE(node->set_parameter(1, 0.25, true, 0, true));
    EXPECT_FALSE(node->is_offline_placeholder.load());
}

// Points queued for a block the node never sends (refused for its size, or
// bypassed) were for that block: they go at the next block's start, not at
// their old offsets after that block's own earlier ones.
TEST(SandboxedNode, PointsOfABlockNotSentGoAtTheNextBlocksStart) {
    using P = test::SandboxPoint;
    struct Case {
        const char* name;
        std::function<void(PluginNode&)> pass_a_block;
    } cases[] = {
        {"refused for its size", [](PluginNode& node) { Feed{node}.run(kFrames + 1); }},
        {"bypassed",
         [](PluginNode& node) {
             node.switch_bypass(true, false);
             Feed{node}.run();
             node.switch_bypass(false, false);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = sandboxed("/plugins/worker.vst3", "plain:log-points");
        ASSERT_TRUE(node->set_parameter(1, 0.5, true, 40, true));
        c.pass_a_block(*node);
        ASSERT_TRUE(node->set_parameter(1, 0.25, true, 10, true));
        std::vector<float> block(2 * kFrames, 1.0f);
        AudioBuffer buffer{block.data(), kFrames, 2};
        node->process(buffer, kFrames);
        EXPECT_EQ(test::sandbox_point_log(node->get_component_state()), (std::vector<P>{{1, 0, 0.5}, {1, 10, 0.25}}));
        EXPECT_EQ(block[2 * 9], 0.5f);
        EXPECT_EQ(block[2 * 10], 0.25f);
    }
}

// A bypassed block passes the dry signal and sends the worker no request,
// not even the flush a control-side value leaves pending (the block would
// wait for its answer): the worker took that value with its own request. A
// save made meanwhile still holds it. (The misbehaving plug-in's state holds
// its latency, 1000 times its parameter 1 as its processor took it.)
TEST(SandboxedNode, ABypassedBlockSendsTheWorkerNoRequest) {
    const test::TempDir root;
    const std::string bundle = test::make_bundle(root.path(), "Misbehaving", test::fixture("zendri_test_misbehaving"));
    auto node = sandboxed(bundle, "vst3:5A454E444D4953424548415600000007");
    Feed{*node}.run();
    node->switch_bypass(true, false);
    ASSERT_TRUE(node->set_parameter(1, 0.5, false, 0, false));
    const PluginSandboxHost& host = *node->sandbox_host();
    const std::uint64_t sent = host.control_requests();
    for (int block = 0; block < 3; ++block) Feed{*node}.run();
    EXPECT_EQ(host.control_requests(), sent);
    const std::vector<std::uint8_t> state = node->get_component_state();
    ASSERT_GE(state.size(), 8u);
    std::uint32_t latency = 0;
    std::memcpy(&latency, state.data() + 4, sizeof latency);
    EXPECT_EQ(latency, 500u);
}

// The stream as a node in the engine sees it: blocks may run, and they reach
// the node.
class StreamRuns final : public GraphHoldLink {
public:
    void hold(const char*) override {}
    void release() override {}
    bool blocks_may_run() const override { return true; }
    bool track_chain_silenced(std::int32_t) override { return false; }
};

// The control side's waits, counted through the hooks every such wait calls;
// those on the worker's channel are counted by the host as well, so the rest
// are waits for a block.
std::atomic<int> g_waits{0};
struct CountedWaits {
    CountedWaits() {
        g_waits = 0;
        set_blocking_wait_hooks({[]() -> void* {
                                     ++g_waits;
                                     return nullptr;
                                 },
                                 [](void*) {}});
    }
    ~CountedWaits() { set_blocking_wait_hooks({}); }
};

// A bypassed node's blocks (past the crossfade) and a switched-off one's pass
// its points by: a save made while a point waits waits for no block, hands it
// over itself, and a later save finds nothing waiting.
TEST(SandboxedNode, ASaveOfANodeWhoseBlocksPassItsPointsByWaitsForNone) {
    const test::TempDir root;
    const std::string bundle = test::make_bundle(root.path(), "Misbehaving", test::fixture("zendri_test_misbehaving"));
    struct Case {
        const char* name;
        std::function<void(PluginNode&)> pass_by;
    } cases[] = {
        {"bypassed", [](PluginNode& node) { node.switch_bypass(true, false); }},
        {"auto-bypassed", [](PluginNode& node) { node.restore_auto_bypass(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = sandboxed(bundle, "vst3:5A454E444D4953424548415600000007");
        Feed{*node}.run();
        StreamRuns stream;
        node->graph_hold = &stream;
        c.pass_by(*node);
        ASSERT_TRUE(node->set_parameter(1, 0.5, true, 0, true));
        Feed{*node}.run();
        CountedWaits counted;
        const auto on_the_channel = [before = sandbox_channel_use_on_this_thread().waits] {
            return static_cast<int>(sandbox_channel_use_on_this_thread().waits - before);
        };
        const std::vector<std::uint8_t> state = node->get_component_state();
        EXPECT_EQ(g_waits.load(), on_the_channel()) << "the save waited for a block that passes its points by";
        ASSERT_GE(state.size(), 8u);
        std::uint32_t latency = 0;
        std::memcpy(&latency, state.data() + 4, sizeof latency);
        EXPECT_EQ(latency, 500u) << "the save handed the point over";
        const PluginSandboxHost& host = *node->sandbox_host();
        EXPECT_TRUE(host.points_taken(host.points_queued())) << "the hand-over left the point waiting";
        EXPECT_EQ(node->get_component_state(), state);
        EXPECT_EQ(g_waits.load(), on_the_channel()) << "a later save waited, with nothing waiting";
        node->graph_hold = nullptr;
    }
}

TEST(SandboxedNode, LoadFailuresLeaveTheNodeEmptyWithTheReason) {
    PluginNode node;
    EXPECT_FALSE(node.load_plugin_sandboxed("/p.vst3", "fatal", kFrames, ZENDRI_SANDBOX_WORKER, "/"));
    EXPECT_EQ(node.last_error, "sandbox worker fatal: no \"such\" plugin");
    EXPECT_FALSE(node.is_sandboxed);
    EXPECT_EQ(node.backend_ptr(), nullptr);
    EXPECT_FALSE(node.load_plugin_sandboxed("/p.clap", "plain", kFrames, "/no/interpreter", "/"));
    EXPECT_EQ(node.last_error, "sandbox worker exited during startup");

    // A larger block than the worker's region was made for cannot activate.
    PluginNode big;
    ASSERT_TRUE(big.load_plugin_sandboxed("/p.clap", "plain", 64, ZENDRI_SANDBOX_WORKER, "/"));
    EXPECT_EQ(big.format, PluginFormat::CLAP);
    EXPECT_FALSE(big.activate(128, 48000.0));
    EXPECT_EQ(big.last_error, "sandbox reconfigure requested a larger block than the region");
}

}  // namespace
}  // namespace zendri
