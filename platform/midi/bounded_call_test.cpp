#include "platform/midi/bounded_call.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Every SIGABRT not parked reaches the program's earlier action as the
// kernel would have delivered it had ours never come: each case runs twice,
// in a child of its own, without our handler (the kernel's own delivery) and
// with it, and both runs must end alike and see the same calls. A crash
// reporter installed one-shot raises again to end the process; called with
// ours still in place, its raise came back to it for ever.
namespace as_the_kernel {

int g_seen = -1;                     // the child's end of the pipe the parent reads
std::atomic<int> g_calls{0};
std::atomic<bool> g_back{false};     // the thread inside the call came back from its wait

// One letter for each call of the action, telling what was blocked while it
// ran and where: 'a' nothing of note, +1 SIGABRT, +2 SIGUSR2 (the action's own
// mask), +4 on the thread's alternate stack.
void seen(char what) { (void)!write(g_seen, &what, 1); }
int on_call() {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    stack_t stack{};
    sigaltstack(nullptr, &stack);
    seen(static_cast<char>('a' + (sigismember(&blocked, SIGABRT) ? 1 : 0) + (sigismember(&blocked, SIGUSR2) ? 2 : 0) +
                           ((stack.ss_flags & SS_ONSTACK) ? 4 : 0)));
    return g_calls.fetch_add(1) + 1;
}

// Each thread that may take the signal has an alternate stack, used only by
// an action that asks for it.
void give_an_alternate_stack() {
    static thread_local std::vector<char> memory(std::max<std::size_t>(SIGSTKSZ, 64 * 1024));
    stack_t stack{};
    stack.ss_sp = memory.data();
    stack.ss_size = memory.size();
    sigaltstack(&stack, nullptr);
}

void counts(int) { on_call(); }
void counts_told(int, siginfo_t* info, void* context) {
    if (info && context) on_call();
}
void raises_again(int signal) {
    on_call();
    raise(signal);
}
void raises_again_told(int signal, siginfo_t*, void*) {
    on_call();
    raise(signal);
}
// Not one-shot: raised again on every call it would come back for ever, under
// the kernel too; once is what such a handler can do.
void raises_once_more(int signal) {
    if (on_call() == 1) raise(signal);
}

struct Action {
    const char* what;
    void (*handler)(int);
    void (*told)(int, siginfo_t*, void*);
    unsigned flags;
    bool masks_usr2;
};

const Action kActions[] = {
    {"a handler that returns", counts, nullptr, 0, false},
    {"an SA_SIGINFO handler that returns", nullptr, counts_told, SA_SIGINFO, false},
    {"a handler that returns, SIGUSR2 in its mask", counts, nullptr, 0, true},
    {"a handler that returns, SA_NODEFER", counts, nullptr, SA_NODEFER, false},
    {"a handler that returns, SA_RESTART", counts, nullptr, SA_RESTART, false},
    {"a handler that returns, SA_ONSTACK", counts, nullptr, SA_ONSTACK, false},
    {"a one-shot handler that returns", counts, nullptr, SA_RESETHAND, false},
    {"a one-shot handler that raises again", raises_again, nullptr, SA_RESETHAND, false},
    {"a one-shot SA_NODEFER handler that raises again", raises_again, nullptr, SA_RESETHAND | SA_NODEFER, false},
    {"a one-shot SA_SIGINFO handler that raises again", nullptr, raises_again_told, SA_RESETHAND | SA_SIGINFO,
     false},
    {"a handler that raises once more", raises_once_more, nullptr, 0, false},
    {"an SA_NODEFER handler that raises once more", raises_once_more, nullptr, SA_NODEFER, false},
    {"the default", SIG_DFL, nullptr, 0, false},
    {"ignored", SIG_IGN, nullptr, 0, false},
};

void install(const Action& a) {
    struct sigaction action {};
    if (a.told)
        action.sa_sigaction = a.told;
    else
        action.sa_handler = a.handler;
    action.sa_flags = static_cast<int>(a.flags);
    sigemptyset(&action.sa_mask);
    if (a.masks_usr2) sigaddset(&action.sa_mask, SIGUSR2);
    sigaction(SIGABRT, &action, nullptr);
}

enum class Source { OwnAbort, KillFromAnotherProcess, KillFromAnotherProcessDuringARead, TgkillFromAnotherProcessToTheCall };
struct SourceCase {
    const char* what;
    Source source;
};
const SourceCase kSources[] = {
    {"abort() in our own code, no call marked", Source::OwnAbort},
    {"kill() from another process", Source::KillFromAnotherProcess},
    {"kill() from another process while the program waits in read()", Source::KillFromAnotherProcessDuringARead},
    {"tgkill() from another process to a thread inside a call", Source::TgkillFromAnotherProcessToTheCall},
};

// A grandchild sends it and is waited for.
void send_from_another_process(pid_t thread) {
    const pid_t process = getpid();
    const pid_t sender = fork();
    if (sender == 0) _exit((thread ? syscall(SYS_tgkill, process, thread, SIGABRT) : kill(process, SIGABRT)) == 0 ? 0 : 1);
    int status = 0;
    pid_t waited = -1;
    do waited = sender < 0 ? -1 : waitpid(sender, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != sender || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(3);
}

// Whether the process's only thread sleeps (in the read it makes next).
bool asleep(pid_t process) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process));
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, file) != nullptr;
    std::fclose(file);
    const char* const after_name = read ? std::strrchr(line, ')') : nullptr;
    return after_name && after_name[1] == ' ' && after_name[2] == 'S';
}

