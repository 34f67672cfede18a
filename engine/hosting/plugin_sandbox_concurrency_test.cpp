// The audio thread's blocks and the control thread's commands share one
// region: the request lock keeps them from overlapping, and every block sees
// a gain the control thread set, never a half-written request.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/hosting/plugin_node.h"
#include "engine/hosting/plugin_sandbox_host.h"
#include "engine/hosting/sandbox_point_log.h"
#include "tests/support/scoped_threads.h"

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
            // A block that finds a command holding the channel passes through.
            if (!host.process(block.data(), 128, 5.0) && !host.last_block_missed()) ++failed;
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

using Point = test::SandboxPoint;

std::vector<Point> applied_points(PluginNode& node) { return test::sandbox_point_log(node.get_component_state()); }

// The audio-thread walk: two thousand audio-thread parameter changes, two
// before each block. No change waits for the sandbox's channel or sends a
// command, and no block waits for the channel: a block that finds a control
// request holding it passes through untouched, and its points go with the
// next block, at its start.
struct Walk {
    static constexpr int kFrames = 64, kBlocks = 1000;
    explicit Walk(PluginNode& walked) : node(walked) {}
    PluginNode& node;
    // Run before each block and after each one the channel was busy for (the test's pace).
    std::function<void()> before_block = [] {}, after_miss = [] {};
    std::vector<Point> sent;  // as the worker should apply them
    std::vector<Point> carried;
    std::atomic<int> blocks{0};
    int calls_refused = 0, unclean_calls = 0, waiting_blocks = 0, missed_blocks = 0, mismatched_block = -1;

    void run() {
        PluginSandboxHost& host = *node.sandbox_host();
        std::vector<float> block(2 * kFrames);
        double gain = 1.0;
        for (int b = 0; b < kBlocks; ++b) {
            const std::uint32_t first = (b * 37) % (kFrames / 2), second = first + 1 + (b * 11) % (kFrames / 2);
            const std::vector<Point> own = {{1, first, 0.25 + 0.0625 * (b % 5)}, {2, second, 0.5 + 0.0625 * (b % 3)}};
            for (const Point& p : own) {
                const SandboxChannelUse before = sandbox_channel_use_on_this_thread();
                if (!node.set_parameter(p.id, p.value, true, static_cast<std::int32_t>(p.offset), true))
                    ++calls_refused;
                const SandboxChannelUse after = sandbox_channel_use_on_this_thread();
                if (after.waits != before.waits || after.commands != before.commands) ++unclean_calls;
            }
            std::fill(block.begin(), block.end(), 0.75f);
            before_block();
            const SandboxChannelUse before = sandbox_channel_use_on_this_thread();
            AudioBuffer buffer{block.data(), kFrames, 2};
            node.process(buffer, kFrames);
            if (sandbox_channel_use_on_this_thread().waits != before.waits) ++waiting_blocks;
            const bool missed = host.last_block_missed();
            blocks.fetch_add(1);
            if (missed) {
                // Passed through untouched; the points wait for the next block.
                ++missed_blocks;
                for (Point p : own) carried.push_back({p.id, 0, p.value});
                for (float v : block)
                    if (v != 0.75f && mismatched_block < 0) mismatched_block = b;
                after_miss();
                continue;
            }
            std::vector<Point> points = carried;
            points.insert(points.end(), own.begin(), own.end());
            carried.clear();
            sent.insert(sent.end(), points.begin(), points.end());
            // The worker applies each point from its offset on, in order.
            std::size_t k = 0;
            for (int i = 0; i < kFrames; ++i) {
                for (; k < points.size() && points[k].offset <= static_cast<std::uint32_t>(i); ++k) gain = points[k].value;
                for (int c = 0; c < 2; ++c)
                    if (block[static_cast<std::size_t>(2 * i + c)] != static_cast<float>(0.75 * gain) &&
                        mismatched_block < 0)
                        mismatched_block = b;
            }
            for (; k < points.size(); ++k) gain = points[k].value;
        }
    }
    // Points a last missed block left behind go with one more block, once
    // nothing else holds the channel.
    void finish() {
        if (carried.empty()) return;
        std::vector<float> block(2 * kFrames);
        AudioBuffer buffer{block.data(), kFrames, 2};
        node.process(buffer, kFrames);
        if (!node.sandbox_host()->last_block_missed()) sent.insert(sent.end(), carried.begin(), carried.end());
    }
};

