#include "platform/midi/midi_client.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/midi/bounded_jack_client.h"
#include "platform/midi/jack_backend.h"
#include "platform/midi/port_backend.h"
#include "platform/midi/ump.h"

#if defined(__SANITIZE_THREAD__)
#define ZENDRI_MIDI_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZENDRI_MIDI_TSAN 1
#endif
#endif
#if defined(ZENDRI_MIDI_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

namespace zendri::midi {

std::uint64_t host_time_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

namespace {

enum class PortKind { InBytes, InWords, Out };

struct Client {
    std::string name;
    std::shared_ptr<NotifyFn> notify;
};

struct Port {
    ObjectRef client = 0;
    PortKind kind = PortKind::Out;
    Protocol protocol = Protocol::Midi1;
    std::shared_ptr<BytesReadFn> bytes_read;
    std::shared_ptr<WordsReadFn> words_read;
    std::shared_ptr<LostFn> lost;
    std::map<ObjectRef, void*> connections;  // source -> connection context
};

struct Endpoint {
    ObjectRef client = 0;
    bool source = false;
    std::string name;
    Protocol protocol = Protocol::Midi1;
    std::uint32_t unique_id = 0;
    std::shared_ptr<WordsReadFn> read;  // destinations
    PortBackend* backend = nullptr;     // the system of a port; null for virtual endpoints
    std::string port_name;              // the port's name in that system
    Midi1Parser parser;                 // bytes arriving at (destination) or leaving (source) this endpoint
};

// One scheduled delivery: one packet for one port or destination.
struct Delivery {
    std::uint64_t due = 0;
    std::uint64_t seq = 0;
    ObjectRef target = 0;  // port or destination endpoint
    ObjectRef source = 0;  // for port deliveries: the source, to find the connection context
    ObjectRef client = 0;  // notifications: the client
    Notice notice = Notice::SetupChanged;
    bool is_notice = false;
    bool is_loss = false;  // the source's system lost input (port deliveries)
    bool is_bytes = false;
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> words;
};

struct Later {
    bool operator()(const Delivery* a, const Delivery* b) const {
        return a->due != b->due ? a->due > b->due : a->seq > b->seq;
    }
};

class Hub {
public:
    std::mutex mutex;
    std::condition_variable wake;     // the delivery thread
    std::condition_variable settled;  // waiters for callbacks to finish
    std::map<ObjectRef, Client> clients;
    std::map<ObjectRef, Port> ports;
    std::map<ObjectRef, Endpoint> endpoints;
    std::vector<ObjectRef> source_order, destination_order;
    std::priority_queue<Delivery*, std::vector<Delivery*>, Later> queue;
    ObjectRef next_ref = 0x1000;
    std::uint64_t next_seq = 0;
    ObjectRef busy_client = 0;  // owner of the callback running now
    bool busy = false;
    std::thread::id delivery_thread_id;
    bool started = false;
    std::chrono::steady_clock::time_point backends_tried{};
    bool jack_leaving = false;  // the JACK client of another server is being closed (use_jack_server)
    bool jack_opening = false;  // the JACK client is being opened, the layer free meanwhile
    // In a forked child: the layer of the process it forked from, as the fork
    // copied it (kept, so that a leak checker sees it held rather than lost).
    const Hub* parents = nullptr;

    void start_locked(std::unique_lock<std::mutex>& lock) {
        if (started) return;
        started = true;
        // The layer lives for the process, like the system service it stands for.
        std::thread([this] { run(); }).detach();
        try_backends_locked(lock);
    }

