// A private JACK server (started by tools/jack-test-server) frozen for a
// test's scope: stopped with SIGSTOP, resumed on every way out, so that a call
// still waiting for it ends once it answers. Declare it after the thread
// holder whose threads wait for the server: it is resumed before they are
// joined. Header-only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zendri::test {

// The process of the server tools/jack-test-server started under `name`
// (it keeps the pid in its state folder); 0 when none is known.
inline pid_t jack_test_server_pid(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string path = (runtime ? runtime : "/tmp") + std::string("/zendri-jack/") + name + ".pid";
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return 0;
    int pid = 0;
    if (std::fscanf(file, "%d", &pid) != 1) pid = 0;
    std::fclose(file);
    return pid;
}

class FrozenJackServer {
public:
    explicit FrozenJackServer(const std::string& name) : pid_(jack_test_server_pid(name)) {
        frozen_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0;
    }
    ~FrozenJackServer() {
        if (frozen_) ::kill(pid_, SIGCONT);
    }
    FrozenJackServer(const FrozenJackServer&) = delete;
    FrozenJackServer& operator=(const FrozenJackServer&) = delete;
    bool frozen() const { return frozen_; }

private:
    pid_t pid_;
    bool frozen_ = false;
};

}  // namespace zendri::test
