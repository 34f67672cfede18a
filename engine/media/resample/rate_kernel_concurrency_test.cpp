#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/media/resample/rate_kernel.h"

namespace zendri {
namespace {

// Threads asking for a new ratio at once all receive the one kernel the
// first of them built, and reading it needs no lock.
TEST(RateKernelCache, ConcurrentRequestsShareOneKernel) {
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<const RateKernel>> got(kThreads);
    std::vector<float> sums(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            got[static_cast<std::size_t>(i)] = rate_kernel_for(22050, 32000.0);
            const auto& k = *got[static_cast<std::size_t>(i)];
            std::vector<float> in(static_cast<std::size_t>(k.taps), 1.0f);
            sums[static_cast<std::size_t>(i)] = k.read(in.data(), 0.3);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(got[static_cast<std::size_t>(i)], got[0]);
        EXPECT_EQ(sums[static_cast<std::size_t>(i)], sums[0]);
    }
    EXPECT_NEAR(sums[0], 1.0f, 2e-6f);
}

}  // namespace
}  // namespace zendri
