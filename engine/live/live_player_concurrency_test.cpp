// Stage commands from two host threads at once, with blocks rendered between
// the rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/live/live_player.h"

namespace zendri {
namespace {

TEST(LivePlayerConcurrency, CommandsFromTwoThreadsEachGetTheirOwnSerial) {
    LivePlayer player(48000);
    const std::vector<float> song(4 * 1000, 0.0f);
    player.add(song.data(), 1000, {0, 1000}, {0, 1000});
    player.in_use = true;
    // A cut takes a serial without a queue entry: as many as the threads can
    // issue at once.
    constexpr int kEach = 100000;
    std::vector<int> serials, other;
    std::atomic<bool> go{false};
    std::thread t([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) other.push_back(player.command(LivePlayer::Cut, 0));
    });
    go.store(true);
    for (int i = 0; i < kEach; ++i) serials.push_back(player.command(LivePlayer::Cut, 0));
    t.join();
    serials.insert(serials.end(), other.begin(), other.end());
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(std::unique(serials.begin(), serials.end()) - serials.begin(), 2 * kEach);  // none taken twice
    EXPECT_EQ(serials.back(), 2 * kEach);
    std::vector<float> out(4 * 64);
    player.render(out.data(), 64, 4, 48000, nullptr, 0, false, 0);
    EXPECT_EQ(player.state()[8], 2 * kEach);  // the last command applied
}

}  // namespace
}  // namespace zendri
