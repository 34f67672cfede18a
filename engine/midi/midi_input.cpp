/*
 * Connects eligible MIDI sources to input ports and turns the bytes or packets they deliver into
 * MidiInEvent records held in ring buffers. A start opens the client on a thread of its own; from
 * then on setup notices and changes of the selection rule lead to reconnect_sources, which gives
 * each newly wanted source a SourceContext that comes back with its deliveries. Receipt takes no
 * mutex: it shares state with the connection code through atomics, namely the generation of a
 * context and the drop epoch. Queued events carry both values, so a disconnection or a drop makes
 * them stale without touching the queues. The lifecycle mutex is taken before the state mutex.
 */
#include "engine/midi/midi_input.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/midi/midi_client.h"
#include "platform/midi/ump.h"
#include "platform/process/process_thread.h"

namespace zendri {

namespace mp = midi;

namespace {

struct TestSource {
    std::uint64_t unique_id;
    mp::ObjectRef endpoint;
};

// Gives the byte count of a message for send_test_event: 0xC5 gives 2, 0x95 gives 3, 0xF8 gives 1.
// Status values not singled out here, 0xF0 among them, fall through to 3.
int message_length(std::uint8_t status) {
    if (status == 0xF6 || status >= 0xF8) return 1;
    if (status == 0xF1 || status == 0xF3 || (status >= 0xC0 && status <= 0xDF)) return 2;
    return 3;
}

// Lets through note-off, note-on and control change on all 16 channels; 0xA0 to 0xAF between the
// two ranges stays out.
bool step_status(std::uint8_t status) { return (status >= 0x80 && status <= 0x9F) || (status >= 0xB0 && status <= 0xBF); }

}  // namespace

// State of one source on one port, handed to the port as its connection context. The connection
// code writes the generation under the mutex, while the parser fields belong to receipt and
// persist between deliveries, because a message may be split across packets.
struct SourceContext {
    std::uint64_t unique_id = 0;
    std::atomic<std::uint64_t> generation{0};  // 0 = not connected
    std::uint64_t seen_generation = 0;         // receive thread only
    std::uint8_t running_status = 0;
    std::uint8_t in_sysex = 0;
    std::uint8_t data[2] = {0, 0};
    std::int32_t data_count = 0;
    std::int32_t expected_count = 0;

    // Forgets a half-read message, so that data bytes of a new connection are not joined to a
    // status byte from the one before.
    void reset_parser() {
        running_status = 0;
        in_sysex = 0;
        data_count = 0;
        expected_count = 0;
    }
};

struct MidiInput::Impl {
    // Queues and counters: lock-free, shared with the receive thread and the consumers.
    SpscRing<MidiInEvent, 512> events;
    SpscRing<MidiInEvent, 512> ump_events;
    // Raw words, two for each sysex packet, without source or guard.
    SpscRing<std::uint32_t, 512> ump_sysex;
    MidiStepInput step;
    std::atomic<std::uint8_t> overflow{0};
    std::atomic<std::uint64_t> failures{0};
    // Raised on each drop; an event queued under an earlier value counts as stale.
    std::atomic<std::uint64_t> drop_epoch{0};
    // Filled by retire, whose callers hold the mutex; that keeps the ring to one producer at a
    // time although several threads may retire sources.
    SpscRing<std::uint64_t, 128> removed;

    // Keyed by source id and by whether the context serves the UMP port. A context stays here
    // after its source is retired, since queued events point at its generation and the port was
    // given its address. The one erase undoes an insertion just refused.
    std::map<std::pair<std::uint64_t, bool>, std::unique_ptr<SourceContext>> contexts;
    // Grows under the mutex with every connection, so a reconnected source gets a value its older
    // events cannot match.
    std::uint64_t generation_counter = 0;
    // Zero means not open; a zero midi1_port also makes reconnect_sources do nothing.
    mp::ObjectRef client = 0, midi1_port = 0, ump_port = 0;
    std::atomic<bool> ump_available{false};
    std::vector<TestSource> test_sources, ump_test_sources;
    ProcessThread run_loop;
    std::atomic<std::uint8_t> stop{0};
    mutable std::mutex mutex;
    // One start or close at a time: a close between a start's thread coming
    // up and the start seeing it would leave the start marking a closed input
    // started (no client, no thread, and every later start a no-op), and both
    // would join the same thread. Never taken by the client's callbacks, so a
    // close waits only for a start under way (itself bounded).
    std::mutex lifecycle;
    // Serves both directions: a start waits on it for the thread's result, and the thread sleeps
    // on it until close sets the stop flag.
    std::condition_variable cv;
    bool started = false, starting = false, thread_ready = false, thread_failed = false;
    // Zero leaves the choice open to all sources.
    std::uint64_t selected_source = 0;
    // Kept sorted and free of duplicates, as the binary searches over it require.
    std::vector<std::uint64_t> control_sources;
    std::uint64_t live_control_source = 0;
    // Ids connected to each port. An id is entered after its connection has succeeded and leaves
    // through retire, or when close empties the lists.
    std::vector<std::uint64_t> midi1_connected, ump_connected;
    // The ids the newest listing applied found, and the listings' order.
    std::vector<std::uint64_t> listed;
    std::uint64_t listings_begun = 0, listing_applied = 0;

