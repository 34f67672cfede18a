// Forks children while the caller's threads go on, each child doing what a
// forked process's exit does, and counts those that never end (killed after a
// generous wait: only one that would wait for ever fails it) or end badly.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zendri::test {

struct ForkedChildren {
    int hung = 0;
    int failed = 0;
    int forked = 0;
};

// `in_child` runs in each child, which then ends with _exit(0) (or its own
// _exit status, counted as failed). Stops at the first child that hangs or
// fails. `before_fork` runs before each fork: it waits for the moment the
// fork is meant for (another thread inside the call under test).
template <typename InChild, typename BeforeFork>
ForkedChildren fork_children(int forks, InChild in_child, BeforeFork before_fork) {
    ForkedChildren seen;
    for (int i = 0; i < forks && seen.hung == 0 && seen.failed == 0; ++i) {
        before_fork();
        const pid_t child = ::fork();
        if (child < 0) {
            ++seen.failed;
            continue;
        }
        if (child == 0) {
            in_child();
            ::_exit(0);
        }
        ++seen.forked;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (got == 0) {
            ++seen.hung;
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++seen.failed;
        }
    }
    return seen;
}

template <typename InChild>
ForkedChildren fork_children(int forks, InChild in_child) {
    return fork_children(forks, in_child, [] {});
}

}  // namespace zendri::test
