#include "engine/hosting/plugin_sandbox_host.h"

#include "engine/graph/control_mutex.h"
#include "engine/graph/fork_kept_mutexes.h"
#include "engine/hosting/vst3_plugin_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <cstdio>
#include <cstring>

extern "C" char** environ;

namespace zendri {

namespace L = sandbox_layout;

namespace {

double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleep_microseconds(long us) {
    timespec ts{0, us * 1000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

using sandbox_layout::get;
using sandbox_layout::put;

thread_local SandboxChannelUse channel_use;

// A descriptor the worker must not inherit: created close-on-exec.
int make_temp(char* path, int suffix) { return ::mkostemps(path, suffix, O_CLOEXEC); }

}  // namespace

std::string sandbox_json_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out;
}

std::string sandbox_line_member(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return {};
    std::string out;
    for (std::size_t i = at + key.size(); i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') break;
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            out += next == 'n' ? '\n' : next;
        } else {
            out += c;
        }
    }
    return out;
}

bool sandbox_line_ids(const std::string& line, const std::string& name, std::size_t most,
                      std::vector<std::uint32_t>& out) {
    out.clear();
    const std::string key = "\"" + name + "\":[";
    const std::size_t at = line.find(key);
    if (at == std::string::npos) return false;
    std::size_t i = at + key.size();
    const auto fail = [&out] {
        out.clear();
        return false;
    };
    if (i < line.size() && line[i] == ']') return true;
    for (;;) {
        std::uint64_t id = 0;
        const std::size_t first = i;
        for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && i - first < 10; ++i)
            id = id * 10 + static_cast<std::uint64_t>(line[i] - '0');
        if (i == first || id > UINT32_MAX || i >= line.size() || out.size() == most) return fail();
        out.push_back(static_cast<std::uint32_t>(id));
        if (line[i] == ']') break;
        if (line[i++] != ',') return fail();
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

SandboxChannelUse sandbox_channel_use_on_this_thread() { return channel_use; }

PluginSandboxHost::~PluginSandboxHost() { shutdown(); }

// Every control-side wait on the worker runs inside this hold: the wait for
// the channel behind another thread's request (or a render's block), and each
// request's answer (wait_done, then the kill of a worker that ran out its
// limit). The host's lock (an interpreter's) is given up for the hold, so its
// other threads run meanwhile. The hold may be entered under the engine's
// control mutex, which the member keeps for its whole body: the worker is a
// child process that never takes one of our mutexes, and each wait ends within
// its request's limit, after which the worker is faulted and killed; other
// callers of the engine queue behind the mutex (with the host's lock given up)
// no longer than that. The user's interrupt is not polled to give up: that
// would fault a healthy but slow worker and lose its plug-in's state. What
// runs inside the hold touches none of the host's objects, and the host's lock
// is taken back only once the channel is released: this thread never waits
// for that lock holding the channel. (The audio thread's block never comes
// here: its waits call no hooks.)
PluginSandboxHost::ControlChannel::ControlChannel(PluginSandboxHost& host)
    : waiting_(BlockingWait::Peer::SandboxWorker) {
    ++channel_use.waits;
    // A render's block waiting for the channel goes first: a UI polling the
    // plug-in would otherwise take it again before the block ever found it free.
    while (host.blocks_waiting_.load(std::memory_order_acquire) != 0) sleep_microseconds(200);
    channel_ = std::unique_lock<std::mutex>(host.request_mutex_);
}

std::unique_lock<std::mutex> PluginSandboxHost::take_channel_for_block(double timeout_seconds) {
    std::unique_lock<std::mutex> hold(request_mutex_, std::try_to_lock);
    if (hold.owns_lock() || !offline_render_.load(std::memory_order_acquire)) return hold;
    // Polled rather than a timed lock: the block's wait stays bounded by its
    // own time-out, and the request in flight by the worker's.
    blocks_waiting_.fetch_add(1, std::memory_order_acq_rel);
    const double begin = now_seconds();
    while (!hold.try_lock() && now_seconds() - begin < timeout_seconds) sleep_microseconds(200);
    blocks_waiting_.fetch_sub(1, std::memory_order_acq_rel);
    return hold;
}

std::atomic_ref<std::uint64_t> PluginSandboxHost::sequence(std::uint64_t offset) const {
    return std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(region_ + offset));
}

void PluginSandboxHost::record_fault(SandboxFault fault, std::int64_t value) {
    if (fault == SandboxFault::None) return;
    // The first fault is the cause; everything after it fails at once anyway.
    if (fault_claimed_.exchange(true, std::memory_order_acq_rel)) return;
    fault_value_ = value;
    fault_code_.store(static_cast<std::uint8_t>(fault), std::memory_order_release);
}

void PluginSandboxHost::record_fault(const std::string& text) {
    if (fault_claimed_.exchange(true, std::memory_order_acq_rel)) return;
    fault_detail_ = text;
    fault_code_.store(static_cast<std::uint8_t>(SandboxFault::Other), std::memory_order_release);
}

std::string PluginSandboxHost::fault_text() const {
    switch (fault()) {
        case SandboxFault::None: return {};
        case SandboxFault::RegionCreate: return "mkstemps failed for sandbox shared region";
        case SandboxFault::RegionSize: return "ftruncate failed for sandbox shared region";
        case SandboxFault::RegionMap: return "mmap failed for sandbox shared region";
        case SandboxFault::WorkFileCreate: return "mkstemps failed for sandbox work file";
        case SandboxFault::WorkFileWrite: return "failed to write sandbox work file";
        case SandboxFault::Pipe: return "pipe failed for sandbox worker stdout";
        case SandboxFault::Fork: return "fork failed for sandbox worker";
        case SandboxFault::ExitedDuringStartup: return "sandbox worker exited during startup";
        case SandboxFault::Fatal: return "sandbox worker fatal: " + fault_detail_;
        case SandboxFault::StartupTimedOut: return "sandbox worker startup timed out";
        case SandboxFault::ExitedDuringAudio: return "sandbox worker exited during audio block";
        case SandboxFault::HungDuringAudio: return "sandbox worker hung during audio block";
        case SandboxFault::ExitedDuringControl: return "sandbox worker exited during control command";
        case SandboxFault::HungDuringControl: return "sandbox worker hung during control command";
        case SandboxFault::ReconfigureTooLarge: return "sandbox reconfigure requested a larger block than the region";
        case SandboxFault::InvalidLatency:
            return "sandbox worker reported an invalid latency (" + std::to_string(fault_value_) + " samples)";
        case SandboxFault::InvalidTail:
            return "sandbox worker reported an invalid tail (" + std::to_string(fault_value_) + " samples)";
        case SandboxFault::ExitedBetweenBlocks: return "sandbox worker exited between audio blocks";
        case SandboxFault::Other: return fault_detail_;
    }
    return {};
}

bool PluginSandboxHost::start(const std::string& plugin_path, const std::string& uid, std::int32_t max_frames,
                              const std::string& python_executable, const std::string& project_root,
                              double timeout_seconds) {
    if (max_frames <= 0 || region_) return false;
    max_frames_ = max_frames;
    control_offset_ = L::control_offset(static_cast<std::uint64_t>(max_frames));
    payload_offset_ = L::payload_offset(static_cast<std::uint64_t>(max_frames));
    region_length_ = L::region_length(static_cast<std::uint64_t>(max_frames));
    if (!create_region()) return false;
    const bool ok = write_work_file(plugin_path, uid) && spawn_worker(python_executable, project_root) &&
                    wait_for_ready(timeout_seconds);
    if (!ok) {
        shutdown();
        return false;
    }
    start_drain();
    return true;
}

bool PluginSandboxHost::create_region() {
    char path[] = "/tmp/zendri-c8b-XXXXXX.zdhshm";
    const int fd = make_temp(path, 7);
    if (fd < 0) {
        record_fault(SandboxFault::RegionCreate);
        return false;
    }
    region_fd_ = fd;
    region_path_ = path;
    auto fail = [&](SandboxFault fault) {
        record_fault(fault);
        ::close(region_fd_);
        region_fd_ = -1;
        ::unlink(region_path_.c_str());
        region_path_.clear();
        return false;
    };
    if (::ftruncate(fd, static_cast<off_t>(region_length_)) != 0)
        return fail(SandboxFault::RegionSize);
    void* p = ::mmap(nullptr, region_length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return fail(SandboxFault::RegionMap);
    region_ = static_cast<unsigned char*>(p);
    std::memset(region_, 0, region_length_);
    std::memcpy(region_ + L::kMagic, "ZDH1", 4);
    put<std::uint32_t>(region_ + L::kLayoutVersion, L::kVersion);
    put<std::uint32_t>(region_ + L::kMaxFrames, static_cast<std::uint32_t>(max_frames_));
    put<std::uint32_t>(region_ + L::kChannelCount, L::kChannels);
    return true;
}

bool PluginSandboxHost::write_work_file(const std::string& plugin_path, const std::string& uid) {
    char path[] = "/tmp/zendri-c8b-XXXXXX.hostwork.json";
    const int fd = make_temp(path, 14);
    if (fd < 0) {
        record_fault(SandboxFault::WorkFileCreate);
        return false;
    }
    work_path_ = path;
    const std::string text = "{\"shm_path\":\"" + sandbox_json_escape(region_path_) + "\",\"plugin_path\":\"" +
                             sandbox_json_escape(plugin_path) + "\",\"uid\":\"" + sandbox_json_escape(uid) +
                             "\",\"max_frames\":" + std::to_string(max_frames_) + "}";
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        record_fault(SandboxFault::WorkFileWrite);
        return false;
    }
    return true;
}

namespace {

// Starts `path` as posix_spawn would (standard output to `out`, standard
// error to `err` when there is one, no other descriptor, every signal
// unblocked, ignored ones still ignored), and tied to the calling thread: it
// is killed once that thread ends, and so once the whole process does, by
// any means. The worker's start is waited for without any code of ours
// running, so a host killed meanwhile (SIGKILL, a default SIGTERM) would
// leave it loading on with no parent. The child shares the caller's memory
// until it runs the program: system calls only. -1 and `error` set when it
// could not be started.
pid_t spawn_tied_to_this_thread(const char* path, char* const* argv, int out, int err, int& error) {
    const pid_t host = ::getpid();
    sigset_t all, before;
    sigfillset(&all);
    // No handler of ours may run in the child before the program replaces it.
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    volatile int child_error = 0;
    const pid_t pid = ::vfork();
    if (pid == 0) {
        // Set only now: a host already gone is not our parent any more.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != host) {
            child_error = ESRCH;
            ::_exit(127);
        }
        for (int sig = 1; sig < NSIG; ++sig) {
            struct sigaction action {};
            if (::sigaction(sig, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
                action.sa_handler == SIG_DFL)
                continue;
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            ::sigaction(sig, &action, nullptr);
        }
        const auto onto = [](int fd, int standard) {
            return fd == standard ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, standard);
        };
        if (onto(out, STDOUT_FILENO) < 0 || (err >= 0 && onto(err, STDERR_FILENO) < 0) ||
            ::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
            child_error = errno;
            ::_exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, environ);
        child_error = errno;
        ::_exit(127);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) {
        error = fork_error != 0 ? fork_error : EAGAIN;
        return -1;
    }
    if (child_error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = child_error;
        return -1;
    }
    return pid;
}

}  // namespace

