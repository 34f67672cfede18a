#include "platform/audio_system/audio_system_turn.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

// A device call runs on a thread of its own so that its caller can give it up
// (a frozen server). The libraries it calls assert on answers they did not
// expect: PortAudio's JACK close asserts that its ports came down, which they
// do not once libjack timed the frozen server out. That abort would end the
// whole process long after the caller moved on. On such a thread it parks the
// thread instead: the call never returns, which is what its caller already
// handles. An abort anywhere else ends the process as it always did.

namespace {

// Initial-exec: read in a signal handler, where a first touch of dynamic TLS
// could allocate (an abort may come from inside malloc).
thread_local bool t_parks __attribute__((tls_model("initial-exec"))) = false;
std::atomic<int> g_parked{0};
struct sigaction g_previous {};
std::once_flag g_installed;

void on_abort(int signal, siginfo_t*, void*) {
    if (t_parks) {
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

void zendri_audio_system_park_on_abort(void) {
    std::call_once(g_installed, [] {
        struct sigaction ours {};
        ours.sa_sigaction = on_abort;
        ours.sa_flags = SA_SIGINFO;
        sigemptyset(&ours.sa_mask);
        sigaction(SIGABRT, &ours, &g_previous);
    });
    t_parks = true;
}

int zendri_audio_system_parked_calls(void) { return g_parked.load(std::memory_order_seq_cst); }