    // Records lost input. The epoch moves first and the flag is stored last with release order, so
    // a consumer that sees the overflow also sees the queued events as stale.
    void count_drop() {
        drop_epoch.fetch_add(1, std::memory_order_acq_rel);
        failures.fetch_add(1, std::memory_order_relaxed);
        overflow.store(1, std::memory_order_release);
    }

    // --- receipt --------------------------------------------------------------------------------------------------

    bool begin_delivery(SourceContext* ctx) {
        if (!ctx) return false;
        const std::uint64_t g = ctx->generation.load(std::memory_order_acquire);
        if (g == 0) return false;
        if (g != ctx->seen_generation) {
            ctx->reset_parser();
            ctx->seen_generation = g;
        }
        return true;
    }

    // Stamps an event with the generation and drop epoch in force at receipt. The guards are
    // pointers into this object, so an event must not be tested for staleness after the Impl is
    // gone.
    MidiInEvent base_event(const SourceContext& ctx, std::uint64_t time) const {
        MidiInEvent e;
        e.source_id = ctx.unique_id;
        e.source_guard = &ctx.generation;
        e.source_guard_value = ctx.seen_generation;
        e.epoch_guard = &drop_epoch;
        e.epoch_guard_value = drop_epoch.load(std::memory_order_acquire);
        e.host_time = time;
        return e;
    }

    // Copies an event to a step-entry ring while step input is on, tagged with the token current
    // at that moment so that a reader can tell sessions apart. A full ring raises its own counter
    // and leaves the drop epoch alone, so events in the main queues stay valid.
    void push_step(StepInputRing& ring, const MidiInEvent& e) {
        const std::uint64_t token = step.step_token.load(std::memory_order_acquire);
        if (token == 0 || !step_status(e.status)) return;
        if (!ring.push(StepInputEntry{token, e})) step.step_dropped.fetch_add(1, std::memory_order_relaxed);
    }

    // Byte-stream parser with running status. The bytes 90 3C 64 3E 64 give two note-ons, 3C 64
    // and 3E 64, because the status is kept when a message completes and just the data count
    // returns to 0.
    void read_bytes(const mp::BytePacket* packets, std::size_t count, SourceContext* ctx) {
        if (!begin_delivery(ctx)) return;
        for (std::size_t p = 0; p < count; ++p) {
            for (std::size_t i = 0; i < packets[p].length; ++i) {
                const std::uint8_t b = packets[p].bytes[i];
                // Real-time bytes may fall between the bytes of another message, so they are
                // skipped before they can disturb the parser state.
                if (b >= 0xF8) continue;
                if (b == 0xF0) {
                    ctx->in_sysex = 1;
                    ctx->running_status = 0;
                } else if (b >= 0xF1) {
                    // System common bytes, the end of sysex included, cancel running status; data
                    // bytes that follow are ignored until the next channel status.
                    ctx->in_sysex = 0;
                    ctx->running_status = 0;
                } else if (b >= 0x80) {
                    ctx->in_sysex = 0;
                    ctx->running_status = b;
                    ctx->data_count = 0;
                    // Program change and channel pressure carry one data byte, the other channel
                    // messages two.
                    ctx->expected_count = (b >= 0xC0 && b <= 0xDF) ? 1 : 2;
                } else if (!ctx->in_sysex && ctx->running_status) {
                    ctx->data[ctx->data_count++] = b;
                    if (ctx->data_count < ctx->expected_count) continue;
                    MidiInEvent e = base_event(*ctx, packets[p].timestamp);
                    e.status = ctx->running_status;
                    e.data1 = ctx->data[0];
                    // For a one-byte message data[1] may still hold a byte of an earlier message,
                    // so zero is stored instead.
                    e.data2 = ctx->expected_count == 2 ? ctx->data[1] : 0;
                    ctx->data_count = 0;
                    if (!events.push(e)) count_drop();
                    push_step(step.midi1, e);
                }
            }
        }
    }