TEST(SandboxConcurrency, AudioThreadWalkBesideStateSavesDeliversEveryPointInOrderWithoutWaiting) {
    PluginNode node;
    ASSERT_TRUE(node.load_plugin_sandboxed("/p.vst3", "plain:log-points", Walk::kFrames, ZENDRI_SANDBOX_WORKER, "/"))
        << node.last_error;
    ASSERT_TRUE(node.activate(Walk::kFrames, 48000.0)) << node.last_error;
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    Walk walk{node};
    // The two take turns loosely, as a real block period would let them: a
    // save waits for a block attempt after it, a missed block for the save
    // that held the channel, so points never pile up past a block's room.
    std::thread control([&] {
        while (!stop.load()) {
            node.get_component_state();
            const int seen = walk.blocks.load();
            saves.fetch_add(1);
            while (walk.blocks.load() == seen && !stop.load()) std::this_thread::yield();
        }
    });
    int saves_before = 0;
    walk.before_block = [&] { saves_before = saves.load(); };
    walk.after_miss = [&] {
        while (saves.load() == saves_before) std::this_thread::yield();
    };
    std::thread audio([&] { walk.run(); });
    audio.join();
    stop.store(true);
    control.join();
    walk.finish();
    RecordProperty("missed_blocks", walk.missed_blocks);
    EXPECT_EQ(walk.unclean_calls, 0);
    EXPECT_EQ(walk.waiting_blocks, 0);
    EXPECT_EQ(walk.calls_refused, 0);
    EXPECT_EQ(walk.mismatched_block, -1);
    EXPECT_EQ(applied_points(node), walk.sent);
    EXPECT_EQ(walk.sent.size(), 2u * Walk::kBlocks);
    EXPECT_EQ(node.sandbox_host()->blocks_missed(), static_cast<std::uint64_t>(walk.missed_blocks));
    EXPECT_FALSE(node.sandbox_host()->faulted()) << node.sandbox_host()->fault_text();
    EXPECT_FALSE(node.is_offline_placeholder.load());
    EXPECT_GT(saves.load(), 0);
    EXPECT_EQ(node.sandbox_host()->block_points_refused(), 0u);
}

