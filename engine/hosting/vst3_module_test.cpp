#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_load_trace.h"
#include "engine/hosting/vst3_module.h"
#include "engine/hosting/vst3_test_support.h"
#include "tests/support/wait_until.h"

namespace zendri {
namespace {

using test::fixture;
using test::make_bundle;
using test::ScopedEnv;
using test::TempDir;

struct Loaded {
    std::string bundle;
    std::string binary;
};

Loaded lay_out(const TempDir& dir, const std::string& name, const std::string& fixture_name) {
    Loaded l;
    l.bundle = make_bundle(dir.path(), name, fixture(fixture_name));
    l.binary = test::bundle_binary_path(l.bundle, name);
    return l;
}

// The trace file is opened once per process, so each trace is taken in a
// child process with its own environment.
std::vector<std::string> trace_of_load(const std::string& binary, const std::string& bundle, const std::string& file,
                                       pid_t* child_pid) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("ZENDRI_VST3_LOAD_TRACE", file.c_str(), 1);
        VST3Module module;
        ::_exit(module.load(binary, bundle) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    *child_pid = pid;
    return test::read_lines(file);
}

TEST(Vst3LoadTrace, SuccessfulLoadWritesEveryStep) {
    struct Case {
        const char* fixture;
        const char* entry_line;
    };
    for (const Case c : {Case{"zendri_test_probe_fixture", "module.bundleEntry call: ModuleEntry"},
                         Case{"zendri_test_probe_fixture_legacy", "module.bundleEntry call"}}) {
        TempDir dir;
        const Loaded l = lay_out(dir, "Traced", c.fixture);
        const std::string file = (dir.path() / "trace.log").string();
        std::ofstream(file) << "earlier line\n";  // the trace appends
        pid_t pid = 0;
        const std::vector<std::string> lines = trace_of_load(l.binary, l.bundle, file, &pid);
        const std::string p = "[pid " + std::to_string(pid) + "] ";
        EXPECT_EQ(lines, (std::vector<std::string>{"earlier line", p + "module.dlopen: " + l.binary,
                                                   p + "module.dlopen ok", p + "module.CFBundleCreate: " + l.bundle,
                                                   p + c.entry_line, p + "module.bundleEntry returned: true",
                                                   p + "module.GetPluginFactory call",
                                                   p + "module.GetPluginFactory ok"}));
    }
}

TEST(Vst3LoadTrace, FailedOpenAndMissingBundleAreTraced) {
    TempDir dir;
    const std::string file = (dir.path() / "trace.log").string();
    pid_t pid = 0;
    std::vector<std::string> lines = trace_of_load((dir.path() / "absent.so").string(), "", file, &pid);
    const std::string p = "[pid " + std::to_string(pid) + "] ";
    EXPECT_EQ(lines, (std::vector<std::string>{p + "module.dlopen: " + (dir.path() / "absent.so").string(),
                                               p + "module.dlopen FAILED"}));

    const Loaded l = lay_out(dir, "Plain", "zendri_test_probe_fixture");
    const std::string file2 = (dir.path() / "trace2.log").string();
    lines = trace_of_load(l.binary, (dir.path() / "Gone.vst3").string(), file2, &pid);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "[pid " + std::to_string(pid) + "] module.CFBundleCreate FAILED (dlopen-only)");
    EXPECT_EQ(lines[5], "[pid " + std::to_string(pid) + "] module.GetPluginFactory ok");

