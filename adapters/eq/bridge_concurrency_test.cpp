// The editor bridge between the main thread (observations that report edits
// and fill the echo ring, restores) and the audio thread (blocks that drain
// the ring and match the host's echoes), with the control table driven from
// a third thread as the engine may (outside its graph lock).
#include <gtest/gtest.h>

#include <atomic>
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
    // Only a block that met a restore applying the changes before it between
    // blocks is refused (left dry), and each such block is counted.
    EXPECT_EQ(uint64_t(refused.load()), p.services().runtime.gate_misses.load());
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

}  // namespace
}  // namespace zendri::eq::vst3::test
