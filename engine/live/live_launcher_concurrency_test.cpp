// Tempo banks prepared and retired on the control thread while the audio
// thread renders the launcher and switches tempo on request.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <atomic>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/live/live_launcher.h"

namespace zendri {
namespace {

TEST(LiveLauncherConcurrency, BanksAreRetiredOnlyWhenNoRenderHoldsThem) {
    LiveLauncher launcher(8000, 100.0, 1.0, {0.0, 0.0});
    std::vector<float> clip(2 * 1200);
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<float>(i % 97) / 97.0f;
    launcher.add_clip(0, clip.data(), 1200, 1.0, true, true);
    launcher.add_clip(1, clip.data(), 1200, 1.0, true, false);
    launcher.seal();
    launcher.request(2, 0, 0, 0.0);
    launcher.request(2, 1, 1, 0.0);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> out(2 * 64);
        while (!stop.load()) launcher.render(out.data(), 64, 2, 0, 1, true, nullptr, 0, false);
    });
    // 40 tempos through 32 slots: old banks go while the audio thread reads
    // the current one; every other new tempo is requested at once.
    for (int i = 0; i < 40; ++i) {
        const double tempo = 60.0 + i;
        launcher.prepare_tempo(tempo);
        if (i % 2 == 0) launcher.request(6, -1, -1, tempo);
    }
    stop = true;
    audio.join();
    EXPECT_EQ(launcher.prepared_tempos().size(), 32u);
    EXPECT_TRUE(launcher.has_tempo(98.0));  // the last requested tempo is kept
}

// Clips added on another thread while a tempo is prepared: each is refused
// from the moment the preparation counts the clips, so the bank it publishes
// covers every clip the launcher holds, and launching the last one at that
// tempo plays its audio.
TEST(LiveLauncherConcurrency, NoClipJoinsWhileATempoIsPrepared) {
    constexpr int kRate = 48000;
    LiveLauncher launcher(kRate, 120.0, 4.0, {0.0, 0.0});
    std::vector<float> long_clip(2 * 4 * kRate);
    for (std::size_t i = 0; i < long_clip.size(); ++i) long_clip[i] = static_cast<float>(i % 101) / 202.0f;
    launcher.add_clip(0, long_clip.data(), 4 * kRate, 8.0, true, true);
    const std::vector<float> short_clip(2 * 256, 0.25f);
    launcher.add_clip(1, short_clip.data(), 256, 1.0, true, false);
    std::atomic<bool> prepared{false};
    int added = 1;
    std::thread adder([&] {
        while (!prepared.load()) {
            try {
                launcher.add_clip(1, short_clip.data(), 256, 1.0, true, false);
                ++added;
            } catch (const std::invalid_argument&) {
            }
        }
    });
    launcher.prepare_tempo(90.0);
    prepared = true;
    adder.join();
    EXPECT_THROW(launcher.add_clip(1, short_clip.data(), 256, 1.0, true, false), std::invalid_argument);
    launcher.seal();
    launcher.request(6, -1, -1, 90.0);
    launcher.request(2, 1, added, 0.0);  // the last clip added; starts the launcher
    std::vector<float> out(2 * 512);
    float loudest = 0.0f;
    for (int block = 0; block < 2000; ++block) {
        launcher.render(out.data(), 512, 2, 0, 1, true, nullptr, 0, false);
        for (float v : out) loudest = std::max(loudest, std::fabs(v));
    }
    EXPECT_FLOAT_EQ(loudest, 0.25f);
}

// Two host threads request, drain and try to edit a sealed launcher at once,
// with blocks rendered between the rounds: each request takes its own serial
// and arrives once, in serial order (a block applies at most 128).
TEST(LiveLauncherConcurrency, RequestsFromTwoHostThreadsEachArriveOnce) {
    LiveLauncher launcher(8000, 120.0, 4.0, {0.0});
    const std::vector<float> clip(2 * 256, 0.25f);
    launcher.add_clip(0, clip.data(), 256, 1.0, true, false);
    launcher.seal();
    std::vector<float> out(2 * 64);
    const auto render = [&] { launcher.render(out.data(), 64, 2, 0, 1, true, nullptr, 0, false); };
    constexpr int kRounds = 400, kEach = 100;  // 200 a round: the queue holds 256
    std::vector<int> serials;
    int refused_edits = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::array<std::vector<int>, 2> got;
        std::array<int, 2> refused{};
        std::atomic<int> ready{0};
        const auto host = [&](int k) {
            ready.fetch_add(1);
            while (ready.load() < 2) std::this_thread::yield();
            for (int i = 0; i < kEach; ++i) {
                got[k].push_back(launcher.request(4, -1, -1, 0.0));  // cancel pending launches
                launcher.drain();
                if (i % 10 != 0) continue;
                try {
                    launcher.scene({0});
                } catch (const std::invalid_argument&) {
                    ++refused[k];
                }
                try {
                    launcher.arrange(0, {0.0}, {0});
                } catch (const std::invalid_argument&) {
                    ++refused[k];
                }
            }
        };
        std::thread other(host, 1);
        host(0);
        other.join();
        const int base = round * 2 * kEach;
        render();
        ASSERT_EQ(launcher.state()[4], base + 128) << "round " << round;
        render();
        ASSERT_EQ(launcher.state()[4], base + 2 * kEach) << "round " << round;
        for (const auto& g : got) serials.insert(serials.end(), g.begin(), g.end());
        refused_edits += refused[0] + refused[1];
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(std::unique(serials.begin(), serials.end()) - serials.begin(), kRounds * 2 * kEach);
    EXPECT_EQ(serials.back(), kRounds * 2 * kEach);
    EXPECT_EQ(refused_edits, kRounds * 2 * 2 * kEach / 10);  // a sealed launcher takes no edits
}

}  // namespace
}  // namespace zendri