    void read_words(const mp::WordPacket* packets, std::size_t count, SourceContext* ctx) {
        if (!begin_delivery(ctx)) return;
        for (std::size_t p = 0; p < count; ++p) {
            const std::uint32_t* w = packets[p].words;
            const std::size_t n = packets[p].count;
            for (std::size_t i = 0; i < n;) {
                const std::size_t size = mp::ump_size(w[i]);
                // A packet cut short at the end ends the reading of this word list; later packets
                // are still read. The check also guarantees handle_ump the second word of the
                // two-word types.
                if (i + size > n) break;
                handle_ump(*ctx, packets[p].timestamp, w + i);
                i += size;
            }
        }
    }

    // Sorts a packet by the type in its top four bits. Sysex data goes out as raw words, types
    // other than 2, 3 and 4 are ignored, and the rest becomes an event in the UMP queue. For type
    // 2, 0x20903C64 gives group 0, status 0x90, data1 60 and data2 100, with kind left at 0.
    void handle_ump(const SourceContext& ctx, std::uint64_t time, const std::uint32_t* w) {
        const std::uint32_t type = w[0] >> 28;
        if (type == 3) {
            ump_sysex.push(w[0]);
            ump_sysex.push(w[1]);
            return;
        }
        if (type != 2 && type != 4) return;
        MidiInEvent e = base_event(ctx, time);
        e.group = static_cast<std::uint8_t>(w[0] >> 24 & 0xF);
        bool to_step = false;
        if (type == 2) {
            const auto status = static_cast<std::uint8_t>(w[0] >> 16);
            // Keeps channel messages and rejects the rest of the status range.
            if (status < 0x80 || status >= 0xF0) return;
            e.status = status;
            e.data1 = static_cast<std::uint8_t>(w[0] >> 8 & 0x7F);
            e.data2 = static_cast<std::uint8_t>(w[0] & 0x7F);
            to_step = true;
        } else {
            convert_midi2(w, e, to_step);
        }
        if (!ump_events.push(e)) count_drop();
        if (to_step) push_step(step.ump, e);
    }

    // Unpacks a two-word MIDI 2.0 channel message. Both raw words and the high-resolution value
    // are kept, next to 7-bit data where a MIDI 1.0 form exists. Kind 1 marks those with a full
    // status byte; in kinds 2, 3 and 4 the status holds just the channel number, so a reader must
    // look at kind first.
    static void convert_midi2(const std::uint32_t* w, MidiInEvent& e, bool& to_step) {
        const std::uint32_t data = w[1];
        const auto c = static_cast<std::uint8_t>(w[0] >> 16 & 0xF);
        const auto n = static_cast<std::uint8_t>(w[0] >> 8 & 0x7F);
        e.word_count = 2;
        e.words[0] = w[0];
        e.words[1] = w[1];
        e.value32 = data;
        e.data1 = n;
        e.data2 = 0;
        e.status = c;
        switch (w[0] >> 20 & 0xF) {
            case 0: case 1: e.kind = 3; break;
            case 6: e.kind = 2; break;
            case 8:
                // Velocity sits in the upper 16 bits of the second word; the further shift by 9
                // leaves its top 7 bits, so 0xFFFF becomes 127.
                e.kind = 1; e.status = 0x80 | c; e.value32 = data >> 16;
                e.data2 = static_cast<std::uint8_t>((data >> 16) >> 9); to_step = true;
                break;
            case 9: {
                e.kind = 1; e.status = 0x90 | c; e.value32 = data >> 16;
                const auto v = static_cast<std::uint8_t>((data >> 16) >> 9);
                // A small 16-bit velocity such as 0x0100 shifts down to 0, which in MIDI 1.0 form
                // would read as a note-off, so it is raised to 1.
                e.data2 = v == 0 ? 1 : v; to_step = true;
                break;
            }
            case 10: e.kind = 1; e.status = 0xA0 | c; e.data2 = static_cast<std::uint8_t>(data >> 25); break;
            case 11:
                e.kind = 1; e.status = 0xB0 | c; e.data2 = static_cast<std::uint8_t>(data >> 25); to_step = true;
                break;
            // The pressure replaces the note number in data1, where the MIDI 1.0 form has its
            // single data byte.
            case 13: e.kind = 1; e.status = 0xD0 | c; e.data1 = static_cast<std::uint8_t>(data >> 25); break;
            case 14:
                e.kind = 1; e.status = 0xE0 | c;
                // The top 14 of the 32 bits become the usual low and high halves: the centre
                // 0x80000000 gives data1 0 and data2 64, which is 8192.
                e.data1 = static_cast<std::uint8_t>(data >> 18 & 0x7F);
                e.data2 = static_cast<std::uint8_t>(data >> 25);
                break;
            default: e.kind = 4; break;
        }
        // These kinds also use the lowest byte of the first word, so it is passed on beside data1.
        if (e.kind == 3 || e.kind == 4) e.index2 = static_cast<std::uint8_t>(w[0] & 0xFF);
    }

