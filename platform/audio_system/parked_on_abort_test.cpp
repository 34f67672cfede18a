// The abort handler's install, in a program of its own: the program below
// stands in for every sigaction call of the process, so that another
// thread's install can be made at the moment ours looks at the action in
// place.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/audio_system/audio_system_turn.h"

namespace {

using Sigaction = int (*)(int, const struct sigaction*, struct sigaction*);
Sigaction real_sigaction() {
    static const auto real = reinterpret_cast<Sigaction>(dlsym(RTLD_NEXT, "sigaction"));
    return real;
}

std::atomic<int> g_calls{0};
void counts(int) { g_calls.fetch_add(1); }

// Armed: the next look at SIGABRT's action (a read, no new action) is
// followed at once by the program's install, as a thread running then would.
std::atomic<bool> g_install_after_a_look{false};

void install_the_programs() {
    struct sigaction action {};
    action.sa_handler = counts;
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    real_sigaction()(SIGABRT, &action, nullptr);
}

}  // namespace

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
    const int result = real_sigaction()(signal, action, old);
    if (signal == SIGABRT && action == nullptr && g_install_after_a_look.exchange(false)) install_the_programs();
    return result;
}

namespace {

// An action the program installs while ours goes in is the one ours chains
// to, and ours carries its flags (the kernel reads them from ours).
TEST(ParkedOnAbortDeathTest, AnActionInstalledWhileOursGoesInKeepsItsFlags) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_install_after_a_look = true;
            zendri_audio_system_parked_on_abort_enter();
            zendri_audio_system_parked_on_abort_leave();
            if (g_install_after_a_look.load()) std::_Exit(2);  // ours never looked
            struct sigaction in_place {};
            real_sigaction()(SIGABRT, nullptr, &in_place);
            if ((in_place.sa_flags & (SA_RESTART | SA_ONSTACK)) != (SA_RESTART | SA_ONSTACK)) std::_Exit(3);
            kill(getpid(), SIGABRT);  // sent, not raised: the program's
            std::_Exit(g_calls.load() == 1 ? 0 : 4);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
