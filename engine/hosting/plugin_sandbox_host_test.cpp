// The sandbox host against our own worker program: the protocol's happy
// paths, and workers that crash, hang, chatter and report nonsense.
#include "engine/hosting/plugin_sandbox_host.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "engine/graph/control_mutex.h"
#include "engine/hosting/sandbox_point_log.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/alloc_trap.h"
#include "tests/support/file_bytes.h"
#include "tests/support/scoped_threads.h"
#include "tests/support/wait_until.h"

namespace zendri {
namespace {

namespace fs = std::filesystem;
namespace L = sandbox_layout;

// The wait for a worker that answers, starts or crashes: it only bounds a
// hang, since the answer ends it, and a loaded machine may take seconds to
// start an interpreter or to run one block. Only a worker meant never to
// answer gets a short wait.
constexpr double kAnswered = 120.0;

struct Started {
    PluginSandboxHost host;
    bool ok = false;
    Started(const std::string& uid, int frames = 256, double timeout = kAnswered, const std::string& root = "/nowhere") {
        ok = host.start("/plugins/test.vst3", uid, frames, ZENDRI_SANDBOX_WORKER, root, timeout);
    }
};

std::vector<float> ramp(int frames) {
    std::vector<float> s(2 * static_cast<std::size_t>(frames));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) * 1e-3f - 0.25f;
    return s;
}

TEST(SandboxJson, EscapesEveryControlCharacterAndReadsMembersBack) {
    EXPECT_EQ(sandbox_json_escape("a\\b\"c\nd\te\x01"), "a\\\\b\\\"c\\nd\\u0009e\\u0001");
    // Python's own parser as the independent reader of the work file's strings.
    std::string all;
    for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
    EXPECT_EQ(nlohmann::json::parse("\"" + sandbox_json_escape(all) + "\"").get<std::string>(), all);

    const std::string line = R"({"t":"ready","name":"A \"B\"\nC \\","x":"y"})";
    EXPECT_EQ(sandbox_line_member(line, "name"), "A \"B\"\nC \\");
    EXPECT_EQ(sandbox_line_member(line, "x"), "y");
    EXPECT_EQ(sandbox_line_member(line, "missing"), "");
}

// The worker's list of its plug-in's parameter ids: sorted and whole, or none.
TEST(SandboxJson, ReadsTheParameterIdsOfTheReadyLineWholeOrNotAtAll) {
    struct Case {
        const char* line;
        bool listed;
        std::vector<std::uint32_t> ids;
    };
    const Case cases[] = {
        {R"({"t":"ready","name":"G","params":[7,0,4294967295,7,3]})", true, {0, 3, 7, 4294967295u}},
        {R"({"t":"ready","params":[]})", true, {}},
        {R"({"t":"ready","name":"G"})", false, {}},
        {R"({"t":"ready","params":[1,4294967296]})", false, {}},
        {R"({"t":"ready","params":[1,99999999999999999999]})", false, {}},
        {R"({"t":"ready","params":[1,-2]})", false, {}},
        {R"({"t":"ready","params":[1,,2]})", false, {}},
        {R"({"t":"ready","params":[1,2)", false, {}},
        {R"({"t":"ready","params":[1,2,3,4,5,6]})", false, {}},  // past the most asked for
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> ids = {42};
        EXPECT_EQ(sandbox_line_ids(c.line, "params", 5, ids), c.listed) << c.line;
        EXPECT_EQ(ids, c.ids) << c.line;
    }
}

