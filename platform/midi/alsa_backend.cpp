// The ALSA sequencer's MIDI ports as endpoints of the layer, where
// /dev/snd/seq exists: readable ports are sources, writable ports
// destinations, each named "client:port" by their names. The layer's own
// sequencer client ("Zendri MIDI") listens through one input port and sends
// through one output port, addressing each event to its destination and
// scheduling timed ones on a queue of its own.
#include <cerrno>
#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <set>
#include <thread>
#include <vector>

#include "platform/midi/alsa_input.h"
#include "platform/midi/port_backend.h"
#include "platform/process/process_thread.h"

namespace zendri::midi {

// Carries MIDI between the process and the ALSA sequencer. Opening sets up a client with two ports
// and a queue, then starts a reader thread, which waits on the sequencer's descriptors and lets
// drain_alsa_input turn events into named byte messages for the callback. Sending runs on the
// caller's thread: it looks the destination's name up, encodes the bytes and writes each event
// straight out. One mutex covers the sequencer handle and the set of connected sources once the
// reader runs, and callbacks are made without it.
std::uint64_t host_time_ns();

namespace {

class AlsaBackend : public PortBackend {
public:
    const char* system() const override { return "ALSA"; }

    // Nothing is stored in the members until each resource exists, so a failed open leaves the
    // backend closed and can be tried again. A second call on an open backend returns true and
    // ignores its new callbacks.
    bool open(Received received, std::function<void()> ports_changed) override {
        if (seq_) return true;
        // Without the device alsa-lib would only complain on stderr.
        if (access("/dev/snd/seq", F_OK) != 0) return false;
        snd_seq_t* seq = nullptr;
        // Non-blocking mode is what lets drain_alsa_input read until the sequencer has nothing
        // left and then return.
        if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) return false;
        snd_seq_set_client_name(seq, "Zendri MIDI");
        // Capabilities are seen from other clients: they write into the port this client reads
        // from, and read from the port it sends through.
        const int in = snd_seq_create_simple_port(seq, "in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                                  SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        const int out = snd_seq_create_simple_port(seq, "out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                                   SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        const int queue = snd_seq_alloc_named_queue(seq, "zendri");
        snd_midi_event_t* decoder = nullptr;
        if (in < 0 || out < 0 || queue < 0 || snd_midi_event_new(4096, &decoder) < 0) {
            snd_seq_close(seq);
            return false;
        }
        snd_midi_event_no_status(decoder, 1);  // every message with its status byte
        snd_seq_start_queue(seq, queue, nullptr);
        snd_seq_drain_output(seq);
        // Port arrivals and departures come as announcements.
        snd_seq_connect_from(seq, in, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        seq_ = seq;
        in_ = in;
        out_ = out;
        queue_ = queue;
        decoder_ = decoder;
        own_ = snd_seq_client_id(seq);
        // The host time at which the queue stood at zero, which send subtracts to get queue time:
        // host time 5000 with the queue at 200 gives 4800. queue_time_ns reads seq_ and queue_, so
        // they have to be set before this line.
        queue_zero_ns_ = host_time_ns() - queue_time_ns();
        received_ = std::move(received);
        ports_changed_ = std::move(ports_changed);
        // Started last, because the thread uses the handle, the decoder and both callbacks at once
        // and without a further check.
        reader_ = std::thread([this] { read_loop(); });
        return true;
    }

    bool is_open() const override { return seq_ != nullptr; }

    std::vector<PortInfo> ports() const override {
        std::vector<PortInfo> out;
        if (!seq_) return out;
        std::lock_guard lock(mutex_);
        // Both bits are needed in each direction, the plain one and the one that permits
        // subscriptions. A port that works both ways is listed twice under one name, as source and
        // as destination.
        for_each_port([&](const std::string& name, unsigned caps, int, int) {
            if ((caps & SND_SEQ_PORT_CAP_READ) && (caps & SND_SEQ_PORT_CAP_SUBS_READ)) out.push_back({name, true});
            if ((caps & SND_SEQ_PORT_CAP_WRITE) && (caps & SND_SEQ_PORT_CAP_SUBS_WRITE)) out.push_back({name, false});
        });
        return out;
    }

    bool listen(const std::string& source) override {
        if (!seq_) return false;
        std::lock_guard lock(mutex_);
        int client = -1, port = -1;
        if (!address_of(source, client, port)) return false;
        if (listening_.count({client, port})) return true;
        if (snd_seq_connect_from(seq_, in_, client, port) < 0) return false;
        // Recorded only after the connection succeeded, so a failed attempt can be repeated.
        // drain_alsa_input names these sources when input was lost.
        listening_.insert({client, port});
        return true;
    }

    // The bytes may hold several messages, each sent as its own event. False can therefore come
    // after earlier ones have already gone out.
    bool send(const std::string& destination, std::uint64_t time_ns, const std::uint8_t* bytes,
              std::size_t length) override {
        if (!seq_) return false;
        std::lock_guard lock(mutex_);
        int client = -1, port = -1;
        if (!address_of(destination, client, port)) return false;
        // Drops what an earlier call may have left half encoded, so that it cannot join the first
        // bytes of this one.
        snd_midi_event_reset_encode(encoder());
        for (std::size_t i = 0; i < length; ++i) {
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            // One means that this byte completed an event; until then the encoder only collects. A
            // three-byte note-on yields its event at the third byte.
            if (snd_midi_event_encode_byte(encoder(), bytes[i], &ev) != 1) continue;
            snd_seq_ev_set_source(&ev, out_);
            snd_seq_ev_set_dest(&ev, client, port);
            // Zero means at once, and times already past go out directly too. The comparison with
            // queue_zero_ns_ also keeps the unsigned subtraction below from wrapping.
            if (time_ns == 0 || time_ns <= queue_zero_ns_ || time_ns <= host_time_ns()) {
                snd_seq_ev_set_direct(&ev);
            } else {
                const std::uint64_t t = time_ns - queue_zero_ns_;
                // Splits nanoseconds into seconds and a remainder: 2500000000 becomes 2 s and
                // 500000000 ns. The 0 in the schedule call marks the time as absolute on the
                // queue.
                snd_seq_real_time_t rt{static_cast<unsigned>(t / 1000000000ull), static_cast<unsigned>(t % 1000000000ull)};
                snd_seq_ev_schedule_real(&ev, queue_, 0, &rt);
            }
            if (snd_seq_event_output_direct(seq_, &ev) < 0) return false;
        }
        return true;
    }

private:
    template <typename Fn>
    void for_each_port(Fn fn) const {
        snd_seq_client_info_t* ci;
        snd_seq_port_info_t* pi;
        snd_seq_client_info_alloca(&ci);
        snd_seq_port_info_alloca(&pi);
        // The queries return the next number above the one set, so -1 starts before the first
        // client, and likewise before each client's first port.
        snd_seq_client_info_set_client(ci, -1);
        while (snd_seq_query_next_client(seq_, ci) >= 0) {
            const int client = snd_seq_client_info_get_client(ci);
            if (client == SND_SEQ_CLIENT_SYSTEM || client == own_) continue;
            snd_seq_port_info_set_client(pi, client);
            snd_seq_port_info_set_port(pi, -1);
            while (snd_seq_query_next_port(seq_, pi) >= 0) {
                if (!(snd_seq_port_info_get_type(pi) & SND_SEQ_PORT_TYPE_MIDI_GENERIC)) continue;
                const std::string name =
                    std::string(snd_seq_client_info_get_name(ci)) + ":" + snd_seq_port_info_get_name(pi);
                fn(name, snd_seq_port_info_get_capability(pi), client, snd_seq_port_info_get_port(pi));
            }
        }
    }

    // Asks the sequencer anew on each call, as client numbers can change when a device returns. If
    // two ports share a name, the first one found is taken.
    bool address_of(const std::string& name, int& client, int& port) const {
        bool found = false;
        for_each_port([&](const std::string& n, unsigned, int c, int p) {
            if (!found && n == name) {
                client = c;
                port = p;
                found = true;
            }
        });
        return found;
    }

    std::string name_of(int client, int port) const {
        std::string out;
        for_each_port([&](const std::string& n, unsigned, int c, int p) {
            if (c == client && p == port) out = n;
        });
        return out;
    }

    std::uint64_t queue_time_ns() const {
        snd_seq_queue_status_t* status;
        snd_seq_queue_status_alloca(&status);
        if (snd_seq_get_queue_status(seq_, queue_, status) < 0) return 0;
        const snd_seq_real_time_t* rt = snd_seq_queue_status_get_real_time(status);
        return static_cast<std::uint64_t>(rt->tv_sec) * 1000000000ull + rt->tv_nsec;
    }

    // Created at the first send. The check and the creation are not atomic, so the caller has to
    // hold mutex_, as send does.
    snd_midi_event_t* encoder() {
        if (!encoder_) snd_midi_event_new(4096, &encoder_);
        return encoder_;
    }

    void read_loop() {
        pthread_setname_np(pthread_self(), "zendri-alsa-in");
        std::vector<pollfd> fds(static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
        snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
        const AlsaInput input{[this](snd_seq_event_t** ev) { return snd_seq_event_input(seq_, ev); },
                              [this](int client, int port) { return name_of(client, port); }, decoder_, &listening_,
                              &mutex_};
        for (;;) {
            // The result is not needed: after a timeout or an interruption the drain finds nothing
            // to read and the loop waits again.
            poll(fds.data(), fds.size(), 250);
            if (drain_alsa_input(input, received_)) ports_changed_();
        }
    }

    snd_seq_t* seq_ = nullptr;
    int in_ = -1, out_ = -1, queue_ = -1, own_ = -1;
    snd_midi_event_t* decoder_ = nullptr;
    snd_midi_event_t* encoder_ = nullptr;
    std::uint64_t queue_zero_ns_ = 0;
    mutable std::mutex mutex_;
    std::set<std::pair<int, int>> listening_;
    Received received_;
    std::function<void()> ports_changed_;
    ProcessThread reader_;
};

}  // namespace

// Reads until the sequencer has no more events. Port announcements are not passed on but gathered
// into the result, so a burst of them leads to one ports_changed call.
bool drain_alsa_input(const AlsaInput& in, const PortBackend::Received& received) {
    std::uint8_t buffer[4096];
    bool changed = false;
    for (;;) {
        std::string source;
        std::size_t length = 0;
        const std::uint64_t now = host_time_ns();
        std::vector<std::string> lost;
        {
            // Held for reading, decoding and the name lookup, since the event lies in the
            // sequencer handle's own buffer. The block ends before the callbacks, which can
            // therefore call listen or send without a deadlock.
            std::lock_guard lock(*in.mutex);
            snd_seq_event_t* ev = nullptr;
            const int got = in.read(&ev);
            if (got == -ENOSPC) {
                // The sequencer's input pool ran over: events were lost, and
                // it does not say whose.
                for (const auto& [client, port] : *in.listening) lost.push_back(in.name_of(client, port));
            } else {
                if (got < 0 || !ev) break;
                if (ev->type == SND_SEQ_EVENT_PORT_START || ev->type == SND_SEQ_EVENT_PORT_EXIT ||
                    ev->type == SND_SEQ_EVENT_CLIENT_START || ev->type == SND_SEQ_EVENT_CLIENT_EXIT ||
                    ev->type == SND_SEQ_EVENT_PORT_CHANGE) {
                    changed = true;
                    continue;
                }
                const long n = snd_midi_event_decode(in.decoder, buffer, sizeof buffer, ev);
                // Events with no MIDI byte form make the decoder return an error and are passed
                // over.
                if (n <= 0) continue;
                length = static_cast<std::size_t>(n);
                source = in.name_of(ev->source.client, ev->source.port);
            }
        }
        // A null pointer with length 0 tells the receiver that input from this source may have
        // been lost. source stays empty on that path, so the call below is skipped.
        for (const std::string& name : lost) received(name, now, nullptr, 0);
        if (!source.empty()) received(source, now, buffer, length);
    }
    return changed;
}

namespace {

// Returns a reference to the pointer itself, so that leave_alsa_backend_to_parent can put another
// backend in its place. The object is not destroyed at exit, when its endless reader may still be
// running.
AlsaBackend*& alsa_backend_of_process() {
    static AlsaBackend* backend = new AlsaBackend;
    return backend;
}

}  // namespace

PortBackend& alsa_backend() { return *alsa_backend_of_process(); }

void leave_alsa_backend_to_parent() {
    // Kept, as the layer's copy is, so that a leak checker sees it held.
    static auto* parents = new std::vector<AlsaBackend*>;
    // The old backend is neither closed nor stopped, and references obtained from alsa_backend
    // earlier still lead to it. The new one starts closed and needs its own open. The exchange
    // takes no lock, so no other thread may be in alsa_backend meanwhile.
    parents->push_back(std::exchange(alsa_backend_of_process(), new AlsaBackend));
}

}  // namespace zendri::midi