// Whether a SIGABRT sent to the process still waits to be taken (it is taken
// as the kernel gives it to its action, after an interrupted system call
// stopped); a process that is gone took it.
bool abort_pending(pid_t process) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(process));
    FILE* file = std::fopen(path, "r");
    if (!file) return false;
    char line[256];
    unsigned long long pending = 0;
    while (std::fgets(line, sizeof line, file))
        if (std::sscanf(line, "ShdPnd: %llx", &pending) == 1) break;
    std::fclose(file);
    return (pending >> (SIGABRT - 1)) & 1;
}

// The signal comes while the read waits, then (once it was taken: a byte
// there first would end the read before the signal could interrupt it) the
// byte the read waits for: 'R' when the read returned it (restarted, or never
// interrupted), 'I' when it was interrupted.
void read_while_killed() {
    int data[2];
    if (pipe(data) != 0) _exit(3);
    const pid_t process = getpid();
    const pid_t sender = fork();
    if (sender == 0) {
        while (!asleep(process)) std::this_thread::yield();
        const bool sent = kill(process, SIGABRT) == 0;
        while (abort_pending(process)) std::this_thread::yield();
        _exit(sent && write(data[1], "x", 1) == 1 ? 0 : 1);
    }
    if (sender < 0) _exit(3);
    char byte = 0;
    const ssize_t n = read(data[0], &byte, 1);
    seen(n == 1 ? 'R' : (n < 0 && errno == EINTR ? 'I' : '?'));
    int status = 0;
    pid_t waited = -1;
    do waited = waitpid(sender, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited != sender || !WIFEXITED(status) || WEXITSTATUS(status) != 0) _exit(3);
}

// The child: 'E' when it lives to its end, 'P' when a thread was parked.
[[noreturn]] void child(const Action& a, Source source, bool ours) {
    install(a);
    give_an_alternate_stack();
    if (ours) audio_system::parked_on_abort([] {});  // ours, over the program's; no call marked from here
    switch (source) {
        case Source::OwnAbort:
            std::abort();
        case Source::KillFromAnotherProcess:
            send_from_another_process(0);  // the only thread: it takes the signal before its wait returns
            break;
        case Source::KillFromAnotherProcessDuringARead:
            read_while_killed();
            break;
        case Source::TgkillFromAnotherProcessToTheCall: {
            signal(SIGUSR1, [](int) {});
            static std::atomic<pid_t> inside{0};
            std::thread([ours] {
                give_an_alternate_stack();
                const auto waits = [] {
                    inside.store(thread_id());
                    for (;;) {
                        pause();  // back once every action it took has returned
                        g_back.store(true);
                    }
                };
                if (ours)
                    audio_system::parked_on_abort(waits);
                else
                    waits();
            }).detach();
            while (inside.load() == 0) std::this_thread::yield();
            send_from_another_process(inside.load());
            // An ignored SIGABRT does not end its wait: this one does, after it.
            syscall(SYS_tgkill, getpid(), inside.load(), SIGUSR1);
            while (!g_back.load() && zendri_audio_system_parked_calls() == 0) std::this_thread::yield();
            if (zendri_audio_system_parked_calls() > 0) seen('P');
            break;
        }
    }
    seen('E');
    _exit(0);
}

