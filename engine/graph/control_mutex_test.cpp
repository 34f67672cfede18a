#include "engine/graph/control_mutex.h"
#include "engine/graph/control_mutex_released.h"
#include "engine/graph/held_control_mutexes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

// The end hook takes the host's lock back, and a thread holding that host lock
// may be inside lock(), try_lock() or unlock() meanwhile: the mutex's own
// state must be free while the hook runs, or the two wait on each other for
// ever (the waiter for the host lock, the other for the state's guard). And
// the end hook may keep its thread for good (a host shutting down): the
// waiter must not own the mutex yet, or every other caller waits for ever.
std::atomic<ControlMutex*> g_probed{nullptr};
std::atomic<int> g_probe_answered{0};
std::atomic<bool> g_probe_in_time{true};
std::atomic<bool> g_waiter_owned{false};

void probing_end_hook(void*) {
    if (g_probed.load()->held_here()) g_waiter_owned = true;
    std::thread([] {
        ControlMutex* m = g_probed.load();
        if (m->try_lock()) m->unlock();  // answered, whoever owns it
        g_probe_answered.fetch_add(1);
    }).detach();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_probe_answered.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (g_probe_answered.load() == 0) g_probe_in_time = false;
}

TEST(ControlMutex, TheEndHookRunsWithTheMutexStateFreeAndTheMutexNotYetTaken) {
    for (const bool adopting : {false, true}) {
        SCOPED_TRACE(adopting ? "adopt" : "lock");
        ControlMutex m;
        g_probed = &m;
        g_probe_answered = 0;
        g_probe_in_time = true;
        g_waiter_owned = false;
        std::atomic<bool> waiting{false};
        static std::atomic<bool>* s_waiting = nullptr;
        s_waiting = &waiting;
        set_blocking_wait_hooks({[]() -> void* {
                                     s_waiting->store(true);
                                     return nullptr;
                                 },
                                 &probing_end_hook});
        const std::thread::id opener = std::this_thread::get_id();
        std::atomic<bool> adopted{false};
        std::unique_lock<ControlMutex> held(m);
        if (adopting) m.lock();  // a second level: the adopter waits for it to go
        std::thread waiter([&] {
            if (adopting) {
                adopted = m.adopt(opener);
                if (adopted) m.unlock();
            } else {
                std::lock_guard<ControlMutex> lock(m);
            }
        });
        while (!waiting.load()) std::this_thread::yield();
        if (adopting) {
            m.unlock();
            held.release();  // the adopter's to release now
        } else {
            held.unlock();
        }
        waiter.join();
        set_blocking_wait_hooks({});
        while (g_probe_answered.load() == 0) std::this_thread::yield();  // the probe is done with the mutex
        EXPECT_TRUE(g_probe_in_time.load()) << "the waiter held the mutex's state while taking the host lock back";
        EXPECT_FALSE(g_waiter_owned.load()) << "the waiter owned the mutex before its end hook ran";
        EXPECT_EQ(adopted.load(), adopting);
        EXPECT_TRUE(m.try_lock()) << "the mutex was left held";
        m.unlock();
    }
}

// A wait on an outside peer entered under the mutex would keep every other
// caller waiting as long as the peer takes: debug and sanitizer builds stop
// there. Waits for the mutex itself, the real-time thread or a sandbox
// worker's bounded answer are allowed.
TEST(ControlMutex, AWaitOnAnOutsidePeerUnderTheMutexIsRefusedInCheckedBuilds) {
#ifndef ZENDRI_CHECK_WAITS
    GTEST_SKIP() << "checked in debug and sanitizer builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ControlMutex m;
    { BlockingWait outside; }  // not held: fine
    {
        std::lock_guard<ControlMutex> lock(m);
        BlockingWait realtime(BlockingWait::Peer::RealTimeThread);
        BlockingWait worker(BlockingWait::Peer::SandboxWorker);
    }
    EXPECT_DEATH(
        {
            std::lock_guard<ControlMutex> lock(m);
            BlockingWait outside;
        },
        "holding the engine's control mutex");
#endif
}

