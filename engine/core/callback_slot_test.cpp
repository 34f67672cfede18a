/*
 * Tests the slot's handshake between a thread using an object and a thread replacing it. The first
 * test holds a use open with atomic flags and checks that replacement waits and destroys the
 * object on the replacing thread; the second runs both sides freely and counts uses of a destroyed
 * object.
 */
#include "engine/graph/callback_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zendri {
namespace {

struct Tracked {
    explicit Tracked(std::thread::id* died_on) : died_on(died_on) {}
    ~Tracked() { *died_on = std::this_thread::get_id(); }
    std::thread::id* died_on;
    int value = 7;
};

TEST(CallbackSlot, ReplacementWaitsForAUseInProgressAndRetiresOnTheReplacingThread) {
    CallbackSlot<Tracked> slot;
    std::thread::id died_on{};
    slot.replace(std::make_shared<Tracked>(&died_on));

    std::atomic<bool> inside{false}, release{false}, replaced{false};
    int seen = 0;
    std::thread audio([&] {
        slot.use([&](Tracked& t) {
            inside = true;
            while (!release) std::this_thread::yield();
            seen = t.value;  // still alive: the replacement waits for this use
        });
    });
    while (!inside) std::this_thread::yield();

    std::thread control([&] {
        slot.replace(nullptr);
        replaced = true;
    });
    // Gives the replacement time to finish wrongly. A slow control thread can only weaken this
    // check, never make it fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(replaced.load());
    EXPECT_EQ(died_on, std::thread::id{});
    release = true;
    audio.join();
    // Read before the join, because a joined thread reports an empty id.
    const std::thread::id control_id = control.get_id();
    control.join();
    EXPECT_TRUE(replaced.load());
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(died_on, control_id);
    EXPECT_FALSE(slot.is_published());
    EXPECT_FALSE(slot.use([](Tracked&) {}));
}

// Hammers the handshake: the audio side must never touch a retired object.
TEST(CallbackSlot, ConcurrentReplacementNeverExposesARetiredObject) {
    struct Checked {
        std::atomic<int> alive{1};
        ~Checked() { alive = 0; }
    };
    CallbackSlot<Checked> slot;
    slot.replace(std::make_shared<Checked>());
    std::atomic<bool> done{false};
    std::atomic<int> dead_uses{0};
    std::thread audio([&] {
        while (!done)
            slot.use([&](Checked& c) {
                if (c.alive.load() != 1) ++dead_uses;
            });
    });
    for (int i = 0; i < 2000; ++i) slot.replace(std::make_shared<Checked>());
    // Empties the slot while the audio thread is still looping, so uses that find no object are
    // exercised too.
    retire_callback_slot(slot);
    done = true;
    audio.join();
    EXPECT_EQ(dead_uses.load(), 0);
}

}  // namespace
}  // namespace zendri
