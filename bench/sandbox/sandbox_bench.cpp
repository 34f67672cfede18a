// One block of the gain plug-in (built at start-up with the third-party
// framework dpf-source) hosted in process and in a sandbox worker, at 64 and
// 256 frames. The sandbox's round trip is set by its polling: the host sleeps
// 200 microseconds between looks at the worker's answer. The floor of any
// wake-up design is a bare eventfd ping-pong with another process, measured
// beside it.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "engine/hosting/plugin_sandbox_host.h"
#include "engine/hosting/vst3_backend.h"
#include "engine/hosting/vst3_discovery.h"
#include "engine/hosting/vst3_test_support.h"

namespace zendri {
namespace {

struct Plugin {
    Plugin() {
        std::string log;
        bundle = test::build_dpf_bundle(ZENDRI_DPF_GAIN_SOURCE, "zendri_dpf_gain", ZENDRI_DPF_BUILD_DIR, log);
        if (bundle.empty()) {
            std::fprintf(stderr, "building the DPF gain plug-in failed:\n%s\n", log.c_str());
            return;
        }
        const auto list = scan_vst3_bundle_in_process(bundle);
        if (list.size() == 1) uid = tuid_to_hex(list[0].uid);
    }
    std::string bundle, uid;
};

Plugin& plugin() {
    static Plugin p;
    return p;
}

std::vector<float> signal(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    return v;
}

void BM_InProcess(benchmark::State& state) {
    Plugin& p = plugin();
    std::string error;
    auto b = p.uid.empty() ? nullptr : VST3Backend::load(p.bundle, p.uid, nullptr, [] { return 0u; }, error);
    if (!b || !b->activate(48000.0, 256)) {
        state.SkipWithError("the gain plug-in is not available");
        return;
    }
    const auto frames = static_cast<std::int32_t>(state.range(0));
    std::vector<float> l = signal(256), r = signal(256), ol(256), or_(256);
    float* ins[2] = {l.data(), r.data()};
    float* outs[2] = {ol.data(), or_.data()};
    for (auto _ : state) {
        b->process(ins, outs, frames, nullptr, 0);
        benchmark::DoNotOptimize(ol.data());
    }
}
BENCHMARK(BM_InProcess)->Arg(64)->Arg(256);

void BM_Sandboxed(benchmark::State& state) {
    Plugin& p = plugin();
    PluginSandboxHost host;
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    if (p.uid.empty() || !host.start(p.bundle, "vst3:" + p.uid, 256, ZENDRI_SANDBOX_WORKER, "/", 10.0) ||
        !host.reconfigure(48000.0, 256, latency, tail)) {
        state.SkipWithError("the sandbox worker did not start");
        return;
    }
    const auto frames = static_cast<std::int32_t>(state.range(0));
    std::vector<float> block = signal(512);
    for (auto _ : state) benchmark::DoNotOptimize(host.process(block.data(), frames, 5.0));
}
BENCHMARK(BM_Sandboxed)->Arg(64)->Arg(256)->UseRealTime();

// The floor: a wake-up through eventfds to a process that answers at once.
void BM_EventfdPingPong(benchmark::State& state) {
    const int ping = ::eventfd(0, 0), pong = ::eventfd(0, 0);
    const pid_t child = ::fork();
    if (child == 0) {
        std::uint64_t v;
        while (::read(ping, &v, sizeof v) == sizeof v) {
            if (v == 2) ::_exit(0);
            if (::write(pong, &v, sizeof v) != sizeof v) ::_exit(1);
        }
        ::_exit(1);
    }
    std::uint64_t one = 1, v = 0;
    for (auto _ : state) {
        if (::write(ping, &one, sizeof one) != sizeof one || ::read(pong, &v, sizeof v) != sizeof v) break;
    }
    const std::uint64_t quit = 2;
    if (::write(ping, &quit, sizeof quit) != sizeof quit) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ping);
    ::close(pong);
}
BENCHMARK(BM_EventfdPingPong)->UseRealTime();

}  // namespace
}  // namespace zendri