// ThreadSanitizer runs every handler from its own, with all signals blocked:
// there the kernel's masks and alternate stacks are nowhere to be seen, and
// only the calls and the end are compared.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMasksSeen = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kMasksSeen = false;
#else
constexpr bool kMasksSeen = true;
#endif
#else
constexpr bool kMasksSeen = true;
#endif

std::string compared(std::string seen) {
    if (!kMasksSeen)
        for (char& c : seen)
            if (c >= 'a' && c <= 'h') c = 'a';
    return seen;
}

struct Outcome {
    std::string seen;
    int status = 0;
    bool looped = false;
    bool bound_passed = false;

    bool operator==(const Outcome& o) const {
        return compared(seen) == compared(o.seen) && status == o.status && !looped && !o.looped && !bound_passed && !o.bound_passed;
    }
    std::string text() const {
        std::string t = "calls seen \"" + seen + "\", ";
        if (looped) return t + "looping (killed)";
        if (bound_passed) return t + "still running after the bound (killed)";
        if (WIFSIGNALED(status)) return t + "killed by signal " + std::to_string(WTERMSIG(status));
        return t + "exit " + std::to_string(WEXITSTATUS(status));
    }
};

// Far more calls than any case makes: the action is being called for ever.
constexpr std::size_t kLooping = 16;

Outcome run(const Action& a, Source source, bool ours) {
    int seen_pipe[2];
    if (pipe(seen_pipe) != 0) return Outcome{"(no pipe)", 0, false, true};
    const pid_t pid = fork();
    if (pid == 0) {
        close(seen_pipe[0]);
        g_seen = seen_pipe[1];
        child(a, source, ours);
    }
    close(seen_pipe[1]);
    Outcome outcome;
    if (pid < 0) {
        close(seen_pipe[0]);
        return Outcome{"(no child)", 0, false, true};
    }
    // Killed on every way out, then reaped.
    struct Reaped {
        pid_t pid;
        int* status;
        int fd;
        ~Reaped() {
            close(fd);
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            while (waitpid(pid, status, 0) < 0 && errno == EINTR) {
            }
        }
    };
    int status = 0;
    {
        const Reaped reaped{pid, &status, seen_pipe[0]};
        const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                outcome.bound_passed = true;
                break;
            }
            pollfd readable{seen_pipe[0], POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
            char got[64];
            const ssize_t n = read(seen_pipe[0], got, sizeof got);
            if (n == 0) break;  // the child is gone, or ended
            if (n > 0) outcome.seen.append(got, static_cast<std::size_t>(n));
            if (outcome.seen.size() > kLooping) {
                outcome.looped = true;
                outcome.seen.resize(kLooping);
                break;
            }
        }
    }
    outcome.status = status;
    return outcome;
}

}  // namespace as_the_kernel

namespace left_by_longjmp {
sigjmp_buf g_recovery;
std::atomic<bool> g_recovering{true};
void recovers(int) {
    if (g_recovering.exchange(false)) siglongjmp(g_recovery, 1);
}
// Runs `run` from `depth` kilobyte frames further down the stack.
template <class Run>
__attribute__((noinline)) void at_depth(int depth, const Run& run) {
    volatile char frame[1024];
    frame[0] = 0;
    if (depth > 0)
        at_depth(depth - 1, run);
    else
        run();
    frame[1] = frame[0];  // the frame stays until the call below it ends
}
void (*volatile g_library_abort)() = std::abort;
// The program's own SIGABRT, taken even on a thread that keeps it blocked
// (as abort() takes it). Not abort() itself: the C library's abort() that a
// handler left by a jump goes straight to the default the next time.
void program_raise() {
    sigset_t abort_only;
    sigemptyset(&abort_only);
    sigaddset(&abort_only, SIGABRT);
    pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
    raise(SIGABRT);
}
}  // namespace left_by_longjmp

TEST(BoundedCallDeathTest, AnAbortNotParkedReachesTheProgramsEarlierActionAsTheKernelWouldDeliverIt) {
    using namespace as_the_kernel;
    for (const SourceCase& s : kSources) {
        for (const Action& a : kActions) {
            const Outcome kernel = run(a, s.source, false);
            const Outcome with_ours = run(a, s.source, true);
            EXPECT_TRUE(kernel == with_ours) << a.what << ", " << s.what << ":\n  the kernel alone: " << kernel.text()
                                             << "\n  with ours: " << with_ours.text();
        }
    }
}

