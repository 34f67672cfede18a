// The editor's controller on the main thread while the host's audio thread
// runs the same instance: drags, polls, auditions and presets against live
// processing, through the runtime's table only. Run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "eq/editor/controller.h"
#include "eq/editor/test_instance.h"
#include "tests/support/scoped_threads.h"

namespace zendri::eq::editor {
namespace {

TEST(EqControllerConcurrency, EditsWhileAudioRuns) {
    test::Instance in;
    in.start();
    Controller c(in.h);
    c.visible(true);
    c.analysis(3, false);
    std::atomic<bool> stop{false};
    zendri::test::ScopedThreads audio([&] { stop = true; });
    audio.start([&] {
        std::vector<std::vector<double>> block(2, std::vector<double>(256));
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            for (auto& channel : block)
                for (double& x : channel) x = 0.3 * std::sin(0.05 * double(n++));
            in.process(block, 256);
        }
    });
    ASSERT_LE(c.add(1000, 3), 1u);
    for (int round = 0; round < 200; ++round) {
        c.poll();
        if (c.gesture == 0 && round % 20 == 0) c.begin_drag();
        c.drag(500 + 10 * round, std::sin(round * 0.1) * 12);
        if (round % 20 == 19) c.end_drag();
        if (round % 50 == 25) {
            c.cancel();
            c.audition(1);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    c.cancel();
    c.stop_audition();
    stop = true;
    audio.join();
    for (int i = 0; i < 5; ++i) {
        in.settle(960);
        c.poll();
    }
    EXPECT_EQ(c.gesture, 0u);
    EXPECT_EQ(c.current(0, kEnabled), 1);
    EXPECT_GE(c.current(0, kFrequency), 500);
}

}  // namespace
}  // namespace zendri::eq::editor