    // --- connections (under the mutex) -----------------------------------------------------------------------------

    SourceContext* context_for(std::uint64_t id, bool ump) {
        auto& slot = contexts[{id, ump}];
        if (!slot) {
            if (contexts.size() > 256) {
                contexts.erase({id, ump});
                count_drop();
                return nullptr;
            }
            slot = std::make_unique<SourceContext>();
            slot->unique_id = id;
        }
        slot->generation.store(++generation_counter, std::memory_order_release);
        return slot.get();
    }

    // Ends a source's connection on our side: zeroing the generation stops further receipt and
    // makes its queued events stale, and the id is queued for pop_removed_source. If that queue is
    // full, a drop is counted so the loss still shows. Both contexts of the id are zeroed, so a
    // new one must be opened after this call, not before.
    void retire(std::uint64_t id, std::vector<std::uint64_t>& list) {
        for (bool ump : {false, true})
            if (auto it = contexts.find({id, ump}); it != contexts.end())
                it->second->generation.store(0, std::memory_order_release);
        if (!removed.push(id)) count_drop();
        list.erase(std::remove(list.begin(), list.end(), id), list.end());
    }

    static bool contains(const std::vector<std::uint64_t>& list, std::uint64_t id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    }

    // With 5 selected, every other id is excluded; with 0 selected, just the control sources are.
    // A control source stays excluded even when it is the selected one.
    bool excluded(std::uint64_t id) const {
        return (selected_source != 0 && id != selected_source) || id == live_control_source ||
               std::binary_search(control_sources.begin(), control_sources.end(), id);
    }