// The same walk while the worker hangs in a control-side set-parameter: the
// audio thread neither waits for the channel that request holds nor sends a
// command; the request ends the worker and takes the node offline.
TEST(SandboxConcurrency, AudioThreadWalkBesideAWorkerHungInAControlRequestNeverWaits) {
    PluginNode node;
    ASSERT_TRUE(node.load_plugin_sandboxed("/p.vst3", "hang-in-set-parameter:log-points", Walk::kFrames,
                                           ZENDRI_SANDBOX_WORKER, "/"))
        << node.last_error;
    ASSERT_TRUE(node.activate(Walk::kFrames, 48000.0)) << node.last_error;
    PluginSandboxHost& host = *node.sandbox_host();
    const std::uint64_t sent_before = host.control_requests();
    std::atomic<bool> control_set{true};
    std::thread control([&] { control_set = node.set_parameter(1, 0.5, false, 0, false); });
    Walk walk{node};
    std::thread audio([&] {
        // Beside the request once it is on its way to the worker.
        while (host.control_requests() == sent_before) std::this_thread::yield();
        walk.run();
    });
    audio.join();
    control.join();
    EXPECT_EQ(walk.unclean_calls, 0);
    EXPECT_EQ(walk.waiting_blocks, 0);
    EXPECT_FALSE(control_set.load());
    EXPECT_TRUE(node.is_offline_placeholder.load());
    EXPECT_EQ(node.offline_reason, "sandbox worker hung during control command");
    // The blocks the hung request kept from the worker are told to the host.
    const std::uint64_t missed = host.blocks_missed();
    EXPECT_EQ(node.consume_diagnostics().find("passed " + std::to_string(missed) +
                                              " block(s) through unprocessed while a control request held the "
                                              "sandbox worker") != std::string::npos,
              missed > 0);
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
    std::atomic<int> rounds{0}, control_failed{0}, torn_state{-1}, blocks_done{0};
    // Neither side runs far ahead of the other, whatever share of the
    // processors each gets: a control round waits for a block to have passed
    // since it began, and the blocks wait for a control round after
    // kBlocksPerRound of them without one. Left free, the side that takes the
    // channel more often crowds the other out, and on a loaded machine the
    // run took minutes.
    constexpr int kBlocksPerRound = 16;
    std::thread control([&] {
        std::vector<std::uint8_t> state(64 * 1024);
        for (int r = 0; !stop.load(); ++r) {
            const int blocks_at_start = blocks_done.load();
            for (std::size_t i = 0; i < state.size(); ++i) state[i] = static_cast<std::uint8_t>(i * 31 + r * 7 + 1);
            if (!host.set_component_state(state)) ++control_failed;
            if (host.get_component_state() != state && torn_state.load() < 0) torn_state = r;
            rounds.fetch_add(1);
            rounds.notify_all();
            while (!stop.load() && blocks_done.load() == blocks_at_start) blocks_done.wait(blocks_at_start);
        }
    });
    int failed_blocks = 0, mismatched_block = -1;
    std::vector<float> block(2 * kFrames);
    float held = 1.0f;  // the worker's gain after the last block
    int rounds_seen = 0, blocks_since_round = 0;
    // Until the control side has had many rounds among the blocks.
    for (int b = 0; (b < 2000 || rounds.load() < 200) && b < 200000 && mismatched_block < 0; ++b) {
        if (const int now = rounds.load(); now != rounds_seen) {
            rounds_seen = now;
            blocks_since_round = 0;
        } else if (++blocks_since_round > kBlocksPerRound) {
            rounds.wait(rounds_seen);
        }
        // Gains are sixty-fourths, exact in a float.
        auto gain = [b](int k) { return static_cast<double>(1 + (b + k) % 64) / 64.0; };
        const std::uint64_t requests = host.control_requests();
        for (int k = 0; k < kPoints; ++k)
            if (!host.queue_block_point(1, gain(k), 2 * k)) ++failed_blocks;
        std::fill(block.begin(), block.end(), 1.0f);
        // A block that finds a command holding the channel is not sent: sent
        // again, its points then late, all at its start (the last one wins),
        // unless a state loaded meanwhile dropped them as older than it.
        bool sent = false, late = false;
        while (!(sent = host.process(block.data(), kFrames, 5.0)) && host.last_block_missed()) late = true;
        if (!sent) ++failed_blocks;
        const auto pattern = [&](int i) { return static_cast<float>(gain(i / 4)); };
        if (late || host.control_requests() != requests) {
            // Late points all go at the block's start (the last one wins).
            // A state loaded since the first point was queued dropped the
            // points queued before it, as older than the state: the block
            // plays one gain up to the first point it still carried, the
            // rest as set.
            int from = 2 * kFrames;
            while (from > 0 && block[static_cast<std::size_t>(from - 1)] == pattern(from - 1)) --from;
            const float first = block[0];
            bool known = first == held;
            for (int k = 0; k < kPoints; ++k) known = known || first == static_cast<float>(gain(k));
            for (int i = 0; i < from && mismatched_block < 0; ++i)
                if (!known || block[static_cast<std::size_t>(i)] != first) mismatched_block = b;
            held = block.back();
            blocks_done.fetch_add(1);
            blocks_done.notify_all();
            continue;
        }
        for (int i = 0; i < 2 * kFrames && mismatched_block < 0; ++i)
            if (block[static_cast<std::size_t>(i)] != pattern(i)) mismatched_block = b;
        held = block.back();
        blocks_done.fetch_add(1);
        blocks_done.notify_all();
    }
    stop.store(true);
    blocks_done.fetch_add(1);
    blocks_done.notify_all();
    control.join();
    EXPECT_EQ(failed_blocks, 0);
    EXPECT_EQ(mismatched_block, -1);
    EXPECT_EQ(control_failed.load(), 0);
    EXPECT_EQ(torn_state.load(), -1);
    EXPECT_GE(rounds.load(), 200);
    EXPECT_EQ(host.block_points_refused(), 0u);
    EXPECT_FALSE(host.faulted()) << host.fault_text();
}

