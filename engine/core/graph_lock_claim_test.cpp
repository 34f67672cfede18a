// The render claim is written by the render's thread and read by every
// control thread's guard (and a plug-in node's, through the handed-out ids):
// a reader sees an owner, a callout or nobody, never a torn or stale mix
// that names itself.
#include "engine/core/graph_lock_claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(GraphLockClaimConcurrency, GuardsReadTheClaimWhileARenderClaimsAndLetsGo) {
    GraphLockClaim claim;
    constexpr int kRenders = 20000;
    std::atomic<bool> reading{false};
    std::atomic<bool> rendered{false};
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> named_reader{0};
    std::atomic<std::uint64_t> claimed_seen{0};
    std::atomic<int> renders{0};
    test::ScopedThreads threads;
    threads.start([&] {
        const std::thread::id self = std::this_thread::get_id();
        reading.store(true);
        // Reads on until the renders are over, then once more.
        for (bool last = false; !last;) {
            last = rendered.load();
            // As an edit's guard asks: is the engine another thread's now?
            claimed_seen.fetch_add(claim.render_claimed_elsewhere() ? 1 : 0);
            if (claim.in_render_callout() || claim.render_owner()->load() == self ||
                claim.callout_owner()->load() == self)
                named_reader.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    threads.start([&] {
        while (!reading.load()) std::this_thread::yield();
        for (int i = 0; i < kRenders; ++i) {
            if (!claim.claim_render()) break;
            claim.begin_callout();
            if (!claim.in_render_callout()) break;
            claim.end_callout();
            if (claim.in_render_callout() || claim.render_claimed_elsewhere()) break;
            claim.release_render();
            renders.fetch_add(1);
        }
        rendered.store(true);
    });
    threads.join();
    EXPECT_EQ(renders.load(), kRenders) << "each render claimed, called out and let go in turn";
    EXPECT_EQ(named_reader.load(), 0u) << "a control thread was read as the render's thread";
    EXPECT_LE(claimed_seen.load(), reads.load());
    EXPECT_FALSE(claim.render_claimed_elsewhere());
    EXPECT_EQ(claim.render_owner()->load(), std::thread::id{});
    EXPECT_EQ(claim.callout_owner()->load(), std::thread::id{});
}

}  // namespace
}  // namespace zendri