// A thread its host keeps for good at exit gives up every level of every
// control mutex it holds, and only its own: a waiter gets the mutex though
// the thread never returns from the call that locked it.
TEST(ControlMutex, AThreadKeptForGoodGivesUpItsHoldsAndNoOtherThreads) {
    ControlMutex nested, single, others;
    others.lock();  // this thread's, not the kept thread's
    std::atomic<bool> released{false}, others_still_held{false}, leave{false};
    std::thread kept([&] {
        nested.lock();
        nested.lock();
        single.lock();
        release_control_mutexes_held_here();
        others_still_held = !others.try_lock();
        released = true;
        while (!leave.load()) std::this_thread::yield();  // kept: never unlocks
    });
    while (!released.load()) std::this_thread::yield();
    std::thread waiter([&] {
        std::lock_guard<ControlMutex> a(nested);
        std::lock_guard<ControlMutex> b(single);
    });
    waiter.join();
    leave = true;
    kept.join();
    EXPECT_TRUE(others_still_held.load());
    EXPECT_TRUE(others.held_here());
    others.unlock();
    EXPECT_TRUE(nested.try_lock() && single.try_lock());
    nested.unlock();
    single.unlock();
}

TEST_F(Hooks, ABlockingWaitWithoutHooksDoesNothing) {
    set_blocking_wait_hooks({});
    { BlockingWait waiting; }
    set_blocking_wait_hooks({&begin_hook, nullptr});  // half a pair is no pair
    { BlockingWait waiting; }
    EXPECT_EQ(g_begun.load(), 0);
}

// A hold taken over by another thread is that thread's to release: a third
// thread waiting for the mutex gets it once the adopter unlocks, though the
// thread that locked it never comes back.
TEST(ControlMutex, AHoldAdoptedByAnotherThreadIsReleasedThere) {
    ControlMutex m;
    std::thread::id opener;
    std::thread open([&] {
        m.lock();
        opener = std::this_thread::get_id();
    });
    open.join();
    EXPECT_FALSE(m.try_lock());
    std::thread drop([&] {
        ASSERT_TRUE(m.adopt(opener));
        std::lock_guard<ControlMutex> nested(m);  // the adopter owns it now
        m.unlock();
    });
    drop.join();
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        std::lock_guard<ControlMutex> lock(m);
        locked = true;
    });
    waiter.join();
    EXPECT_TRUE(locked.load());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Only the levels named move: an owner inside another call keeps the mutex
// until that call returns, and an owner that holds nothing refuses.
TEST(ControlMutex, AdoptionWaitsForTheOwnersCallsInProgress) {
    ControlMutex m;
    std::atomic<int> step{0};
    std::thread::id opener;
    std::thread owner([&] {
        opener = std::this_thread::get_id();
        m.lock();  // the hold to hand over
        m.lock();  // a call in progress
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
        m.unlock();
    });
    while (step.load() != 1) std::this_thread::yield();
    std::atomic<bool> adopted{false};
    std::thread drop([&] {
        adopted = m.adopt(opener);
        if (adopted) m.unlock();
    });
    step = 2;
    drop.join();
    owner.join();
    EXPECT_TRUE(adopted.load());
    EXPECT_TRUE(m.try_lock());
    m.unlock();
    EXPECT_FALSE(m.adopt(opener));
}

// A level is given back only by the thread that holds it: another thread's
// unlock (one that gave its level up meanwhile) changes nothing, and the
// owner's hold stays whole.
TEST(ControlMutex, AnUnlockByAThreadThatDoesNotHoldItIsRefused) {
    ControlMutex m;
    EXPECT_FALSE(m.unlock());  // held by nobody
    m.lock();
    m.lock();
    bool refused = false, taken = true;
    std::thread other([&] {
        refused = !m.unlock();
        taken = m.try_lock();
    });
    other.join();
    EXPECT_TRUE(refused);
    EXPECT_FALSE(taken);
    EXPECT_TRUE(m.unlock());
    EXPECT_TRUE(m.held_here());  // one level left
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(m.held_here());
}