// A control request in flight, as blocks see it: the channel held on a
// thread of its own until released.
class ChannelHeld {
public:
    explicit ChannelHeld(PluginSandboxHost& host) {
        std::promise<void> held;
        std::future<void> taken = held.get_future();
        threads_.start([&host, &held, released = released_.get_future()] {
            const auto channel = host.hold_channel_for_test();
            held.set_value();
            released.wait();
        });
        taken.wait();
    }
    ~ChannelHeld() { release(); }
    void release() {
        if (!released_once_) released_.set_value();
        released_once_ = true;
        threads_.join();
    }

private:
    std::promise<void> released_;
    bool released_once_ = false;
    test::ScopedThreads threads_;
};

// A render's block is not real time: a control thread reading the plug-in
// meanwhile (a UI's poll, an autosave) delays blocks but never drops one,
// and every block follows its point.
TEST(SandboxConcurrency, OfflineBlocksWaitForControlReadsAndNoneIsLeftOut) {
    constexpr int kFrames = 64;
    PluginSandboxHost host;
    ASSERT_TRUE(host.start("/p.vst3", "plain", kFrames, ZENDRI_SANDBOX_WORKER, "/", 10.0)) << host.fault_text();
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    ASSERT_TRUE(host.set_offline_render_mode(true, latency, tail));
    std::atomic<int> reads{0};
    test::ScopedThreads threads;
    threads.start([&](const test::ScopedThreads& t) {
        while (!t.stopping()) {
            host.get_parameter(1);
            host.get_component_state();
            reads.fetch_add(1);
        }
    });
    int failed = 0, refused = 0, mismatched_block = -1, blocks = 0;
    double gain = 1.0;
    std::vector<float> block(2 * kFrames);
    // Until the reads have gone on among many blocks.
    for (int until = 0; blocks < 500 || reads.load() < until + 200; ++blocks) {
        if (blocks == 0) until = reads.load();
        const double next = static_cast<double>(1 + blocks % 64) / 64.0;
        const int offset = blocks % kFrames;
        if (!host.queue_block_point(1, next, offset)) ++refused;
        std::fill(block.begin(), block.end(), 1.0f);
        if (!host.process(block.data(), kFrames, 60.0)) ++failed;
        for (int i = 0; i < 2 * kFrames && mismatched_block < 0; ++i)
            if (block[static_cast<std::size_t>(i)] != static_cast<float>(i / 2 < offset ? gain : next))
                mismatched_block = blocks;
        gain = next;
    }
    threads.stop_and_join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(host.blocks_missed(), 0u);
    EXPECT_EQ(mismatched_block, -1);
    EXPECT_FALSE(host.faulted()) << host.fault_text();
}

