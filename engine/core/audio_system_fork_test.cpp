// A fork while another thread is inside the audio system's bookkeeping: the
// child's exit, which tells the audio system the process is ending, ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "engine/core/audio_engine.h"
#include "engine/core/engine_exit.h"
#include "platform/audio_system/audio_system_turn.h"
#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(AudioSystemFork, AChildForkedWhileTheAudioSystemIsBusyEndsItsExit) {
    AudioEngine engine;  // an engine of the parent's, as a script that forks has
    test::ScopedThreads busy;
    busy.start([](const test::ScopedThreads& t) {
        // Takes the audio system's mutex over and over, as set-ups, counts
        // and stream calls of the parent's threads do.
        const ZendriAudioSystemTestSeam none{};
        while (!t.stopping()) zendri_audio_system_set_test_seam(&none);
    });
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
    EXPECT_EQ(hung, 0) << "a child forked while a parent thread held the audio system's mutex never ended its exit";
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace zendri