    // The ports of JACK and the ALSA sequencer join the endpoints while
    // those systems are there; one that appears later is found at the next
    // listing (tried at most once a second). JACK's client is opened with
    // the layer free: its server may not answer (frozen) for seconds.
    void try_backends_locked(std::unique_lock<std::mutex>& lock) {
        const auto now = std::chrono::steady_clock::now();
        if (backends_tried.time_since_epoch().count() != 0 && now - backends_tried < std::chrono::seconds(1)) return;
        backends_tried = now;
        for (PortBackend* backend : {&jack_backend(), &alsa_backend()}) {
            const bool jack = backend == &jack_backend();
            if (backend->is_open() || (jack && (jack_leaving || jack_opening))) continue;
            if (jack) {
                jack_opening = true;
                lock.unlock();
            }
            const bool opened = backend->open(
                [this, backend](const std::string& source, std::uint64_t time, const std::uint8_t* bytes,
                                std::size_t length) {
                    std::lock_guard lock(mutex);
                    for (const auto& [ref, e] : endpoints)
                        if (e.source && e.backend == backend && e.port_name == source) {
                            if (!bytes) {
                                enqueue_loss_from_source(ref, time);
                                return;
                            }
                            const BytePacket packet{time, bytes, length};
                            enqueue_from_source(ref, true, Protocol::Midi1, &packet, nullptr, 1);
                            return;
                        }
                },
                [this, backend] {
                    std::lock_guard lock(mutex);
                    refresh_backend_locked(*backend);
                });
            if (jack) {
                lock.lock();
                jack_opening = false;
                settled.notify_all();
            }
            if (opened) refresh_backend_locked(*backend);
        }
    }

    void refresh_backend_locked(PortBackend& backend) {
        const auto ports = backend.ports();
        bool added = false, removed = false;
        std::vector<ObjectRef> gone;
        for (const auto& [ref, e] : endpoints) {
            if (e.backend != &backend) continue;
            const bool present = std::any_of(ports.begin(), ports.end(), [&e = e](const auto& p) {
                return p.name == e.port_name && p.source == e.source;
            });
            if (!present) gone.push_back(ref);
        }
        for (ObjectRef ref : gone) {
            remove_endpoint_locked(ref);
            removed = true;
        }
        for (const auto& p : ports) {
            const bool known = std::any_of(endpoints.begin(), endpoints.end(), [&](const auto& e) {
                return e.second.backend == &backend && e.second.port_name == p.name && e.second.source == p.source;
            });
            if (known) continue;
            const ObjectRef ref = ++next_ref;
            Endpoint& e = endpoints[ref];
            e.source = p.source;
            e.name = p.name;
            e.backend = &backend;
            e.port_name = p.name;
            e.unique_id = make_unique_id(backend.system(), p.name, p.source);
            (p.source ? source_order : destination_order).push_back(ref);
            added = true;
        }
        if (added) notify_all_locked(Notice::ObjectAdded);
        if (removed) notify_all_locked(Notice::ObjectRemoved);
        if (added || removed) notify_all_locked(Notice::SetupChanged);
    }

    void push_locked(Delivery* d) {
        d->seq = ++next_seq;
        queue.push(d);
        wake.notify_one();
    }

    void notify_all_locked(Notice notice) {
        for (const auto& [ref, client] : clients) {
            if (!client.notify) continue;
            auto* d = new Delivery;
            d->is_notice = true;
            d->notice = notice;
            d->client = ref;
            push_locked(d);
        }
    }

    std::uint32_t make_unique_id(const std::string& client_name, const std::string& name, bool source) {
        // FNV-1a of the names: the same endpoints get the same ids in every run.
        std::uint32_t h = 2166136261u;
        const std::string key = client_name + (source ? "/src/" : "/dst/") + name;
        for (unsigned char c : key) h = (h ^ c) * 16777619u;
        for (;;) {
            if (h != 0 && std::none_of(endpoints.begin(), endpoints.end(),
                                       [&](const auto& e) { return e.second.unique_id == h; }))
                return h;
            h = h * 16777619u + 1u;
        }
    }

    // Converts a delivery's payload to what the receiver takes.
    static void convert(Delivery& d, bool want_bytes, Protocol want_protocol, Protocol have_protocol,
                        Midi1Parser* parser) {
        if (want_bytes) {
            if (!d.is_bytes) {
                ump_to_midi1_bytes(d.words.data(), d.words.size(), d.bytes);
                d.words.clear();
                d.is_bytes = true;
            }
            return;
        }
        if (d.is_bytes) {
            std::vector<std::uint32_t> words;
            parser->feed(d.bytes.data(), d.bytes.size(), words);
            d.bytes.clear();
            d.is_bytes = false;
            d.words = std::move(words);
            have_protocol = Protocol::Midi1;
        }
        if (have_protocol == want_protocol) return;
        std::vector<std::uint32_t> out;
        if (want_protocol == Protocol::Midi1) midi2_to_midi1(d.words.data(), d.words.size(), out);
        else midi1_to_midi2(d.words.data(), d.words.size(), out);
        d.words = std::move(out);
    }

