#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process_thread.h"

namespace zendri {

// What one look at the system's devices shows: every device present by a
// stable key, and the key of the system's default output ("" when it cannot be
// known). A look that failed (`valid` false) concludes nothing.
struct DeviceListSnapshot {
    bool valid = false;
    std::string default_output;
    std::vector<std::string> devices;
};
using DeviceListSource = std::function<DeviceListSnapshot()>;

// The sound cards the kernel has (`<root>/cardN` folders, keyed "alsa:hw:N")
// and the default output as ALSA's configuration defines it (the default PCM,
// card and device, and ALSA_CARD). A missing root (no sound cards at all) is a
// valid, empty list.
DeviceListSnapshot alsa_device_list(const std::string& root = "/proc/asound");

// The device-list key of a PortAudio ALSA device, from the "(hw:N,M)" its name
// carries; "" for virtual devices (default, pulse, dmix), which cannot vanish.
std::string alsa_device_key(const std::string& device_name);

// The JACK server a client opened now would reach ("" for JACK's default).
std::string jack_server_in_environment();

// As long as a caller waits for a JACK client of ours to close: a server that
// does not answer (frozen) would hold the close for as long as it stays so.
constexpr std::chrono::seconds kJackCloseLimit{10};

// Whether the JACK server `server` ("" for JACK's default) accepts a client
// now and, unless `client` is "", still has the client of that name; a server
// that is gone answers false without being started.
bool jack_server_answers(const std::string& server, const std::string& client = "");

// Whether the JACK server a client of the audio system was opened on has
// gone since: a small client of ours, opened beside it, hears the server's
// shutdown. Once gone it stays gone, even when a server of the same name
// starts again: the audio system's client belongs to the one that went, and
// closing it would call into that server.
class JackServerPresence {
public:
    JackServerPresence() = default;
    ~JackServerPresence() { close(); }
    JackServerPresence(const JackServerPresence&) = delete;
    JackServerPresence& operator=(const JackServerPresence&) = delete;
    // Starts watching `server` ("" for JACK's default); false when it does not
    // answer (then nothing is watched and `gone` stays false).
    bool open(const std::string& server);
    bool watching() const { return client_ != nullptr; }
    bool gone() const { return gone_ && gone_->load(std::memory_order_acquire); }
    // Closes the client on a thread of its own, waiting kJackCloseLimit at
    // most: false (with the reason on stderr) when its server did not let
    // it go by then; the close ends on its own once the server answers.
    bool close();
    // Forgets the client without closing it (its server does not answer);
    // what its shutdown notice writes to stays with it, for the rest of the
    // process.
    void leave_open();

private:
    void* client_ = nullptr;
    std::atomic<bool>* gone_ = nullptr;  // written by the client's shutdown notice
};

// The device properties the watch reports, as the device listeners see them.
enum class DeviceProperty { DefaultOutput, NominalSampleRate, Alive };

// Watches the devices a stream runs on from a control-side thread of its own:
// polls the device list for the default output and for an opened device that
// vanished, watches a JACK server through a small client of its own (its
// sample-rate and shutdown callbacks, then reconnects to read the rate of a
// restarted server), and runs `tick` every period (the stream's liveness poll).
// Reports go to `report(property, read_ok, value)`: each change of the default
// output once, a vanished device or a lost server once.
class DeviceWatch {
public:
    using Report = std::function<void(DeviceProperty, bool read_ok, double value)>;
    struct Config {
        std::vector<std::string> watched_keys;  // opened devices by device-list key
        bool jack = false;                      // the stream runs on a JACK server
        std::string jack_server;                // its name ("": JACK's default)
        DeviceListSource source;                // null: the ALSA list
        std::chrono::milliseconds period{250};
    };

    DeviceWatch(Config config, Report report, std::function<void()> tick);
    ~DeviceWatch();
    // Its JACK client is left open when the watch goes: a server that does
    // not answer would hold the close for as long. Otherwise the watch's end
    // closes it, waiting kJackCloseLimit at most.
    void leave_jack_client_open();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

private:
    struct Jack;
    void run();
    void poll_list();

    Config config_;
    Report report_;
    std::function<void()> tick_;
    std::unique_ptr<Jack> jack_;
    std::string default_output_;
    bool have_default_ = false;
    std::vector<std::string> gone_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool leave_client_ = false;
    ProcessThread thread_;
};

}  // namespace zendri