    // Without the variable nothing is written and nothing fails.
    EXPECT_EQ(vst3_trace_file(), nullptr);
    vst3_trace("step", "detail");
}

TEST(Vst3Module, LoadOutcomes) {
    struct Case {
        const char* name;  // the bundle name selects the fixture's behaviour
        const char* fixture;
        bool with_bundle;
        bool loads;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"Good", "zendri_test_probe_fixture", true, true, {"ModuleEntry", "GetPluginFactory"}},
        {"Good", "zendri_test_probe_fixture", false, true, {"GetPluginFactory"}},
        {"entry_refuses", "zendri_test_probe_fixture", true, false, {"ModuleEntry"}},
        {"entry_refuses", "zendri_test_probe_fixture_legacy", true, false, {"bundleEntry"}},
        {"null_factory", "zendri_test_probe_fixture", true, false, {"ModuleEntry", "GetPluginFactory"}},
        {"NoEntry", "zendri_test_no_entry", true, false, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string log = (dir.path() / "calls.log").string();
        ScopedEnv log_env("ZENDRI_TEST_FIXTURE_LOG", log.c_str());
        const Loaded l = lay_out(dir, c.name, c.fixture);
        VST3Module module;
        EXPECT_EQ(module.load(l.binary, c.with_bundle ? l.bundle : ""), c.loads) << c.name;
        EXPECT_EQ(module.loaded(), c.loads);
        EXPECT_EQ(module.path(), c.loads ? l.binary : "");
        EXPECT_EQ(test::read_lines(log), c.calls) << c.name << " " << c.fixture;
    }
    VST3Module module;
    EXPECT_FALSE(module.load("/nonexistent/x.so", ""));
    EXPECT_FALSE(module.loaded());

    // A probe goes on past a refused entry, but no exit follows it and the
    // next load tries the entry again (and is refused).
    TempDir dir;
    const std::string log = (dir.path() / "calls.log").string();
    ScopedEnv log_env("ZENDRI_TEST_FIXTURE_LOG", log.c_str());
    const Loaded refuses = lay_out(dir, "entry_refuses", "zendri_test_probe_fixture");
    scan_vst3_bundle_in_process(refuses.bundle);
    EXPECT_FALSE(module.load(refuses.binary, refuses.bundle));
    EXPECT_EQ(test::read_lines(log), (std::vector<std::string>{"ModuleEntry", "GetPluginFactory", "ModuleEntry"}));
}

TEST(Vst3Module, ReloadMoveAndUnloadKeepTheLibrary) {
    TempDir dir;
    const Loaded a = lay_out(dir, "First", "zendri_test_probe_fixture");
    const Loaded b = lay_out(dir, "Second", "zendri_test_probe_fixture");

    VST3Module module;
    ASSERT_TRUE(module.load(a.binary, a.bundle));
    Steinberg::IPluginFactory* first = module.factory();
    // The fixture's count: its own 1, the factory call's 1, the module's 1.
    EXPECT_EQ(first->addRef(), 4u);
    first->release();

    ASSERT_TRUE(module.load(b.binary, b.bundle));
    EXPECT_NE(module.factory(), first);
    EXPECT_EQ(first->addRef(), 3u);  // the first module's reference was released
    first->release();
    EXPECT_NE(dlopen(a.binary.c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);  // still loaded

    VST3Module moved(std::move(module));
    EXPECT_FALSE(module.loaded());
    EXPECT_EQ(module.path(), "");
    EXPECT_EQ(moved.path(), b.binary);
    EXPECT_EQ(moved.bundle(), "");  // the new owner starts without a bundle

    VST3Module target;
    ASSERT_TRUE(target.load(a.binary, ""));
    target = std::move(moved);
    EXPECT_EQ(target.path(), b.binary);
    // Loading added the factory call's and the module's references; move
    // assignment unloaded the target first, giving the module's back.
    EXPECT_EQ(first->addRef(), 4u);
    first->release();

    target.unload();
    EXPECT_FALSE(target.loaded());
    EXPECT_NE(dlopen(b.binary.c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);
}

// Instances of one bundle loaded on several threads at once, and a probe of
// the bundle while they hold it: one module entry for all of them, no exit
// under them. A plug-in's entry keeps process-wide state made for one call at
// a time, and its exit frees what their instances read.
TEST(Vst3Module, LoadsOnSeveralThreadsShareOneEntry) {
    TempDir dir;
    const std::string log = (dir.path() / "calls.log").string();
    ScopedEnv log_env("ZENDRI_TEST_FIXTURE_LOG", log.c_str());
    const Loaded l = lay_out(dir, "Shared", "zendri_test_probe_fixture");
    constexpr int kThreads = 8;
    std::vector<VST3Module> modules(kThreads);
    std::vector<char> loaded(kThreads, 0);
    {
        std::barrier meet(kThreads);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k)
            threads.emplace_back([&, k] {
                meet.arrive_and_wait();
                loaded[std::size_t(k)] = modules[std::size_t(k)].load(l.binary, l.bundle);
            });
        for (std::thread& t : threads) t.join();
    }
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), 1), kThreads);
    EXPECT_EQ(scan_vst3_bundle_in_process(l.bundle).size(), 2u);

    const std::vector<std::string> calls = test::read_lines(log);
    const auto seen = [&](const char* call) { return std::count(calls.begin(), calls.end(), call); };
    std::string all;
    for (const std::string& c : calls) all += c + " ";
    EXPECT_EQ(seen("ModuleEntry"), 1) << all;
    EXPECT_EQ(seen("ModuleExit"), 0) << all;
    EXPECT_EQ(seen("GetPluginFactory"), kThreads + 1) << all;
    EXPECT_EQ(calls.front(), "ModuleEntry") << all;

    // A library whose factory call has not returned (a licence check, a stuck
    // disk) holds up no other library's load: each library's calls are
    // serialised for it alone.
    int in[2], go[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(go), 0);
    const std::string gate = std::to_string(in[1]) + "," + std::to_string(go[0]);
    ScopedEnv gate_env("ZENDRI_TEST_FIXTURE_GATE", gate.c_str());
    const Loaded slow = lay_out(dir, "waits", "zendri_test_probe_fixture");
    const Loaded other = lay_out(dir, "Other", "zendri_test_probe_fixture");
    VST3Module slow_module, other_module;
    std::atomic<bool> slow_loaded{false}, other_done{false}, other_loaded{false};
    std::thread slow_load([&] { slow_loaded = slow_module.load(slow.binary, slow.bundle); });
    pollfd inside{in[0], POLLIN, 0};
    const bool slow_inside = ::poll(&inside, 1, 60000) == 1;
    std::thread other_load([&] {
        other_loaded = other_module.load(other.binary, other.bundle);
        other_done = true;
    });
    const bool other_on_its_own = slow_inside && test::wait_until([&] { return other_done.load(); });
    const char byte = 1;
    const bool released = ::write(go[1], &byte, 1) == 1;
    other_load.join();
    slow_load.join();
    for (int fd : {in[0], in[1], go[0], go[1]}) ::close(fd);
    ASSERT_TRUE(slow_inside) << "the held factory call was never reached";
    EXPECT_TRUE(released);
    EXPECT_TRUE(other_on_its_own) << "the load of another library waited for the held library's factory call";
    EXPECT_TRUE(other_loaded);
    EXPECT_TRUE(slow_loaded);
}

}  // namespace
}  // namespace zendri