    // The sources are listed, and a new one's port asked for, with the mutex
    // free: either may ask a JACK server that does not answer for seconds, and
    // the selection's readers, the layer's notices and close wait for this
    // mutex. What was found is applied under it against the rule as it stands
    // then. A listing older than one applied already is dropped: every change
    // of the rule is followed by a listing of its own, begun after it. A port
    // given meanwhile to a source the rule or the newest listing no longer
    // wants is taken back; one given to a port closed since went with it.
    void reconnect_sources(std::unique_lock<std::mutex>& lock) {
        // Before a start and after a close there is no port, so a changed rule is merely stored
        // and the next start applies it.
        if (!midi1_port) return;
        const std::uint64_t listing = ++listings_begun;
        struct Listed {
            mp::ObjectRef src;
            std::uint64_t id;
            bool midi2;
        };
        std::vector<Listed> found;
        lock.unlock();
        const std::size_t count = mp::source_count();
        for (std::size_t i = 0; i < count; ++i) {
            const mp::ObjectRef src = mp::source_at(i);
            mp::EndpointInfo info;
            if (src == 0 || mp::endpoint_info(src, &info) != mp::kOk) continue;
            found.push_back({src, info.unique_id, info.protocol == mp::Protocol::Midi2});
        }
        lock.lock();
        // The mutex was free during the listing, so the input may have closed or a later listing
        // may have been applied: if 4 and 5 run together and 5 is applied first, 4 stops here.
        if (!midi1_port || listing < listing_applied) return;
        listing_applied = listing;
        listed.clear();
        struct Connect {
            mp::ObjectRef port, src;
            std::uint64_t id;
            bool midi2;
            SourceContext* ctx;
        };
        std::vector<Connect> wanted;
        for (const Listed& s : found) {
            const std::uint64_t id = s.id;
            const mp::ObjectRef src = s.src;
            listed.push_back(id);
            // Without a UMP port a MIDI 2.0 source is treated as a MIDI 1.0 one.
            const bool midi2 = ump_port != 0 && s.midi2;
            if (excluded(id)) {
                if (contains(midi1_connected, id)) {
                    mp::port_disconnect_source(midi1_port, src);
                    retire(id, midi1_connected);
                }
                if (contains(ump_connected, id)) {
                    mp::port_disconnect_source(ump_port, src);
                    retire(id, ump_connected);
                }
                continue;
            }
            // A MIDI 2.0 source listens on the UMP port, any other on the MIDI 1.0 port.
            const mp::ObjectRef here_port = midi2 ? ump_port : midi1_port;
            const mp::ObjectRef other_port = midi2 ? midi1_port : ump_port;
            std::vector<std::uint64_t>& here_list = midi2 ? ump_connected : midi1_connected;
            std::vector<std::uint64_t>& other_list = midi2 ? midi1_connected : ump_connected;
            // The source changed protocol. It is retired from the old port before context_for runs
            // below, because retire would otherwise zero the new generation too.
            if (other_port && contains(other_list, id)) {
                mp::port_disconnect_source(other_port, src);
                retire(id, other_list);
            }
            // The context is opened before the connection is made, since input may arrive at once
            // and would be refused at generation 0.
            if (!contains(here_list, id))
                if (SourceContext* ctx = context_for(id, midi2)) wanted.push_back({here_port, src, id, midi2, ctx});
        }
        for (auto* list : {&midi1_connected, &ump_connected}) {
            // Collected first, because retire erases from the list being walked. These sources are
            // no longer listed, so there is no endpoint to disconnect.
            std::vector<std::uint64_t> gone;
            for (std::uint64_t id : *list)
                if (!contains(listed, id)) gone.push_back(id);
            for (std::uint64_t id : gone) retire(id, *list);
        }
        if (wanted.empty()) return;
        lock.unlock();
        std::vector<char> connected(wanted.size(), 0);
        for (std::size_t i = 0; i < wanted.size(); ++i)
            connected[i] = mp::port_connect_source(wanted[i].port, wanted[i].src, wanted[i].ctx) == mp::kOk;
        lock.lock();
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const Connect& w = wanted[i];
            if (!connected[i] || w.port != (w.midi2 ? ump_port : midi1_port)) continue;
            std::vector<std::uint64_t>& list = w.midi2 ? ump_connected : midi1_connected;
            // Another reconnection ran while the mutex was free and has already entered this
            // source.
            if (contains(list, w.id)) continue;
            if (excluded(w.id) || !contains(listed, w.id)) {
                mp::port_disconnect_source(w.port, w.src);
                retire(w.id, list);
                continue;
            }
            list.push_back(w.id);
        }
    }

    // --- client and thread -----------------------------------------------------------------------------------------

    bool open_client() {
        mp::ObjectRef c = 0;
        auto notify = [this](mp::Notice notice) {
            if (stop.load(std::memory_order_acquire)) return;
            if (notice == mp::Notice::SetupChanged || notice == mp::Notice::ObjectAdded ||
                notice == mp::Notice::ObjectRemoved) {
                if (notice == mp::Notice::ObjectRemoved)
                    step.sources_removed.fetch_add(1, std::memory_order_relaxed);
                std::unique_lock lock(mutex);
                reconnect_sources(lock);
            }
        };
        if (mp::client_create("Zendri Studio", notify, &c) != mp::kOk || c == 0) return false;
        mp::ObjectRef p1 = 0;
        if (mp::input_port_create(
                c, "Zendri Input",
                [this](const mp::BytePacket* p, std::size_t n, void* ctx) {
                    read_bytes(p, n, static_cast<SourceContext*>(ctx));
                },
                &p1) != mp::kOk ||
            p1 == 0) {
            mp::client_dispose(c);
            return false;
        }
        mp::ObjectRef pu = 0;
        if (mp::input_port_create_ump(
                c, "Zendri UMP Input", mp::Protocol::Midi2,
                [this](const mp::WordPacket* p, std::size_t n, void* ctx) {
                    read_words(p, n, static_cast<SourceContext*>(ctx));
                },
                &pu) != mp::kOk)
            pu = 0;
        // Input the source's own system lost (a JACK receive ring that ran
        // full) is a drop like one of ours: the overflow path releases what
        // a lost note-off would have left hanging.
        const auto lost = [this](void* ctx) {
            // Loss on a source that is not connected is ignored, as its input would have been.
            if (begin_delivery(static_cast<SourceContext*>(ctx))) count_drop();
        };
        mp::input_port_set_loss(p1, lost);
        if (pu) mp::input_port_set_loss(pu, lost);
        std::lock_guard lock(mutex);
        client = c;
        midi1_port = p1;
        ump_port = pu;
        ump_available.store(pu != 0, std::memory_order_release);
        return true;
    }

