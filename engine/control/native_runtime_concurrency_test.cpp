// Producers on several threads (timeline, live input, control edits) feed the
// native instrument's ring while a stand-in audio thread runs blocks and the
// control thread reads state: nothing is lost without being counted.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/native_runtime.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(NativeRuntimeConcurrency, ProducersBlocksAndSnapshots) {
    NativeRuntime runtime;
    ASSERT_TRUE(runtime.load(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"));
    ASSERT_TRUE(runtime.activate(48000.0, 128));
    std::uint32_t count = 0;
    const ZS_ParameterInfo* table = runtime.parameters(count);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> refused{0};
    std::thread audio([&] {
        std::vector<float> out(256);
        runtime.monitor_active(true);
        while (!stop.load(std::memory_order_acquire)) runtime.process(out.data(), 128, nullptr, false);
    });
    std::vector<std::thread> producers;
    for (int t = 0; t < 3; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                bool ok;
                if (t == 0) {
                    ScheduledEvent e;
                    e.type = i % 2 ? EventType::NoteOff : EventType::NoteOn;
                    e.data1 = static_cast<std::uint8_t>(40 + i % 40);
                    e.data2 = 90;
                    e.note_id = i / 2;
                    ok = runtime.enqueue(e, static_cast<std::uint64_t>(i % 128), false);
                } else if (t == 1) {
                    MidiInEvent m;
                    m.source_id = 9;
                    m.status = i % 2 ? 0x80 : 0x90;
                    m.data1 = 60;
                    m.data2 = 100;
                    ok = runtime.enqueue_midi(m, 0);
                    if (i % 500 == 0) runtime.release_source(9);
                } else {
                    ok = runtime.set_parameter(table[i % count].id, static_cast<std::uint32_t>(i % 128), 0.5);
                }
                if (!ok) refused.fetch_add(1);
            }
        });
    std::uint64_t snapshots = 0;
    for (int i = 0; i < 5; ++i) {
        try {
            snapshots += !runtime.state(false, NativeRuntime::kStatePatch).empty();
        } catch (const std::runtime_error&) {
        }
        (void)runtime.accepted_generation();
        (void)runtime.parameter(table[0].id);
    }
    for (auto& p : producers) p.join();
    while (runtime.changes_pending()) std::this_thread::yield();
    stop.store(true, std::memory_order_release);
    audio.join();
    EXPECT_GE(runtime.failures(), refused.load());
    EXPECT_EQ(runtime.delivered_index(), runtime.write_index());
    EXPECT_GT(snapshots, 0u);
}

// The runtime answers one snapshot request at a time: two control threads
// saving at once must each get a state, not take the other's answer and
// leave their own request to nobody. A save refused while blocks kept
// running past it lost its request; one that saw no blocks only timed out.
TEST(NativeRuntimeConcurrency, TwoSaversEachGetAState) {
    NativeRuntime runtime;
    ASSERT_TRUE(runtime.load(ZENDRI_SYNTH_LIBRARY, "studio.zendri.synth", "0f8e6a52-2c1b-4d6e-9a77-51c0de5e7a11"));
    ASSERT_TRUE(runtime.activate(48000.0, 128));
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<int> savers_left{2};
    int saved[2] = {0, 0};
    std::vector<std::string> lost[2];
    {
        test::ScopedThreads threads;
        threads.start([&](const test::ScopedThreads& t) {
            std::vector<float> out(256);
            while (!t.stopping()) {
                runtime.process(out.data(), 128, nullptr, false);
                blocks.fetch_add(1);
            }
        });
        for (int k = 0; k < 2; ++k)
            threads.start([&, k] {
                for (int i = 0; i < 200; ++i) {
                    const std::uint64_t before = blocks.load();
                    try {
                        saved[k] += !runtime.state(false, k == 0 ? NativeRuntime::kStateDevice
                                                                  : NativeRuntime::kStatePatch)
                                         .empty();
                    } catch (const std::runtime_error& refusal) {
                        if (blocks.load() > before + 2) lost[k].push_back(refusal.what());
                    }
                }
                savers_left.fetch_sub(1);
            });
        while (savers_left.load() > 0 && !threads.stopping()) std::this_thread::yield();
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_GT(saved[k], 0);
        EXPECT_TRUE(lost[k].empty()) << lost[k].size() << " saves lost, first: " << lost[k].front();
    }
}

}  // namespace
}  // namespace zendri