// What a host leaves behind would be files in /tmp, named at random, where
// other tests' hosts come and go meanwhile: the refusal runs in a child with
// a /tmp of its own, which must still be empty afterwards.
TEST(SandboxHost, StartRefusesNoFramesAndLeavesNothing) {
    enum { kNothingLeft, kStarted, kFaulted, kFilesLeft, kNoPrivateTmp };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("zendri-test", "/tmp", "tmpfs", 0, nullptr) != 0)
            ::_exit(kNoPrivateTmp);
        PluginSandboxHost host;
        if (host.start("/p", "plain", 0, ZENDRI_SANDBOX_WORKER, "/", 1.0)) ::_exit(kStarted);
        if (!host.fault_text().empty()) ::_exit(kFaulted);
        ::_exit(fs::is_empty("/tmp") ? kNothingLeft : kFilesLeft);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) != kNoPrivateTmp) {
        EXPECT_EQ(WEXITSTATUS(status), kNothingLeft);
        return;
    }
    // Without the right to mount (not root): the refusal, and no file made
    // that this process still holds.
    const auto held = [] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            out.push_back(fs::read_symlink(e.path(), ec).string());
        }
        return out;
    };
    const auto before = held().size();
    PluginSandboxHost host;
    EXPECT_FALSE(host.start("/p", "plain", 0, ZENDRI_SANDBOX_WORKER, "/", 1.0));
    EXPECT_EQ(host.fault_text(), "");
    EXPECT_EQ(held().size(), before);
}

