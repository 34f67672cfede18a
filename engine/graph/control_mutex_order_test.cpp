// The order in which the control mutex serves the threads that wait for it.
#include "engine/graph/control_mutex.h"
#include "engine/graph/control_mutex_released.h"
#include "engine/graph/held_control_mutexes.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zendri {
namespace {

// Bounds a hang only: what the tests wait for is an event.
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A waiter let go by a release still has its end hook to run (taking back
// its host lock) before it takes the mutex; the releasing thread, or any
// other, locking again meanwhile would win every time and could keep the
// waiter out for as long as it loops.
std::atomic<int> g_turn_waits{0};
std::atomic<bool> g_turn_in_end{false};
std::atomic<bool> g_turn_gate{false};
thread_local bool t_turn_gated = false;
void* turn_begin_hook() {
    g_turn_waits.fetch_add(1);
    return nullptr;
}
void turn_end_hook(void*) {
    if (!t_turn_gated) return;
    g_turn_in_end = true;
    while (!g_turn_gate.load()) std::this_thread::yield();
}

TEST(ControlMutex, AFreedMutexIsTheWaitersEvenWhileItsEndHookRuns) {
    ControlMutex m;
    g_turn_waits = 0;
    g_turn_in_end = false;
    g_turn_gate = false;
    set_blocking_wait_hooks({&turn_begin_hook, &turn_end_hook});
    std::mutex order_mutex;
    std::vector<char> order;
    const auto took = [&](char who) {
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(who);
    };
    std::atomic<bool> later_took{false};
    m.lock();
    {
        test::ScopedThreads threads([] { g_turn_gate = true; });
        threads.start([&] {
            t_turn_gated = true;
            std::lock_guard<ControlMutex> hold(m);
            took('w');
        });
        while (g_turn_waits.load() < 1) std::this_thread::yield();
        m.unlock();
        while (!g_turn_in_end.load()) std::this_thread::yield();
        // The waiter is in its end hook with the mutex free: a later locker
        // comes now.
        threads.start([&] {
            std::lock_guard<ControlMutex> hold(m);
            took('l');
            later_took = true;
        });
        while (!later_took.load() && g_turn_waits.load() < 2) std::this_thread::yield();
        g_turn_gate = true;
        threads.join();
    }
    set_blocking_wait_hooks({});
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], 'w') << "a later locker took the mutex freed for the waiter";
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

std::atomic<bool> g_kept_gave_up{false};
std::atomic<bool> g_kept_leave{false};
void kept_end_hook(void*) {
    if (!t_turn_gated) return;
    // As the host keeps a thread coming back into it while it shuts down.
    release_control_mutexes_held_here();
    g_kept_gave_up = true;
    while (!g_kept_leave.load()) std::this_thread::yield();
}

TEST(ControlMutex, AWaiterKeptForGoodInItsEndHookPassesItsTurnOn) {
    ControlMutex m;
    g_turn_waits = 0;
    g_kept_gave_up = false;
    g_kept_leave = false;
    set_blocking_wait_hooks({&turn_begin_hook, &kept_end_hook});
    std::atomic<bool> later_took{false};
    m.lock();
    {
        test::ScopedThreads threads([] { g_kept_leave = true; });
        threads.start([&] {
            t_turn_gated = true;
            std::lock_guard<ControlMutex> hold(m);  // taken, and let go, only once the test lets it leave
        });
        while (g_turn_waits.load() < 1) std::this_thread::yield();
        m.unlock();
        while (!g_kept_gave_up.load()) std::this_thread::yield();
        std::thread later([&] {
            std::lock_guard<ControlMutex> hold(m);
            later_took = true;
        });
        later.join();  // returns: the kept thread's turn did not hold the mutex for it
        EXPECT_TRUE(later_took.load());
        g_kept_leave = true;
        threads.join();
    }
    set_blocking_wait_hooks({});
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// How a waiter behaves in its hooks.
enum class Role { Plain, KeptForGood, ThrowsSteppingAside };
thread_local Role t_role = Role::Plain;
thread_local int t_index = -1;
std::atomic<int> g_stepped_aside{0};
std::atomic<bool> g_first_in_end{false};
std::atomic<bool> g_first_may_go{false};
std::atomic<bool> g_kept{false};
std::atomic<bool> g_kept_may_leave{false};

void* order_begin_hook() {
    // Runs once the thread has its place among the waiters.
    g_stepped_aside.fetch_add(1);
    if (t_role == Role::ThrowsSteppingAside) throw std::runtime_error("the host refused to let the thread wait");
    return nullptr;
}

void order_end_hook(void*) {
    if (t_index == 0) {
        g_first_in_end = true;
        while (!g_first_may_go.load()) std::this_thread::yield();
    }
    if (t_role == Role::KeptForGood) {
        // As a host keeps a thread that comes back while it shuts down; this
        // one comes back later after all.
        release_control_mutexes_held_here();
        g_kept = true;
        while (!g_kept_may_leave.load()) std::this_thread::yield();
    }
}

// Four waiters queue in turn while the mutex is held, a fifth comes while the
// first runs its end hook with the mutex free (a try on another thread is
// refused then). The second waiter plays each way of giving up its wait: its
// turn goes to the ones behind it, and a thread kept for good that comes back
// after all waits again at the end.
TEST(ControlMutexOrder, WaitersAreServedInArrivalOrderAndOneThatGivesUpPassesItsTurnOn) {
    struct Row {
        const char* name;
        Role second;
        std::vector<int> served;
    };
    const Row rows[] = {
        {"all wait", Role::Plain, {0, 1, 2, 3, 4}},
        {"kept for good in its end hook", Role::KeptForGood, {0, 2, 3, 4, 1}},
        {"a throw as it steps aside", Role::ThrowsSteppingAside, {0, 2, 3, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ControlMutex m;
        g_stepped_aside = 0;
        g_first_in_end = false;
        g_first_may_go = false;
        g_kept = false;
        g_kept_may_leave = false;
        set_blocking_wait_hooks({&order_begin_hook, &order_end_hook});
        std::mutex served_mutex;
        std::vector<int> served;
        std::atomic<int> threw{0};
        const auto count_served = [&] {
            std::lock_guard<std::mutex> lock(served_mutex);
            return served.size();
        };
        bool try_taken = true;
        {
            test::ScopedThreads threads([] {
                g_first_may_go = true;
                g_kept_may_leave = true;
            });
            // Let go before the joins on any way out.
            std::unique_lock<ControlMutex> held(m);
            const auto waiter = [&](int index, Role role) {
                threads.start([&, index, role] {
                    t_index = index;
                    t_role = role;
                    try {
                        std::lock_guard<ControlMutex> hold(m);
                        std::lock_guard<std::mutex> lock(served_mutex);
                        served.push_back(index);
                    } catch (const std::runtime_error&) {
                        threw.fetch_add(1);
                    }
                });
            };
            for (int i = 0; i < 4; ++i) {
                waiter(i, i == 1 ? row.second : Role::Plain);
                ASSERT_TRUE(wait_until([&] { return g_stepped_aside.load() == i + 1; }));
            }
            held.unlock();
            ASSERT_TRUE(wait_until([] { return g_first_in_end.load(); }));
            std::thread other([&] {
                try_taken = m.try_lock();
                if (try_taken) m.unlock();
            });
            other.join();
            waiter(4, Role::Plain);
            ASSERT_TRUE(wait_until([] { return g_stepped_aside.load() == 5; }));
            g_first_may_go = true;
            if (row.second == Role::KeptForGood) {
                // Served while the second is still kept.
                ASSERT_TRUE(wait_until([&] { return count_served() == 4 && g_kept.load(); }));
                g_kept_may_leave = true;
            }
            threads.join();
        }
        set_blocking_wait_hooks({});
        EXPECT_FALSE(try_taken) << "a thread that never waited took the mutex freed for the first waiter";
        EXPECT_EQ(served, row.served);
        EXPECT_EQ(threw.load(), row.second == Role::ThrowsSteppingAside ? 1 : 0);
        EXPECT_TRUE(m.try_lock()) << "the mutex was left held or with a waiter's place";
        m.unlock();
    }
}

// A fair lock standing for a host's global lock (an interpreter's), which a
// thread holds while it runs and gives up only in its waits.
class HostLock {
public:
    void lock() {
        std::unique_lock<std::mutex> l(mutex_);
        const std::uint64_t mine = next_++;
        served_.wait(l, [&] { return serving_ == mine; });
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            ++serving_;
        }
        served_.notify_all();
    }
    // Threads waiting for it behind the holder.
    std::uint64_t waiting() {
        std::lock_guard<std::mutex> l(mutex_);
        return next_ - serving_ - 1;
    }

private:
    std::mutex mutex_;
    std::condition_variable served_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

HostLock g_host;
thread_local bool t_in_host = false;
void* host_step_out() {
    if (!t_in_host) return nullptr;
    g_host.unlock();
    return &g_host;
}
void host_step_back(void* token) {
    if (token) g_host.lock();
}

// One thread locks again as soon as it unlocks, and waits for the real-time
// thread inside each hold (a saver looping saves); another locks now and
// then (a track's mute). Each of the second's locks waits for the hold under
// way and no more: counted in the first thread's holds, not in time.
TEST(ControlMutexOrder, AThreadThatLocksAgainAtOnceNeverKeepsAWaiterOut) {
    constexpr int kLooperHoldsAtMost = 20000;
    constexpr int kWaiterHolds = 300;
    ControlMutex m;
    set_blocking_wait_hooks({&host_step_out, &host_step_back});
    std::atomic<int> looper_holds{0};
    std::atomic<bool> waiter_done{false};
    std::vector<int> spans;
    {
        test::ScopedThreads threads([&] { waiter_done = true; });
        std::atomic<bool> looper_in{false};
        threads.start([&] {
            g_host.lock();
            t_in_host = true;
            looper_in = true;
            // The other thread asks for the host lock first: it gets it at
            // the first wait.
            while (g_host.waiting() == 0 && !waiter_done.load()) std::this_thread::yield();
            while (!waiter_done.load() && looper_holds.load() < kLooperHoldsAtMost) {
                std::lock_guard<ControlMutex> hold(m);
                { BlockingWait block(BlockingWait::Peer::RealTimeThread); }
                looper_holds.fetch_add(1);
            }
            t_in_host = false;
            g_host.unlock();
        });
        ASSERT_TRUE(wait_until([&] { return looper_in.load(); }));
        threads.start([&] {
            g_host.lock();
            t_in_host = true;
            for (int i = 0; i < kWaiterHolds; ++i) {
                const int before = looper_holds.load();
                { std::lock_guard<ControlMutex> hold(m); }
                spans.push_back(looper_holds.load() - before);
            }
            waiter_done = true;  // before the looper can run on alone
            t_in_host = false;
            g_host.unlock();
        });
        threads.join();
    }
    set_blocking_wait_hooks({});
    ASSERT_EQ(spans.size(), static_cast<std::size_t>(kWaiterHolds));
    EXPECT_LE(*std::max_element(spans.begin(), spans.end()), 2)
        << "a lock waited through many holds of a thread that locked again at once";
    EXPECT_LT(looper_holds.load(), kLooperHoldsAtMost);
    EXPECT_TRUE(m.try_lock());
    m.unlock();
}

// Threads lock, nest, try, give the mutex up over a wait and take it back,
// with hooks that let others run in every wait: one owner at a time, every
// increment kept, and the mutex free with no waiter left at the end.
TEST(ControlMutexOrder, ManyThreadsLockingEveryWayLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 4000;
    ControlMutex m;
    set_blocking_wait_hooks({[]() -> void* {
                                 std::this_thread::yield();
                                 return nullptr;
                             },
                             [](void*) { std::this_thread::yield(); }});
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<long> tries_taken{0};
    const auto enter = [&] {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    };
    const auto leave = [&] { inside.fetch_sub(1); };
    {
        test::ScopedThreads threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.start([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    switch ((i + t) % 4) {
                    case 0: {
                        std::lock_guard<ControlMutex> hold(m);
                        enter();
                        ++counter;
                        leave();
                        break;
                    }
                    case 1: {
                        std::lock_guard<ControlMutex> outer(m);
                        std::lock_guard<ControlMutex> inner(m);
                        enter();
                        ++counter;
                        leave();
                        break;
                    }
                    case 2: {
                        if (!m.try_lock()) {
                            std::lock_guard<ControlMutex> hold(m);
                            enter();
                            ++counter;
                            leave();
                            break;
                        }
                        enter();
                        ++counter;
                        leave();
                        tries_taken.fetch_add(1);
                        m.unlock();
                        break;
                    }
                    case 3: {
                        const int before = m.lock_member();
                        enter();
                        ++counter;
                        leave();
                        {
                            ControlMutexReleased free(m);
                            std::this_thread::yield();
                        }
                        enter();
                        ++counter;
                        leave();
                        m.unlock_member(before);
                        break;
                    }
                    }
                }
            });
        }
        threads.join();
    }
    set_blocking_wait_hooks({});
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds / 4 * 5);
    EXPECT_TRUE(m.try_lock()) << "the mutex was left held or with a waiter's place";
    m.unlock();
    EXPECT_FALSE(m.held_here());
}

}  // namespace
}  // namespace zendri
