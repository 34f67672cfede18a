#include "platform/midi/jack_backend.h"

#include "platform/audio_system/audio_system_turn.h"
#include "platform/lockfree/spsc_ring.h"
#include "platform/midi/bounded_call.h"
#include "platform/midi/bounded_jack_client.h"
#include "platform/midi/midi_client.h"
#include "platform/process/process_thread.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <semaphore.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <ctime>
#include <utility>
#include <vector>

namespace zendri::midi {

std::uint64_t host_time_ns();

namespace {

constexpr int kPorts = 64;
constexpr std::size_t kEventBytes = 64;  // longer events (system exclusive) are split

struct Event {
    std::uint64_t time_ns = 0;
    std::uint16_t length = 0;
    std::uint8_t port = 0;
    std::uint8_t bytes[kEventBytes] = {};
};

// Room for `Events` events: the ring keeps one slot free.
template <std::size_t Events>
using Ring = SpscRing<Event, Events + 1>;

struct InSlot {
    std::atomic<jack_port_t*> port{nullptr};
    std::string source;
    std::atomic<std::uint64_t> lost{0};  // events the process callback could not queue
    std::uint64_t lost_reported = 0;     // reader thread
};

struct OutSlot {
    std::atomic<jack_port_t*> port{nullptr};
    std::string destination;
    Ring<1024> queue;  // producer: senders (serialised by the mutex); consumer: the process callback
    std::atomic<std::uint64_t> lost{0};  // events JACK refused into the port's buffer
};

}  // namespace

struct JackBackend::State {
    jack_client_t* client = nullptr;
    std::string server;  // as jack_server_name gives it
    std::mutex mutex;
    std::array<InSlot, kPorts> in;
    std::array<OutSlot, kPorts> out;
    Ring<4096> received_ring;  // producer: the process callback
    sem_t wake;
    std::atomic<bool> stop{false}, ports_dirty{false}, dead{false}, held{false};
    // Set by the reader once it has seen `held` and left the ring alone.
    std::atomic<bool> held_seen{false};
    ProcessThread reader;
    Received received;
    std::function<void()> ports_changed;
};

namespace {

int process(jack_nframes_t frames, void* arg) {
    auto* s = static_cast<JackBackend::State*>(arg);
    jack_nframes_t cycle_start = 0;
    jack_time_t current_us = 0, next_us = 0;
    float period_us = 0;
    if (jack_get_cycle_times(s->client, &cycle_start, &current_us, &next_us, &period_us) != 0) return 0;
    // The JACK clock to the host clock, once per cycle.
    const std::int64_t offset_ns =
        static_cast<std::int64_t>(host_time_ns()) - static_cast<std::int64_t>(jack_get_time()) * 1000;
    const double ns_per_frame = frames ? static_cast<double>(next_us - current_us) * 1000.0 / frames : 0.0;
    const std::int64_t cycle_ns = static_cast<std::int64_t>(current_us) * 1000 + offset_ns;
    bool got = false;
    for (int i = 0; i < kPorts; ++i) {
        jack_port_t* port = s->in[i].port.load(std::memory_order_acquire);
        if (!port) continue;
        void* buffer = jack_port_get_buffer(port, frames);
        const jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t k = 0; k < count; ++k) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buffer, k) != 0) {
                s->in[i].lost.fetch_add(1, std::memory_order_relaxed);
                got = true;
                continue;
            }
            for (std::size_t at = 0; at < ev.size; at += kEventBytes) {
                Event e;
                e.port = static_cast<std::uint8_t>(i);
                e.length = static_cast<std::uint16_t>(std::min(kEventBytes, ev.size - at));
                std::memcpy(e.bytes, ev.buffer + at, e.length);
                e.time_ns = static_cast<std::uint64_t>(cycle_ns + static_cast<std::int64_t>(ev.time * ns_per_frame));
                if (!s->received_ring.push(e)) s->in[i].lost.fetch_add(1, std::memory_order_relaxed);
                got = true;
            }
        }
    }
    // Messages go out at the frame of their time; those already due at frame 0.
    const std::int64_t cycle_end_ns = static_cast<std::int64_t>(next_us) * 1000 + offset_ns;
    for (int i = 0; i < kPorts; ++i) {
        jack_port_t* port = s->out[i].port.load(std::memory_order_acquire);
        if (!port) continue;
        void* buffer = jack_port_get_buffer(port, frames);
        jack_midi_clear_buffer(buffer);
        jack_nframes_t last = 0;
        while (const Event* e = s->out[i].queue.front()) {
            const auto t = static_cast<std::int64_t>(e->time_ns);
            if (e->time_ns != 0 && t >= cycle_end_ns) break;
            jack_nframes_t frame = 0;
            if (e->time_ns != 0 && t > cycle_ns && ns_per_frame > 0)
                frame = static_cast<jack_nframes_t>(static_cast<double>(t - cycle_ns) / ns_per_frame);
            frame = std::min(std::max(frame, last), frames - 1);
            if (jack_midi_event_write(buffer, frame, e->bytes, e->length) != 0)
                s->out[i].lost.fetch_add(1, std::memory_order_relaxed);
            last = frame;
            s->out[i].queue.pop();
        }
    }
    if (got) sem_post(&s->wake);
    return 0;
}