    void run() {
        std::unique_lock lock(mutex);
        delivery_thread_id = std::this_thread::get_id();
        for (;;) {
            if (queue.empty()) {
                settled.notify_all();
                wake.wait(lock);
                continue;
            }
            const std::uint64_t now = host_time_ns();
            Delivery* top = queue.top();
            if (top->due > now) {
                settled.notify_all();
                wake.wait_for(lock, std::chrono::nanoseconds(top->due - now));
                continue;
            }
            queue.pop();
            std::unique_ptr<Delivery> d(top);
            deliver(lock, *d);
        }
    }

    void deliver(std::unique_lock<std::mutex>& lock, Delivery& d) {
        ObjectRef owner = 0;
        std::shared_ptr<NotifyFn> notify;
        std::shared_ptr<BytesReadFn> bytes_read;
        std::shared_ptr<WordsReadFn> words_read;
        std::shared_ptr<LostFn> lost;
        void* context = nullptr;
        if (d.is_notice) {
            auto c = clients.find(d.client);
            if (c == clients.end()) return;
            owner = d.client;
            notify = c->second.notify;
        } else if (auto p = ports.find(d.target); p != ports.end()) {
            auto conn = p->second.connections.find(d.source);
            if (conn == p->second.connections.end()) return;  // disconnected meanwhile
            context = conn->second;
            owner = p->second.client;
            if (d.is_loss) {
                lost = p->second.lost;
                if (!lost) return;
            } else {
                bytes_read = p->second.bytes_read;
                words_read = p->second.words_read;
            }
        } else if (auto e = endpoints.find(d.target); e != endpoints.end() && !e->second.source) {
            owner = e->second.client;
            words_read = e->second.read;
        } else {
            return;
        }
        busy = true;
        busy_client = owner;
        lock.unlock();
        if (notify) {
            (*notify)(d.notice);
        } else if (lost) {
            (*lost)(context);
        } else if (bytes_read && d.is_bytes) {
            const BytePacket packet{d.timestamp, d.bytes.data(), d.bytes.size()};
            if (!d.bytes.empty()) (*bytes_read)(&packet, 1, context);
        } else if (words_read && !d.is_bytes) {
            const WordPacket packet{d.timestamp, d.words.data(), d.words.size()};
            if (!d.words.empty()) (*words_read)(&packet, 1, context);
        }
        lock.lock();
        busy = false;
        busy_client = 0;
        settled.notify_all();
    }

    // Waits until no callback of the client runs (not from the delivery thread).
    void wait_idle_locked(std::unique_lock<std::mutex>& lock, ObjectRef client) {
        if (std::this_thread::get_id() == delivery_thread_id) return;
        settled.wait(lock, [&] { return !(busy && (client == 0 || busy_client == client)); });
    }

    void remove_endpoint_locked(ObjectRef ref) {
        auto e = endpoints.find(ref);
        if (e == endpoints.end()) return;
        auto& order = e->second.source ? source_order : destination_order;
        order.erase(std::remove(order.begin(), order.end(), ref), order.end());
        for (auto& [pref, port] : ports) port.connections.erase(ref);
        endpoints.erase(e);
    }

