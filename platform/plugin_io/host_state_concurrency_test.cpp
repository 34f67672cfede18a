// The hold's retry thread against control-side calls on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/plugin_io/host_state.h"
#include "tests/support/scoped_threads.h"

namespace zendri::plugin_io {
namespace {

using Bytes = std::vector<uint8_t>;

// Busy for a number of attempts, then the audio side takes each state sent
// and plays it once a "block" has run.
struct SlowTarget final : HostStateTarget {
    std::mutex mutex;
    int busy_attempts = 20;
    bool queued = false;
    Bytes in_flight, playing;

    void block() {
        std::lock_guard lock(mutex);
        if (queued) {
            playing = in_flight;
            queued = false;
        }
    }
    Progress progress() override {
        std::lock_guard lock(mutex);
        return queued ? Progress::Waiting : Progress::Landed;
    }
    bool make_way() override { return true; }
    Sent send(std::span<const uint8_t> bytes, int&) override {
        std::lock_guard lock(mutex);
        if (busy_attempts > 0) {
            --busy_attempts;
            return Sent::Retry;
        }
        if (queued) return Sent::Retry;
        in_flight.assign(bytes.begin(), bytes.end());
        queued = true;
        return Sent::Queued;
    }
};

TEST(HostStateHoldConcurrency, AKeptStateLandsWithoutAnotherCall) {
    SlowTarget t;
    HostStateHold hold(t, 1);
    std::atomic<bool> done{false};
    zendri::test::ScopedThreads audio([&] { done = true; });
    audio.start([&] {
        while (!done.load()) {
            t.block();
            std::this_thread::yield();
        }
    });
    for (uint8_t i = 1; i <= 50; ++i) {
        const int r = hold.accept({i, uint8_t(i + 1)});
        ASSERT_TRUE(r == 0 || r == HostStateHold::kHeld);
        // A save in between always gets the newest state, held or playing.
        const auto held = hold.held();
        if (held) {
            ASSERT_EQ(*held, (Bytes{i, uint8_t(i + 1)}));
        }
    }
    // No further call: the retry thread brings the last state in.
    while (hold.held()) std::this_thread::yield();
    done = true;
    audio.join();
    std::lock_guard lock(t.mutex);
    EXPECT_EQ(t.playing, (Bytes{50, 51}));
}

TEST(HostStateHoldConcurrency, StoppingWhileHeldJoinsTheRetryThread) {
    SlowTarget t;
    t.busy_attempts = 1 << 30;
    for (int i = 0; i < 20; ++i) {
        HostStateHold hold(t, 1);
        EXPECT_EQ(hold.accept({1}), HostStateHold::kHeld);
    }  // destroyed while held: joins, never touches the hold afterwards
}

// Two threads editing a held state at once: each edit is one step under the
// hold's lock, so neither overwrites the other's.
TEST(HostStateHoldConcurrency, EditsOfAHeldStateFromTwoThreadsAreAllKept) {
    struct Keeper final : HostStateTarget {
        Progress progress() override { return Progress::Waiting; }
        bool make_way() override { return true; }
        Sent send(std::span<const uint8_t>, int&) override { return Sent::Retry; }
    } target;
    HostStateHold hold(target, 1);
    ASSERT_EQ(hold.accept({0}), HostStateHold::kHeld);
    constexpr int kEdits = 2000;
    auto editor = [&](uint8_t mark) {
        for (int i = 0; i < kEdits; ++i)
            ASSERT_TRUE(hold.edit_held([&](Bytes& b) {
                b.push_back(mark);
                return true;
            }));
    };
    std::thread a(editor, uint8_t(1)), b(editor, uint8_t(2));
    a.join();
    b.join();
    const Bytes held = *hold.held();
    EXPECT_EQ(held.size(), size_t(1 + 2 * kEdits));
    hold.stop();
}

}  // namespace
}  // namespace zendri::plugin_io