void port_registered(jack_port_id_t, int, void* arg) {
    auto* s = static_cast<JackBackend::State*>(arg);
    s->ports_dirty.store(true, std::memory_order_release);
    sem_post(&s->wake);
}

void client_registered(const char*, int, void* arg) { port_registered(0, 0, arg); }

void server_gone(void* arg) {
    auto* s = static_cast<JackBackend::State*>(arg);
    s->dead.store(true, std::memory_order_release);
    s->ports_dirty.store(true, std::memory_order_release);
    sem_post(&s->wake);
}

// The states of clients left to libjack, which may run their callbacks
// until it lets the clients go, and never says when: held here for the
// process, so that what is kept by design is seen held.
void left_to_libjack(JackBackend::State* s) {
    struct Kept {
        std::mutex mutex;
        std::vector<JackBackend::State*> states;
    };
    static auto* kept = new Kept;  // for the process: libjack's threads outlive statics
    std::lock_guard lock(kept->mutex);
    kept->states.push_back(s);
}

}  // namespace

JackBackend*& jack_backend_of_process() {
    static JackBackend* backend = new JackBackend;
    return backend;
}

PortBackend& jack_backend() { return *jack_backend_of_process(); }

void leave_jack_backend_to_parent() {
    // Kept, as the layer's copy is, so that a leak checker sees it held.
    static auto* parents = new std::vector<JackBackend*>;
    parents->push_back(std::exchange(jack_backend_of_process(), new JackBackend));
}

bool JackBackend::is_open() const { return state_ && state_->client && !state_->dead.load(); }