    Status enqueue_from_source(ObjectRef source, bool is_bytes, Protocol protocol, const BytePacket* bp,
                               const WordPacket* wp, std::size_t count) {
        auto e = endpoints.find(source);
        if (e == endpoints.end() || !e->second.source) return kUnknownEndpoint;
        for (auto& [pref, port] : ports) {
            if (port.kind == PortKind::Out || !port.connections.count(source)) continue;
            for (std::size_t i = 0; i < count; ++i) {
                auto* d = new Delivery;
                d->target = pref;
                d->source = source;
                fill(*d, is_bytes, bp, wp, i);
                // Parsing a source's bytes keeps one state per source (running
                // status and system exclusive span packets).
                convert(*d, port.kind == PortKind::InBytes, port.protocol, protocol, &e->second.parser);
                push_locked(d);
            }
        }
        return kOk;
    }

    void enqueue_loss_from_source(ObjectRef source, std::uint64_t time) {
        for (auto& [pref, port] : ports) {
            if (port.kind == PortKind::Out || !port.connections.count(source)) continue;
            auto* d = new Delivery;
            d->target = pref;
            d->source = source;
            d->is_loss = true;
            d->timestamp = d->due = time;
            push_locked(d);
        }
    }

    static void fill(Delivery& d, bool is_bytes, const BytePacket* bp, const WordPacket* wp, std::size_t i) {
        d.is_bytes = is_bytes;
        if (is_bytes) {
            d.timestamp = bp[i].timestamp;
            d.bytes.assign(bp[i].bytes, bp[i].bytes + bp[i].length);
        } else {
            d.timestamp = wp[i].timestamp;
            d.words.assign(wp[i].words, wp[i].words + wp[i].count);
        }
    }

    Status enqueue_to_destination(ObjectRef port, ObjectRef destination, bool is_bytes, Protocol protocol,
                                  const BytePacket* bp, const WordPacket* wp, std::size_t count) {
        auto p = ports.find(port);
        if (p == ports.end() || p->second.kind != PortKind::Out) return kInvalidPort;
        auto e = endpoints.find(destination);
        if (e == endpoints.end() || e->second.source) return kUnknownEndpoint;
        if (PortBackend* backend = e->second.backend) {
            // The port's system schedules by its own clock: the message goes
            // to it now and out at its time.
            for (std::size_t i = 0; i < count; ++i) {
                Delivery d;
                fill(d, is_bytes, bp, wp, i);
                convert(d, true, Protocol::Midi1, protocol, nullptr);
                if (!d.bytes.empty() &&
                    !backend->send(e->second.port_name, d.timestamp, d.bytes.data(), d.bytes.size()))
                    return kMessageSendErr;
            }
            return kOk;
        }
        for (std::size_t i = 0; i < count; ++i) {
            auto* d = new Delivery;
            d->target = destination;
            fill(*d, is_bytes, bp, wp, i);
            d->due = d->timestamp;
            convert(*d, false, e->second.protocol, protocol, &e->second.parser);
            push_locked(d);
        }
        return kOk;
    }
};

// The process's layer. Never destroyed: its thread may outlive static
// destruction. A forked child gets one of its own (`after_fork_in_child`).
Hub*& hub_of_process() {
    static Hub* h = new Hub;
    return h;
}

Hub& hub() { return *hub_of_process(); }

}  // namespace

Status client_create(const std::string& name, NotifyFn notify, ObjectRef* out) {
    if (!out) return kNotPermitted;
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    h.start_locked(lock);
    const ObjectRef ref = ++h.next_ref;
    h.clients[ref] = Client{name, notify ? std::make_shared<NotifyFn>(std::move(notify)) : nullptr};
    *out = ref;
    return kOk;
}

Status client_dispose(ObjectRef client) {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    if (!h.clients.count(client)) return kInvalidClient;
    bool removed_endpoints = false;
    for (auto it = h.ports.begin(); it != h.ports.end();)
        it = it->second.client == client ? h.ports.erase(it) : std::next(it);
    std::vector<ObjectRef> owned;
    for (const auto& [ref, e] : h.endpoints)
        if (e.client == client) owned.push_back(ref);
    for (ObjectRef ref : owned) {
        h.remove_endpoint_locked(ref);
        removed_endpoints = true;
    }
    h.clients.erase(client);
    if (removed_endpoints) {
        h.notify_all_locked(Notice::ObjectRemoved);
        h.notify_all_locked(Notice::SetupChanged);
    }
    h.wait_idle_locked(lock, client);
    return kOk;
}

static Status make_port(ObjectRef client, Port port, bool needs_reader, ObjectRef* out) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    if (!h.clients.count(client)) return kInvalidClient;
    if (!out || (needs_reader && !port.bytes_read && !port.words_read)) return kNotPermitted;
    const ObjectRef ref = ++h.next_ref;
    port.client = client;
    h.ports[ref] = std::move(port);
    *out = ref;
    return kOk;
}

