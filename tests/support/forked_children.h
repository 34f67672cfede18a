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

// Whether a child forked beside the caller's threads may start threads of
// its own. ThreadSanitizer's runtime cannot follow one there: it stops the
// child at the thread's start ("starting new threads after multi-threaded
// fork"), and with that check off it trips on its own list of the parent's
// threads (the new thread takes over the stack, and so the id, of one the
// fork did not copy). It watches nothing in such a child either (it ignores
// the child's only thread), so under it a child does only what needs no
// thread, and the parent's side across the forks is what it checks.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kForkedChildMayStartThreads = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kForkedChildMayStartThreads = false;
#else
inline constexpr bool kForkedChildMayStartThreads = true;
#endif
#else
inline constexpr bool kForkedChildMayStartThreads = true;
#endif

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