// A program's SIGABRT action that recovers by siglongjmp never returns, and
// nothing says it left. A library's abort inside a later call on that thread
// still parks it where the action's frame is certainly gone: the call made
// above the frame the recovered signal came in, whether that came outside any
// call (the program's own raise, on a thread that keeps SIGABRT blocked too)
// or inside a call it jumped out of (sent from another process). A call made
// deeper than that frame may be the action's own, still running, and so may
// any call on a thread whose first call comes after the jump (where its stack
// lies is learnt at a call made outside the action): the abort there is the
// program's, and ends the process as the kernel alone would. So does the
// thread's own abort outside any call after a jump out of a call.
TEST(BoundedCallDeathTest, AnAbortAfterTheProgramsActionLeftByLongjmpParksOnlyWhereTheActionIsCertainlyGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enum class Later { LibraryAbortInACall, OwnAbort };
    const struct {
        const char* what;
        bool inside_a_call;
        bool called_before;
        bool blocked;
        int signal_depth;
        int later_depth;
        Later later;
        bool parks;
    } cases[] = {
        {"recovered outside any call, the later call above", false, true, false, 8, 0, Later::LibraryAbortInACall,
         true},
        {"recovered outside any call, SIGABRT kept blocked", false, true, true, 8, 0, Later::LibraryAbortInACall,
         true},
        {"recovered from inside a call, the later call above", true, false, false, 8, 0, Later::LibraryAbortInACall,
         true},
        {"recovered outside any call, the later call 16 KiB deeper", false, true, false, 0, 16,
         Later::LibraryAbortInACall, false},
        {"recovered outside any call, the thread's first call after it", false, false, false, 8, 0,
         Later::LibraryAbortInACall, false},
        {"jumped out of a call, the thread's own abort outside any call", true, false, false, 8, 0, Later::OwnAbort,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto body = [&c] {
            using namespace left_by_longjmp;
            struct sigaction action {};
            action.sa_handler = recovers;
            sigemptyset(&action.sa_mask);
            sigaction(SIGABRT, &action, nullptr);
            audio_system::parked_on_abort([] {});  // ours, over the program's
            alarm(120);  // parked where it should not be, the process would wait for ever
            std::thread([&c] {
                if (c.called_before) audio_system::parked_on_abort([] {});
                if (c.blocked) {
                    sigset_t all;
                    sigfillset(&all);
                    pthread_sigmask(SIG_BLOCK, &all, nullptr);
                }
                // The sender is made first and told when to send: a
                // signal that came inside fork() would jump out of it
                // with the C library's fork lock held.
                int go[2];
                if (pipe(go) != 0) std::_Exit(3);
                const pid_t process = getpid(), thread = thread_id();
                if (fork() == 0) {
                    close(go[1]);  // told nothing when the process ends
                    char byte = 0;
                    _exit(read(go[0], &byte, 1) == 1 && syscall(SYS_tgkill, process, thread, SIGABRT) == 0 ? 0 : 1);
                }
                if (sigsetjmp(g_recovery, 1) == 0) {
                    at_depth(c.signal_depth, [&] {
                        if (c.inside_a_call)
                            audio_system::parked_on_abort([&go] {
                                (void)!write(go[1], "x", 1);
                                for (;;) pause();
                            });
                        else
                            program_raise();
                    });
                }
                if (c.later == Later::OwnAbort)
                    at_depth(c.later_depth, [] { g_library_abort(); });
                else
                    at_depth(c.later_depth, [] { audio_system::parked_on_abort([] { g_library_abort(); }); });
            }).detach();
            while (zendri_audio_system_parked_calls() == 0) std::this_thread::yield();
            std::_Exit(0);
        };
        if (c.parks)
            EXPECT_EXIT(body(), testing::ExitedWithCode(0), "parked");
        else
            EXPECT_EXIT(body(), testing::KilledBySignal(SIGABRT), "");
    }
}

// A handler that runs on an alternate signal stack (a buffer the thread keeps
// in an outer frame of its own stack) and makes a short device call while a
// call is live: the live call is still one, and a library abort inside it, or
// inside a later call, parks. A leave with no call entered changes nothing.
namespace on_an_alternate_stack {
enum class Case { AbortInTheLiveCall, AbortInALaterCall, LeaveWithNoCall };
void shuts_down(int) { audio_system::parked_on_abort([] {}); }
}  // namespace on_an_alternate_stack

TEST(BoundedCallDeathTest, ACallMadeOnAnAlternateStackLeavesALiveCallMarked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using namespace on_an_alternate_stack;
    const struct {
        const char* what;
        Case c;
    } cases[] = {
        {"the library aborts inside the live call after the handler's call", Case::AbortInTheLiveCall},
        {"the library aborts inside a later call", Case::AbortInALaterCall},
        {"a leave with no call entered, then a call whose library aborts", Case::LeaveWithNoCall},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        const Case c = each.c;
        EXPECT_EXIT(
            {
                using left_by_longjmp::at_depth;
                alarm(120);  // not parked, and not ended: the process would wait for ever
                std::thread([c] {
                    alignas(16) char alternate[64 * 1024];  // in this thread's own stack, above its calls
                    stack_t stack{};
                    stack.ss_sp = alternate;
                    stack.ss_size = sizeof alternate;
                    if (sigaltstack(&stack, nullptr) != 0) std::_Exit(3);
                    struct sigaction handler {};
                    handler.sa_handler = shuts_down;
                    handler.sa_flags = SA_ONSTACK;
                    sigemptyset(&handler.sa_mask);
                    sigaction(SIGUSR1, &handler, nullptr);
                    if (c == Case::LeaveWithNoCall) {
                        zendri_audio_system_parked_on_abort_leave();
                    } else {
                        at_depth(4, [c] {
                            audio_system::parked_on_abort([c] {
                                raise(SIGUSR1);  // its handler's call runs while this one is live
                                if (c == Case::AbortInTheLiveCall) std::abort();
                            });
                        });
                    }
                    at_depth(4, [] { audio_system::parked_on_abort([] { std::abort(); }); });
                    alternate[0] = 0;  // the alternate stack outlives every call above
                }).detach();
                while (zendri_audio_system_parked_calls() == 0) std::this_thread::yield();
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "parked");
    }
}

// A call the program's own SIGABRT action makes is inside the action: an
// abort there is the program's, delivered to the action again as the kernel
// would (it returns; the abort then ends the process), never parked. So too
// when the action first unblocks SIGABRT, or makes the call on a context of
// its own whose mask does not block it.
namespace action_makes_a_call {
enum class Shape { Plain, UnblocksFirst, OnAFiber };
std::atomic<Shape> g_shape{Shape::Plain};
std::atomic<bool> g_entered{false};
ucontext_t g_action_context, g_fiber_context;
alignas(16) char g_fiber_stack[256 * 1024];
void library_call() { audio_system::parked_on_abort([] { std::abort(); }); }
void action(int) {
    if (g_entered.exchange(true)) return;
    sigset_t abort_only;
    sigemptyset(&abort_only);
    sigaddset(&abort_only, SIGABRT);
    switch (g_shape.load()) {
    case Shape::Plain:
        library_call();
        break;
    case Shape::UnblocksFirst:
        pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
        library_call();
        break;
    case Shape::OnAFiber:
        getcontext(&g_fiber_context);
        g_fiber_context.uc_stack.ss_sp = g_fiber_stack;
        g_fiber_context.uc_stack.ss_size = sizeof g_fiber_stack;
        g_fiber_context.uc_link = &g_action_context;
        sigemptyset(&g_fiber_context.uc_sigmask);
        makecontext(&g_fiber_context, library_call, 0);
        swapcontext(&g_action_context, &g_fiber_context);
        break;
    }
}
}  // namespace action_makes_a_call

TEST(BoundedCallDeathTest, AnAbortInsideACallTheProgramsActionMakesIsNotParked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    using namespace action_makes_a_call;
    for (const Shape shape : {Shape::Plain, Shape::UnblocksFirst, Shape::OnAFiber}) {
        SCOPED_TRACE(shape == Shape::Plain ? "plain" : shape == Shape::UnblocksFirst ? "unblocks first" : "on a fiber");
        EXPECT_EXIT(
            {
                g_shape = shape;
                struct sigaction handler {};
                handler.sa_handler = action;
                sigemptyset(&handler.sa_mask);
                sigaction(SIGABRT, &handler, nullptr);
                audio_system::parked_on_abort([] {});  // ours, over the program's
                alarm(120);  // parked instead, the process would wait for ever
                raise(SIGABRT);
                std::_Exit(0);
            },
            testing::KilledBySignal(SIGABRT), "");
    }
}

}  // namespace
}  // namespace zendri