    // Body of the input thread. The first listing is applied before the thread reports ready, so a
    // start returns with the sources already looked up. It then sleeps with the mutex released
    // until told to stop; close, not this thread, disposes of the client.
    void run_loop_main() {
        pthread_setname_np(pthread_self(), "zendri-midi-in");
        const bool ok = open_client();
        std::unique_lock lock(mutex);
        if (ok) {
            reconnect_sources(lock);
            thread_ready = true;
        } else {
            thread_failed = true;
        }
        cv.notify_all();
        if (!ok) return;
        while (!stop.load(std::memory_order_acquire))
            cv.wait_for(lock, std::chrono::milliseconds(250));
    }

    // Starts the input unless it is running, and returns once the thread has reported success or
    // failure. The caller must not hold the mutex. After a failure the thread is joined and
    // started stays false, so a later call tries again.
    void ensure_started() {
        std::lock_guard life(lifecycle);
        std::unique_lock lock(mutex);
        if (started) return;
        bool mine = false;
        if (!starting) {
            starting = true;
            mine = true;
            thread_ready = thread_failed = false;
            stop.store(0, std::memory_order_release);
            run_loop = std::thread([this] { run_loop_main(); });
        }
        // Waiting frees the mutex, which the new thread needs to publish its handles and report.
        cv.wait(lock, [&] { return thread_ready || thread_failed || started || !starting; });
        if (thread_ready) started = true;
        if (!mine) return;
        starting = false;
        if (!started) {
            lock.unlock();
            if (run_loop.joinable()) run_loop.join();
            lock.lock();
        }
        cv.notify_all();
    }

    // Stops the thread, takes the handles out under the mutex, then disposes of them. It does
    // nothing when not started, so repeated calls are harmless, and a later start can open the
    // input again.
    void close() {
        std::lock_guard life(lifecycle);
        {
            std::lock_guard lock(mutex);
            if (!started && !starting) return;
            stop.store(1, std::memory_order_release);
            cv.notify_all();
        }
        // Joined with the mutex free, because the thread must take it again to leave its wait.
        if (run_loop.joinable()) run_loop.join();
        std::vector<TestSource> sources;
        mp::ObjectRef c = 0, p1 = 0, pu = 0;
        {
            std::lock_guard lock(mutex);
            sources = std::move(test_sources);
            sources.insert(sources.end(), ump_test_sources.begin(), ump_test_sources.end());
            test_sources.clear();
            ump_test_sources.clear();
            c = client;
            p1 = midi1_port;
            pu = ump_port;
            // A reconnection still under way sees the zeroed ports when it gets the mutex back and
            // gives up.
            client = midi1_port = ump_port = 0;
            ump_available.store(false, std::memory_order_release);
            midi1_connected.clear();
            ump_connected.clear();
            started = false;
        }
        // Disposal waits for the client's callbacks, which take the mutex.
        for (const auto& s : sources) mp::endpoint_dispose(s.endpoint);
        if (p1) mp::port_dispose(p1);
        if (pu) mp::port_dispose(pu);
        if (c) mp::client_dispose(c);
    }

