#include "engine/graph/control_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace zendri {
namespace {

std::atomic<int> g_begun{0};
std::atomic<int> g_ended{0};
std::atomic<bool> g_token_matched{true};
int g_token_target = 0;

void* begin_hook() {
    g_begun.fetch_add(1);
    return &g_token_target;
}

void end_hook(void* token) {
    if (token != &g_token_target) g_token_matched.store(false);
    g_ended.fetch_add(1);
}

struct Hooks : ::testing::Test {
    void SetUp() override {
        g_begun = 0;
        g_ended = 0;
        g_token_matched = true;
        set_blocking_wait_hooks({&begin_hook, &end_hook});
    }
    void TearDown() override { set_blocking_wait_hooks({}); }
};

TEST_F(Hooks, AnUncontendedOrRecursiveLockNeverStepsAside) {
    ControlMutex m;
    {
        std::lock_guard<ControlMutex> outer(m);
        std::lock_guard<ControlMutex> inner(m);  // the owner again: no wait
    }
    EXPECT_EQ(g_begun.load(), 0);
    EXPECT_EQ(g_ended.load(), 0);
}

TEST_F(Hooks, AContendedLockWaitsBetweenTheHooksOnTheWaitingThread) {
    ControlMutex m;
    std::atomic<bool> locked{false};
    std::unique_lock<ControlMutex> held(m);
    std::thread waiter([&] {
        std::lock_guard<ControlMutex> lock(m);
        locked = true;
    });
    while (g_begun.load() == 0) std::this_thread::yield();
    EXPECT_FALSE(locked.load());
    EXPECT_EQ(g_ended.load(), 0);  // still waiting
    held.unlock();
    waiter.join();
    EXPECT_TRUE(locked.load());
    EXPECT_EQ(g_begun.load(), 1);
    EXPECT_EQ(g_ended.load(), 1);
    EXPECT_TRUE(g_token_matched.load());
}

TEST_F(Hooks, ABlockingWaitWithoutHooksDoesNothing) {
    set_blocking_wait_hooks({});
    { BlockingWait waiting; }
    set_blocking_wait_hooks({&begin_hook, nullptr});  // half a pair is no pair
    { BlockingWait waiting; }
    EXPECT_EQ(g_begun.load(), 0);
}

}  // namespace
}  // namespace zendri