bool PluginSandboxHost::spawn_worker(const std::string& python_executable, const std::string& project_root) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        record_fault(SandboxFault::Pipe);
        return false;
    }
    // The project root and the work file travel as arguments: nothing outside
    // is ever part of the code the interpreter runs.
    static const char kCode[] =
        "import sys;sys.path.insert(0,sys.argv[2]);from core.plugin_host_worker import worker_main;"
        "raise SystemExit(worker_main(sys.argv[1]))";
    std::vector<std::string> args = {python_executable, "-c", kCode, work_path_, project_root};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Standard input, output and error only: no region, pipe or socket of the
    // engine (or of another sandboxed plug-in) reaches the worker.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool started = start_owner(python_executable.c_str(), argv.data(), pipe_fds[1], null_fd);
    if (null_fd >= 0) ::close(null_fd);
    ::close(pipe_fds[1]);
    if (!started) {
        ::close(pipe_fds[0]);
        return false;
    }
    worker_output_fd_ = pipe_fds[0];
    return true;
}

bool PluginSandboxHost::start_owner(const char* path, char* const* argv, int out, int err) {
    kill_request_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kill_request_fd_ < 0) {
        record_fault("sandbox worker could not be watched");
        return false;
    }
    // The owner starts the worker: tied to the thread that started it, the
    // worker then ends with the thread that watches it, which lives as long
    // as the worker does (or until it is given up), and with the process.
    struct Spawned {
        int error = 0;
        bool watched = false;
    };
    std::promise<Spawned> promise;
    std::future<Spawned> spawned = promise.get_future();
    try {
        owner_ = std::thread([this, path, argv, out, err, promise = std::move(promise)]() mutable {
            Spawned s;
            const pid_t pid = spawn_tied_to_this_thread(path, argv, out, err, s.error);
            if (pid > 0) {
                // The only time the number is read from anywhere: from here on
                // this thread holds the process by its descriptor.
                worker_pid_ = pid;
                pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
                s.watched = pidfd_ >= 0;
                if (!s.watched) {
                    // Nothing can watch the worker: end it here. It is not
                    // reaped yet, so its number still names it.
                    ::kill(pid, SIGKILL);
                    int status = 0;
                    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                    }
                    wait_status_ = status;
                    worker_gone_.store(true, std::memory_order_release);
                }
            }
            const bool watched = s.watched;
            promise.set_value(s);
            if (watched) own_worker();
        });
    } catch (const std::system_error&) {
        record_fault("sandbox worker could not be watched");
        return false;
    }
    const Spawned s = spawned.get();
    if (s.watched) return true;
    owner_.join();
    if (s.error != 0) {
        // Out of processes or memory is the fork failing; anything else is the
        // program failing to start, which a forked child would report by exiting.
        record_fault(s.error == EAGAIN || s.error == ENOMEM ? SandboxFault::Fork : SandboxFault::ExitedDuringStartup);
    } else {
        record_fault("sandbox worker could not be watched");
    }
    return false;
}