bool JackBackend::open(Received received, std::function<void()> ports_changed) {
    if (state_) return is_open();
    // Without a server the attempt only fails: keep libjack's complaint off stderr.
    jack_set_error_function([](const char*) {});
    jack_set_info_function([](const char*) {});
    const std::string server = jack_server_name(server_set_ ? server_ : "");
    auto* s = new State;
    s->server = server;
    s->received = std::move(received);
    s->ports_changed = std::move(ports_changed);
    sem_init(&s->wake, 0, 0);
    // A client not handed over (refused, not activated, or not back in time
    // from a server that does not answer) takes the state with it: its own
    // thread frees both, once no callback can come. An open refused at once
    // (the server is silent) frees the state before it returns.
    jack_client_t* client = open_jack_client_within(
        "zendri-midi", server,
        [s](jack_client_t* client) {
            s->client = client;
            jack_set_process_callback(client, process, s);
            jack_set_port_registration_callback(client, port_registered, s);
            jack_set_client_registration_callback(client, client_registered, s);
            jack_on_shutdown(client, server_gone, s);
            return jack_activate(client) == 0;
        },
        [s] {
            sem_destroy(&s->wake);
            delete s;
        });
    jack_set_error_function(nullptr);
    jack_set_info_function(nullptr);
    if (!client) return false;
    s->reader = std::thread([s] {
        pthread_setname_np(pthread_self(), "zendri-jack-in");
        // A notice of a port change can come before the server's port list
        // shows it: the list is read again a little later.
        int rechecks = 0;
        while (!s->stop.load(std::memory_order_acquire)) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            ts.tv_nsec += 100000000L;
            if (ts.tv_nsec >= 1000000000L) {
                ts.tv_sec += 1;
                ts.tv_nsec -= 1000000000L;
            }
            sem_timedwait(&s->wake, &ts);
            if (s->held.load(std::memory_order_acquire)) {
                s->held_seen.store(true, std::memory_order_release);
                continue;
            }
            while (const Event* e = s->received_ring.front()) {
                const Event copy = *e;
                s->received_ring.pop();
                std::string source;
                {
                    std::lock_guard lock(s->mutex);
                    source = s->in[copy.port].source;
                }
                s->received(source, copy.time_ns, copy.bytes, copy.length);
            }
            // A loss is told after what the ring kept, which came before the
            // events that found it full; the receiver then treats what it
            // still holds as it treats its own drops.
            for (auto& slot : s->in) {
                const std::uint64_t lost = slot.lost.load(std::memory_order_acquire);
                if (lost == slot.lost_reported) continue;
                slot.lost_reported = lost;
                std::string source;
                {
                    std::lock_guard lock(s->mutex);
                    source = slot.source;
                }
                s->received(source, host_time_ns(), nullptr, 0);
            }
            if (s->ports_dirty.exchange(false, std::memory_order_acq_rel)) rechecks = 3;
            if (rechecks > 0) {
                --rechecks;
                s->ports_changed();
            }
        }
    });
    state_ = s;
    return true;
}

bool JackBackend::close() { return close_within(take()); }

// Named as the server it names now: the environment may name another one
// by the next open.
void JackBackend::set_server(const std::string& server) {
    server_set_ = true;
    server_ = jack_server_name(server);
}

// A client whose server went counts as elsewhere whatever it names: it joins
// no server again (the one of its name may have started anew), and while it
// is in place the next open answers for it.
bool JackBackend::open_elsewhere(const std::string& server) const {
    return state_ && state_->client && (state_->dead.load() || state_->server != jack_server_name(server));
}

// The audio system's own rule: both name the server alike.
std::string jack_server_name(const std::string& server) {
    char name[256] = "";
    zendri_audio_system_server_name(server.c_str(), name, sizeof name);
    return name;
}

JackBackend::State* JackBackend::take() { return std::exchange(state_, nullptr); }

bool JackBackend::close_within(State* s, std::function<void()> after) {
    const BoundedCall closing([s, after = std::move(after), inside = jack_client_call_inside(s ? s->server : "")] {
        close_taken(s);
        if (after) after();
    });
    if (closing.wait(kCloseLimit)) return true;
    std::fprintf(stderr, "MIDI: the JACK server does not let the layer's client go; no JACK client opens until it "
                         "does\n");
    return false;
}

void JackBackend::close_taken(State* s) {
    if (!s) return;
    s->stop.store(true);
    sem_post(&s->wake);
    if (s->reader.joinable()) s->reader.join();
    // A client whose server has gone is left to libjack, which lets it go at
    // the process's next open (closing it would talk to no server), without a
    // word to us: the state its callbacks were given is kept for the process.
    if (s->dead.load()) {
        left_to_libjack(s);
        return;
    }
    jack_client_close(s->client);
    sem_destroy(&s->wake);
    delete s;
}

