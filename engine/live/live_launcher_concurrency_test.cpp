// Tempo banks prepared and retired on the control thread while the audio
// thread renders the launcher and switches tempo on request.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace zendri