    // Starts the input if needed, creates a virtual source and runs a reconnection, so the source
    // is subject to the same rule as a real one. Returns 0 if the client or the needed UMP support
    // is absent, or creation fails.
    std::uint64_t create_source(const std::string& name, bool ump) {
        ensure_started();
        std::unique_lock lock(mutex);
        if (!client || (ump && !ump_available.load())) return 0;
        mp::ObjectRef ep = 0;
        if (mp::source_create(client, name, ump ? mp::Protocol::Midi2 : mp::Protocol::Midi1, &ep) != mp::kOk)
            return 0;
        std::uint32_t id = 0;
        mp::endpoint_unique_id(ep, &id);
        (ump ? ump_test_sources : test_sources).push_back({id, ep});
        reconnect_sources(lock);
        return id;
    }

    // The endpoints are taken out under the mutex but disposed of without it, as in close. The
    // listing comes last so that it no longer finds them and retires their ids.
    void destroy_sources(bool ump) {
        std::vector<TestSource> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(ump ? ump_test_sources : test_sources);
        }
        for (const auto& s : taken) mp::endpoint_dispose(s.endpoint);
        std::unique_lock lock(mutex);
        reconnect_sources(lock);
    }
};

MidiInput::MidiInput() : impl_(std::make_unique<Impl>()) {}

// Closes first, since the client's callbacks hold a pointer to the Impl that is about to be
// destroyed.
MidiInput::~MidiInput() { close(); }

std::vector<MidiSourceInfo> MidiInput::list_sources() const {
    // Listed with the mutex free, as a reconnection lists: the count may open
    // the layer's client on a server that does not answer.
    std::vector<MidiSourceInfo> out;
    const std::size_t count = mp::source_count();
    for (std::size_t i = 0; i < count; ++i) {
        mp::EndpointInfo info;
        const mp::ObjectRef src = mp::source_at(i);
        if (src == 0 || mp::endpoint_info(src, &info) != mp::kOk) continue;
        MidiSourceInfo s;
        s.unique_id = info.unique_id;
        s.name = info.name;
        s.manufacturer = info.manufacturer;
        out.push_back(std::move(s));
    }
    // The flags are read after the listing, so they show the connections as they stand now, not
    // when the source was found.
    std::lock_guard lock(impl_->mutex);
    for (MidiSourceInfo& s : out) {
        s.connected = Impl::contains(impl_->midi1_connected, s.unique_id) ||
                      Impl::contains(impl_->ump_connected, s.unique_id);
        s.control_only = s.unique_id == impl_->live_control_source ||
                         std::binary_search(impl_->control_sources.begin(), impl_->control_sources.end(), s.unique_id);
    }
    return out;
}

// Stores the choice before starting, so a fresh start's first listing already follows it; the
// reconnection afterwards serves an input that was running. The mutex is released in between
// because ensure_started takes it.
void MidiInput::set_source(std::uint64_t unique_id) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->selected_source = unique_id;
    }
    impl_->ensure_started();
    std::unique_lock lock(impl_->mutex);
    impl_->reconnect_sources(lock);
}

std::uint64_t MidiInput::selected_source() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->selected_source;
}

void MidiInput::set_live_control_source(std::uint64_t unique_id) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->live_control_source == unique_id) return;
    impl_->live_control_source = unique_id;
    impl_->reconnect_sources(lock);
}

// Sorts and removes duplicates, so {7, 3, 7} becomes {3, 7} and an equal set in another order
// causes no reconnection. Once sorted, checking the two ends covers every id. A zero or an id
// beyond 32 bits throws before anything is changed.
void MidiInput::set_control_sources(std::vector<std::uint64_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (!ids.empty() && (ids.front() == 0 || ids.back() > 0xFFFFFFFFull))
        throw std::invalid_argument("Expected a MIDI endpoint ID");
    std::unique_lock lock(impl_->mutex);
    if (ids == impl_->control_sources) return;
    impl_->control_sources = std::move(ids);
    impl_->reconnect_sources(lock);
}

bool MidiInput::ump_available() const { return impl_->ump_available.load(std::memory_order_acquire); }

bool MidiInput::pop_removed_source(std::uint64_t& out) { return impl_->removed.pop(out); }

void MidiInput::close() { impl_->close(); }

std::uint64_t MidiInput::create_test_source(const std::string& name) { return impl_->create_source(name, false); }
void MidiInput::destroy_test_sources() { impl_->destroy_sources(false); }
std::uint64_t MidiInput::create_ump_test_source(const std::string& name) { return impl_->create_source(name, true); }
void MidiInput::destroy_ump_test_sources() { impl_->destroy_sources(true); }