std::atomic<int> g_set_aside{0};
std::atomic<int> g_taken_back{0};
int g_aside_token = 0;
void* set_aside_hook() {
    g_set_aside.fetch_add(1);
    return &g_aside_token;
}
void taken_back_hook(void* token) {
    if (token == &g_aside_token) g_taken_back.fetch_add(1);
}

bool free_on_another_thread(ControlMutex& m) {
    bool taken = false;
    std::thread other([&] {
        taken = m.try_lock();
        if (taken) m.unlock();
    });
    other.join();
    return taken;
}

struct Released : ::testing::Test {
    void SetUp() override {
        g_set_aside = 0;
        g_taken_back = 0;
        set_control_mutex_release_hooks({&set_aside_hook, &taken_back_hook});
    }
    void TearDown() override { set_control_mutex_release_hooks({}); }
};

// A caller holding the mutex over host code (an open scope) asked others to
// wait: a member's release for its callbacks keeps those levels, a wait for a
// peer gives up all. Callbacks always run outside the host's hold.
TEST_F(Released, CallbacksKeepTheCallersLevelsAndAWaitGivesUpAll) {
    ControlMutex m, other_engine;
    m.lock();  // the caller's
    const int before = m.lock_member();
    {
        ControlMutexReleased free(m, ControlMutexReleased::For::Callbacks);
        EXPECT_TRUE(m.held_here());
        EXPECT_FALSE(free_on_another_thread(m));
        EXPECT_EQ(g_set_aside.load(), 1);
    }
    {
        ControlMutexReleased free(m);
        EXPECT_FALSE(m.held_here());
        EXPECT_TRUE(free_on_another_thread(m));
    }
    EXPECT_EQ(g_taken_back.load(), 2);
    // Another engine's hold kept on the thread: a wait keeps the host's hold,
    // callbacks set it aside still.
    other_engine.lock();
    { ControlMutexReleased free(m); }
    EXPECT_EQ(g_set_aside.load(), 2);
    { ControlMutexReleased free(m, ControlMutexReleased::For::Callbacks); }
    EXPECT_EQ(g_set_aside.load(), 3);
    other_engine.unlock();
    m.unlock_member(before);
    EXPECT_TRUE(m.held_here());
    EXPECT_FALSE(free_on_another_thread(m));
    m.unlock();
    EXPECT_TRUE(free_on_another_thread(m));
}

// The callbacks may end the caller's hold (close its scope): the member takes
// back only its own level, and once it returns nobody holds the mutex.
TEST_F(Released, ACallersHoldEndedInTheCallbacksIsNotTakenBack) {
    ControlMutex m;
    m.lock();
    const int before = m.lock_member();
    {
        ControlMutexReleased free(m, ControlMutexReleased::For::Callbacks);
        EXPECT_TRUE(m.unlock());
        EXPECT_TRUE(free_on_another_thread(m));
    }
    EXPECT_TRUE(m.held_here());
    m.unlock_member(before);
    EXPECT_FALSE(m.held_here());
    EXPECT_TRUE(free_on_another_thread(m));
    EXPECT_FALSE(m.unlock());
}

// Nested members each keep what their caller held.
TEST_F(Released, ANestedMembersReleaseKeepsItsOwnCallersLevels) {
    ControlMutex m;
    const int outer = m.lock_member();
    {
        ControlMutexReleased free(m, ControlMutexReleased::For::Callbacks);
        EXPECT_FALSE(m.held_here());
        m.lock();  // the callback opens a scope
        const int inner = m.lock_member();
        {
            ControlMutexReleased nested(m, ControlMutexReleased::For::Callbacks);
            EXPECT_TRUE(m.held_here());
            EXPECT_FALSE(free_on_another_thread(m));
        }
        m.unlock_member(inner);
        m.unlock();
        EXPECT_FALSE(m.held_here());
    }
    m.unlock_member(outer);
    EXPECT_TRUE(free_on_another_thread(m));
}

}  // namespace
}  // namespace zendri
