/*
 * Runs a helper script through a shell to start and stop a private JACK server, and learns the
 * server's name from the script's output. A successful start() sets name_ and the process
 * environment; stop() needs name_ to know what to end. The remaining functions query PortAudio's
 * device list and repeat a caller's look.
 */
#include "engine/core/jack_test_server.h"

#include <portaudio.h>

#include <array>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/source_dir.h"

namespace zendri::test {

namespace {

std::string run(const std::string& command, int& status) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    std::array<char, 256> chunk{};
    while (fgets(chunk.data(), static_cast<int>(chunk.size()), pipe)) output += chunk.data();
    status = pclose(pipe);
    return output;
}

// Tells apart unnamed servers of one process; the pid in the name tells processes apart.
int servers_started = 0;


}  // namespace

JackTestServer::~JackTestServer() { stop(); }

std::string JackTestServer::start(const std::string& name, int rate) {
    int status = 0;
    // Names are our own ("zendri-..."): no quoting is needed.
    const std::string out =
        run(test::shell_source_path("tools/jack-test-server") + " start " + (name.empty() ? "zendri-test-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(++servers_started)
                                               : name) +
                " " + std::to_string(rate) + " 2>&1",
            status);
    const std::string key = "export JACK_DEFAULT_SERVER=";
    const auto at = out.find(key);
    if (status != 0 || at == std::string::npos) return "jack-test-server failed: " + out;
    auto end = out.find('\n', at);
    // With the key at 0 and the newline at 43, 43 - 0 - 27 leaves a 16-character name.
    name_ = out.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
    setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    // Keep the audio system's JACK client from starting a server of its own.
    setenv("JACK_NO_START_SERVER", "1", 1);
    return {};
}

void JackTestServer::stop() {
    // Lets the destructor follow an explicit stop(), or a first start that failed, without running
    // the script.
    if (name_.empty()) return;
    int status = 0;
    run(test::shell_source_path("tools/jack-test-server") + " stop " + name_ + " 2>&1", status);
    name_.clear();
}

int jack_device_index() {
    const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    if (api < 0) return -1;
    const PaHostApiInfo* info = Pa_GetHostApiInfo(api);
    if (!info || info->deviceCount < 1) return -1;
    // Device 0 counts within the JACK host API; callers need PortAudio's global index.
    return Pa_HostApiDeviceIndexToDeviceIndex(api, 0);
}

// Ten looks sleep nine times, 1.8 s in all; zero looks still makes one.
bool look_again_for_jack(const std::function<bool()>& look, int looks) {
    for (int attempt = 1;; ++attempt) {
        if (look()) return true;
        if (attempt >= looks) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

}  // namespace zendri::test
