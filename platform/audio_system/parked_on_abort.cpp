#include "platform/audio_system/audio_system_turn.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

// A device call runs on a thread of its own so that its caller can give it up
// (a frozen server). The libraries it calls assert on answers they did not
// expect: PortAudio's JACK close asserts that its ports came down, which they
// do not once libjack timed the frozen server out. That abort would end the
// whole process long after the caller moved on. Raised inside the call, it
// parks the call's thread instead: the call never returns, which is what its
// caller already handles.
//
// Nothing else is parked. A parked thread keeps whatever it holds, and an
// abort elsewhere may hold what every thread needs (glibc's heap check aborts
// inside free, its heap lock held): our own code on the call's thread, before
// or after the call, ends the process as it always did, and so does a SIGABRT
// another process sends, which no library of ours raised.
//
// The mark lasts the whole call, not only from the moment its caller gives
// it up: when libjack gives up on a frozen server is its own timeout, not
// ours, and may come first; parked then, the call reads as not returned when
// its caller's limit comes, as a call the server never answers does.

namespace {

// Initial-exec: read in a signal handler, where a first touch of dynamic TLS
// could allocate (an abort may come from inside malloc).
thread_local int t_inside_call __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<int> g_parked{0};
struct sigaction g_previous {};
std::once_flag g_installed;

// raise() and abort() send with tgkill (SI_TKILL); kill() with SI_USER. Both
// name the sender, which must be this process.
bool raised_by_this_process(const siginfo_t* info) {
    return info && (info->si_code == SI_TKILL || info->si_code == SI_USER) && info->si_pid == getpid();
}

void on_abort(int signal, siginfo_t* info, void*) {
    if (t_inside_call > 0 && raised_by_this_process(info)) {
        g_parked.fetch_add(1, std::memory_order_seq_cst);
        static const char line[] =
            "AudioEngine: a device library aborted inside a call its caller may give up; the call's thread is "
            "parked and the call is given up\n";
        (void)!write(STDERR_FILENO, line, sizeof line - 1);
        for (;;) pause();
    }
    // Not ours to keep: as it was before this handler came.
    sigaction(SIGABRT, &g_previous, nullptr);
    raise(signal);
}

}  // namespace

void zendri_audio_system_parked_on_abort_enter(void) {
    std::call_once(g_installed, [] {
        struct sigaction ours {};
        ours.sa_sigaction = on_abort;
        ours.sa_flags = SA_SIGINFO;
        sigemptyset(&ours.sa_mask);
        sigaction(SIGABRT, &ours, &g_previous);
    });
    ++t_inside_call;
}

void zendri_audio_system_parked_on_abort_leave(void) { --t_inside_call; }

int zendri_audio_system_parked_calls(void) { return g_parked.load(std::memory_order_seq_cst); }
