#include "platform/audio_system/jack_server_process.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zendri::audio_system {
namespace {

// The server's request socket, where the JACK library connects every client
// (the same folder and name the library builds: '/' and '\' in the name
// become '_'; a server for every user leaves the user id out).
std::string socket_path(const std::string& name, bool every_user) {
    std::string rewritten = name;
    for (char& c : rewritten)
        if (c == '/' || c == '\\') c = '_';
    return "/dev/shm/jack_" + rewritten + (every_user ? "" : "_" + std::to_string(::getuid())) + "_0";
}

// The process listening on `path`: the kernel records it for the connecting
// end at once, so a server that does not accept (a frozen one) is seen too.
// The connection is closed unused, as the library's own look for a running
// server does; it never waits (a full backlog only hides the server).
pid_t listener(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return 0;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    pid_t found = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) found = peer.pid;
    }
    ::close(fd);
    return found;
}

}  // namespace

pid_t jack_server_process(const std::string& name) {
    if (const pid_t found = listener(socket_path(name, false))) return found;
    return listener(socket_path(name, true));
}

std::optional<std::int64_t> processor_time(pid_t process) {
    if (process <= 0) return std::nullopt;
    clockid_t clock;
    timespec now{};
    if (::clock_getcpuclockid(process, &clock) != 0 || ::clock_gettime(clock, &now) != 0) return std::nullopt;
    return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

bool may_run(pid_t process) {
    if (process <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(process));
    std::FILE* file = std::fopen(path, "re");
    if (!file) return false;
    char text[512] = "";
    const size_t length = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[length] = '\0';
    // "pid (name) state ...": the name may hold anything, ')' included.
    const char* end = std::strrchr(text, ')');
    if (!end || end[1] != ' ') return false;
    const char state = end[2];
    return state != 'T' && state != 't' && state != 'Z' && state != 'X' && state != '\0';
}

}  // namespace zendri::audio_system
