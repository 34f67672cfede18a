#include "platform/audio_system/audio_system_turn.h"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

// A device call runs on a thread of its own so that its caller can give it up
// (a frozen server). The libraries it calls assert on answers they did not
// expect: PortAudio's JACK close asserts that its ports came down, which they
// do not once libjack timed the frozen server out. That abort would end the
// whole process long after the caller moved on. Raised inside the library
// call, it parks the call's thread instead: the call never returns, which is
// what its caller already handles.
//
// Nothing else is parked. A parked thread keeps whatever it holds, and an
// abort elsewhere may hold what every thread needs (glibc's heap check aborts
// inside free, its heap lock held): our own code on the call's thread, before
// or after the library call (its book-keeping, what its caller runs after
// it), ends the process as it always did; so does a SIGABRT sent with kill(),
// from this process or another, which is a program asking for the end, not a
// library's assertion (abort() raises on its own thread).
//
// The mark lasts the whole library call, not only from the moment its caller
// gives it up: when libjack gives up on a frozen server is its own timeout,
// not ours, and may come first; parked then, the call reads as not returned
// when its caller's limit comes, as a call the server never answers does.
//
// The program's own SIGABRT action, there before ours, keeps every SIGABRT
// that is not parked, delivered as the kernel would have delivered it: its
// mask and SA_NODEFER honoured, a one-shot action (SA_RESETHAND, a crash
// reporter that raises again to end the process) reset to the default before
// it runs, the default and ignoring as the kernel reads them. An abort raised
// while it runs is the program's, and is never parked. Ours stays in place
// when an action that is not one-shot returns (a handler that counts, or the
// interpreter's, which only notes the signal), so that later calls still
// park; after a one-shot action the default is left, as the kernel leaves it.
//
// Ours is installed with the program's SA_RESTART and SA_ONSTACK, which the
// kernel reads from the action in place: a system call the program's action
// lets restart still restarts, and its alternate stack is used (ours takes
// about half a kilobyte of it before the program's action runs). Over an
// ignored SIGABRT ours is still a handler: a poll, a sleep or a wait for a
// signal that one sent from outside interrupts comes back with EINTR, where
// the kernel alone would have let it go on.
//
// An action, or a call, left by siglongjmp never says so. Its mark is judged
// left only where that is certain: a call is entered, or an abort comes, on
// the thread's own stack above the frame the mark was made in (the frame is
// gone), or back on that stack while the action ran on an alternate one. An
// alternate signal stack armed on the thread is never the thread's own, even
// a buffer inside it: a handler's call there runs above a live call's frame
// and leaves it live. Where it cannot be told (a call made deeper than the
// frame the recovered signal came in, a fiber, a thread whose first call
// comes after the jump), the action's mark stands: an abort in a call after
// such an action is then the program's, delivered to its action, which ends
// the process as the kernel alone would. The mask cannot tell it: an action
// may unblock SIGABRT, or switch to a context whose mask does not block it,
// and still be running.
//
// Two shapes look, on the stack, like what parks, and park for good: after a
// jump out of a call, an abort the thread raises outside any call from the
// frame that made the call or deeper, is where a live call's own abort would
// be (the stale mark is dropped only at a call entered above it, or an abort
// raised above it); and a call the action makes on a fiber whose stack lies
// inside the thread's own, above the action's frame, is where a call after
// the action left by a jump would be. Either way the one that could not hang
// would stop parking the call the mark is for; the header says so.

// What cannot be told apart: a SIGABRT another thread of this process sends
// to the thread inside a call (pthread_kill, tgkill) carries what the
// library's own abort() carries (SI_TKILL, this process as the sender), and
// is parked like it. And the action is the program's to replace: one it
// installs after our first entry takes every SIGABRT from then on, and a
// library's abort inside a call then goes to it (to the default, unless it
// hands the signal back to the action it found, ours).

