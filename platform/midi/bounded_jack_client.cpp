#include "platform/midi/bounded_jack_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <map>
#include <utility>
#include <vector>

#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_call.h"

namespace zendri {

namespace {

// What an open's thread and its caller share: whichever comes second (the
// open's return, or the caller giving up) decides who owns the client.
struct Opening {
    std::mutex mutex;
    bool returned = false;
    bool given_up = false;
    jack_client_t* client = nullptr;
};

jack_client_t* open_now(const char* name, const std::string& server) {
    return audio_system::parked_on_abort([&] {
        jack_status_t status{};
        return server.empty() ? jack_client_open(name, JackNoStartServer, &status)
                              : jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                                 &status, server.c_str());
    });
}

void close_now(jack_client_t* client) {
    audio_system::parked_on_abort([client] { jack_client_close(client); });
}

// The servers a call (an open, a client's request) was given up on, by the
// name libjack resolves, with how many such calls are still inside each: a
// server is silent only until they are all back (it answers again).
struct SilentServers {
    std::mutex mutex;
    std::map<std::string, int> calls_inside;
};

SilentServers& silent_servers() {
    static auto* servers = new SilentServers;  // for the process: given-up calls outlive statics
    return *servers;
}

void given_up_on(const std::string& resolved_name) {
    SilentServers& silent = silent_servers();
    std::lock_guard<std::mutex> lock(silent.mutex);
    ++silent.calls_inside[resolved_name];
}

void given_up_call_back(const std::string& resolved_name) {
    SilentServers& silent = silent_servers();
    std::lock_guard<std::mutex> lock(silent.mutex);
    const auto it = silent.calls_inside.find(resolved_name);
    if (it != silent.calls_inside.end() && --it->second == 0) silent.calls_inside.erase(it);
}

std::string resolved(const std::string& server) {
    if (!server.empty()) return server;
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    return named && *named ? named : "default";
}

std::atomic<int> g_requests_waited_for{0};
std::atomic<int> g_opens_asked{0};

// The opens and closes inside the JACK library, by the server each is on
// and the process that made it (a forked child's copy holds its parent's,
// which it never waits for); and the server each client handed over is on,
// for its close.
struct ClientCalls {
    struct Inside {
        std::string server;
        pid_t in;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Inside> inside;
    std::uint64_t next = 0;
    std::map<jack_client_t*, std::string> opened_on;
};

ClientCalls& client_calls() {
    static auto* calls = new ClientCalls;  // for the process: calls given up outlive statics
    return *calls;
}

std::string opened_on(jack_client_t* client, bool forget) {
    ClientCalls& calls = client_calls();
    std::lock_guard<std::mutex> lock(calls.mutex);
    const auto it = calls.opened_on.find(client);
    if (it == calls.opened_on.end()) return "";
    std::string server = it->second;
    if (forget) calls.opened_on.erase(it);
    return server;
}

}  // namespace

std::shared_ptr<void> jack_client_call_inside(const std::string& server) {
    ClientCalls& calls = client_calls();
    std::lock_guard<std::mutex> lock(calls.mutex);
    const std::uint64_t id = calls.next++;
    calls.inside.emplace(id, ClientCalls::Inside{resolved(server), ::getpid()});
    return std::shared_ptr<void>(nullptr, [id](void*) {
        ClientCalls& calls = client_calls();
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.inside.erase(id);
        calls.changed.notify_all();
    });
}

void jack_client_calls_before_fork() { client_calls().mutex.lock(); }

void jack_client_calls_after_fork() { client_calls().mutex.unlock(); }

void jack_silent_servers_before_fork() { silent_servers().mutex.lock(); }

void jack_silent_servers_after_fork() { silent_servers().mutex.unlock(); }

bool jack_client_calls_left_by_parent() {
    ClientCalls& calls = client_calls();
    std::lock_guard<std::mutex> lock(calls.mutex);
    return std::any_of(calls.inside.begin(), calls.inside.end(),
                       [](const auto& call) { return call.second.in != ::getpid(); });
}

void await_jack_client_calls_for_exit() {
    ClientCalls& calls = client_calls();
    const auto until = std::chrono::steady_clock::now() + kJackClientLimit;
    // Each server's process is looked for once: a frozen one's request queue
    // may fill, and hide it.
    std::map<std::string, int> process;
    std::unique_lock<std::mutex> lock(calls.mutex);
    for (;;) {
        std::vector<std::string> servers;
        for (const auto& [id, call] : calls.inside)
            if (call.in == ::getpid()) servers.push_back(call.server);
        if (servers.empty()) return;
        lock.unlock();
        bool runs = false;
        for (const std::string& server : servers) {
            auto it = process.find(server);
            if (it == process.end())
                it = process.emplace(server, zendri_audio_system_jack_server_process(server.c_str())).first;
            if (it->second > 0 && zendri_audio_system_process_may_run(it->second)) runs = true;
        }
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        if (!runs || now >= until) return;
        calls.changed.wait_until(lock, std::min(now + std::chrono::milliseconds(100), until));
    }
}

bool jack_server_silent(const std::string& server) {
    SilentServers& silent = silent_servers();
    std::lock_guard<std::mutex> lock(silent.mutex);
    return silent.calls_inside.count(resolved(server)) != 0;
}

jack_client_t* open_jack_client_within(const char* name, const std::string& server,
                                       std::function<bool(jack_client_t*)> prepare, std::function<void()> dropped) {
    if (jack_server_silent(server) || jack_client_calls_left_by_parent()) {
        // Refused before any client: no callback was given what `prepare`
        // would give it, so it is let go here, at once.
        if (dropped) dropped();
        return nullptr;
    }
    g_opens_asked.fetch_add(1);
    auto opening = std::make_shared<Opening>();
    const std::string silent_name = resolved(server);
    const BoundedCall call([opening, name = std::string(name), server, silent_name, prepare = std::move(prepare),
                            dropped = std::move(dropped), inside = jack_client_call_inside(server)] {
        jack_client_t* client = open_now(name.c_str(), server);
        if (client && prepare && !prepare(client)) {
            close_now(client);
            client = nullptr;
        }
        bool handed = false, given_up = false;
        {
            std::lock_guard<std::mutex> lock(opening->mutex);
            opening->returned = true;
            given_up = opening->given_up;
            handed = client && !given_up;
            if (handed) opening->client = client;
        }
        if (handed) {
            ClientCalls& calls = client_calls();
            std::lock_guard<std::mutex> lock(calls.mutex);
            calls.opened_on[client] = silent_name;
        }
        if (handed) return;
        if (client) close_now(client);
        if (dropped) dropped();
        // Back, and its client let go: the server answers again.
        if (given_up) given_up_call_back(silent_name);
    });
    call.wait(kJackClientLimit);
    std::lock_guard<std::mutex> lock(opening->mutex);
    if (opening->returned) return opening->client;
    opening->given_up = true;
    // Counted before the open can see it given up, so its return finds the count.
    given_up_on(silent_name);
    return nullptr;
}

JackRequest ask_jack_server_within(const std::string& server, std::function<void()> request,
                                   std::function<void()> late) {
    if (jack_server_silent(server)) return JackRequest::Refused;
    struct Asking {
        std::mutex mutex;
        bool returned = false;
        bool given_up = false;
    };
    auto asking = std::make_shared<Asking>();
    const std::string silent_name = resolved(server);
    const BoundedCall call([asking, silent_name, request = std::move(request), late = std::move(late)] {
        request();
        {
            std::lock_guard<std::mutex> lock(asking->mutex);
            asking->returned = true;
            if (!asking->given_up) return;
        }
        if (late) late();
        given_up_call_back(silent_name);
    });
    g_requests_waited_for.fetch_add(1);
    call.wait(kJackClientLimit);
    g_requests_waited_for.fetch_sub(1);
    std::lock_guard<std::mutex> lock(asking->mutex);
    if (asking->returned) return JackRequest::Answered;
    asking->given_up = true;
    // Counted before the request can see it given up, so its return finds the count.
    given_up_on(silent_name);
    return JackRequest::GivenUp;
}

int jack_requests_waited_for() { return g_requests_waited_for.load(); }
int jack_opens_asked() { return g_opens_asked.load(); }

bool close_jack_client_within(jack_client_t* client, std::function<void()> after) {
    const BoundedCall closing([client, after = std::move(after),
                               inside = jack_client_call_inside(opened_on(client, true))] {
        if (client) close_now(client);
        if (after) after();
    });
    return closing.wait(kJackClientLimit);
}

}  // namespace zendri