// Automation left from blocks not sent is older than a component state
// loaded after them: it no longer goes to the worker, so it cannot partly
// revert the state. The next block's own points still go.
TEST(SandboxConcurrency, AStateLoadedAfterBlocksNotSentDropsThePointsQueuedBeforeIt) {
    constexpr int kFrames = 64;
    PluginSandboxHost host;
    ASSERT_TRUE(host.start("/p.vst3", "plain:log-points", kFrames, ZENDRI_SANDBOX_WORKER, "/", 10.0))
        << host.fault_text();
    std::vector<float> block(2 * kFrames, 1.0f);
    ASSERT_TRUE(host.queue_block_point(1, 0.25, 3));
    ASSERT_TRUE(host.queue_block_point(2, 0.125, 5));
    {
        ChannelHeld held(host);
        EXPECT_FALSE(host.process(block.data(), kFrames, 5.0));
        EXPECT_TRUE(host.last_block_missed());
    }
    // A point queued for the next block before the state (a control-side
    // pass of queued commands places them so) is older than it too, as an
    // in-process block's points are: that block ran before the state.
    ASSERT_TRUE(host.queue_block_point(3, 0.75, 5));
    ASSERT_TRUE(host.set_component_state({1, 2, 3}));
    ASSERT_TRUE(host.queue_block_point(1, 0.5, 7));
    ASSERT_TRUE(host.process(block.data(), kFrames, 5.0));
    EXPECT_EQ(test::sandbox_point_log(host.get_component_state()), (std::vector<Point>{{1, 7, 0.5}}));
}

// Blocks not sent one after another leave their points late; past a block's
// room those pile up. Late points all go at the next block's start, where
// only the last of each parameter counts: kept so, the newest values are
// never the ones refused.
TEST(SandboxConcurrency, PointsLeftByManyBlocksNotSentKeepTheLastValueOfEachParameter) {
    constexpr int kFrames = 64, kIds = 64, kMissed = 40;  // 2,560 points: more than a block carries
    static_assert(kIds * kMissed > static_cast<int>(sandbox_layout::kMaxBlockPoints));
    PluginSandboxHost host;
    ASSERT_TRUE(host.start("/p.vst3", "plain:log-points", kFrames, ZENDRI_SANDBOX_WORKER, "/", 10.0))
        << host.fault_text();
    auto value = [](int b, int id) { return static_cast<double>(b * kIds + id + 1) / 4096.0; };
    std::vector<float> block(2 * kFrames, 1.0f);
    int refused = 0;
    {
        ChannelHeld held(host);
        for (int b = 0; b < kMissed; ++b) {
            for (int id = 0; id < kIds; ++id)
                if (!host.queue_block_point(static_cast<std::uint32_t>(id), value(b, id), id)) ++refused;
            EXPECT_FALSE(host.process(block.data(), kFrames, 5.0));
        }
    }
    ASSERT_TRUE(host.queue_block_point(0, 0.5, 10));
    ASSERT_TRUE(host.process(block.data(), kFrames, 5.0));
    std::vector<Point> expected;
    for (int id = 0; id < kIds; ++id)
        expected.push_back({static_cast<std::uint32_t>(id), 0, value(kMissed - 1, id)});
    expected.push_back({0, 10, 0.5});
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(host.block_points_refused(), 0u);
    EXPECT_EQ(test::sandbox_point_log(host.get_component_state()), expected);
    EXPECT_EQ(host.blocks_missed(), static_cast<std::uint64_t>(kMissed));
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
    // The blocks the hung request kept from the worker, if the audio thread
    // ran in its wait, are told with it.
    const std::uint64_t missed = node.sandbox_host()->blocks_missed();
    const std::string passed = missed == 0 ? std::string()
                                           : "; passed " + std::to_string(missed) +
                                                 " block(s) through unprocessed while a control request held the "
                                                 "sandbox worker";
    EXPECT_EQ(node.consume_diagnostics(), "PluginNode 'Hangs': sandboxed plugin went offline (" + reason + ")" + passed);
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
