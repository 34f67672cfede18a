// The audio thread's blocks and the control thread's commands share one
// region: the request lock keeps them from overlapping, and every block sees
// a gain the control thread set, never a half-written request.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_sandbox_host.h"

namespace zendri {
namespace {

TEST(SandboxConcurrency, BlocksAndCommandsInterleaveWithoutTearing) {
    PluginSandboxHost host;
    ASSERT_TRUE(host.start("/p.vst3", "plain", 128, ZENDRI_SANDBOX_WORKER, "/", 10.0)) << host.fault_text();
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, failed{0};
    std::thread audio([&] {
        std::vector<float> block(256);
        for (int n = 0; n < 400; ++n) {
            std::fill(block.begin(), block.end(), 1.0f);
            if (!host.process(block.data(), 128, 5.0)) ++failed;
            // The worker's gain is one of the two values the control thread sets.
            for (float v : block)
                if (v != 0.5f && v != 0.25f && v != 1.0f) ++torn;
            (void)host.flush_pending();
        }
        done = true;
    });
    int round = 0;
    while (!done) {
        const double g = (round++ & 1) ? 0.5 : 0.25;
        if (!host.set_parameter(1, g, 0)) ++failed;
        const double back = host.get_parameter(1);
        if (back != 0.5 && back != 0.25) ++torn;
        std::int32_t latency = 0;
        std::int64_t tail = 0;
        if (!host.query_latency_tail(latency, tail)) ++failed;
    }
    audio.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_FALSE(host.faulted());
}

// The audio thread's parameter changes ride with the next block's audio
// request and never wait for the worker: this worker hangs in any
// set-parameter command it is sent, yet two thousand changes made before
// their blocks, beside a control thread saving state, each reach it in order
// at their offsets (its gain follows them sample by sample).
TEST(SandboxConcurrency, AudioThreadChangesRideWithTheNextBlockAtTheirOffsets) {
    constexpr int kFrames = 128;
    PluginNode node;
    ASSERT_TRUE(node.load_plugin_sandboxed("/p.vst3", "hang-in-set-parameter", kFrames, ZENDRI_SANDBOX_WORKER, "/"))
        << node.last_error;
    ASSERT_TRUE(node.activate(kFrames, 48000.0)) << node.last_error;
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::thread control([&] {
        while (!stop.load()) {
            node.get_component_state();
            saves.fetch_add(1);
        }
    });
    int mismatched_block = -1;
    std::thread audio([&] {
        std::vector<float> block(2 * kFrames);
        double gain = 1.0;
        for (int b = 0; b < 1000 && mismatched_block < 0; ++b) {
            const int first = (b * 37) % (kFrames / 2), second = first + 1 + (b * 11) % (kFrames / 2);
            const double g1 = 0.25 + 0.0625 * (b % 5), g2 = 0.5 + 0.0625 * (b % 3);
            node.set_parameter(1, g1, true, first, true);
            node.set_parameter(1, g2, true, second, true);
            std::fill(block.begin(), block.end(), 0.75f);
            AudioBuffer buffer{block.data(), kFrames, 2};
            node.process(buffer, kFrames);
            for (int i = 0; i < 2 * kFrames; ++i) {
                const double g = i / 2 < first ? gain : i / 2 < second ? g1 : g2;
                if (block[static_cast<std::size_t>(i)] != static_cast<float>(0.75f * g)) {
                    mismatched_block = b;
                    break;
                }
            }
            gain = g2;
        }
    });
    audio.join();
    stop.store(true);
    control.join();
    EXPECT_EQ(mismatched_block, -1);
    EXPECT_FALSE(node.sandbox_host()->faulted()) << node.sandbox_host()->fault_text();
    EXPECT_FALSE(node.is_offline_placeholder.load());
    EXPECT_GT(saves.load(), 0);
    EXPECT_EQ(node.sandbox_host()->block_points_refused(), 0u);
}

// A block's parameter points and a state travelling to or from the worker
// both live in the region beside the audio: a control thread setting and
// reading back a fresh state every round, beside an audio thread sending a
// full set of points with every block, gets each state back byte for byte,
// and every block follows every one of its points.
TEST(SandboxConcurrency, StatesAndBlockPointsCrossTheRegionUntouchedByEachOther) {
    constexpr int kFrames = 128, kPoints = kFrames / 2;
    PluginSandboxHost host;
    ASSERT_TRUE(host.start("/p.vst3", "plain", kFrames, ZENDRI_SANDBOX_WORKER, "/", 10.0)) << host.fault_text();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0}, control_failed{0}, torn_state{-1};
    std::thread control([&] {
        std::vector<std::uint8_t> state(64 * 1024);
        for (int r = 0; !stop.load(); ++r) {
            for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i * 31 + r * 7 + 1);
            if (!host.set_component_state(state)) ++control_failed;
            if (host.get_component_state() != state && torn_state.load() < 0) torn_state = r;
            rounds.fetch_add(1);
        }
    });
    int failed_blocks = 0, mismatched_block = -1;
    std::vector<float> block(2 * kFrames);
    // Until the control side has had many rounds among the blocks.
    for (int b = 0; (b < 2000 || rounds.load() < 200) && b < 200000 && mismatched_block < 0; ++b) {
        // Gains are sixty-fourths, exact in a float.
        auto gain = [b](int k) { return static_cast<double>(1 + (b + k) % 64) / 64.0; };
        for (int k = 0; k < kPoints; ++k)
            if (!host.queue_block_point(1, gain(k), 2 * k)) ++failed_blocks;
        std::fill(block.begin(), block.end(), 1.0f);
        if (!host.process(block.data(), kFrames, 5.0)) ++failed_blocks;
        for (int i = 0; i < 2 * kFrames && mismatched_block < 0; ++i)
            if (block[static_cast<std::size_t>(i)] != static_cast<float>(gain(i / 4))) mismatched_block = b;
    }
    stop.store(true);
    control.join();
    EXPECT_EQ(failed_blocks, 0);
    EXPECT_EQ(mismatched_block, -1);
    EXPECT_EQ(control_failed.load(), 0);
    EXPECT_EQ(torn_state.load(), -1);
    EXPECT_GE(rounds.load(), 200);
    EXPECT_EQ(host.block_points_refused(), 0u);
    EXPECT_FALSE(host.faulted()) << host.fault_text();
}

