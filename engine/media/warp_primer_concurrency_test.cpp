// The primer thread against the clip node's side (requests and takes on an
// "audio" thread) and the control thread (watch, construction, destruction).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/media/warp_spare.h"

namespace zendri {
namespace {

using namespace std::chrono_literals;

template <typename Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::shared_ptr<const std::vector<float>> media(int frames) {
    auto v = std::make_shared<std::vector<float>>(2 * frames);
    for (int f = 0; f < frames; ++f) (*v)[2 * f] = (*v)[2 * f + 1] = float(f % 100) / 100.0f;
    return v;
}

// What a clip node does: write the job while the state is 0 or 3, then
// publish it with a store of 1.
void request(WarpSpare& s, const std::shared_ptr<const std::vector<float>>& src, std::int64_t frame,
             std::int64_t frames) {
    const std::int32_t st = s.state.load(std::memory_order_acquire);
    ASSERT_TRUE(st == 0 || st == 3);
    s.job.frame = frame;
    s.job.source_frame = frame;
    s.job.frames = frames;
    s.job.channels = 2;
    s.job.sample_rate = 48000.0;
    s.job.pitch_semitones = 2.0;
    s.job.rate = 1.0;
    s.job.file_channels = 2;
    s.job.total_frames = static_cast<std::int64_t>(src->size() / 2);
    s.job.media = src.get();
    s.source = src;
    s.state.store(1, std::memory_order_seq_cst);
}

// Requests from one thread, taken there when primed, while the control thread
// watches more spares: every request is primed exactly once and its
// stretcher arrives configured for the job.
TEST(WarpPrimerConcurrency, PrimesRequestsFromTheAudioThread) {
    const auto src = media(30000);
    WarpPrimer primer;
    auto spare = std::make_shared<WarpSpare>();
    primer.watch(spare);
    std::atomic<bool> failed{false};
    constexpr int kRounds = 6;
    std::thread audio([&] {
        std::unique_ptr<StretchEngine> mine;
        for (int k = 0; k < kRounds; ++k) {
            request(*spare, src, 1000 * k, 3000);
            if (!wait_for([&] { return spare->state.load(std::memory_order_acquire) == 3; })) {
                failed = true;
                return;
            }
            if (spare->job.frame != 1000 * k || !spare->stretch || !spare->stretch->is_configured() || spare->source)
                failed = true;
            std::swap(mine, spare->stretch);
            spare->state.store(0, std::memory_order_seq_cst);
        }
    });
    std::vector<std::shared_ptr<WarpSpare>> others;
    for (int k = 0; k < 20; ++k) {
        others.push_back(std::make_shared<WarpSpare>());
        primer.watch(others.back());
        primer.watch(spare);  // already watched: stays one entry
        std::this_thread::sleep_for(1ms);
    }
    audio.join();
    EXPECT_FALSE(failed.load());
    EXPECT_EQ(primer.primes_run(), static_cast<std::uint64_t>(kRounds));
    EXPECT_GE(primer.scans(), static_cast<std::uint64_t>(kRounds));
    EXPECT_EQ(primer.watched(), 21u);
}

// Watching is once per spare, null is ignored, and a spare whose node is gone
// leaves the list at the next scan; the primer does not keep it alive.
TEST(WarpPrimerConcurrency, WatchListHoldsSparesWeakly) {
    WarpPrimer primer;
    primer.watch(nullptr);
    EXPECT_EQ(primer.watched(), 0u);
    auto a = std::make_shared<WarpSpare>();
    auto b = std::make_shared<WarpSpare>();
    primer.watch(a);
    primer.watch(a);
    primer.watch(b);
    EXPECT_EQ(primer.watched(), 2u);
    std::weak_ptr<WarpSpare> wa = a;
    a.reset();
    EXPECT_TRUE(wait_for([&] { return primer.watched() == 1u; }));
    EXPECT_TRUE(wa.expired());
    b.reset();
    EXPECT_TRUE(wait_for([&] { return primer.watched() == 0u; }));
    // With nothing left it sleeps without waking.
    const std::uint64_t scans = primer.scans();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(primer.scans(), scans);
    // A new watch wakes it.
    auto c = std::make_shared<WarpSpare>();
    const auto src = media(20000);
    primer.watch(c);
    request(*c, src, 0, 2000);
    EXPECT_TRUE(wait_for([&] { return c->state.load() == 3; }));
}

// An idle spare is scanned after 2, 4, 8, then every 16 ms: neither a busy
// loop nor asleep. The scans are waited for (a loaded machine may keep the
// thread off the processor); the most it may have made follows the time
// that passed.
TEST(WarpPrimerConcurrency, IdleScansBackOff) {
    auto idle = std::make_shared<WarpSpare>();
    std::uint64_t scans = 0;
    std::chrono::steady_clock::duration slept{};
    {
        WarpPrimer primer;
        const auto t0 = std::chrono::steady_clock::now();
        primer.watch(idle);
        EXPECT_TRUE(wait_for([&] { return primer.scans() >= 4; })) << primer.scans();
        scans = primer.scans();
        slept = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(primer.primes_run(), 0u);
    }
    // A loaded machine may oversleep; the bound follows the time that passed.
    const auto most = 4 + static_cast<std::uint64_t>(slept / 16ms) + 1;
    EXPECT_GE(scans, 4u);
    EXPECT_LE(scans, most);
}

// Destruction ends the thread at once, whether it sleeps in its back-off,
// waits with nothing to watch, or was never given anything.
TEST(WarpPrimerConcurrency, DestructionEndsTheThreadPromptly) {
    auto idle = std::make_shared<WarpSpare>();
    for (int k = 0; k < 3; ++k) {
        auto primer = std::make_unique<WarpPrimer>();
        if (k == 0) primer->watch(idle);
        if (k == 1) {
            auto gone = std::make_shared<WarpSpare>();
            primer->watch(gone);
        }
        std::this_thread::sleep_for(30ms);
        // A back-off lasts 16 ms at most, so no time can tell a prompt stop
        // from one that waited it out; what the bound catches is a thread the
        // stop never reaches (the one with nothing to watch waits unbounded).
        const auto t0 = std::chrono::steady_clock::now();
        primer.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << k;
    }
}

}  // namespace
}  // namespace zendri