TEST(SandboxHost, StartUpOutcomes) {
    // Only the silent worker is meant to meet the startup limit; every other
    // case ends on its own, so its limit only bounds a hang: a loaded machine
    // may take seconds to start an interpreter.
    struct Case {
        const char* uid;
        bool ok;
        const char* name_or_fault;
        double timeout;
    } cases[] = {
        {"plain", true, "Test Worker", 60.0},
        {"noisy-start", true, "Say \"hi\"", 60.0},
        {"no-name", true, "Sandboxed Plugin", 60.0},
        {"fatal", false, "sandbox worker fatal: no \"such\" plugin", 60.0},
        {"exit-early", false, "sandbox worker exited during startup", 60.0},
        {"silent", false, "sandbox worker startup timed out", 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        Started s(c.uid, 64, c.timeout);
        EXPECT_EQ(s.ok, c.ok);
        EXPECT_EQ(c.ok ? s.host.plugin_name() : s.host.fault_text(), c.name_or_fault);
        if (!c.ok) {
            EXPECT_FALSE(s.host.alive());
        }
    }
    PluginSandboxHost missing;
    EXPECT_FALSE(missing.start("/p", "plain", 64, "/no/such/interpreter", "/", 60.0));
    EXPECT_EQ(missing.fault_text(), "sandbox worker exited during startup");
}

// Whether Ctrl-C is pending takes the interpreter's lock, slow to come by
// beside busy Python threads: a worker that logs while it loads is asked
// about once a slice, not once a line (or a byte), or its start runs out of
// time. Its lines are still read whole, and one past the longest kept is cut.
TEST(SandboxHost, AStartLooksForCtrlCBySliceWhileItsWorkerLogs) {
    static std::atomic<long> looks{0};
    set_blocking_wait_hooks({[]() -> void* { return nullptr; }, [](void*) {}, [] {
                                 looks.fetch_add(1);
                                 return false;
                             }});
    const auto began = std::chrono::steady_clock::now();
    Started s("loud-load", 64, 60.0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    set_blocking_wait_hooks({});
    ASSERT_TRUE(s.ok) << s.host.fault_text();
    EXPECT_EQ(s.host.plugin_name(), "Test Worker");
    // One look a slice by the clock, one more for each poll that found nothing.
    EXPECT_LE(looks.load(), 4 + static_cast<long>(2.0 * took / PluginSandboxHost::kStartLookSeconds))
        << looks.load() << " looks in " << took << " s";
}

// A host killed while its worker starts (a crash, a watchdog, a default
// SIGTERM) runs none of its code, yet leaves no worker loading on without it.
TEST(SandboxHost, AWorkerStartingForAHostThatIsKilledEndsWithIt) {
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        PluginSandboxHost starting;
        starting.start("/p", "silent", 64, ZENDRI_SANDBOX_WORKER, "/", 600.0);
        ::_exit(1);
    }
    // Killed and reaped on every way out: a host left starting would hold
    // this test's output open for its whole 600 s.
    struct Reaped {
        pid_t pid;
        bool done = false;
        ~Reaped() {
            if (done) return;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } reaped{host};
    // The host's worker, by its parent.
    const auto worker_of_host = [&] {
        std::error_code ec;
        for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& entry_path = it->path();
            const std::string name = entry_path.filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            // Processes end while they are looked at: theirs reads as empty.
            const std::string text = test::read_text(entry_path / "stat");
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == host)
                return static_cast<pid_t>(std::atoi(name.c_str()));
        }
        return pid_t{0};
    };
    pid_t worker = 0;
    const bool found = test::wait_until([&] { return (worker = worker_of_host()) > 0; });
    const int pidfd = found ? static_cast<int>(::syscall(SYS_pidfd_open, worker, 0)) : -1;
    ::kill(host, SIGKILL);
    int status = 0;
    reaped.done = true;
    ASSERT_EQ(::waitpid(host, &status, 0), host);
    ASSERT_TRUE(found) << "the host started no worker";
    ASSERT_GE(pidfd, 0) << std::strerror(errno);
    const bool ended = test::wait_until([&] {
        pollfd p{pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    });
    if (!ended) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
    EXPECT_TRUE(ended) << "worker " << worker << " runs on without its host";
}

TEST(SandboxHost, WorkFileRegionAndCommandLine) {
    // A root that would end a quoted Python string and run code of its own.
    const std::string root = "/tmp/x');import os;os._exit(9);('";
    Started s("arguments", 128, kAnswered, root);
    ASSERT_TRUE(s.ok) << s.host.fault_text();
    const std::string args = s.host.negotiated_arrangement();
    std::vector<std::string> lines;
    std::stringstream in(args);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "-c");
    EXPECT_EQ(lines[1].find(root), std::string::npos);
    EXPECT_NE(lines[1].find("from core.plugin_host_worker import worker_main"), std::string::npos);
    EXPECT_EQ(lines[3], root);

    const std::string work = test::read_file(lines[2]);
    const auto j = nlohmann::json::parse(work);
    EXPECT_EQ(work.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(j["plugin_path"], "/plugins/test.vst3");
    EXPECT_EQ(j["uid"], "arguments");
    EXPECT_EQ(j["max_frames"], 128);
    const std::string shm = j["shm_path"];
    EXPECT_EQ(fs::file_size(shm), 8u * 128 + 1048896u);
    struct stat st{};
    ASSERT_EQ(::stat(shm.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(work.rfind("{\"shm_path\":", 0), 0u);

    s.host.shutdown();
    EXPECT_FALSE(fs::exists(shm));
    EXPECT_FALSE(fs::exists(lines[2]));
    s.host.shutdown();
}

TEST(SandboxHost, WorkerInheritsOnlyItsStandardDescriptors) {
    Started first("plain");  // another sandbox's region must not be reachable
    ASSERT_TRUE(first.ok);
    Started s("descriptors");
    ASSERT_TRUE(s.ok) << s.host.fault_text();
    // The worker's own: stdin, stdout, stderr and the region it opened itself.
    const std::string fds = s.host.negotiated_arrangement();
    std::stringstream in(fds);
    int beyond_standard = 0;
    for (int fd; in >> fd;) beyond_standard += fd > 2;
    EXPECT_EQ(beyond_standard, 1) << fds;
}

TEST(SandboxHost, BlocksAndCommandsRoundTrip) {
    Started s("plain", 256);
    ASSERT_TRUE(s.ok) << s.host.fault_text();
    auto block = ramp(256);
    const auto input = block;
    ASSERT_TRUE(s.host.process(block.data(), 256, kAnswered));
    EXPECT_EQ(block, input);

    EXPECT_TRUE(s.host.set_parameter(1, 0.5, -5));
    EXPECT_TRUE(s.host.flush_pending());
    EXPECT_DOUBLE_EQ(s.host.get_parameter(1), 0.5);
    EXPECT_TRUE(s.host.flush_parameters());
    EXPECT_FALSE(s.host.flush_pending());
    ASSERT_TRUE(s.host.process(block.data(), 100, kAnswered));
    for (int i = 0; i < 200; ++i) EXPECT_EQ(block[i], input[i] * 0.5f);
    EXPECT_EQ(block[200], input[200]);  // beyond the frames asked for: untouched

    std::vector<std::uint8_t> full(L::kPayloadBytes);
    for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(s.host.set_component_state(full));
    EXPECT_EQ(s.host.get_component_state(), full);
    full.push_back(1);
    EXPECT_FALSE(s.host.set_component_state(full));
    EXPECT_TRUE(s.host.set_controller_state({1, 2, 3}));
    EXPECT_EQ(s.host.get_controller_state(), (std::vector<std::uint8_t>{1, 2, 3}));

    std::int32_t latency = -1;
    std::int64_t tail = -1;
    EXPECT_TRUE(s.host.reconfigure(48000.0, 256, latency, tail));
    EXPECT_EQ(latency, 0);
    EXPECT_TRUE(s.host.set_offline_render_mode(true, latency, tail));
    HostTransportBlock t;
    EXPECT_TRUE(s.host.send_transport(t));
    EXPECT_FALSE(s.host.faulted());

    // Refused without a request: the worker's answer would have changed the block.
    block = input;
    EXPECT_FALSE(s.host.process(block.data(), 257, kAnswered));
    EXPECT_FALSE(s.host.process(block.data(), 0, kAnswered));
    EXPECT_EQ(block, input);

    {
        test::AllocTrap trap;
        EXPECT_TRUE(s.host.process(block.data(), 256, kAnswered));
        EXPECT_EQ(trap.count(), 0u);
    }
    EXPECT_FALSE(s.host.reconfigure(48000.0, 257, latency, tail));
    EXPECT_EQ(s.host.fault_text(), "sandbox reconfigure requested a larger block than the region");
    EXPECT_FALSE(s.host.process(block.data(), 16, kAnswered));
}

// A block the host refuses for its size passes like one not sent: its
// points go at the next block's start, not at their old offsets behind that
// block's own earlier ones.
TEST(SandboxHost, PointsOfABlockRefusedForItsSizeGoAtTheNextBlocksStart) {
    Started s("plain:log-points", 64);
    ASSERT_TRUE(s.ok) << s.host.fault_text();
    std::vector<float> block(2 * 65, 1.0f);
    ASSERT_TRUE(s.host.queue_block_point(1, 0.5, 40));
    EXPECT_FALSE(s.host.process(block.data(), 65, kAnswered));
    ASSERT_TRUE(s.host.queue_block_point(1, 0.25, 10));
    ASSERT_TRUE(s.host.process(block.data(), 64, kAnswered));
    EXPECT_EQ(block[2 * 9], 0.5f);
    EXPECT_EQ(block[2 * 10], 0.25f);
    const auto log = test::sandbox_point_log(s.host.get_component_state());
    EXPECT_EQ(log, (std::vector<test::SandboxPoint>{{1, 0, 0.5}, {1, 10, 0.25}}));
}

// After a block not sent, the late points of many parameters and the next
// block's points fill the list: a newer point takes the place of its
// parameter's late one, behind the points queued before it, so each
// parameter ends at its newest value; a parameter without a late point finds
// room where a late point already has a newer one. Only more parameters
// than the list holds are refused.
TEST(SandboxHost, NewestPointsOfManyParametersAfterABlockNotSentAreNeverTheOnesRefused) {
    constexpr std::uint32_t kIds = 600, kRoom = L::kMaxBlockPoints;
    static_assert(2 * kIds > kRoom && kIds < kRoom);
    Started s("plain:log-points", 64);
    ASSERT_TRUE(s.ok) << s.host.fault_text();
    std::vector<float> block(2 * 65, 1.0f);
    for (std::uint32_t id = 0; id < kIds; ++id) ASSERT_TRUE(s.host.queue_block_point(id, 0.25, 3));
    EXPECT_FALSE(s.host.process(block.data(), 65, kAnswered));  // refused for its size: its points turn late
    std::uint32_t refused = 0;
    for (std::uint32_t id = 0; id < kIds; ++id) refused += !s.host.queue_block_point(id, 0.5, 1);
    refused += !s.host.queue_block_point(0, 0.75, 30);  // a second point of one parameter
    // New parameters: room from the late points whose parameters have newer
    // points, then none.
    const std::uint32_t fresh = kRoom - kIds - 1;
    for (std::uint32_t k = 0; k < fresh; ++k) refused += !s.host.queue_block_point(kIds + k, 0.5, 2);
    EXPECT_EQ(refused, 0u);
    EXPECT_FALSE(s.host.queue_block_point(kIds + fresh, 0.5, 2));
    EXPECT_EQ(s.host.block_points_refused(), 1u);
    ASSERT_TRUE(s.host.process(block.data(), 64, kAnswered));

    std::vector<test::SandboxPoint> expected;
    for (std::uint32_t id = 0; id < kIds; ++id) expected.push_back({id, 1, 0.5});
    expected.push_back({0, 30, 0.75});
    for (std::uint32_t k = 0; k < fresh; ++k) expected.push_back({kIds + k, 2, 0.5});
    const auto log = test::sandbox_point_log(s.host.get_component_state());
    ASSERT_EQ(log.size(), expected.size());
    const auto wrong = std::mismatch(log.begin(), log.end(), expected.begin());
    EXPECT_TRUE(wrong.first == log.end()) << "first wrong point at " << wrong.first - log.begin() << ": id "
                                          << wrong.first->id << " value " << wrong.first->value;
}

TEST(SandboxHost, MisbehavingWorkersFaultTheHostAndNothingElse) {
    struct Case {
        const char* uid;
        const char* fault;
    } cases[] = {
        {"crash-in-block", "sandbox worker exited during audio block"},
        {"hang-in-block", "sandbox worker hung during audio block"},
        {"hang-in-command", "sandbox worker hung during control command"},
        {"absurd-latency", "sandbox worker reported an invalid latency (1099511627776 samples)"},
        {"absurd-tail", "sandbox worker reported an invalid tail (1125899906842624 samples)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        Started s(c.uid, 64);
        ASSERT_TRUE(s.ok) << s.host.fault_text();
        const pid_t pid = s.host.worker_pid();
        auto block = ramp(64);
        std::int32_t latency = 7;
        std::int64_t tail = 9;
        // Only the block a worker never answers gets the short wait: one
        // that crashes must be seen to exit, not guessed hung.
        const std::string uid = c.uid;
        const double block_wait = uid == "hang-in-block" ? 0.5 : kAnswered;
        bool answered = s.host.process(block.data(), 64, block_wait) && s.host.process(block.data(), 64, block_wait);
        const auto before = block;
        // The hung command is a bare request with a short wait: a command
        // waits 5 s, which would prove no more here.
        if (answered && uid == "hang-in-command")
            answered = s.host.control_request(L::QueryLatencyTail, 0.5);
        else if (answered)
            answered = s.host.set_offline_render_mode(false, latency, tail);
        EXPECT_FALSE(answered);
        EXPECT_EQ(s.host.fault_text(), c.fault);
        EXPECT_TRUE(s.host.faulted());
        EXPECT_EQ(block, before);
        EXPECT_EQ(latency, 7);
        EXPECT_FALSE(s.host.alive());
        EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped, not left behind
        // Every later request fails at once with its failure value.
        EXPECT_FALSE(s.host.process(block.data(), 64, kAnswered));
        EXPECT_DOUBLE_EQ(s.host.get_parameter(1), 0.0);
        EXPECT_TRUE(s.host.get_component_state().empty());
        EXPECT_TRUE(s.host.negotiated_arrangement().empty());
        EXPECT_FALSE(s.host.flush_parameters());
    }
}

// Whether the worker sits in the hang of a request it took (its idle loop
// sleeps in another call).
bool worker_hangs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string call;
    return in >> call && call == std::to_string(SYS_pause);
}

// A control-side request waits for its worker stepped aside (the host's lock
// given up, so an interpreter's other threads run), under the engine's
// control mutex, which the member keeps for its whole body: checked builds
// allow that wait there. Seen by events from another thread: the worker hangs
// in the request while the caller is stepped aside; the worker is then
// killed, which ends the wait.
TEST(SandboxHost, AControlRequestWaitsForAHungWorkerSteppedAsideUnderTheControlMutex) {
    static std::atomic<int> stepped_out{0}, stepped_back{0};
    set_blocking_wait_hooks({[]() -> void* {
                                 stepped_out.fetch_add(1);
                                 return nullptr;
                             },
                             [](void*) { stepped_back.fetch_add(1); }});
    struct Case {
        const char* member;
        std::function<bool(PluginSandboxHost&)> call;
    };
    const Case cases[] = {
        {"set_parameter", [](PluginSandboxHost& h) { return h.set_parameter(1, 0.25, 0); }},
        {"get_component_state", [](PluginSandboxHost& h) { return !h.get_component_state().empty(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        Started s("hang-in-command", 64);
        ASSERT_TRUE(s.ok) << s.host.fault_text();
        const pid_t pid = s.host.worker_pid();
        // Signalled through its descriptor: never another process that took its number once it was reaped.
        const int worker = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(worker, 0);
        stepped_out = 0;
        stepped_back = 0;
        std::atomic<bool> returned{false};
        bool hung = false, aside = false;
        {
            test::ScopedThreads threads;
            threads.start([&] {
                hung = test::wait_until([&] { return returned.load() || worker_hangs(pid); }) && !returned.load();
                aside = stepped_out.load() > stepped_back.load();
                ::syscall(SYS_pidfd_send_signal, worker, SIGKILL, nullptr, 0);
            });
            ControlMutex engine;
            bool answered = true;
            {
                std::lock_guard<ControlMutex> member(engine);
                answered = c.call(s.host);
            }
            returned = true;
            threads.join();
            EXPECT_FALSE(answered);
        }
        ::close(worker);
        EXPECT_TRUE(hung) << "the worker was never seen hanging while the call waited";
        EXPECT_TRUE(aside) << "the call waited for its worker without stepping aside (out " << stepped_out.load()
                           << ", back " << stepped_back.load() << ")";
        EXPECT_EQ(stepped_out.load(), stepped_back.load());
        EXPECT_EQ(s.host.fault_text(), "sandbox worker exited during control command");
    }
    set_blocking_wait_hooks({});
}

// The latency a worker may report is what the engine's delay compensation
// can follow; one frame more is a worker fault.
TEST(SandboxHost, LatencyIsBoundByWhatTheEngineCompensates) {
    struct Case {
        std::int64_t latency;
        bool accepted;
    } cases[] = {{0, true}, {1, true}, {16384, true}, {16385, false}, {std::int64_t(1) << 31, false}, {-1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.latency);
        Started s("plain:latency=" + std::to_string(c.latency), 64);
        ASSERT_TRUE(s.ok) << s.host.fault_text();
        std::int32_t latency = -7;
        std::int64_t tail = -7;
        EXPECT_EQ(s.host.query_latency_tail(latency, tail), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(latency, c.latency);
            EXPECT_TRUE(s.host.alive());
        } else {
            EXPECT_EQ(latency, -7);
            EXPECT_EQ(s.host.fault_text(),
                      "sandbox worker reported an invalid latency (" + std::to_string(c.latency) + " samples)");
            EXPECT_FALSE(s.host.alive());
        }
    }
}

TEST(SandboxHost, OversizeStateFailsInsteadOfBeingCutShort) {
    Started s("oversize-state");
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.host.get_component_state().empty());
    EXPECT_TRUE(s.host.get_controller_state().empty());
    EXPECT_FALSE(s.host.faulted());
}

TEST(SandboxHost, ChattyWorkerIsDrainedAndKeepsServing) {
    Started s("chatty", 64);
    ASSERT_TRUE(s.ok);
    auto block = ramp(64);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(s.host.process(block.data(), 64, kAnswered)) << s.host.fault_text();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (s.host.drained_bytes() < 1024 * 1024 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s.host.drained_bytes(), 1024u * 1024u);
}

TEST(SandboxHost, ShutdownKillsAWorkerThatIgnoresQuit) {
    Started s("ignore-quit", 64);
    ASSERT_TRUE(s.ok);
    const auto begin = std::chrono::steady_clock::now();
    s.host.shutdown();
    const auto took = std::chrono::steady_clock::now() - begin;
    // The worker had its grace and is gone; how soon after is the machine's.
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_FALSE(s.host.alive());
    s.host.shutdown();
}

}  // namespace
}  // namespace zendri
