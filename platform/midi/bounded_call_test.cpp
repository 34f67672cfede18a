#include "platform/midi/bounded_call.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_jack_client.h"
#include "platform/midi/jack_backend.h"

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
                audio_system::parked_on_abort([&go] {
                    while (!go.load()) std::this_thread::yield();
                    std::abort();
                });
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
// kill to the process) and is waited for; its pid.
pid_t sent_from_outside(bool to_thread, pid_t thread) {
    const pid_t process = getpid();
    const pid_t child = fork();
    if (child == 0) {
        const long sent = to_thread ? syscall(SYS_tgkill, process, thread, SIGABRT) : kill(process, SIGABRT);
        _exit(sent == 0 ? 0 : 1);
    }
    int status = 0;
    pid_t waited = -1;
    do waited = child < 0 ? -1 : waitpid(child, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(3);
    return child;
}

// A library call that never returns, as one on a frozen server: it says
// which thread it is on.
void waits_inside(std::atomic<pid_t>* thread) {
    audio_system::parked_on_abort([thread] {
        thread->store(thread_id());
        for (;;) pause();
    });
}

// The thread that takes a process-directed SIGABRT: the one inside the call,
// every other thread of the process blocking it.
void only_the_call_takes_abort(std::atomic<pid_t>* inside) {
    const BoundedCall call([inside] { waits_inside(inside); });
    while (inside->load() == 0) std::this_thread::yield();
    sigset_t abort_signal;
    sigemptyset(&abort_signal);
    sigaddset(&abort_signal, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &abort_signal, nullptr);
}

// A JACK server name no server of the machine has.
std::string no_server() { return "zendri-no-such-server-" + std::to_string(getpid()); }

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
    {"an abort of the thread's own code in the call's body, beside its library call",
     [] {
         const BoundedCall call([] {
             audio_system::parked_on_abort([] {});
             std::abort();
         });
     }},
    // The product's bodies: each does its own book-keeping, and runs its
    // caller's, around the JACK call.
    {"an abort in what a JACK client's close runs after it (the device watch's)",
     [] { (void)close_jack_client_within(nullptr, [] { std::abort(); }); }},
    {"an abort in what the MIDI layer's close runs after it (under the layer's mutex)",
     [] { (void)midi::JackBackend::close_within(nullptr, [] { std::abort(); }); }},
    {"an abort in what a refused JACK open lets go",
     [] { (void)open_jack_client_within("zendri-test", no_server(), {}, [] { std::abort(); }); }},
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
         only_the_call_takes_abort(&inside);
         sent_from_outside(false, 0);
     }},
    // A library's own abort is raised on its thread; kill() is the process's
    // code asking for its end, whichever thread takes it.
    {"SIGABRT this process sends itself while only the thread inside the call takes it",
     [] {
         static std::atomic<pid_t> inside{0};
         only_the_call_takes_abort(&inside);
         kill(getpid(), SIGABRT);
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

// The program's own SIGABRT action, there before ours, still has every
// SIGABRT that is not a library's inside a call, as the kernel would give it;
// one that returns leaves ours in place, so a library's abort inside a later
// call is still parked.
std::atomic<int> g_previous_ran{0};
std::atomic<pid_t> g_previous_told{0};

struct Previous {
    const char* what;
    void (*install)();
    int runs;            // for the one SIGABRT sent
    bool told_sender;    // given the signal's information
};

const Previous kPrevious[] = {
    {"a handler that returns (as the interpreter's signal module installs)",
     [] { signal(SIGABRT, [](int) { g_previous_ran.fetch_add(1); }); }, 1, false},
    {"an SA_SIGINFO handler that returns",
     [] {
         struct sigaction action {};
         action.sa_sigaction = [](int, siginfo_t* info, void* context) {
             if (info && context) g_previous_told.store(info->si_pid);
             g_previous_ran.fetch_add(1);
         };
         action.sa_flags = SA_SIGINFO;
         sigemptyset(&action.sa_mask);
         sigaction(SIGABRT, &action, nullptr);
     },
     1, true},
    {"ignored", [] { signal(SIGABRT, SIG_IGN); }, 0, false},
};

TEST(BoundedCallDeathTest, AnAbortFromAnotherProcessGoesToTheProgramsActionAndLaterCallsStillPark) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Previous& c : kPrevious) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                c.install();
                audio_system::parked_on_abort([] {});  // ours, over the program's
                // The only thread: it takes the signal before its wait returns.
                const pid_t sender = sent_from_outside(false, 0);
                if (g_previous_ran.load() != c.runs || (c.told_sender && g_previous_told.load() != sender)) {
                    std::fprintf(stderr, "the program's action ran %d times, told sender %d (sent by %d)\n",
                                 g_previous_ran.load(), static_cast<int>(g_previous_told.load()),
                                 static_cast<int>(sender));
                    std::exit(4);
                }
                const BoundedCall call([] { audio_system::parked_on_abort([] { std::abort(); }); });
                while (zendri_audio_system_parked_calls() == 0) std::this_thread::yield();
                std::exit(0);
            },
            testing::ExitedWithCode(0), "parked");
    }
}

}  // namespace
}  // namespace zendri
