#include "platform/midi/bounded_call.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/audio_system/audio_system_turn.h"

namespace zendri {
namespace {

// A device library that asserts inside a call its caller gave up (PortAudio's
// JACK close, once libjack timed a frozen server out) parks the call's thread:
// the process goes on, the call reads as never returned, and later calls work.
// Each case runs in a child of its own: the abort handler is the process's.
TEST(BoundedCallDeathTest, AnAbortInsideTheCallParksItsThreadNotTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Given up first, as the frozen server's close is.
            std::atomic<bool> go{false};
            const BoundedCall aborting([&go] {
                while (!go.load()) std::this_thread::yield();
                std::abort();
            });
            const bool answered_at_once = aborting.wait(std::chrono::milliseconds(0));
            go.store(true);
            while (zendri_audio_system_parked_calls() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (answered_at_once) std::exit(2);
            const bool returned = aborting.done();
            const BoundedCall next([] {});
            const bool next_returned = next.wait(std::chrono::minutes(5));
            std::exit(!returned && next_returned ? 0 : 1);
        },
        testing::ExitedWithCode(0), "parked");
}

TEST(BoundedCallDeathTest, AnAbortElsewhereStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const BoundedCall marks([] {});  // the handler is in place
            (void)marks.wait(std::chrono::minutes(5));
            std::thread([] { std::abort(); }).join();
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT), "");
}

// Only the abort the library raises inside the call is parked: one the
// thread's own code raises outside it (an exception escaping the call's body
// included), or one another process sends, is no frozen server's and ends the
// process. Parked, any of them would keep what its thread holds for good
// (glibc's heap check aborts holding the heap's lock: every other thread
// would hang).
pid_t thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A child process sends SIGABRT (tgkill to the thread inside the call, or
// kill to the process) and is waited for.
void sent_from_outside(bool to_thread, pid_t thread) {
    const pid_t process = getpid();
    const pid_t child = fork();
    if (child == 0) {
        const long sent = to_thread ? syscall(SYS_tgkill, process, thread, SIGABRT) : kill(process, SIGABRT);
        _exit(sent == 0 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::exit(3);
}

// A call that never returns, as one on a frozen server: it says which
// thread it is on.
void waits_inside(std::atomic<pid_t>* thread) {
    thread->store(thread_id());
    for (;;) pause();
}

struct NotParked {
    const char* what;
    void (*raise)();
};

const NotParked kNotParked[] = {
    {"an abort of the thread's own code after the call returned",
     [] {
         // What the call owns is let go on its thread once the call is back.
         std::shared_ptr<void> dies_last(nullptr, [](void*) { std::abort(); });
         const BoundedCall call([dies_last = std::move(dies_last)] {});
         (void)call.wait(std::chrono::minutes(5));
     }},
    {"an exception escaping the call's body",
     [] { const BoundedCall call([] { throw std::runtime_error("escapes the call"); }); }},
    {"SIGABRT sent to the thread inside the call by another process",
     [] {
         static std::atomic<pid_t> inside{0};
         const BoundedCall call([] { waits_inside(&inside); });
         while (inside.load() == 0) std::this_thread::yield();
         sent_from_outside(true, inside.load());
     }},
    {"SIGABRT sent to the process while only the thread inside the call takes it",
     [] {
         static std::atomic<pid_t> inside{0};
         const BoundedCall call([] { waits_inside(&inside); });
         while (inside.load() == 0) std::this_thread::yield();
         sigset_t abort_signal;
         sigemptyset(&abort_signal);
         sigaddset(&abort_signal, SIGABRT);
         pthread_sigmask(SIG_BLOCK, &abort_signal, nullptr);
         sent_from_outside(false, 0);
     }},
};

TEST(BoundedCallDeathTest, AnAbortNotRaisedInsideTheCallEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const NotParked& c : kNotParked) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                c.raise();
                // Parked instead of ending the process: seen, and told.
                while (zendri_audio_system_parked_calls() == 0) std::this_thread::yield();
                std::exit(0);
            },
            testing::KilledBySignal(SIGABRT), "");
    }
}

}  // namespace
}  // namespace zendri
