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
#include <condition_variable>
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
    // One request of the client to its server at a time (guarded by `mutex`):
    // a port is made for a peer once, and no request queues behind one the
    // server does not answer.
    bool asking = false;
    std::condition_variable turn;
    // Callers using the state outside the layer's lock, and requests still
    // inside the server: its close waits for them.
    std::mutex uses_mutex;
    std::condition_variable unused;
    int uses = 0;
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
            // What the buffer has no room for is counted here, never handed to
            // libjack: it would write its complaint to stderr from this
            // thread, a line for each event it refuses.
            if (e->length > jack_midi_max_event_size(buffer) ||
                jack_midi_event_write(buffer, frame, e->bytes, e->length) != 0)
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

JackBackend::State* JackBackend::current() const {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return state_;
}

bool JackBackend::is_open() const {
    const State* s = current();
    return s && s->client && !s->dead.load();
}

bool JackBackend::open(Received received, std::function<void()> ports_changed) {
    if (current()) return is_open();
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
            return audio_system::parked_on_abort([s, client] {
                jack_set_process_callback(client, process, s);
                jack_set_port_registration_callback(client, port_registered, s);
                jack_set_client_registration_callback(client, client_registered, s);
                jack_on_shutdown(client, server_gone, s);
                return jack_activate(client) == 0;
            });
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
    std::lock_guard<std::mutex> lock(state_mutex_);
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
    const State* s = current();
    return s && s->client && (s->dead.load() || s->server != jack_server_name(server));
}

// The audio system's own rule: both name the server alike.
std::string jack_server_name(const std::string& server) {
    char name[256] = "";
    zendri_audio_system_server_name(server.c_str(), name, sizeof name);
    return name;
}

JackBackend::State* JackBackend::take() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return std::exchange(state_, nullptr);
}

std::shared_ptr<JackBackend::State> JackBackend::in_use() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    State* s = state_;
    if (!s) return nullptr;
    {
        std::lock_guard<std::mutex> uses(s->uses_mutex);
        ++s->uses;
    }
    return std::shared_ptr<State>(s, [](State* s) {
        std::lock_guard<std::mutex> uses(s->uses_mutex);
        --s->uses;
        s->unused.notify_all();
    });
}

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
    {
        std::unique_lock<std::mutex> lock(s->uses_mutex);
        s->unused.wait(lock, [s] { return s->uses == 0; });
    }
    // A client whose server has gone is left to libjack, which lets it go at
    // the process's next open (closing it would talk to no server), without a
    // word to us: the state its callbacks were given is kept for the process.
    if (s->dead.load()) {
        left_to_libjack(s);
        return;
    }
    audio_system::parked_on_abort([s] { jack_client_close(s->client); });
    sem_destroy(&s->wake);
    delete s;
}

std::vector<JackBackend::PortInfo> JackBackend::ports() const {
    std::vector<PortInfo> out;
    if (!is_open()) return out;
    const State* s = current();
    const std::string own = std::string(jack_get_client_name(s->client)) + ":";
    for (bool source : {true, false}) {
        const char** names =
            jack_get_ports(s->client, nullptr, JACK_DEFAULT_MIDI_TYPE, source ? JackPortIsOutput : JackPortIsInput);
        if (!names) continue;
        for (const char** n = names; *n; ++n)
            if (std::strncmp(*n, own.c_str(), own.size()) != 0) out.push_back({*n, source});
        jack_free(names);
    }
    return out;
}