Status input_port_create(ObjectRef client, const std::string&, BytesReadFn read, ObjectRef* out) {
    Port p;
    p.kind = PortKind::InBytes;
    if (read) p.bytes_read = std::make_shared<BytesReadFn>(std::move(read));
    return make_port(client, std::move(p), true, out);
}

Status input_port_create_ump(ObjectRef client, const std::string&, Protocol protocol, WordsReadFn read,
                             ObjectRef* out) {
    Port p;
    p.kind = PortKind::InWords;
    p.protocol = protocol;
    if (read) p.words_read = std::make_shared<WordsReadFn>(std::move(read));
    return make_port(client, std::move(p), true, out);
}

Status input_port_set_loss(ObjectRef port, LostFn lost) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    auto p = h.ports.find(port);
    if (p == h.ports.end() || p->second.kind == PortKind::Out) return kInvalidPort;
    p->second.lost = lost ? std::make_shared<LostFn>(std::move(lost)) : nullptr;
    return kOk;
}

Status output_port_create(ObjectRef client, const std::string&, ObjectRef* out) {
    return make_port(client, Port{}, false, out);
}

Status port_dispose(ObjectRef port) {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    auto p = h.ports.find(port);
    if (p == h.ports.end()) return kInvalidPort;
    const ObjectRef client = p->second.client;
    h.ports.erase(p);
    h.wait_idle_locked(lock, client);
    return kOk;
}

Status port_connect_source(ObjectRef port, ObjectRef source, void* context) {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    const auto valid = [&] {
        auto p = h.ports.find(port);
        if (p == h.ports.end() || p->second.kind == PortKind::Out) return kInvalidPort;
        auto e = h.endpoints.find(source);
        if (e == h.endpoints.end() || !e->second.source) return kUnknownEndpoint;
        return kOk;
    };
    if (const Status status = valid(); status != kOk) return status;
    if (PortBackend* backend = h.endpoints[source].backend) {
        // Its system may ask a server that does not answer (frozen): the
        // layer is not held meanwhile, and the port or the source may go.
        const std::string name = h.endpoints[source].port_name;
        lock.unlock();
        const bool listening = backend->listen(name);
        lock.lock();
        if (const Status status = valid(); status != kOk) return status;
        if (!listening) return kNoConnection;
    }
    h.ports[port].connections[source] = context;
    return kOk;
}

Status port_disconnect_source(ObjectRef port, ObjectRef source) {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    auto p = h.ports.find(port);
    if (p == h.ports.end()) return kInvalidPort;
    if (!p->second.connections.erase(source)) return kNoConnection;
    return kOk;
}

// A destination of a system is reached (its port there made and connected)
// with the layer free: the system may ask a server that does not answer.
static Status send_to(ObjectRef port, ObjectRef destination, bool is_bytes, Protocol protocol, const BytePacket* bp,
                      const WordPacket* wp, std::size_t count) {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    const auto p = h.ports.find(port);
    const auto e = h.endpoints.find(destination);
    if (p != h.ports.end() && p->second.kind == PortKind::Out && e != h.endpoints.end() && !e->second.source &&
        e->second.backend) {
        PortBackend* backend = e->second.backend;
        const std::string name = e->second.port_name;
        lock.unlock();
        const bool reached = backend->reach(name);
        lock.lock();
        if (!reached) return kMessageSendErr;
    }
    return h.enqueue_to_destination(port, destination, is_bytes, protocol, bp, wp, count);
}

Status send_bytes(ObjectRef port, ObjectRef destination, const BytePacket* packets, std::size_t count) {
    return send_to(port, destination, true, Protocol::Midi1, packets, nullptr, count);
}

