#include "engine/core/device_watch.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/kept_for_process.h"
#include "platform/audio_system/audio_system_turn.h"
#include "platform/midi/bounded_jack_client.h"

namespace zendri {

namespace {

constexpr std::chrono::seconds kReconnectInterval{1};

// ALSA's configuration text of a node, or "" when it has none.
std::string config_text(snd_config_t* top, const char* key) {
    snd_config_t* node = nullptr;
    if (snd_config_search(top, key, &node) < 0) return {};
    snd_output_t* out = nullptr;
    if (snd_output_buffer_open(&out) < 0) return {};
    std::string text;
    if (snd_config_save(node, out) >= 0) {
        char* buffer = nullptr;
        const size_t size = snd_output_buffer_string(out, &buffer);
        if (buffer) text.assign(buffer, size);
    }
    snd_output_close(out);
    return text;
}

// The default output as ALSA's configuration resolves it: the default PCM's
// definition and the default card. Re-read from the files when they changed.
std::string alsa_default_output() {
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0 || !top) return {};
    std::string key = config_text(top, "pcm.default") + "\n" + config_text(top, "defaults.pcm.card") + "\n" +
                      config_text(top, "defaults.pcm.device");
    snd_config_unref(top);
    if (const char* card = std::getenv("ALSA_CARD")) key += std::string("\nALSA_CARD=") + card;
    return key;
}

}  // namespace

DeviceListSnapshot alsa_device_list(const std::string& root) {
    namespace fs = std::filesystem;
    DeviceListSnapshot snapshot;
    std::error_code ec;
    if (fs::exists(root, ec)) {
        static const std::regex card("card([0-9]+)");
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::smatch m;
            const std::string name = it->path().filename().string();
            if (std::regex_match(name, m, card) && it->is_directory(ec)) snapshot.devices.push_back("alsa:hw:" + m[1].str());
        }
        if (ec) return snapshot;  // a listing cut short proves nothing
    }
    std::sort(snapshot.devices.begin(), snapshot.devices.end());
    snapshot.default_output = alsa_default_output();
    snapshot.valid = true;
    return snapshot;
}

std::string jack_server_in_environment() {
    const char* name = std::getenv("JACK_DEFAULT_SERVER");
    return name ? name : "";
}

namespace {

// A client of ours on `server` ("" for JACK's default), never starting one;
// nullptr too when the server does not let it in within the client limit.
jack_client_t* open_client(const char* name, const std::string& server) {
    return open_jack_client_within(name, server);
}

}  // namespace

bool jack_server_answers(const std::string& server, const std::string& client) {
    jack_client_t* probe = open_client("zendri-server-probe", server);
    if (!probe) return false;
    bool present = true;
    // On a look's own thread, which its caller may give up.
    if (!client.empty())
        present = audio_system::parked_on_abort([&] {
            char* uuid = jack_get_uuid_for_client_name(probe, client.c_str());
            if (uuid) jack_free(uuid);
            return uuid != nullptr;
        });
    close_jack_client_within(probe);
    return present;
}

bool JackServerPresence::open(const std::string& server) {
    close();
    jack_client_t* client = open_client("zendri-server-presence", server);
    if (!client) return false;
    gone_ = new std::atomic<bool>(false);
    jack_on_info_shutdown(
        client,
        [](jack_status_t, const char*, void* arg) {
            static_cast<std::atomic<bool>*>(arg)->store(true, std::memory_order_release);
        },
        gone_);
    client_ = client;
    return true;
}

namespace {

// `client` closed on a thread of its own, then `after`: both are the
// thread's from here on, so a close not back in time touches nothing of the
// caller's whenever it ends.
static_assert(kJackCloseLimit == kJackClientLimit, "one limit for every JACK client call of ours");

bool close_client_within(jack_client_t* client, const char* whose, std::function<void()> after = {}) {
    if (close_jack_client_within(client, std::move(after))) return true;
    std::fprintf(stderr, "AudioEngine: the JACK server does not let %s go; it is left to close once the server "
                         "answers\n", whose);
    return false;
}

}  // namespace

bool JackServerPresence::close() {
    jack_client_t* client = static_cast<jack_client_t*>(std::exchange(client_, nullptr));
    std::atomic<bool>* gone = std::exchange(gone_, nullptr);
    if (!client) {
        delete gone;
        return true;
    }
    // The shutdown notice may write the flag until the close returns.
    return close_client_within(client, "the presence client", [gone] { delete gone; });
}

void JackServerPresence::leave_open() {
    // The client left open may still hear its server's shutdown and write
    // the flag.
    if (gone_) keep_for_process(std::shared_ptr<std::atomic<bool>>(gone_));
    client_ = nullptr;
    gone_ = nullptr;
}

std::string alsa_device_key(const std::string& device_name) {
    static const std::regex hw("\\(hw:([0-9]+),[0-9]+\\)");
    std::smatch m;
    if (!std::regex_search(device_name, m, hw)) return {};
    return "alsa:hw:" + m[1].str();
}