// The worker dies inside a block while the control side keeps asking why the
// node is offline and collecting its diagnostics: every answer is either
// nothing yet or the exact reason, and the report comes once.
TEST(SandboxConcurrency, AFailedBlockIsReportedWithItsReasonWhileTheControlSideReads) {
    const std::string fault = "sandbox worker exited during audio block";
    PluginNode node;
    ASSERT_TRUE(node.load_plugin_sandboxed("/p.vst3", "crash-in-block", 64, ZENDRI_SANDBOX_WORKER, "/"))
        << node.last_error;
    ASSERT_TRUE(node.activate(64, 48000.0));
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> block(128, 0.25f);
        for (int n = 0; n < 6; ++n) {
            AudioBuffer buffer{block.data(), 64, 2};
            node.process(buffer, 64);
        }
        done = true;
    });
    int wrong = 0, reports = 0;
    const std::string expected = "PluginNode 'Test Worker': sandboxed plugin went offline (" + fault + ")";
    auto take = [&] {
        const std::string reason = node.offline_reason_text();
        if (!reason.empty() && reason != fault) ++wrong;
        const std::string report = node.consume_diagnostics();
        if (report.empty()) return;
        ++reports;
        if (report != expected) ++wrong;
    };
    while (!done) take();
    audio.join();
    take();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(reports, 1);
    EXPECT_TRUE(node.is_offline_placeholder.load());
    EXPECT_EQ(node.offline_reason, fault);
    EXPECT_EQ(node.last_error_text(), fault);
}