std::vector<JackBackend::PortInfo> JackBackend::ports() const {
    std::vector<PortInfo> out;
    if (!is_open()) return out;
    const std::string own = std::string(jack_get_client_name(state_->client)) + ":";
    for (bool source : {true, false}) {
        const char** names =
            jack_get_ports(state_->client, nullptr, JACK_DEFAULT_MIDI_TYPE, source ? JackPortIsOutput : JackPortIsInput);
        if (!names) continue;
        for (const char** n = names; *n; ++n)
            if (std::strncmp(*n, own.c_str(), own.size()) != 0) out.push_back({*n, source});
        jack_free(names);
    }
    return out;
}

bool JackBackend::listen(const std::string& source) {
    if (!is_open()) return false;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    for (auto& slot : s.in) {
        jack_port_t* port = slot.port.load();
        if (!port || slot.source != source) continue;
        // A source that left and came back under its name (a peer that
        // restarted, a device plugged in again) must be connected again.
        if (jack_port_connected_to(port, source.c_str())) return true;
        return jack_connect(s.client, source.c_str(), jack_port_name(port)) == 0;
    }
    for (int i = 0; i < kPorts; ++i) {
        if (s.in[i].port.load()) continue;
        jack_port_t* port = jack_port_register(s.client, ("in-" + std::to_string(i)).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                               JackPortIsInput, 0);
        if (!port) return false;
        s.in[i].source = source;
        s.in[i].port.store(port, std::memory_order_release);
        if (jack_connect(s.client, source.c_str(), jack_port_name(port)) != 0) {
            s.in[i].port.store(nullptr);
            jack_port_unregister(s.client, port);
            return false;
        }
        return true;
    }
    return false;
}

std::uint64_t JackBackend::lost_output(const std::string& destination) const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    for (const auto& o : state_->out)
        if (o.port.load() && o.destination == destination) return o.lost.load(std::memory_order_relaxed);
    return 0;
}

void JackBackend::hold_reader(bool held) {
    if (!state_) return;
    if (held) state_->held_seen.store(false, std::memory_order_release);
    state_->held.store(held, std::memory_order_release);
    // Either way the reader looks again now, not at its next time-out.
    sem_post(&state_->wake);
}

bool JackBackend::reader_held() const { return state_ && state_->held_seen.load(std::memory_order_acquire); }

std::uint64_t JackBackend::lost_input() const {
    if (!state_) return 0;
    std::uint64_t lost = 0;
    for (const auto& slot : state_->in) lost += slot.lost.load(std::memory_order_acquire);
    return lost;
}

bool JackBackend::send(const std::string& destination, std::uint64_t time_ns, const std::uint8_t* bytes,
                       std::size_t length) {
    if (!is_open()) return false;
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    OutSlot* slot = nullptr;
    for (auto& o : s.out)
        if (o.port.load() && o.destination == destination) slot = &o;
    // A destination that left and came back under its name is connected again.
    if (slot && !jack_port_connected_to(slot->port.load(), destination.c_str()) &&
        jack_connect(s.client, jack_port_name(slot->port.load()), destination.c_str()) != 0)
        return false;
    for (int i = 0; i < kPorts && !slot; ++i) {
        if (s.out[i].port.load()) continue;
        jack_port_t* port = jack_port_register(s.client, ("out-" + std::to_string(i)).c_str(), JACK_DEFAULT_MIDI_TYPE,
                                               JackPortIsOutput, 0);
        if (!port) return false;
        if (jack_connect(s.client, jack_port_name(port), destination.c_str()) != 0) {
            jack_port_unregister(s.client, port);
            return false;
        }
        s.out[i].destination = destination;
        s.out[i].port.store(port, std::memory_order_release);
        slot = &s.out[i];
    }
    if (!slot) return false;
    for (std::size_t at = 0; at < length; at += kEventBytes) {
        Event e;
        e.time_ns = time_ns;
        e.length = static_cast<std::uint16_t>(std::min(kEventBytes, length - at));
        std::memcpy(e.bytes, bytes + at, e.length);
        if (!slot->queue.push(e)) return false;
    }
    return true;
}

}  // namespace zendri::midi