// A client of our own on the server the stream's client runs on: PortAudio
// keeps its JACK client to itself, so the server's rate and shutdown are
// watched through a second one. It has no ports and is never activated, so it
// costs the server's graph nothing; the notifications reach it regardless.
struct DeviceWatch::Jack {
    jack_client_t* client = nullptr;
    std::atomic<bool> lost{false};
    bool reported_lost = false;
    std::atomic<bool> registering{false};
    std::chrono::steady_clock::time_point next_attempt{};
    std::atomic<DeviceWatch*> owner{nullptr};

    static void on_shutdown(jack_status_t, const char*, void* arg) {
        static_cast<Jack*>(arg)->lost.store(true, std::memory_order_release);
    }
    static int on_rate(jack_nframes_t rate, void* arg) {
        auto* self = static_cast<Jack*>(arg);
        DeviceWatch* owner = self->owner.load(std::memory_order_acquire);
        if (!self->registering && owner) owner->report_(DeviceProperty::NominalSampleRate, true, static_cast<double>(rate));
        return 0;
    }

    // On the first connection the server runs at the stream's own rate (the
    // stream would not have opened otherwise), and the engine may not have
    // taken that rate yet; a reconnection reports the server's rate.
    bool connect(const std::string& server, bool report_rate) {
        client = open_client("zendri-device-watch", server);
        if (!client) return false;
        jack_on_info_shutdown(client, &Jack::on_shutdown, this);
        // Some servers call back at once with the current rate: kept quiet,
        // the rate is read below instead.
        registering = true;
        jack_set_sample_rate_callback(client, &Jack::on_rate, this);
        registering = false;
        if (report_rate)
            owner.load()->report_(DeviceProperty::NominalSampleRate, true,
                                  static_cast<double>(jack_get_sample_rate(client)));
        return true;
    }
    // False when the server did not let the client go in time.
    bool close() {
        if (!client) return true;
        return close_client_within(std::exchange(client, nullptr), "the device watch's client");
    }
};

DeviceWatch::DeviceWatch(Config config, Report report, std::function<void()> tick)
    : config_(std::move(config)), report_(std::move(report)), tick_(std::move(tick)) {
    if (!config_.source) config_.source = [] { return alsa_device_list(); };
    if (config_.jack) {
        jack_ = std::make_unique<Jack>();
        jack_->owner = this;
        // A server that cannot be reached now is the stream's own problem; the
        // watch keeps trying, as it does after a shutdown.
        jack_->connect(config_.jack_server, false);
    }
    // The first look is the baseline for the default output.
    poll_list();
    thread_ = std::thread([this] { run(); });
}

void DeviceWatch::leave_jack_client_open() {
    std::lock_guard<std::mutex> lock(mutex_);
    leave_client_ = true;
}

DeviceWatch::~DeviceWatch() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (!jack_) return;
    // The client may still call back once its server answers again, whether
    // it is left open or its close is not back in time: it keeps what it
    // points to, and reports to no one.
    jack_->owner.store(nullptr, std::memory_order_release);
    if (!leave_client_ && jack_->close()) return;
    keep_for_process(std::shared_ptr<Jack>(jack_.release()));
}

void DeviceWatch::poll_list() {
    const DeviceListSnapshot now = config_.source();
    if (!now.valid) return;
    if (!have_default_) {
        default_output_ = now.default_output;
        have_default_ = true;
    } else if (now.default_output != default_output_) {
        default_output_ = now.default_output;
        report_(DeviceProperty::DefaultOutput, true, 0.0);
    }
    for (const std::string& key : config_.watched_keys) {
        if (key.empty() || std::find(gone_.begin(), gone_.end(), key) != gone_.end()) continue;
        if (std::find(now.devices.begin(), now.devices.end(), key) == now.devices.end()) {
            gone_.push_back(key);
            report_(DeviceProperty::Alive, true, 0.0);
        }
    }
}

void DeviceWatch::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        wake_.wait_for(lock, config_.period, [this] { return quit_; });
        if (quit_) break;
        lock.unlock();
        if (jack_) {
            if (jack_->lost.load(std::memory_order_acquire) && jack_->client) {
                // Closed here: JACK forbids closing from its own callback.
                jack_->close();
                if (!jack_->reported_lost) {
                    jack_->reported_lost = true;
                    report_(DeviceProperty::Alive, true, 0.0);
                }
            }
            // A server that came back (restarted, possibly at another rate)
            // reports its rate on connecting. The stream itself stays dead.
            // Each failed attempt makes JACK print several lines, hence the
            // spacing.
            const auto now = std::chrono::steady_clock::now();
            if (!jack_->client && now >= jack_->next_attempt) {
                jack_->next_attempt = now + kReconnectInterval;
                if (jack_->connect(config_.jack_server, true)) jack_->lost.store(false, std::memory_order_release);
            }
        }
        poll_list();
        if (tick_) tick_();
        lock.lock();
    }
}

}  // namespace zendri
