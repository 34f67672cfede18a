// The editor bridge between the main thread (observations that report edits
// and fill the echo ring, restores) and the audio thread (blocks that drain
// the ring and match the host's echoes), with the control table driven from
// a third thread as the engine may (outside its graph lock).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "adapters/eq/test_support.h"

namespace zendri::eq::vst3::test {
namespace {

TEST(EqBridgeConcurrency, MainAudioAndEngineThreads) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(128));
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread audio([&] {
        int i = 0;
        while (!stop.load()) {
            Changes changes;
            changes.queues.push_back(Queue(0x10003, {{0, (i % 7) / 7.0}}));
            Block block(128);
            block.data.inputParameterChanges = &changes;
            if (p.processor->process(block.data) != kResultOk) refused.fetch_add(1);
            ++i;
        }
    });
    std::thread engine([&] {
        auto o = std::make_unique<ZEQ_Observation>();
        for (int i = 0; i < 200; ++i) {
            std::memset(o.get(), 0, sizeof(ZEQ_Observation));
            o->size = sizeof(ZEQ_Observation);
            o->version = 1;
            // Reports nothing off the owner thread. (The engine resets only
            // while it holds its graph lock, so never beside a block.)
            p.table()->observe(p.table()->context, o.get());
            uint64_t owner = 0;
            p.table()->owner_token(p.table()->context, &owner);
            p.table()->subscribe(p.table()->context, owner, 1, 0, 0);
            p.table()->subscribe(p.table()->context, owner, 0, 0, 0);
        }
    });
    for (int i = 0; i < 200; ++i) {
        p.command(0, {{0x10103, 0, double(i % 13) - 6.0}});  // busy while the last one settles
        p.observe();
        if (i % 50 == 0) {
            // A restore may be refused while an edit settles; either way
            // the bridge's restore marking meets the audio thread.
            zendri::vst3::MemoryStream saved;
            EXPECT_EQ(p.processor->getState(&saved), kResultOk);
            saved.seek(0, IBStream::kIBSeekSet, nullptr);
            p.processor->setState(&saved);
            p.services().bridge.mark_restore(0, 0);
        }
    }
    engine.join();
    stop.store(true);
    audio.join();
    // A block is refused only where the runtime counts it.
    EXPECT_EQ(uint64_t(refused.load()), p.observe()->refused_blocks);
    // Afterwards the bridge still reports: an edit that settles is seen.
    p.handler.calls.clear();
    const std::vector<std::string> reported{"begin 66051", "perform 66051", "end 66051"};
    auto seen = [&] {
        return p.handler.calls.size() >= 3 &&
               std::vector<std::string>(p.handler.calls.end() - 3, p.handler.calls.end()) == reported;
    };
    for (int i = 0; i < 100 && !seen(); ++i) {
        p.command(0, {{0x10203, 0, 9.0}});
        Block block(128);
        ASSERT_EQ(p.processor->process(block.data), kResultOk);
        p.observe();
    }
    EXPECT_TRUE(seen());
}

// Changes in every block on the audio thread; restores, saves and bursts of
// host commands and editor patches (more than the 32 receipts kept) on
// another, at offline speed. Every block renders or is counted as refused,
// the host's last values play, a save gives the last restore where nothing
// came after it, and the last command and editor patch, given after it, are
// never overwritten by it.
TEST(EqBridgeConcurrency, AStormOfBlocksRestoresAndCommands) {
    constexpr uint32_t kGain0 = 0x10003, kGain1 = 0x10103, kGain2 = 0x10203, kGain5 = 0x10503;
    constexpr int kRounds = 30;
    // Each round's restore carries its own band 0 gain, so that the last
    // one is told apart from any earlier one when it lands.
    auto restored_gain = [](int round) { return double(round) * 0.5 - 7.0; };
    std::vector<std::vector<uint8_t>> states;
    for (int round = 0; round < kRounds; ++round) states.push_back(state_with_gain(restored_gain(round)));
    const double last_restore = restored_gain(kRounds - 1);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(p.start(128));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0}, blocks{0};
    std::thread audio([&] {
        for (int i = 0; !stop.load() || i < 200; ++i) {
            Changes changes;
            changes.queues.push_back(Queue(kGain5, {{0, normalized(kGain5, double(i % 9) - 4.0)}}));
            Block block(128);
            block.data.processMode = kOffline;
            block.data.inputParameterChanges = &changes;
            if (p.processor->process(block.data) != kResultOk) refused.fetch_add(1);
            blocks.fetch_add(1);
        }
    });
    double last_command = 0, last_edit = 0;
    for (int round = 0; round < kRounds; ++round) {
        zendri::vst3::MemoryStream in(states[size_t(round)]);
        EXPECT_EQ(p.processor->setState(&in), kResultOk);
        for (int i = 0; i < 40; ++i) {
            last_command = double((round * 40 + i) % 11) - 5.0;
            p.command(0, {{kGain2, 0, last_command}});
            last_edit = double((round * 40 + i) % 7) - 3.0;
            p.editor(0, {{kGain1, 0, last_edit}});
        }
        zendri::vst3::MemoryStream saved;
        EXPECT_EQ(p.processor->getState(&saved), kResultOk);
    }
    const uint64_t before = blocks.load();
    while (blocks.load() < before + 50) std::this_thread::yield();
    stop.store(true);
    audio.join();
    auto run_block = [&](double gain5) {
        Changes changes;
        changes.queues.push_back(Queue(kGain5, {{0, normalized(kGain5, gain5)}}));
        Block block(128);
        block.data.inputParameterChanges = &changes;
        if (p.processor->process(block.data) != kResultOk) refused.fetch_add(1);
    };
    // The last command, given after the last restore, once more: one
    // refused as busy is the caller's to repeat, so it is sent until taken,
    // whether or not that restore is still held.
    for (int i = 0; i < 100 && p.command(0, {{kGain2, 0, last_command}}) > 1u; ++i) run_block(0);
    for (int i = 0; i < 100 && p.editor(0, {{kGain1, 0, last_edit}}) > 1u; ++i) run_block(0);
    // The last restore lands (one still held is brought in by the hold).
    for (int i = 0; i < 5000 && p.observe()->base[index_of(kGain0)] != last_restore; ++i) {
        run_block(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int i = 0; i < 50; ++i) run_block(i == 49 ? 5.0 : 0.0);
    const auto o = p.observe();
    EXPECT_EQ(refused.load(), o->refused_blocks) << "a block was left dry without a count";
    EXPECT_EQ(o->applied[index_of(kGain5)], 5.0);
    EXPECT_EQ(o->base[index_of(kGain0)], last_restore);
    // The last host command came after the last restore: it plays and is
    // saved, never overwritten by a restore that was still held.
    EXPECT_EQ(o->base[index_of(kGain2)], last_command);
    EXPECT_EQ(o->base[index_of(kGain1)], last_edit);
    zendri::vst3::MemoryStream saved;
    ASSERT_EQ(p.processor->getState(&saved), kResultOk);
    state::Device device;
    ASSERT_EQ(state::decode(saved.bytes(), device), 0u);
    EXPECT_EQ(device.slots[device.active].sound.band(0, kGain), last_restore);
    EXPECT_EQ(device.slots[device.active].sound.band(2, kGain), last_command);
    EXPECT_EQ(device.slots[device.active].sound.band(1, kGain), last_edit);
}

}  // namespace
}  // namespace zendri::eq::vst3::test