Status send_words(ObjectRef port, ObjectRef destination, Protocol protocol, const WordPacket* packets,
                  std::size_t count) {
    return send_to(port, destination, false, protocol, nullptr, packets, count);
}

Status source_create(ObjectRef client, const std::string& name, Protocol protocol, ObjectRef* out) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    auto c = h.clients.find(client);
    if (c == h.clients.end()) return kInvalidClient;
    if (!out) return kNotPermitted;
    const ObjectRef ref = ++h.next_ref;
    Endpoint& e = h.endpoints[ref];
    e.client = client;
    e.source = true;
    e.name = name;
    e.protocol = protocol;
    e.unique_id = h.make_unique_id(c->second.name, name, true);
    h.source_order.push_back(ref);
    h.notify_all_locked(Notice::ObjectAdded);
    h.notify_all_locked(Notice::SetupChanged);
    *out = ref;
    return kOk;
}

Status destination_create(ObjectRef client, const std::string& name, Protocol protocol, WordsReadFn read,
                          ObjectRef* out) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    auto c = h.clients.find(client);
    if (c == h.clients.end()) return kInvalidClient;
    if (!out || !read) return kNotPermitted;
    const ObjectRef ref = ++h.next_ref;
    Endpoint& e = h.endpoints[ref];
    e.client = client;
    e.name = name;
    e.protocol = protocol;
    e.read = std::make_shared<WordsReadFn>(std::move(read));
    e.unique_id = h.make_unique_id(c->second.name, name, false);
    h.destination_order.push_back(ref);
    h.notify_all_locked(Notice::ObjectAdded);
    h.notify_all_locked(Notice::SetupChanged);
    *out = ref;
    return kOk;
}

Status endpoint_dispose(ObjectRef endpoint) {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    auto e = h.endpoints.find(endpoint);
    if (e == h.endpoints.end()) return kUnknownEndpoint;
    if (e->second.backend) return kNotPermitted;  // another program's port
    const ObjectRef client = e->second.client;
    h.remove_endpoint_locked(endpoint);
    h.notify_all_locked(Notice::ObjectRemoved);
    h.notify_all_locked(Notice::SetupChanged);
    h.wait_idle_locked(lock, client);
    return kOk;
}

Status received_bytes(ObjectRef source, const BytePacket* packets, std::size_t count) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    return h.enqueue_from_source(source, true, Protocol::Midi1, packets, nullptr, count);
}

Status received_words(ObjectRef source, Protocol protocol, const WordPacket* packets, std::size_t count) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    return h.enqueue_from_source(source, false, protocol, nullptr, packets, count);
}

Status received_loss(ObjectRef source) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    const auto e = h.endpoints.find(source);
    if (e == h.endpoints.end() || !e->second.source) return kUnknownEndpoint;
    h.enqueue_loss_from_source(source, host_time_ns());
    return kOk;
}

bool use_jack_server(const std::string& server) {
    Hub& h = hub();
    auto& jack = static_cast<JackBackend&>(jack_backend());
    std::unique_lock lock(h.mutex);
    // Another caller's close still running: libjack holds every open of the
    // process until it ends, so nothing joins any server before. An open
    // under way ends within its own limit, on the server it began with.
    if (!h.settled.wait_for(lock, JackBackend::kCloseLimit + kJackClientLimit,
                            [&] { return !h.jack_leaving && !h.jack_opening; }))
        return false;
    jack.set_server(server);
    if (!jack.open_elsewhere(server)) return true;
    JackBackend::State* left = jack.take();
    h.jack_leaving = true;  // no client of the new server until this one is closed
    // No port of the backend is listed now: its endpoints go.
    h.refresh_backend_locked(jack);
    // Its server may not answer (frozen); its reader's callbacks take the
    // layer's mutex, which the close is waited for without.
    lock.unlock();
    return JackBackend::close_within(left, [] {
        Hub& h = hub();
        std::lock_guard lock(h.mutex);
        h.jack_leaving = false;
        h.backends_tried = {};
        h.settled.notify_all();
    });
}

