// A fork while another thread is inside the audio system's or the JACK client
// calls' bookkeeping: the child's exit, which reads both, ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_exit.h"
#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_jack_client.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

void forks_end_their_exit() {
    constexpr int kForks = 200;
    int hung = 0, failed = 0;
    for (int i = 0; i < kForks && hung == 0; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stop_threads_of_every_engine();  // what the module's exit handler does first
            ::_exit(0);
        }
        // Generous: only a child that waits for ever passes it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (got == 0) {
            ++hung;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failed;
        }
    }
    EXPECT_EQ(hung, 0) << "a child forked while a parent thread held the mutex never ended its exit";
    EXPECT_EQ(failed, 0);
}

TEST(AudioSystemFork, AChildForkedWhileTheAudioSystemIsBusyEndsItsExit) {
    AudioEngine engine;  // an engine of the parent's, as a script that forks has
    struct Holder {
        const char* name;
        void (*once)();
    };
    // Each takes its mutex over and over, as the parent's set-ups, counts,
    // stream calls and JACK client opens do.
    const Holder holders[] = {
        {"audio system",
         [] {
             const ZendriAudioSystemTestSeam none{};
             zendri_audio_system_set_test_seam(&none);
         }},
        {"JACK client calls", [] { jack_client_call_inside("zendri-fork-test"); }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.name);
        test::ScopedThreads busy;
        busy.start([once = holder.once](const test::ScopedThreads& t) {
            while (!t.stopping()) once();
        });
        forks_end_their_exit();
    }
}
}  // namespace
}  // namespace zendri
