// Runs a hostile case in a child process under an address-space and a
// processor-time limit, so that a size without a bound fails the case instead
// of the test program or the machine. The limit counts the child's own
// processor time, not the clock: on a machine busy with other work a case
// waits for the processor far longer than it computes, and that must not fail
// it. A child that blocks instead of computing is ended by the suite's
// per-test timeout.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>

namespace zendri::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kLimitChildAddressSpace = false;  // the sanitizers reserve far more than any limit
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kLimitChildAddressSpace = false;
#else
inline constexpr bool kLimitChildAddressSpace = true;
#endif
#else
inline constexpr bool kLimitChildAddressSpace = true;
#endif

// What the child ends with when the case threw.
inline constexpr int kChildThrew = 30;

inline rlim_t mapped_bytes() {
    unsigned long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// `body`'s result as the child's exit code (keep it below 128), kChildThrew
// when it threw, or 128 + the signal that ended the child. `limit` runs in the
// child first. The test process must hold no other thread's lock (no other
// thread at all is safest): the child has only the caller's thread.
inline int in_child_process(const std::function<int()>& body, const std::function<void()>& limit = {}) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (limit) limit();
        int code = kChildThrew;
        try {
            code = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "the case threw: %s\n", e.what());
        } catch (...) {
        }
        std::fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// As in_child_process, under the limits (SIGXCPU, or SIGKILL a little later,
// for the processor-time limit). The child may allocate `extra_bytes` beyond
// what the test process maps already.
inline int in_limited_child(const std::function<int()>& body, rlim_t extra_bytes, unsigned cpu_seconds) {
    return in_child_process(body, [&] {
        if (kLimitChildAddressSpace) {
            const rlim_t bytes = mapped_bytes() + extra_bytes;
            const rlimit limit{bytes, bytes};
            setrlimit(RLIMIT_AS, &limit);
        }
        const rlimit cpu{cpu_seconds, cpu_seconds + 5};
        setrlimit(RLIMIT_CPU, &cpu);
    });
}

}  // namespace zendri::test