// Automation finds the worker dead on the audio thread while the control
// side reads the node's words: the audio thread records only the code, the
// control side words it, and the node is reported once.
TEST(SandboxConcurrency, AutomationFindingTheWorkerDeadIsReportedOnceWhileTheControlSideReads) {
    PluginNode node;
    ASSERT_TRUE(node.load_plugin_sandboxed("/p.vst3", "plain", 64, ZENDRI_SANDBOX_WORKER, "/")) << node.last_error;
    ASSERT_TRUE(node.activate(64, 48000.0));
    PluginSandboxHost* host = node.sandbox_host();
    ASSERT_EQ(::kill(host->worker_pid(), SIGKILL), 0);
    for (int i = 0; i < 60000 && host->alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(host->alive());
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> block(128, 0.25f);
        for (int n = 0; n < 20; ++n) {
            node.set_parameter(1, 0.5, true, 0, true);
            AudioBuffer buffer{block.data(), 64, 2};
            node.process(buffer, 64);
        }
        done = true;
    });
    int reports = 0, empty_reasons = 0;
    auto take = [&] {
        if (node.is_offline_placeholder.load() && node.last_error_text().empty()) ++empty_reasons;
        if (!node.consume_diagnostics().empty()) ++reports;
    };
    while (!done) take();
    audio.join();
    take();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(empty_reasons, 0);
    EXPECT_TRUE(node.is_offline_placeholder.load());
}

// A control-side request finds the worker hung while blocks run: the blocks
// read the node's output count after each block (after the request lock the
// request then takes), and the request clears it as it takes the node
// offline; the two never meet unordered. Reported once with the request's
// reason, no output taps left, and the blocks run on offline.
TEST(SandboxConcurrency, ARequestTakesTheNodeOfflineWhileBlocksReadItsOutputCount) {
    PluginNode node;
    ASSERT_TRUE(node.load_plugin_sandboxed("/p.vst3", "hang-in-set-parameter", 64, ZENDRI_SANDBOX_WORKER, "/"))
        << node.last_error;
    ASSERT_TRUE(node.activate(64, 48000.0));
    node.plugin_name = "Hangs";
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        std::vector<float> block(128, 0.25f);
        while (!stop) {
            AudioBuffer buffer{block.data(), 64, 2};
            node.process(buffer, 64);
            blocks.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // Relaxed: the count orders nothing, so it hides no race between the two sides.
    while (blocks.load(std::memory_order_relaxed) < 3) std::this_thread::yield();
    EXPECT_FALSE(node.set_parameter(1, 0.5, false, 0, false));  // waits out the hung worker
    const int seen = blocks.load(std::memory_order_relaxed);
    while (blocks.load(std::memory_order_relaxed) < seen + 3) std::this_thread::yield();
    stop = true;
    audio.join();
    const std::string reason = "sandbox worker hung during control command";
    EXPECT_TRUE(node.is_offline_placeholder.load());
    EXPECT_EQ(node.offline_reason, reason);
    EXPECT_EQ(node.aux_output_count.load(), 0);
    EXPECT_EQ(node.consume_diagnostics(), "PluginNode 'Hangs': sandboxed plugin went offline (" + reason + ")");
    EXPECT_EQ(node.consume_diagnostics(), "");
}

// The block asks the worker for its latency and tail after each block while
// the control side asks for them too: both write what the backend keeps.
TEST(SandboxConcurrency, LatencyAndTailAskedFromBothSidesAtOnce) {
    PluginNode node;
    ASSERT_TRUE(node.load_plugin_sandboxed("/p.vst3", "plain:latency=32", 64, ZENDRI_SANDBOX_WORKER, "/"))
        << node.last_error;
    ASSERT_TRUE(node.activate(64, 48000.0));
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> block(128, 0.25f);
        for (int n = 0; n < 300; ++n) {
            AudioBuffer buffer{block.data(), 64, 2};
            node.process(buffer, 64);
        }
        done = true;
    });
    int wrong = 0;
    while (!done) {
        node.refresh_tail_samples();
        if (node.backend_ptr()->latency() != 32 || node.latency_samples() != 32) ++wrong;
    }
    audio.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_FALSE(node.is_offline_placeholder.load());
}

}  // namespace
}  // namespace zendri