void PluginSandboxHost::own_worker() {
    bool killed = false;
    auto kill_worker = [&] {
        if (!killed && ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
            std::perror("PluginSandboxHost: killing the worker");
        killed = true;
    };
    for (;;) {
        pollfd p[2] = {{pidfd_, POLLIN, 0}, {kill_request_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            kill_worker();
            break;
        }
        if (p[1].revents & POLLIN) {
            std::uint64_t n = 0;
            if (::read(kill_request_fd_, &n, sizeof n) < 0 && errno != EAGAIN)
                std::perror("PluginSandboxHost: reading a kill request");
            kill_worker();
            if (abandon_worker_.load(std::memory_order_acquire)) return;
        }
        if (p[0].revents) break;
    }
    // Exited (or killed): this thread alone reaps it.
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(worker_pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    wait_status_ = r == worker_pid_ ? status : 0;
    worker_gone_.store(true, std::memory_order_release);
}

void PluginSandboxHost::stop_owner() {
    if (owner_.joinable()) {
        kill_child();
        if (!worker_gone_.load(std::memory_order_acquire)) {
            // Killed and still there after the bounded wait (uninterruptible
            // sleep): the system ends it when it can; the host does not wait.
            std::fprintf(stderr, "PluginSandboxHost: worker %d outlived its kill; no longer waiting for it\n",
                         static_cast<int>(worker_pid_));
            abandon_worker_.store(true, std::memory_order_release);
            const std::uint64_t one = 1;
            if (::write(kill_request_fd_, &one, sizeof one) < 0 && errno != EAGAIN)
                std::perror("PluginSandboxHost: abandoning the worker");
        }
        owner_.join();
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    if (kill_request_fd_ >= 0) ::close(kill_request_fd_);
    pidfd_ = kill_request_fd_ = -1;
}

namespace {

// The workers still starting, by their process descriptors: the process's
// exit ends them itself. A start waits without the interpreter, so the exit
// does not wait for it, and the process would end before the start's own
// limit killed its worker, leaving it to run on with no parent.
struct StartingWorkers {
    std::mutex mutex;
    // With the process that started each: a forked child's copies are its
    // parent's workers, which its exit leaves alone.
    std::vector<std::pair<int, pid_t>> pidfds;
    bool ended = false;
};

StartingWorkers& starting_workers() {
    static auto* workers = new StartingWorkers;  // for the process: starts may outlive statics
    return *workers;
}
const bool g_starting_kept = (keep_across_fork(ForkKeptMutex::StartingWorkers, starting_workers().mutex), true);

void kill_by_pidfd(int pidfd) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
        std::perror("PluginSandboxHost: ending a starting worker");
}

// For the length of a start's wait; the descriptor stays open meanwhile.
class StartingWorker {
public:
    explicit StartingWorker(int pidfd) : pidfd_(pidfd) {
        StartingWorkers& workers = starting_workers();
        std::lock_guard<std::mutex> lock(workers.mutex);
        if (workers.ended) {
            kill_by_pidfd(pidfd_);
            return;
        }
        workers.pidfds.emplace_back(pidfd_, ::getpid());
    }
    ~StartingWorker() {
        StartingWorkers& workers = starting_workers();
        std::lock_guard<std::mutex> lock(workers.mutex);
        workers.pidfds.erase(std::remove(workers.pidfds.begin(), workers.pidfds.end(), std::make_pair(pidfd_, ::getpid())),
                             workers.pidfds.end());
    }
    bool ended() const {
        StartingWorkers& workers = starting_workers();
        std::lock_guard<std::mutex> lock(workers.mutex);
        return workers.ended;
    }
    StartingWorker(const StartingWorker&) = delete;
    StartingWorker& operator=(const StartingWorker&) = delete;

private:
    int pidfd_;
};

}  // namespace

void end_starting_sandbox_workers() {
    StartingWorkers& workers = starting_workers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    workers.ended = true;
    for (const auto& [pidfd, started_in] : workers.pidfds)
        if (started_in == ::getpid()) kill_by_pidfd(pidfd);
}

bool PluginSandboxHost::read_line(std::string& line, double deadline, const std::function<bool()>& give_up) {
    line.clear();
    constexpr std::size_t kLongestLine = 1 << 20;
    for (;;) {
        // What an earlier read brought past the last line comes first.
        if (output_taken_ < output_read_.size()) {
            const std::size_t end = output_read_.find('\n', output_taken_);
            const std::size_t stop = end == std::string::npos ? output_read_.size() : end;
            if (line.size() < kLongestLine)
                line.append(output_read_, output_taken_, std::min(stop - output_taken_, kLongestLine - line.size()));
            output_taken_ = end == std::string::npos ? stop : end + 1;
            if (output_taken_ == output_read_.size()) {
                output_read_.clear();
                output_taken_ = 0;
            }
            if (end != std::string::npos) return true;
            if (now_seconds() >= deadline) return false;
        }
        // Asking takes the interpreter's lock, which busy Python threads make
        // slow to come by: a worker that logs while it loads is not asked
        // after each of its lines, only once a slice passes.
        if (give_up && now_seconds() >= next_start_look_) {
            if (give_up()) return false;
            next_start_look_ = now_seconds() + kStartLookSeconds;
        }
        double left = std::max(0.0, deadline - now_seconds());
        if (give_up) left = std::min(left, kStartLookSeconds);
        pollfd p{worker_output_fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left * 1000.0 + 0.999));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && give_up && now_seconds() < deadline) {
            next_start_look_ = 0.0;
            continue;
        }
        if (r <= 0) return false;
        char chunk[16384];
        const ssize_t n = ::read(worker_output_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        output_read_.append(chunk, static_cast<std::size_t>(n));
    }
}

bool PluginSandboxHost::wait_for_ready(double timeout_seconds) {
    const double deadline = now_seconds() + timeout_seconds;
    const StartingWorker starting(pidfd_);
    // Ctrl-C, or the process ending, ends the start: the user is not held for
    // its whole limit, and no worker outlives the process.
    bool given_up = false;
    const std::function<bool()> give_up = [&] {
        if (!given_up) given_up = starting.ended() || host_interrupt_pending();
        return given_up;
    };
    std::string line;
    while (now_seconds() < deadline) {
        read_line(line, deadline, give_up);
        if (given_up) {
            kill_child();
            if (!faulted()) fault_detail_ = "sandbox worker start interrupted";
            record_fault(SandboxFault::Other);
            return false;
        }
        if (line.empty()) {
            if (child_exited()) {
                record_fault(SandboxFault::ExitedDuringStartup);
                return false;
            }
            // Closed output from a live worker reads as empty at once: don't spin.
            sleep_microseconds(1000);
            continue;
        }
        if (line.find("\"t\":\"ready\"") != std::string::npos) {
            plugin_name_ = sandbox_line_member(line, "name");
            if (plugin_name_.empty()) plugin_name_ = "Sandboxed Plugin";
            // Unlisted ids are then refused before they take a block's point
            // a listed parameter needs; a worker that lists none (or a list
            // it cannot give whole) leaves every id to its plug-in.
            ids_listed_ = sandbox_line_ids(line, "params", plugin_limits::kMaxParameters, listed_ids_);
            return true;
        }
        if (line.find("\"t\":\"fatal\"") != std::string::npos) {
            if (!faulted()) fault_detail_ = sandbox_line_member(line, "error");
            record_fault(SandboxFault::Fatal);
            return false;
        }
    }
    kill_child();
    record_fault(SandboxFault::StartupTimedOut);
    return false;
}

void PluginSandboxHost::start_drain() {
    // Read with the ready line and never looked at: dropped as the drain does.
    drained_.fetch_add(output_read_.size() - output_taken_, std::memory_order_relaxed);
    output_read_ = std::string();
    output_taken_ = 0;
    drain_stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (drain_stop_fd_ < 0) return;
    const int out = worker_output_fd_;
    const int stop = drain_stop_fd_;
    drain_ = std::thread([this, out, stop] {
        char buf[16384];
        for (;;) {
            pollfd p[2] = {{out, POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            const ssize_t n = ::read(out, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            drained_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        }
    });
}

void PluginSandboxHost::stop_drain() {
    if (drain_.joinable()) {
        const std::uint64_t one = 1;
        if (::write(drain_stop_fd_, &one, sizeof one) < 0) std::perror("PluginSandboxHost: stopping the output reader");
        drain_.join();
    }
    if (drain_stop_fd_ >= 0) ::close(drain_stop_fd_);
    drain_stop_fd_ = -1;
}

bool PluginSandboxHost::child_exited(int* wait_status) const {
    if (worker_pid_ < 1) return true;
    if (!worker_gone_.load(std::memory_order_acquire)) return false;
    if (wait_status) *wait_status = wait_status_;
    return true;
}

void PluginSandboxHost::request_kill() {
    if (kill_request_fd_ < 0 || worker_gone_.load(std::memory_order_acquire)) return;
    const std::uint64_t one = 1;
    // A full counter already holds a request.
    if (::write(kill_request_fd_, &one, sizeof one) < 0 && errno != EAGAIN) return;
}

void PluginSandboxHost::kill_child() {
    if (worker_pid_ < 1) return;
    request_kill();
    // Only the flag is read: the owner does the killing and the reaping, so
    // this is safe on the thread of a block that waited for a hung worker.
    const double begin = now_seconds();
    while (!worker_gone_.load(std::memory_order_acquire) && kill_request_fd_ >= 0 && now_seconds() - begin < 5.0)
        sleep_microseconds(200);
}

bool PluginSandboxHost::wait_done(std::size_t done_offset, std::uint64_t expected, double timeout_seconds,
                                  Wait kind) {
    const double begin = now_seconds();
    auto done = sequence(done_offset);
    while (now_seconds() - begin < timeout_seconds) {
        if (done.load(std::memory_order_acquire) == expected) return true;
        if (!child_exited()) {
            sleep_microseconds(200);
            continue;
        }
        if (done.load(std::memory_order_acquire) == expected) return true;
        record_fault(kind == Wait::Audio ? SandboxFault::ExitedDuringAudio : SandboxFault::ExitedDuringControl);
        return false;
    }
    if (done.load(std::memory_order_acquire) == expected) return true;
    // The cause first: a block that finds the worker gone while it is being
    // killed (it no longer waits for this request) reads this fault, not its
    // own guess.
    record_fault(kind == Wait::Audio ? SandboxFault::HungDuringAudio : SandboxFault::HungDuringControl);
    kill_child();
    return false;
}

void PluginSandboxHost::hand_over_points(std::int32_t frames) {
    const std::uint32_t count = block_point_count_.load(std::memory_order_relaxed);
    const std::uint32_t late = late_points_.load(std::memory_order_relaxed);
    // An offset past the block lands on its last frame.
    const std::uint32_t last = static_cast<std::uint32_t>(frames - 1);
    std::uint32_t sent = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const BlockPoint& point = block_points_[i];
        if (point.replaced.load(std::memory_order_relaxed)) continue;
        unsigned char* p = at(payload_offset_) + std::size_t{sent++} * L::kPointBytes;
        put<std::uint32_t>(p + L::kPointId, point.id);
        put<std::uint32_t>(p + L::kPointOffset, i < late ? 0 : std::min(point.offset, last));
        put<double>(p + L::kPointValue, point.value);
    }
    put<std::uint32_t>(region_ + L::kPointCount, sent);
    block_point_count_.store(0, std::memory_order_relaxed);
    points_handed_below_.store(points_numbered_.load(std::memory_order_relaxed), std::memory_order_release);
    late_points_.store(0, std::memory_order_relaxed);
    late_by_id_count_ = 0;
    late_walked_ = false;
    collapse_due_.store(false, std::memory_order_relaxed);
}

void PluginSandboxHost::pass_points_by() {
    const std::uint32_t count = block_point_count_.load(std::memory_order_relaxed);
    if (count == late_points_.load(std::memory_order_relaxed)) return;
    late_points_.store(count, std::memory_order_release);
    collapse_due_.store(true, std::memory_order_relaxed);
    late_walked_ = false;
    collapse_late_points();
}

bool PluginSandboxHost::collapse_late_points() {
    const std::uint32_t count = block_point_count_.load(std::memory_order_relaxed);
    // Once collapsed, the list stays so until more points turn late or are
    // replaced: refusals past the bound do not walk it again.
    if (count == 0 || !collapse_due_.load(std::memory_order_relaxed)) return false;
    // A control request marking points right now: they stay until a later try.
    if (points_busy_.exchange(true, std::memory_order_acquire)) return false;
    // Late points all go at the block's start, where of each parameter only
    // the last one counts. Sorted by parameter, then by age: n log n, n at
    // most kMaxBlockPoints, whatever the ids.
    const std::uint32_t late = std::min(late_points_.load(std::memory_order_relaxed), count);
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < late; ++i)
        if (!block_points_[i].replaced.load(std::memory_order_relaxed))
            collapse_order_[n++] = static_cast<std::uint16_t>(i);
    std::sort(collapse_order_.begin(), collapse_order_.begin() + n, [this](std::uint16_t a, std::uint16_t b) {
        const std::uint32_t ia = block_points_[a].id, ib = block_points_[b].id;
        return ia != ib ? ia < ib : a < b;
    });
    for (std::uint32_t k = 0; k + 1 < n; ++k)
        if (block_points_[collapse_order_[k]].id == block_points_[collapse_order_[k + 1]].id)
            block_points_[collapse_order_[k]].replaced.store(true, std::memory_order_relaxed);
    constexpr std::uint16_t kGone = 0xffff;
    static_assert(sandbox_layout::kMaxBlockPoints <= kGone);
    std::uint32_t kept = 0, kept_late = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const BlockPoint& point = block_points_[i];
        const bool replaced = point.replaced.load(std::memory_order_relaxed);
        if (i < late) collapse_moved_to_[i] = replaced ? kGone : static_cast<std::uint16_t>(kept);
        if (replaced) continue;
        if (i < late) ++kept_late;
        if (kept != i) {
            BlockPoint& to = block_points_[kept];
            to.id = point.id;
            to.offset = point.offset;
            to.value = point.value;
            to.number = point.number;
            to.replaced.store(false, std::memory_order_relaxed);
        }
        ++kept;
    }
    // The late points that stay, by parameter, where they now are: a newer
    // point that finds the list full takes its parameter's late place.
    std::uint32_t indexed = 0;
    for (std::uint32_t k = 0; k < n; ++k)
        if (const std::uint16_t to = collapse_moved_to_[collapse_order_[k]]; to != kGone)
            collapse_order_[indexed++] = to;
    late_by_id_count_ = indexed;
    late_points_.store(kept_late, std::memory_order_relaxed);
    block_point_count_.store(kept, std::memory_order_release);
    collapse_due_.store(false, std::memory_order_relaxed);
    points_busy_.store(false, std::memory_order_release);
    return kept < count;
}

bool PluginSandboxHost::drop_superseded_late_points() {
    // One walk between blocks: a walk that found nothing finds nothing again
    // until more points turn late.
    if (late_walked_ || late_by_id_count_ == 0) return false;
    if (points_busy_.exchange(true, std::memory_order_acquire)) return false;
    bool marked = false;
    if (!collapse_due_.load(std::memory_order_relaxed)) {
        late_walked_ = true;
        const std::uint32_t count = block_point_count_.load(std::memory_order_relaxed);
        const std::uint32_t late = late_points_.load(std::memory_order_relaxed);
        const auto first = collapse_order_.begin(), last = first + late_by_id_count_;
        for (std::uint32_t i = late; i < count; ++i) {
            const auto found = std::lower_bound(
                first, last, block_points_[i].id,
                [this](std::uint16_t k, std::uint32_t id) { return block_points_[k].id < id; });
            if (found == last || block_points_[*found].id != block_points_[i].id) continue;
            block_points_[*found].replaced.store(true, std::memory_order_relaxed);
            marked = true;
        }
        if (marked) collapse_due_.store(true, std::memory_order_relaxed);
    }
    points_busy_.store(false, std::memory_order_release);
    return marked && collapse_late_points();
}

bool PluginSandboxHost::supersede_late_point(std::uint32_t id, std::uint32_t offset, double value) {
    if (points_busy_.exchange(true, std::memory_order_acquire)) return false;
    bool superseded = false;
    // Points marked or turned late since the last collapse leave the index
    // out of date; the caller has just tried to collapse them.
    if (!collapse_due_.load(std::memory_order_relaxed)) {
        const auto first = collapse_order_.begin(), last = first + late_by_id_count_;
        const auto found = std::lower_bound(
            first, last, id, [this](std::uint16_t i, std::uint32_t wanted) { return block_points_[i].id < wanted; });
        if (found != last && block_points_[*found].id == id) {
            const std::uint32_t gone = *found;
            const std::uint32_t count = block_point_count_.load(std::memory_order_relaxed);
            // The points after it move down one place rather than the new one
            // taking its place: a point of `id` queued for this block may sit
            // between them, and the newest value has to reach the worker last.
            // At most kMaxBlockPoints moves.
            for (std::uint32_t i = gone; i + 1 < count; ++i) {
                BlockPoint& to = block_points_[i];
                const BlockPoint& from = block_points_[i + 1];
                to.id = from.id;
                to.offset = from.offset;
                to.value = from.value;
                to.number = from.number;
                to.replaced.store(from.replaced.load(std::memory_order_relaxed), std::memory_order_relaxed);
            }
            BlockPoint& point = block_points_[count - 1];
            point.id = id;
            point.offset = offset;
            point.value = value;
            point.number = points_numbered_.load(std::memory_order_relaxed);
            point.replaced.store(false, std::memory_order_relaxed);
            points_numbered_.store(point.number + 1, std::memory_order_release);
            std::uint32_t kept = 0;
            for (std::uint32_t k = 0; k < late_by_id_count_; ++k) {
                const std::uint16_t i = collapse_order_[k];
                if (i != gone) collapse_order_[kept++] = static_cast<std::uint16_t>(i > gone ? i - 1 : i);
            }
            late_by_id_count_ = kept;
            late_points_.store(late_points_.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
            superseded = true;
        }
    }
    points_busy_.store(false, std::memory_order_release);
    return superseded;
}

template <class Picks>
void PluginSandboxHost::replace_queued_points(Picks&& replaced) {
    // The audio side holds the list only while it moves or marks late points.
    while (points_busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    // The channel is held, so none of the published points leaves the list meanwhile.
    const std::uint32_t count = block_point_count_.load(std::memory_order_acquire);
    const std::uint32_t late = late_points_.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < count; ++i)
        if (replaced(block_points_[i], i < late)) {
            block_points_[i].replaced.store(true, std::memory_order_relaxed);
            collapse_due_.store(true, std::memory_order_relaxed);
        }
    points_busy_.store(false, std::memory_order_release);
}

bool PluginSandboxHost::run_block(float* samples, std::int32_t frames, double timeout_seconds,
                                  const HostTransportBlock* transport, Reports* reports) {
    last_block_missed_ = false;
    std::unique_lock<std::mutex> hold = take_channel_for_block(timeout_seconds);
    if (!hold.owns_lock()) {
        blocks_missed_.fetch_add(1, std::memory_order_relaxed);
        last_block_missed_ = true;
        pass_points_by();
        return false;
    }
    if (frames < 0 || (frames > 0 && !samples) || !region_ || frames > max_frames_ || faulted()) {
        // The block's time passes without them all the same.
        pass_points_by();
        return false;
    }
    if (transport) {
        write_transport(*transport);
        if (!send_control_locked(L::SendTransport, 5.0)) return false;
    }
    if (frames > 0) {
        const std::size_t bytes = static_cast<std::size_t>(frames) * 2 * sizeof(float);
        std::memcpy(region_ + L::kHeaderBytes, samples, bytes);
        put<std::uint32_t>(region_ + L::kFrameCount, static_cast<std::uint32_t>(frames));
        put<std::uint32_t>(region_ + L::kRequestKind, L::kKindProcess);
        hand_over_points(frames);
        const std::uint64_t seq = ++audio_sequence_;
        sequence(L::kAudioRequest).store(seq, std::memory_order_release);
        if (!wait_done(L::kAudioDone, seq, timeout_seconds, Wait::Audio)) return false;
        // The process call took the control-side sets waiting in the plug-in.
        sets_taken_locked();
        std::memcpy(samples, region_ + L::kHeaderBytes, bytes);
    }
    if (!reports) return true;
    reports->taken =
        send_control_locked(L::QueryLatencyTail, 5.0) && take_latency_tail(reports->latency, reports->tail);
    // A reply the host refused (a worker fault) fails the block.
    return reports->taken || !faulted();
}

bool PluginSandboxHost::send_control_locked(std::uint32_t code, double timeout_seconds) {
    if (!region_ || faulted()) return false;
    put<std::uint32_t>(control(L::kCtlCode), code);
    put<std::uint32_t>(control(L::kCtlHandled), 0);
    put<std::uint32_t>(control(L::kCtlSuccess), 0);
    control_requests_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t seq = ++control_sequence_;
    sequence(control_offset_ + L::kCtlRequest).store(seq, std::memory_order_release);
    if (!wait_done(control_offset_ + L::kCtlDone, seq, timeout_seconds, Wait::Control)) return false;
    return get<std::uint32_t>(control(L::kCtlHandled)) == 1 && get<std::uint32_t>(control(L::kCtlSuccess)) != 0;
}

bool PluginSandboxHost::queue_block_point(std::uint32_t id, double value, std::int32_t sample_offset) {
    if (faulted()) return false;
    if (!lists_parameter(id)) {
        unlisted_refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // A worker found gone fails the change as a request to it would have.
    if (!alive()) {
        record_fault(SandboxFault::ExitedBetweenBlocks);
        return false;
    }
    std::uint32_t count = block_point_count_.load(std::memory_order_relaxed);
    const auto offset = static_cast<std::uint32_t>(std::max(sample_offset, 0));
    // Points left late by blocks not sent add up: first only the last of each
    // parameter stays, then a newer point replaces its parameter's late one,
    // and late points of parameters with a newer point queued make room
    // (superseded anyway: only the frames before the newer point's offset
    // change). The bound refuses a point only when more parameters than it
    // holds have values waiting, never for an older value of the same one.
    if (count >= L::kMaxBlockPoints && collapse_late_points()) count = block_point_count_.load(std::memory_order_relaxed);
    if (count >= L::kMaxBlockPoints) {
        if (supersede_late_point(id, offset, value)) return true;
        if (drop_superseded_late_points()) count = block_point_count_.load(std::memory_order_relaxed);
    }
    if (count >= L::kMaxBlockPoints) {
        block_points_refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    BlockPoint& point = block_points_[count];
    point.id = id;
    point.offset = offset;
    point.value = value;
    point.number = points_numbered_.load(std::memory_order_relaxed);
    point.replaced.store(false, std::memory_order_relaxed);
    block_point_count_.store(count + 1, std::memory_order_release);
    points_numbered_.store(point.number + 1, std::memory_order_release);
    return true;
}

bool PluginSandboxHost::control_request(std::uint32_t code, double timeout_seconds) {
    const auto channel = wait_for_channel();
    return send_control_locked(code, timeout_seconds);
}

template <class Write, class Read>
bool PluginSandboxHost::command(std::uint32_t code, Write&& write, Read&& read) {
    const auto lock = wait_for_channel();
    if (!region_ || faulted()) return false;
    ++channel_use.commands;
    write();
    if (!send_control_locked(code, code == L::Reconfigure ? 30.0 : 5.0)) return false;
    return read();
}

bool PluginSandboxHost::take_latency_tail(std::int32_t& latency, std::int64_t& tail) {
    const auto c = get<std::int64_t>(control(L::kCtlC));
    const auto d = get<std::int64_t>(control(L::kCtlD));
    // A worker reporting values no compensation can follow is broken, whatever
    // its plug-in says. The fault goes before the kill, as in wait_done.
    if (!plugin_limits::within(plugin_limits::Kind::Latency, c)) {
        record_fault(SandboxFault::InvalidLatency, c);
        kill_child();
        return false;
    }
    if (d >= 0 && !plugin_limits::within(plugin_limits::Kind::Tail, d)) {
        record_fault(SandboxFault::InvalidTail, d);
        kill_child();
        return false;
    }
    latency = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(c)));
    tail = d;
    return true;
}

bool PluginSandboxHost::set_parameter(std::uint32_t id, double value, std::int32_t sample_offset) {
    if (!lists_parameter(id)) {
        unlisted_refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    flush_pending_.store(true);
    bool room = true;
    return command(
        L::SetParameter,
        [&] {
            // The last value set wins: points of `id` queued before this one
            // would revert it in the next block.
            replace_queued_points([id](const BlockPoint& point, bool) { return point.id == id; });
            // No block took the sets so far (none runs the node, or it is
            // bypassed and sends none): taken here, as in process a full
            // edit ring is, rather than this one refused.
            room = sets_unflushed_ < VST3PluginInstance::kEditRoom || flush_sets_locked();
            put<std::uint32_t>(control(L::kCtlA), id);
            put<std::uint32_t>(control(L::kCtlB), static_cast<std::uint32_t>(std::max(sample_offset, 0)));
            put<double>(control(L::kCtlValue), value);
        },
        [&] {
            ++sets_unflushed_;
            return room;
        });
}

double PluginSandboxHost::get_parameter(std::uint32_t id) {
    double value = 0.0;
    command(
        L::GetParameter, [&] { put<std::uint32_t>(control(L::kCtlA), id); },
        [&] {
            value = get<double>(control(L::kCtlValue));
            return true;
        });
    return value;
}

static_assert(L::kPayloadBytes <= plugin_limits::kMaxStateBytes, "the payload area carries no more than the engine keeps");

bool PluginSandboxHost::flush_sets_locked() {
    if (!send_control_locked(L::FlushParameters, 5.0)) return false;
    sets_taken_locked();
    return true;
}

bool PluginSandboxHost::send_set_locked(std::uint32_t id, std::uint32_t offset, double value) {
    if (sets_unflushed_ >= VST3PluginInstance::kEditRoom && !flush_sets_locked()) return false;
    put<std::uint32_t>(control(L::kCtlA), id);
    put<std::uint32_t>(control(L::kCtlB), offset);
    put<double>(control(L::kCtlValue), value);
    if (!send_control_locked(L::SetParameter, 5.0)) return false;
    ++sets_unflushed_;
    return true;
}

bool PluginSandboxHost::send_waiting_points_locked(std::uint64_t below) {
    struct Waiting {
        std::uint32_t id, offset;
        double value;
    };
    std::vector<Waiting> waiting;
    // Every point numbered below what the caller read is in the published
    // list (or already gone from it).
    while (points_busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    const std::uint32_t count = block_point_count_.load(std::memory_order_acquire);
    const std::uint32_t late = late_points_.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < count; ++i) {
        const BlockPoint& point = block_points_[i];
        if (point.number < below && !point.replaced.load(std::memory_order_relaxed))
            waiting.push_back({point.id, i < late ? 0 : point.offset, point.value});
    }
    points_busy_.store(false, std::memory_order_release);
    if (waiting.empty() && !flush_pending_.load()) {
        points_gone_below_locked(below);
        return true;
    }
    // The state holds each parameter's last value alone: the older ones
    // would only fill the worker's edit ring. Kept in the order the last
    // ones were queued.
    std::stable_sort(waiting.begin(), waiting.end(),
                     [](const Waiting& a, const Waiting& b) { return a.id < b.id; });
    std::vector<Waiting> last;
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (i + 1 == waiting.size() || waiting[i + 1].id != waiting[i].id) last.push_back(waiting[i]);
    for (const Waiting& point : last)
        if (!send_set_locked(point.id, point.offset, point.value)) {
            // What the worker took goes no further than its plug-in's ring:
            // taken, so later sets are not refused for it.
            flush_sets_locked();
            return false;
        }
    replace_queued_points([below](const BlockPoint& point, bool) { return point.number < below; });
    points_gone_below_locked(below);
    // The worker's plug-in holds them (and earlier control-side sets) for
    // its next block: flushed, as an in-process save flushes its edits.
    if (!flush_sets_locked()) return false;
    flush_pending_.store(false);
    save_flushed_ = true;
    return true;
}

std::vector<std::uint8_t> PluginSandboxHost::get_state(std::uint32_t code, bool hand_over, std::uint64_t queued) {
    state_refused_bytes_ = 0;
    state_failed_ = false;
    save_flushed_ = false;
    std::vector<std::uint8_t> bytes;
    bool handed = true;
    const bool answered = command(
        code,
        // Points queued for the next block were set before the save: the
        // state holds them only once the worker has them.
        [&] {
            if (hand_over) {
                handed = send_waiting_points_locked(queued);
            } else if (flush_pending_.load()) {
                // A control-side value waits in the worker's plug-in for its
                // next block, and a bypassed node sends it none: flushed first.
                handed = flush_sets_locked();
                if (handed) flush_pending_.store(false);
                save_flushed_ = handed;
            }
        },
        [&] {
            // A state without them is no save.
            if (!handed) return false;
            const std::uint32_t n = get<std::uint32_t>(control(L::kCtlPayloadLength));
            // A state that does not fit the region is lost, not returned cut short.
            if (!plugin_limits::within(plugin_limits::Kind::StateBytes, n) || n > L::kPayloadBytes) {
                state_refused_bytes_ = n;
                return false;
            }
            bytes.assign(at(payload_offset_), at(payload_offset_) + n);
            return true;
        });
    state_failed_ = !answered;
    return bytes;
}

bool PluginSandboxHost::set_state(std::uint32_t code, const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() > L::kPayloadBytes) return false;
    std::uint64_t before = 0;
    return command(
        code,
        [&] {
            before = points_numbered_.load(std::memory_order_acquire);
            if (!bytes.empty()) std::memcpy(at(payload_offset_), bytes.data(), bytes.size());
            put<std::uint32_t>(control(L::kCtlPayloadLength), static_cast<std::uint32_t>(bytes.size()));
        },
        [&] {
            // Points queued before the state was sent (left from blocks not
            // sent, or placed by a control-side pass of queued commands) and
            // points left from blocks not sent meanwhile belong to time
            // before the state: sent after it, they would partly revert it.
            // (A block's own points queued meanwhile come after it, as in
            // process.) A refused state leaves them to land.
            if (code == L::SetComponentState) {
                replace_queued_points(
                    [before](const BlockPoint& point, bool late) { return late || point.number < before; });
                points_gone_below_locked(before);
            }
            return true;
        });
}

std::vector<std::uint8_t> PluginSandboxHost::get_component_state(bool hand_over, std::uint64_t queued) {
    return get_state(L::GetComponentState, hand_over, queued);
}
std::vector<std::uint8_t> PluginSandboxHost::get_controller_state() { return get_state(L::GetControllerState); }
bool PluginSandboxHost::set_component_state(const std::vector<std::uint8_t>& bytes) {
    return set_state(L::SetComponentState, bytes);
}
bool PluginSandboxHost::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    return set_state(L::SetControllerState, bytes);
}

bool PluginSandboxHost::flush_parameters() {
    return command(
        L::FlushParameters, [] {},
        [&] {
            sets_taken_locked();
            flush_pending_.store(false);
            return true;
        });
}

bool PluginSandboxHost::query_latency_tail(std::int32_t& latency, std::int64_t& tail) {
    return command(L::QueryLatencyTail, [] {}, [&] { return take_latency_tail(latency, tail); });
}

bool PluginSandboxHost::reconfigure(double sample_rate, std::int32_t max_frames, std::int32_t& latency,
                                    std::int64_t& tail) {
    {
        const auto lock = wait_for_channel();
        if (!region_ || faulted()) return false;
        if (max_frames > max_frames_) {
            record_fault(SandboxFault::ReconfigureTooLarge);
            return false;
        }
    }
    return command(
        L::Reconfigure,
        [&] {
            put<std::int64_t>(control(L::kCtlC), max_frames);
            put<double>(control(L::kCtlValue), sample_rate);
        },
        [&] { return take_latency_tail(latency, tail); });
}

bool PluginSandboxHost::set_offline_render_mode(bool offline, std::int32_t& latency, std::int64_t& tail) {
    offline_render_.store(offline, std::memory_order_release);
    return command(
        L::SetOfflineMode, [&] { put<std::int64_t>(control(L::kCtlC), offline ? 1 : 0); },
        [&] { return take_latency_tail(latency, tail); });
}

std::string PluginSandboxHost::negotiated_arrangement() {
    std::string text;
    command(
        L::NegotiatedArrangement, [] {},
        [&] {
            const std::uint32_t n = std::min<std::uint32_t>(get<std::uint32_t>(control(L::kCtlPayloadLength)),
                                                            static_cast<std::uint32_t>(L::kPayloadBytes));
            text.assign(reinterpret_cast<const char*>(at(payload_offset_)), n);
            return true;
        });
    return text;
}

void PluginSandboxHost::write_transport(const HostTransportBlock& b) {
    put<std::uint32_t>(control(L::kCtlA), static_cast<std::uint32_t>(b.time_sig_numerator));
    put<std::uint32_t>(control(L::kCtlB), static_cast<std::uint32_t>(b.time_sig_denominator));
    put<std::int64_t>(control(L::kCtlC), b.position_samples);
    const std::int64_t flags = (b.valid ? 1 : 0) | (b.playing ? 2 : 0) | (b.loop_active ? 4 : 0);
    put<std::int64_t>(control(L::kCtlD), flags);
    put<double>(control(L::kCtlValue), b.sample_rate);
    put<double>(control(L::kCtlBeats), b.ppq_position);
    put<double>(control(L::kCtlTempo), b.tempo_bpm);
    put<double>(control(L::kCtlLoopStart), b.loop_start_ppq);
    put<double>(control(L::kCtlLoopEnd), b.loop_end_ppq);
}

bool PluginSandboxHost::send_transport(const HostTransportBlock& b) {
    return command(L::SendTransport, [&] { write_transport(b); }, [] { return true; });
}

void PluginSandboxHost::cleanup_files() {
    if (!region_path_.empty()) ::unlink(region_path_.c_str());
    if (!work_path_.empty()) ::unlink(work_path_.c_str());
    region_path_.clear();
    work_path_.clear();
}

void PluginSandboxHost::shutdown() {
    // A forked child's copy: the worker, its region and its files are the
    // parent's, which goes on using them. Nothing is sent, asked or waited
    // for (a parent's thread may hold the channel for good).
    if (!owner_.here()) return;
    const auto lock = wait_for_channel();
    if (region_) {
        if (!child_exited()) {
            put<std::uint32_t>(region_ + L::kRequestKind, L::kKindQuit);
            sequence(L::kAudioRequest).store(++audio_sequence_, std::memory_order_release);
            const double begin = now_seconds();
            while (!child_exited() && now_seconds() - begin < 5.0) sleep_microseconds(5000);
            kill_child();
        }
        ::munmap(region_, region_length_);
        region_ = nullptr;
    }
    // A worker left without a region (a failed start) does not outlive us
    // either: the owner kills it, reaps it and ends.
    stop_owner();
    stop_drain();
    if (region_fd_ >= 0) ::close(region_fd_);
    if (worker_output_fd_ >= 0) ::close(worker_output_fd_);
    region_fd_ = worker_output_fd_ = -1;
    cleanup_files();
}

}  // namespace zendri