static std::size_t endpoint_count(bool source) {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    if (h.started) h.try_backends_locked(lock);
    return (source ? h.source_order : h.destination_order).size();
}

static ObjectRef endpoint_at(bool source, std::size_t index) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    const auto& order = source ? h.source_order : h.destination_order;
    return index < order.size() ? order[index] : 0;
}

std::size_t source_count() { return endpoint_count(true); }
ObjectRef source_at(std::size_t index) { return endpoint_at(true, index); }
std::size_t destination_count() { return endpoint_count(false); }
ObjectRef destination_at(std::size_t index) { return endpoint_at(false, index); }

Status endpoint_info(ObjectRef endpoint, EndpointInfo* out) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    auto e = h.endpoints.find(endpoint);
    if (e == h.endpoints.end()) return kUnknownEndpoint;
    if (!out) return kNotPermitted;
    out->unique_id = e->second.unique_id;
    out->name = e->second.name;
    out->manufacturer = e->second.backend ? e->second.backend->system() : "Zendri Studio";
    out->protocol = e->second.protocol;
    out->is_source = e->second.source;
    out->connected = false;
    if (e->second.source)
        for (const auto& [ref, port] : h.ports)
            if (port.connections.count(endpoint)) out->connected = true;
    return kOk;
}

Status destination_lost_messages(ObjectRef destination, std::uint64_t* out) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    auto e = h.endpoints.find(destination);
    if (e == h.endpoints.end() || e->second.source) return kUnknownEndpoint;
    if (!out) return kNotPermitted;
    *out = e->second.backend ? e->second.backend->lost_output(e->second.port_name) : 0;
    return kOk;
}

Status endpoint_unique_id(ObjectRef endpoint, std::uint32_t* out) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    auto e = h.endpoints.find(endpoint);
    if (e == h.endpoints.end()) return kUnknownEndpoint;
    *out = e->second.unique_id;
    return kOk;
}

static ObjectRef find_endpoint(std::uint32_t unique_id, bool source) {
    Hub& h = hub();
    std::lock_guard lock(h.mutex);
    for (ObjectRef ref : source ? h.source_order : h.destination_order)
        if (h.endpoints[ref].unique_id == unique_id) return ref;
    return 0;
}

ObjectRef find_source(std::uint32_t unique_id) { return find_endpoint(unique_id, true); }
ObjectRef find_destination(std::uint32_t unique_id) { return find_endpoint(unique_id, false); }

void before_fork() { hub().mutex.lock(); }

void after_fork_in_parent() { hub().mutex.unlock(); }

// The child has none of the parent's threads: not its delivery thread (the
// copy says started), nor the one in a callback (the copy says busy), nor the
// systems' readers. Its layer starts afresh, as in a process that never used
// MIDI; the parent's copy is left as it is (its mutex held, its clients
// theirs). Its references go on from the parent's, so that one the parent
// gave out is never the child's own.
void after_fork_in_child() {
    Hub* parents = hub_of_process();
#if defined(ZENDRI_MIDI_TSAN)
    // The copy's mutex stays locked by this thread, and nothing in the child
    // takes it again: it ended with the fork. ThreadSanitizer would otherwise
    // count it held for the child's life, and every mutex the child takes
    // after it (the engines', which the fork's hand-over takes before it) as
    // a lock-order inversion that no thread can meet.
    __tsan_mutex_pre_unlock(&parents->mutex, 0);
    __tsan_mutex_post_unlock(&parents->mutex, 0);
#endif
    Hub* own = new Hub;
    own->next_ref = parents->next_ref;
    own->parents = parents;
    hub_of_process() = own;
    leave_jack_backend_to_parent();
    leave_alsa_backend_to_parent();
}

void settle() {
    Hub& h = hub();
    std::unique_lock lock(h.mutex);
    if (!h.started || std::this_thread::get_id() == h.delivery_thread_id) return;
    h.settled.wait(lock, [&] { return !h.busy && (h.queue.empty() || h.queue.top()->due > host_time_ns()); });
}

}  // namespace zendri::midi