namespace {

// Initial-exec: read in a signal handler, where a first touch of dynamic TLS
// could allocate (an abort may come from inside malloc).
thread_local int t_inside_call __attribute__((tls_model("initial-exec"))) = 0;
// Inside the program's own SIGABRT action: an abort raised there is the
// program's, never a library's, even on a thread inside a call (one the
// action makes included).
thread_local int t_chained __attribute__((tls_model("initial-exec"))) = 0;
// The frames the marks were made in: the outermost call's entry, the latest
// activation of the program's action.
thread_local std::uintptr_t t_call_frame __attribute__((tls_model("initial-exec"))) = 0;
thread_local std::uintptr_t t_action_frame __attribute__((tls_model("initial-exec"))) = 0;
// The thread's own stack, [low, high): learnt at its first call made outside
// the program's action (the look may allocate, which a signal handler must
// not); zero until then.
thread_local std::uintptr_t t_stack_low __attribute__((tls_model("initial-exec"))) = 0;
thread_local std::uintptr_t t_stack_high __attribute__((tls_model("initial-exec"))) = 0;

std::atomic<int> g_parked{0};
struct sigaction g_previous {};
std::once_flag g_installed;

// The alternate signal stack armed on this thread is not the thread's own
// stack even where its buffer lies inside it: a handler runs there above the
// frames of whatever it interrupted, which are still live. Asked each time
// (the program may arm another); sigaltstack is safe in a signal handler.
bool on_armed_alternate_stack(std::uintptr_t at) {
    stack_t armed{};
    if (sigaltstack(nullptr, &armed) != 0 || (armed.ss_flags & SS_DISABLE) || armed.ss_size == 0) return false;
    const auto low = reinterpret_cast<std::uintptr_t>(armed.ss_sp);
    return at >= low && at - low < armed.ss_size;
}

bool on_own_stack(std::uintptr_t at) {
    return t_stack_high != 0 && at >= t_stack_low && at < t_stack_high && !on_armed_alternate_stack(at);
}

// Whether the frame a mark was made in is certainly gone, seen from `here`
// (a frame or the interrupted stack pointer): on the thread's own stack,
// above it (the stack grows down), or back there from the alternate stack
// the frame was on. Anything else (another stack, bounds not known) may be
// the frame's own still running.
bool frame_gone(std::uintptr_t frame, std::uintptr_t here) {
    if (!on_own_stack(here)) return false;
    return !on_own_stack(frame) || here > frame;
}

__attribute__((always_inline)) inline std::uintptr_t this_frame() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

void learn_own_stack() {
    if (t_stack_high != 0) return;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0 && low && size) {
        t_stack_low = reinterpret_cast<std::uintptr_t>(low);
        t_stack_high = t_stack_low + size;
    }
    pthread_attr_destroy(&attributes);
}

// The flags of ours that carry the program's action's: the kernel reads them
// from the action in place, ours, on the way in and out. A system call the
// program's action lets restart still restarts, and its alternate stack is
// used. An ignored SIGABRT interrupted nothing: a call it interrupts now is
// restarted where the kernel restarts it (a read or a write; a poll, a sleep
// or a wait for a signal comes back with EINTR, as on any handler's return).
int flags_for(const struct sigaction& program) {
    int flags = program.sa_flags & (SA_RESTART | SA_ONSTACK);
    if (program.sa_handler == SIG_IGN) flags |= SA_RESTART;
    return flags;
}

// raise() and abort() send with tgkill (SI_TKILL), naming this process as
// the sender; kill() sends SI_USER.
bool raised_on_this_thread(const siginfo_t* info) {
    return info && info->si_code == SI_TKILL && info->si_pid == getpid();
}