// Sends through the first MIDI 1.0 test source, or does nothing without one. Holding the mutex
// keeps the endpoint from being taken for disposal during the call.
void MidiInput::send_test_event(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->test_sources.empty()) return;
    const std::uint8_t bytes[3] = {status, data1, data2};
    const mp::BytePacket packet{mp::host_time_ns(), bytes, static_cast<std::size_t>(message_length(status))};
    mp::received_bytes(impl_->test_sources.front().endpoint, &packet, 1);
}

// Sends 1 to 240 bytes as one packet, unchecked, and ignores other sizes and unknown ids. The
// parser keeps its state between calls, so {0x90, 0x3C} followed by {0x64} makes one note-on on a
// connected source.
void MidiInput::send_test_raw(std::uint64_t unique_id, const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty() || bytes.size() > 240) return;
    std::lock_guard lock(impl_->mutex);
    for (const auto& s : impl_->test_sources) {
        if (s.unique_id != unique_id) continue;
        const mp::BytePacket packet{mp::host_time_ns(), bytes.data(), bytes.size()};
        mp::received_bytes(s.endpoint, &packet, 1);
        return;
    }
}

void MidiInput::send_test_loss(std::uint64_t unique_id) {
    std::lock_guard lock(impl_->mutex);
    for (const auto& s : impl_->test_sources)
        if (s.unique_id == unique_id) mp::received_loss(s.endpoint);
}

// Splits 1 to 120 words into packets and sends them in one call. Packets point into the caller's
// words, which must live until it returns.
void MidiInput::send_ump(std::uint64_t unique_id, const std::vector<std::uint32_t>& words) {
    if (words.empty() || words.size() > 120) return;
    std::lock_guard lock(impl_->mutex);
    for (const auto& s : impl_->ump_test_sources) {
        if (s.unique_id != unique_id) continue;
        // An event list of 1024 bytes: an 8-byte header, then per packet a
        // 12-byte header and its words.
        const std::uint64_t now = mp::host_time_ns();
        std::vector<mp::WordPacket> packets;
        std::size_t used = 8;
        for (std::size_t i = 0; i < words.size();) {
            const std::size_t n = mp::ump_size(words[i]);
            // Stops at an incomplete packet or at the size limit. A two-word packet costs 20
            // bytes, so 50 of them fit (8 + 1000) and any words after that are not sent.
            if (i + n > words.size() || used + 12 + 4 * n > 1024) break;
            packets.push_back({now, words.data() + i, n});
            used += 12 + 4 * n;
            i += n;
        }
        if (!packets.empty()) mp::received_words(s.endpoint, mp::Protocol::Midi2, packets.data(), packets.size());
        return;
    }
}

// Hands out events as queued, stale ones included; the caller has to test stale() itself, unlike
// with drain.
bool MidiInput::pop_event(MidiInEvent& out) { return impl_->events.pop(out); }
bool MidiInput::pop_ump_event(MidiInEvent& out) { return impl_->ump_events.pop(out); }

// Stale events are discarded but count towards max_count, so a result shorter than the limit does
// not mean the queue is empty.
std::vector<MidiInEvent> MidiInput::drain(std::size_t max_count) {
    std::vector<MidiInEvent> out;
    out.reserve(std::min<std::size_t>(max_count, 64));
    MidiInEvent e;
    for (std::size_t i = 0; i < max_count && impl_->events.pop(e); ++i)
        if (!e.stale()) out.push_back(e);
    return out;
}

// Counts words, not packets: an odd limit can end between the two words of a packet, and the
// second comes first in the next call.
std::vector<std::uint32_t> MidiInput::drain_ump_sysex(std::size_t max_count) {
    std::vector<std::uint32_t> out;
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < max_count && impl_->ump_sysex.pop(w); ++i) out.push_back(w);
    return out;
}

// Reads and clears the flag in one step, so several drops since the last call are reported once;
// failures keeps the running total.
bool MidiInput::consume_overflow() { return impl_->overflow.exchange(0, std::memory_order_acq_rel) != 0; }
std::uint64_t MidiInput::failures() const { return impl_->failures.load(std::memory_order_acquire); }
MidiStepInput& MidiInput::step_input() { return impl_->step; }

}  // namespace zendri
