#include "engine/bindings/module_function_bindings.h"

#include <portaudio.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "engine/core/audio_system_users.h"
#include "engine/graph/control_mutex.h"
#include "engine/media/offline_varispeed.h"
#include "engine/media/stretch/stretch_engine.h"

namespace zendri::bindings {

namespace {

// Holds one PortAudio initialisation for the length of a query. One not
// counted is refused with its reason (PortAudio's error, "Device busy" for a
// turn or set-up that did not come in time, or an audio system out of reach),
// and the query reads nothing of an audio system another thread is setting
// up or taking down. The whole query runs with the interpreter lock let go:
// the turn and the set-up may wait on a server.
struct AudioSystemScope {
    BlockingWait waiting;
    std::string refusal;
    bool held = count_audio_system_user(&refusal, true);
    AudioSystemScope() {
        if (!held) throw std::runtime_error(refusal);
    }
    ~AudioSystemScope() {
        if (held) release_audio_system_user(true);
    }
};

constexpr std::size_t kCrashStackBytes = 65536;
alignas(16) char crash_stack[kCrashStackBytes];

void crash_exit(int sig) { _exit(128 + sig); }

}  // namespace

std::vector<AudioDeviceInfo> enumerate_devices() {
    AudioSystemScope scope;
    return zendri::enumerate_devices();
}

int default_output_device() {
    AudioSystemScope scope;
    return zendri::default_output_device();
}

int default_input_device() {
    AudioSystemScope scope;
    return zendri::default_input_device();
}

void install_crash_exit_handler() {
    stack_t ss{};
    ss.ss_sp = crash_stack;
    ss.ss_size = kCrashStackBytes;
    ss.ss_flags = 0;
    sigaltstack(&ss, nullptr);
    struct sigaction sa{};
    sa.sa_handler = crash_exit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigaction(sig, &sa, nullptr);
}

std::uint64_t read_current_fp_mode() noexcept { return _mm_getcsr(); }

std::uint64_t process_rss_bytes() noexcept {
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f) return 0;
    char text[128];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    const char* p = text;
    const char* end = text + n;
    std::uint64_t size = 0, resident = 0;
    auto r = std::from_chars(p, end, size);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != ' ') return 0;
    r = std::from_chars(r.ptr + 1, end, resident);
    if (r.ec != std::errc()) return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? resident * static_cast<std::uint64_t>(page) : 0;
}

std::vector<float> stretch_buffer(const std::vector<float>& samples, int channels, double sample_rate, double ratio,
                                  double semitones, const std::string& mode) {
    if (mode == "varispeed") return varispeed_buffer_offline(samples, channels, ratio);
    const auto quality = mode == "cheaper" ? StretchQuality::Cheaper : StretchQuality::Default;
    return stretch_buffer_offline(samples, channels, sample_rate, ratio, semitones, quality);
}

std::pair<int, int> stretch_latencies(int channels, double sample_rate) {
    StretchEngine engine;
    engine.configure(channels, sample_rate, StretchQuality::Default);
    return {engine.input_latency(), engine.output_latency()};
}

}  // namespace zendri::bindings