// What the kernel would have done with the signal had ours not been there.
void chain(int signal, siginfo_t* info, void* context) {
    // Ignored or default whatever the flags say, as the kernel reads them.
    if (g_previous.sa_handler == SIG_IGN) return;
    if (g_previous.sa_handler == SIG_DFL) {
        // The default ends the process: raised again, it comes as this
        // handler returns (the signal is blocked until then).
        sigaction(SIGABRT, &g_previous, nullptr);
        raise(signal);
        return;
    }
    // A one-shot action is spent as it is called: a crash reporter's raise
    // of its own then ends the process, as it counts on. Ours goes with it,
    // as the kernel leaves the default there.
    if (g_previous.sa_flags & SA_RESETHAND) {
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        sigaction(SIGABRT, &by_default, nullptr);
    }
    // While it runs: the interrupted code's mask with the action's own, and
    // the signal itself unless the action asked for SA_NODEFER.
    auto* const interrupted = static_cast<ucontext_t*>(context);
    sigset_t during;
    if (interrupted)
        during = interrupted->uc_sigmask;
    else
        pthread_sigmask(SIG_BLOCK, nullptr, &during);
    sigorset(&during, &during, &g_previous.sa_mask);
    if (g_previous.sa_flags & SA_NODEFER)
        sigdelset(&during, signal);
    else
        sigaddset(&during, signal);
    sigset_t ours;
    const std::uintptr_t outer_frame = t_action_frame;
    t_action_frame = this_frame();
    ++t_chained;
    pthread_sigmask(SIG_SETMASK, &during, &ours);
    if (g_previous.sa_flags & SA_SIGINFO)
        g_previous.sa_sigaction(signal, info, context);
    else
        g_previous.sa_handler(signal);
    // Its return: a SIGABRT that came while it ran (its own raise, most
    // often) is delivered now, still as the program's, to whatever action
    // is then in place, as the kernel would deliver it on the way back to
    // the interrupted code.
    if (!interrupted || !sigismember(&interrupted->uc_sigmask, signal)) {
        sigset_t taking = ours;
        sigdelset(&taking, signal);
        pthread_sigmask(SIG_SETMASK, &taking, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &ours, nullptr);
    --t_chained;
    t_action_frame = outer_frame;
}

// Where the signal came: the interrupted stack pointer.
std::uintptr_t interrupted_at(void* context) {
    if (!context) return 0;
    return static_cast<std::uintptr_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
}

void on_abort(int signal, siginfo_t* info, void* context) {
    // A call left by a jump out of it (an action's siglongjmp through the
    // library's frames) is no longer one to park in.
    if (t_inside_call > 0 && frame_gone(t_call_frame, interrupted_at(context))) t_inside_call = 0;
    if (t_inside_call > 0 && t_chained == 0 && raised_on_this_thread(info)) {
        static const char line[] =
            "AudioEngine: a device library aborted inside a call its caller may give up; the call's thread is "
            "parked and the call is given up\n";
        (void)!write(STDERR_FILENO, line, sizeof line - 1);
        // Counted once said: a reader of the count finds the line written.
        g_parked.fetch_add(1, std::memory_order_seq_cst);
        for (;;) pause();
    }
    chain(signal, info, context);
}

}  // namespace

void zendri_audio_system_parked_on_abort_enter(void) {
    std::call_once(g_installed, [] {
        // Ours chains to the action its install replaced. The flags come from
        // a look before it: an action another thread put in between is
        // installed over again, with its own.
        struct sigaction found {};
        sigaction(SIGABRT, nullptr, &found);
        struct sigaction ours {};
        ours.sa_sigaction = on_abort;
        sigemptyset(&ours.sa_mask);
        ours.sa_flags = SA_SIGINFO | flags_for(found);
        sigaction(SIGABRT, &ours, &g_previous);
        if ((ours.sa_flags & ~SA_SIGINFO) != flags_for(g_previous)) {
            ours.sa_flags = SA_SIGINFO | flags_for(g_previous);
            struct sigaction replaced {};
            sigaction(SIGABRT, &ours, &replaced);
            // One installed after ours meanwhile is the program's choice (and
            // may chain to ours): it goes back, and ours stays under it.
            if (replaced.sa_sigaction != on_abort) sigaction(SIGABRT, &replaced, nullptr);
        }
    });
    const std::uintptr_t here = this_frame();
    if (t_chained == 0) learn_own_stack();
    if (t_chained > 0 && frame_gone(t_action_frame, here)) t_chained = 0;
    if (t_inside_call > 0 && frame_gone(t_call_frame, here)) t_inside_call = 0;
    if (t_inside_call++ == 0) t_call_frame = here;
}

// A leave whose call was already judged left (or one with no call) changes
// nothing: a count below zero would take every later call as outside.
void zendri_audio_system_parked_on_abort_leave(void) {
    if (t_inside_call > 0) --t_inside_call;
}

int zendri_audio_system_parked_calls(void) { return g_parked.load(std::memory_order_seq_cst); }