namespace {

// Waits for the client's request under way, if any, to be back or given up.
// False when the server is silent (no request asks it) or the wait outlasts
// the longest a request is waited for.
bool take_turn(JackBackend::State& s, std::unique_lock<std::mutex>& lock) {
    const auto until =
        std::chrono::steady_clock::now() + 2 * BoundedCall::limit_now(std::chrono::milliseconds(kJackClientLimit));
    while (s.asking && !jack_server_silent(s.server))
        if (s.turn.wait_until(lock, until) == std::cv_status::timeout) return false;
    if (s.asking || jack_server_silent(s.server)) return false;
    s.asking = true;
    return true;
}

void end_turn(JackBackend::State& s) {
    s.asking = false;
    s.turn.notify_all();
}

// The client's port for `peer` (a source listened to on an input port, a
// destination sent to from an output port), made and connected, or the one
// there is connected again (a peer that left and came back under its name,
// a restarted program, a device plugged in again). The server is asked on a
// thread of its own, for a bounded time, with no lock held: a frozen one
// would hold the caller, and everyone waiting for what it holds, for as long
// as it stays so. A request not back in time is given up, and said so: the
// server is silent for every client of ours until the request is back, and
// what it made is then put in place by its own thread.
template <typename Slot, std::size_t N>
bool connect_port(const std::shared_ptr<JackBackend::State>& s, std::array<Slot, N>& slots,
                  std::string Slot::*peer_of, bool input, const std::string& peer) {
    if (!s || !s->client || s->dead.load()) return false;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (!take_turn(*s, lock)) return false;
    int index = -1;
    jack_port_t* port = nullptr;
    for (std::size_t i = 0; i < N && index < 0; ++i)
        if (jack_port_t* p = slots[i].port.load(); p && slots[i].*peer_of == peer) {
            index = static_cast<int>(i);
            port = p;
        }
    if (port && jack_port_connected_to(port, peer.c_str())) {
        end_turn(*s);
        return true;
    }
    for (std::size_t i = 0; i < N && index < 0; ++i)
        if (!slots[i].port.load()) index = static_cast<int>(i);
    if (index < 0) {
        end_turn(*s);
        return false;
    }
    lock.unlock();
    struct Made {
        jack_port_t* port = nullptr;
        bool connected = false;
    };
    auto made = std::make_shared<Made>();
    const auto request = [s, made, port, index, input, peer] {
        const std::string name = (input ? "in-" : "out-") + std::to_string(index);
        made->port = audio_system::parked_on_abort([&] {
            jack_port_t* p = port ? port
                                  : jack_port_register(s->client, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                                       input ? JackPortIsInput : JackPortIsOutput, 0);
            if (!p) return p;
            made->connected = (input ? jack_connect(s->client, peer.c_str(), jack_port_name(p))
                                     : jack_connect(s->client, jack_port_name(p), peer.c_str())) == 0;
            // A port made for this peer and not connected to it is of no use.
            if (!port && !made->connected) {
                jack_port_unregister(s->client, p);
                p = nullptr;
            }
            return p;
        });
    };
    // Under the state's mutex.
    const auto put_in_place = [&slots, peer_of, made, port, index, peer] {
        if (port || !made->port) return;
        slots[static_cast<std::size_t>(index)].*peer_of = peer;
        slots[static_cast<std::size_t>(index)].port.store(made->port, std::memory_order_release);
    };
    const JackRequest answer = ask_jack_server_within(s->server, request, [s, put_in_place] {
        std::lock_guard<std::mutex> lock(s->mutex);
        put_in_place();
        end_turn(*s);
    });
    lock.lock();
    if (answer == JackRequest::GivenUp) {
        // Those waiting for the turn see the server silent now.
        s->turn.notify_all();
        lock.unlock();
        std::fprintf(stderr,
                     "MIDI: the JACK server does not answer the layer's client (a port for %s); no request of ours "
                     "asks it until it does\n",
                     peer.c_str());
        return false;
    }
    if (answer == JackRequest::Answered) put_in_place();
    end_turn(*s);
    return answer == JackRequest::Answered && made->connected;
}

}  // namespace

bool JackBackend::listen(const std::string& source) {
    const std::shared_ptr<State> s = in_use();
    return s && connect_port(s, s->in, &InSlot::source, true, source);
}

bool JackBackend::reach(const std::string& destination) {
    const std::shared_ptr<State> s = in_use();
    return s && connect_port(s, s->out, &OutSlot::destination, false, destination);
}

std::uint64_t JackBackend::lost_output(const std::string& destination) const {
    State* s = current();
    if (!s) return 0;
    std::lock_guard lock(s->mutex);
    for (const auto& o : s->out)
        if (o.port.load() && o.destination == destination) return o.lost.load(std::memory_order_relaxed);
    return 0;
}

void JackBackend::hold_reader(bool held) {
    State* s = current();
    if (!s) return;
    if (held) s->held_seen.store(false, std::memory_order_release);
    s->held.store(held, std::memory_order_release);
    // Either way the reader looks again now, not at its next time-out.
    sem_post(&s->wake);
}

bool JackBackend::reader_held() const {
    const State* s = current();
    return s && s->held_seen.load(std::memory_order_acquire);
}

std::uint64_t JackBackend::lost_input() const {
    const State* s = current();
    if (!s) return 0;
    std::uint64_t lost = 0;
    for (const auto& slot : s->in) lost += slot.lost.load(std::memory_order_acquire);
    return lost;
}

bool JackBackend::send(const std::string& destination, std::uint64_t time_ns, const std::uint8_t* bytes,
                       std::size_t length) {
    if (!is_open()) return false;
    State& s = *current();
    std::lock_guard lock(s.mutex);
    OutSlot* slot = nullptr;
    for (auto& o : s.out)
        if (o.port.load() && o.destination == destination) slot = &o;
    // Its port is made and connected by `reach`, which asks the server.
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
