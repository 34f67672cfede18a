// One native limiter saved from two control threads at once, beside blocks
// on a third, a restore or a change of rate that holds those blocks off, or
// a render thread that restarts the effect between passes: every save is the
// whole state of values that were really set (or a timeout, said so), and no
// request is left behind for a later save or restore.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/control/native_effect_runtime.h"
#include "engine/control/native_test_support.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

constexpr std::uint32_t kGain = 10, kRelease = 11, kFrames = 64;
constexpr std::size_t kStateBytes = 48;

double plain_at(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    double v = 0.0;
    std::memcpy(&v, bytes.data() + index * sizeof v, sizeof v);
    return v;
}

enum class Beside { Blocks, Restores, Reconfigures, RenderRestarts };

struct Outcome {
    int saved = 0;
    std::vector<std::string> faults;
};

TEST(NativeEffectConcurrency, TwoSaversGetTheirOwnWholeStateBesideBlocksRestoresRateChangesAndRestarts) {
    for (const Beside beside : {Beside::Blocks, Beside::Restores, Beside::Reconfigures, Beside::RenderRestarts}) {
        const char* const names[] = {"blocks", "restores", "changes of rate", "render restarts"};
        SCOPED_TRACE(names[static_cast<int>(beside)]);
        // Beside a restore or a change of rate a save must be one of the
        // states set; an edit would only make those wait for its block.
        const bool edits = beside == Beside::Blocks || beside == Beside::RenderRestarts;
        NativeEffectRuntime e;
        ASSERT_TRUE(e.load(ZENDRI_TEST_LIMITER, "studio.zendri.limiter", test::kNativeUuid)) << e.error();
        ASSERT_TRUE(e.activate(48000.0, kFrames)) << e.error();
        // The restored state holds values no saver sets.
        ASSERT_TRUE(e.set_parameter(kGain, 0.0, 0, false) && e.set_parameter(kRelease, 1.0, 0, false));
        const std::vector<std::uint8_t> good = e.state(true);
        ASSERT_TRUE(e.set_parameter(kGain, 1.0, 0, false) && e.set_parameter(kRelease, 0.0, 0, false));
        const std::vector<std::uint8_t> other = e.state(true);
        ASSERT_EQ(good.size(), kStateBytes);
        ASSERT_NE(good, other);
        // Stands in for the graph hold: a restore's own block must not meet
        // another thread's.
        std::mutex graph;
        std::atomic<int> restores_refused{0}, reconfigures_failed{0};
        Outcome outcome[2];
        {
            test::ScopedThreads threads;
            threads.start([&](const test::ScopedThreads& t) {
                std::vector<float> block(2 * kFrames, 0.25f);
                for (std::uint64_t n = 1; !t.stopping(); ++n) {
                    std::lock_guard<std::mutex> held(graph);
                    e.process(block.data(), kFrames);
                    // A render's pass restart on its own thread: the effect
                    // deactivated and activated again, at the same rate.
                    if (beside == Beside::RenderRestarts && n % 8 == 0) {
                        e.deactivate();
                        if (!e.activate(48000.0, kFrames)) ADD_FAILURE() << "restart failed: " << e.error();
                    }
                }
            });
            if (beside == Beside::Restores)
                threads.start([&](const test::ScopedThreads& t) {
                    for (int n = 0; !t.stopping(); ++n) {
                        std::lock_guard<std::mutex> held(graph);
                        if (!e.restore(n % 2 ? good : other)) restores_refused.fetch_add(1);
                    }
                });
            if (beside == Beside::Reconfigures)
                threads.start([&](const test::ScopedThreads& t) {
                    for (int n = 0; !t.stopping(); ++n) {
                        std::lock_guard<std::mutex> held(graph);
                        e.deactivate();
                        if (!e.activate(n % 2 ? 48000.0 : 44100.0, kFrames)) reconfigures_failed.fetch_add(1);
                    }
                });
            std::atomic<int> savers_left{2};
            for (int k = 0; k < 2; ++k)
                threads.start([&, k] {
                    const std::uint32_t id = k == 0 ? kGain : kRelease;
                    const std::size_t index = k == 0 ? 0 : 1;
                    Outcome& out = outcome[k];
                    for (int i = 0; i < 300; ++i) {
                        const double normalized = (i % 50 + 1) / 64.0;
                        if (edits && !e.set_parameter(id, normalized, 0, false)) {
                            out.faults.push_back("edit refused");
                            continue;
                        }
                        std::vector<std::uint8_t> bytes;
                        try {
                            bytes = e.state(false);
                        } catch (const std::runtime_error& refusal) {
                            // No block in time is a stated refusal; any other
                            // is this save losing its request to another.
                            if (std::string(refusal.what()) != "native effect snapshot pending")
                                out.faults.push_back(refusal.what());
                            continue;
                        }
                        const double own = plain_at(bytes, index);
                        const bool real = edits ? own == e.to_plain(id, normalized) : bytes == good || bytes == other;
                        if (bytes.size() != kStateBytes || !real)
                            out.faults.push_back("save " + std::to_string(i) + ": " + std::to_string(bytes.size()) +
                                                 " bytes, value " + std::to_string(own));
                        else
                            ++out.saved;
                    }
                    savers_left.fetch_sub(1);
                });
            while (savers_left.load() > 0 && !threads.stopping()) std::this_thread::yield();
        }
        for (const Outcome& out : outcome) {
            EXPECT_GT(out.saved, 0);
            EXPECT_TRUE(out.faults.empty()) << out.faults.size() << " faults, first: " << out.faults.front();
        }
        EXPECT_EQ(restores_refused.load(), 0);
        EXPECT_EQ(reconfigures_failed.load(), 0);
        // Nothing is left behind: with blocks held off, a save and a restore
        // are answered at once.
        ASSERT_EQ(e.state(true).size(), kStateBytes);
        EXPECT_TRUE(e.restore(good));
        EXPECT_EQ(e.state(true), good);
    }
}

}  // namespace
}  // namespace zendri
