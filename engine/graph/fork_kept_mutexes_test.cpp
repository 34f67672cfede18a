// A fork while another thread holds the control-mutex list: the child's own
// control mutexes (made and ended, as a child's exit ends them) go on.
#include "engine/graph/control_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/scoped_threads.h"

namespace zendri {
namespace {

TEST(ForkKeptMutexes, AChildForkedWhileTheControlMutexListIsHeldEndsItsMutexes) {
    test::ScopedThreads makers;
    for (int i = 0; i < 3; ++i)
        makers.start([](const test::ScopedThreads& t) {
            while (!t.stopping()) ControlMutex made;
        });
    constexpr int kForks = 200;
    int hung = 0, failed = 0;
    for (int i = 0; i < kForks && hung == 0; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            { ControlMutex made; }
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
    EXPECT_EQ(hung, 0) << "a child forked beside the threads making control mutexes never ended its own";
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace zendri
