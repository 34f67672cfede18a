#include "platform/midi/bounded_jack_client.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <map>
#include <utility>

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
    jack_status_t status{};
    return server.empty() ? jack_client_open(name, JackNoStartServer, &status)
                          : jack_client_open(name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                             &status, server.c_str());
}

// The servers an open was given up on, by the name libjack resolves, with
// how many such opens are still inside each: a server is silent only until
// they are all back (it answers again).
struct SilentServers {
    std::mutex mutex;
    std::map<std::string, int> opens_inside;
};

SilentServers& silent_servers() {
    static auto* servers = new SilentServers;  // for the process: given-up opens outlive statics
    return *servers;
}

std::string resolved(const std::string& server) {
    if (!server.empty()) return server;
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    return named && *named ? named : "default";
}

}  // namespace

bool jack_server_silent(const std::string& server) {
    SilentServers& silent = silent_servers();
    std::lock_guard<std::mutex> lock(silent.mutex);
    return silent.opens_inside.count(resolved(server)) != 0;
}

jack_client_t* open_jack_client_within(const char* name, const std::string& server,
                                       std::function<bool(jack_client_t*)> prepare, std::function<void()> dropped) {
    if (jack_server_silent(server)) return nullptr;
    auto opening = std::make_shared<Opening>();
    const std::string silent_name = resolved(server);
    const BoundedCall call([opening, name = std::string(name), server, silent_name, prepare = std::move(prepare),
                            dropped = std::move(dropped)] {
        jack_client_t* client = open_now(name.c_str(), server);
        if (client && prepare && !prepare(client)) {
            jack_client_close(client);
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
        if (handed) return;
        if (client) jack_client_close(client);
        if (dropped) dropped();
        // Back, and its client let go: the server answers again.
        if (given_up) {
            SilentServers& silent = silent_servers();
            std::lock_guard<std::mutex> lock(silent.mutex);
            const auto it = silent.opens_inside.find(silent_name);
            if (it != silent.opens_inside.end() && --it->second == 0) silent.opens_inside.erase(it);
        }
    });
    call.wait(kJackClientLimit);
    std::lock_guard<std::mutex> lock(opening->mutex);
    if (opening->returned) return opening->client;
    opening->given_up = true;
    // Counted before the open can see it given up, so its return finds the count.
    SilentServers& silent = silent_servers();
    std::lock_guard<std::mutex> silent_lock(silent.mutex);
    ++silent.opens_inside[silent_name];
    return nullptr;
}

bool close_jack_client_within(jack_client_t* client, std::function<void()> after) {
    const BoundedCall closing([client, after = std::move(after)] {
        if (client) jack_client_close(client);
        if (after) after();
    });
    return closing.wait(kJackClientLimit);
}

}  // namespace zendri
