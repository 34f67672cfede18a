// Who may signal and reap a sandbox worker. This program puts its own
// `waitpid` and `kill` in front of the C library's, so it sees every call the
// host makes: the block's thread must never wait on the process, and no
// signal may go to a number that is not (or no longer) the live worker's:
// `kill(-1, ...)` would reach every process of the user.
#include <dlfcn.h>
#include <stdarg.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/hosting/plugin_sandbox_host.h"

namespace {

thread_local bool t_block_thread = false;
thread_local bool t_control_thread = false;
std::atomic<int> g_waits_on_block_thread{0};
std::atomic<int> g_bad_kills{0};
std::atomic<int> g_kills{0};
std::atomic<pid_t> g_reaped{0};
// While set, a control-thread wait that finds the worker running lets it die
// and gives the other threads time before the host goes on: the window in
// which a second reaper could take the process away.
std::atomic<pid_t> g_die_after_check{0};

using waitpid_fn = pid_t (*)(pid_t, int*, int);
using kill_fn = int (*)(pid_t, int);
using syscall_fn = long (*)(long, ...);
// While set, the owner's SIGKILL through the process descriptor is taken
// and dropped: a worker that outlives it, as one in uninterruptible sleep does.
std::atomic<bool> g_drop_pidfd_kills{false};
std::atomic<int> g_dropped_pidfd_kills{0};

}  // namespace

extern "C" long syscall(long number, ...) {
    static const auto real = reinterpret_cast<syscall_fn>(::dlsym(RTLD_NEXT, "syscall"));
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& x : a) x = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_pidfd_send_signal && g_drop_pidfd_kills.load()) {
        g_dropped_pidfd_kills.fetch_add(1);
        return 0;
    }
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

extern "C" pid_t waitpid(pid_t pid, int* status, int options) {
    static const auto real = reinterpret_cast<waitpid_fn>(::dlsym(RTLD_NEXT, "waitpid"));
    if (t_block_thread) g_waits_on_block_thread.fetch_add(1);
    const pid_t r = real(pid, status, options);
    if (r > 0) g_reaped.store(r);
    if (r == 0 && t_control_thread) {
        if (const pid_t victim = g_die_after_check.exchange(0)) {
            ::syscall(SYS_kill, victim, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return r;
}

extern "C" int kill(pid_t pid, int sig) {
    static const auto real = reinterpret_cast<kill_fn>(::dlsym(RTLD_NEXT, "kill"));
    g_kills.fetch_add(1);
    // Never pass on a signal to a group, to everyone, or to a reaped number.
    if (pid <= 0 || pid == g_reaped.load()) {
        g_bad_kills.fetch_add(1);
        errno = EPERM;
        return -1;
    }
    return real(pid, sig);
}

namespace zendri {
namespace {

bool process_gone(pid_t pid) { return ::syscall(SYS_kill, pid, 0) != 0 && errno == ESRCH; }

TEST(SandboxChild, OnlyTheOwnerSignalsAndReapsTheWorker) {
    g_waits_on_block_thread = 0;
    g_bad_kills = 0;
    g_reaped = 0;
    PluginSandboxHost host;
    t_control_thread = true;
    ASSERT_TRUE(host.start("/p.vst3", "plain", 64, ZENDRI_SANDBOX_WORKER, "/", 10.0)) << host.fault_text();
    const pid_t pid = host.worker_pid();
    ASSERT_GT(pid, 0);

    // The block's thread asks whether the worker lives and runs blocks, as the
    // node does every block, while the control thread kills the worker.
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::thread block_thread([&] {
        t_block_thread = true;
        std::vector<float> samples(128, 0.5f);
        while (!stop.load()) {
            if (host.alive()) host.process(samples.data(), 64, 5.0);
            (void)host.child_exited();
            blocks.fetch_add(1);
        }
    });
    while (blocks.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    g_die_after_check = pid;
    host.kill_child();
    EXPECT_FALSE(host.alive());
    EXPECT_TRUE(host.child_exited());
    stop = true;
    block_thread.join();

    EXPECT_EQ(g_waits_on_block_thread.load(), 0);
    EXPECT_EQ(g_bad_kills.load(), 0);
    EXPECT_TRUE(process_gone(pid));  // reaped, not left a zombie
    host.shutdown();
    EXPECT_EQ(g_bad_kills.load(), 0);
    t_control_thread = false;
}

// A worker that dies on its own is reaped by the owner at once; the block's
// thread learns it from the flag, and the wait status is there to read.
TEST(SandboxChild, AWorkerThatDiesAloneIsReapedAndSeenFromAnyThread) {
    g_waits_on_block_thread = 0;
    g_bad_kills = 0;
    PluginSandboxHost host;
    ASSERT_TRUE(host.start("/p.vst3", "plain", 64, ZENDRI_SANDBOX_WORKER, "/", 10.0)) << host.fault_text();
    const pid_t pid = host.worker_pid();
    ASSERT_EQ(::syscall(SYS_kill, pid, SIGKILL), 0);
    bool seen = false;
    std::thread block_thread([&] {
        t_block_thread = true;
        for (int i = 0; i < 5000 && !seen; ++i) {
            seen = !host.alive();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    block_thread.join();
    ASSERT_TRUE(seen);
    int status = 0;
    EXPECT_TRUE(host.child_exited(&status));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(process_gone(pid));
    // Nothing to kill any more: shutting down sends no signal.
    const int kills = g_kills.load();
    host.shutdown();
    EXPECT_EQ(g_kills.load(), kills);
    EXPECT_EQ(g_waits_on_block_thread.load(), 0);
    EXPECT_EQ(g_bad_kills.load(), 0);
}

// A worker that neither quits nor dies of SIGKILL (stopped here, its kill
// dropped, as a worker in uninterruptible sleep would hold out): shutting the
// host down gives up on it after the kill's bounded wait instead of waiting
// for ever to reap it.
TEST(SandboxChild, AWorkerThatOutlivesItsKillDoesNotHangShutdown) {
    auto host = std::make_unique<PluginSandboxHost>();
    ASSERT_TRUE(host->start("/p.vst3", "plain", 64, ZENDRI_SANDBOX_WORKER, "/", 10.0)) << host->fault_text();
    const pid_t pid = host->worker_pid();
    ASSERT_EQ(::syscall(SYS_kill, pid, SIGSTOP), 0);
    g_drop_pidfd_kills = true;
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        host->shutdown();
        returned = true;
    });
    // Generous: the quit and the kill each wait 5 s for the worker.
    for (int i = 0; i < 1200 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const bool hung = !returned;
    g_drop_pidfd_kills = false;
    EXPECT_FALSE(hung) << "shutdown still waits on a worker that outlived its kill";
    EXPECT_GE(g_dropped_pidfd_kills.load(), 1);
    // Release it either way, so a hung shutdown ends and the test can report.
    ::syscall(SYS_kill, pid, SIGKILL);
    ::syscall(SYS_kill, pid, SIGCONT);
    stopper.join();
    host.reset();
    for (int i = 0; i < 5000 && !process_gone(pid); ++i) {
        int status = 0;
        ::waitpid(pid, &status, WNOHANG);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace zendri
