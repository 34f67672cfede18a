#include "platform/midi/bounded_jack_client.h"

#include <memory>
#include <mutex>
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

}  // namespace

jack_client_t* open_jack_client_within(const char* name, const std::string& server,
                                       std::function<bool(jack_client_t*)> prepare, std::function<void()> dropped) {
    auto opening = std::make_shared<Opening>();
    const BoundedCall call([opening, name = std::string(name), server, prepare = std::move(prepare),
                            dropped = std::move(dropped)] {
        jack_client_t* client = open_now(name.c_str(), server);
        if (client && prepare && !prepare(client)) {
            jack_client_close(client);
            client = nullptr;
        }
        bool handed = false;
        {
            std::lock_guard<std::mutex> lock(opening->mutex);
            opening->returned = true;
            handed = client && !opening->given_up;
            if (handed) opening->client = client;
        }
        if (handed) return;
        if (client) jack_client_close(client);
        if (dropped) dropped();
    });
    call.wait(kJackClientLimit);
    std::lock_guard<std::mutex> lock(opening->mutex);
    if (!opening->returned) opening->given_up = true;
    return opening->client;
}

bool close_jack_client_within(jack_client_t* client, std::function<void()> after) {
    const BoundedCall closing([client, after = std::move(after)] {
        if (client) jack_client_close(client);
        if (after) after();
    });
    return closing.wait(kJackClientLimit);
}

}  // namespace zendri
