// Routed MIDI output: routes, offsets, requests, statistics, shutdown and
// test destinations (control thread).
#include "engine/midi/midi_out_router.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/midi/midi_out_shared.h"

namespace zendri {

namespace mp = midi;

namespace {

// Every operand is widened to 64 bits before its shift; an int shifted by 32 would be undefined.
// Bits 24 to 31 stay zero here, and slot_request() puts the slot's epoch there.
constexpr MidiOutRequest request(std::uint8_t code, std::uint8_t slot = 0, std::uint8_t channel = 0,
                                 std::uint32_t word = 0) {
    return static_cast<MidiOutRequest>(code) | static_cast<MidiOutRequest>(slot) << 8 |
           static_cast<MidiOutRequest>(channel) << 16 | static_cast<MidiOutRequest>(word) << 32;
}


}  // namespace

// Bits 24, 25 and 26 tell which of program, bank MSB and bank LSB are set, so a value of 0 differs
// from an unset one. Program 5 with MSB 1 and no LSB gives 0x03010005; 0 as a whole means there is
// nothing to send.
std::uint32_t program_set_word(const MidiOutRoute& r) {
    std::uint32_t w = 0;
    if (r.program >= 0) w |= static_cast<std::uint32_t>(r.program & 0x7F) | 1u << 24;
    if (r.bank_msb >= 0) w |= static_cast<std::uint32_t>(r.bank_msb & 0x7F) << 16 | 1u << 25;
    if (r.bank_lsb >= 0) w |= static_cast<std::uint32_t>(r.bank_lsb & 0x7F) << 8 | 1u << 26;
    return w;
}

namespace {

std::uint32_t cc_word(unsigned channel, unsigned controller, unsigned value) {
    return 0x20B00000u | (channel & 0xF) << 16 | (controller & 0x7F) << 8 | (value & 0x7F);
}

}  // namespace

void DestinationState::reset() {
    endpoint = 0;
    seen_unique_id = 0;
    retry_time = 0;
    last_time = 0;
    for (auto& h : held) h[0] = h[1] = 0;
    sustain_mask = bend_mask = touched_mask = 0;
    for (auto& p : program_memory) p = -1;
    epoch = 0;
    lost_endpoint = 0;
    lost_seen = 0;
}

// Adds the epoch of the slot's present occupant, so a request can be told apart from one made for
// an earlier port in the same slot. Reads slot_records, so callers hold the router mutex; the
// epoch has to fit eight bits or it would run into the word.
MidiOutRequest MidiOutRouter::Shared::slot_request(std::uint8_t code, std::uint8_t slot, std::uint8_t channel,
                                                   std::uint32_t word) const {
    return request(code, slot, channel, word) | static_cast<MidiOutRequest>(slot_records[slot].epoch) << 24;
}

std::int64_t MidiOutRouter::Shared::ms_to_ticks(double ms) const {
    if (!(ns_per_tick > 0.0)) return 0;
    if (ms >= 0.0) return static_cast<std::int64_t>(ms * 1000000.0 / ns_per_tick);
    return -static_cast<std::int64_t>(-ms * 1000000.0 / ns_per_tick);
}

// Builds a group 0 channel voice word, so note 60 at velocity 100 on channel 3 is 0x20933C64. A
// real word starts with 2, which leaves 0 free to mean no message.
std::uint32_t midi_out_word(const ScheduledEvent& event, std::uint32_t channel, bool allow_program) {
    std::uint32_t status = 0;
    std::uint32_t d1 = event.data1 & 0x7F, d2 = event.data2 & 0x7F;
    switch (event.type) {
        // A note-on with velocity zero is a note-off in MIDI 1.0; sending it as 0x80 gives
        // releases a single form.
        case EventType::NoteOn: status = d2 == 0 ? 0x80 : 0x90; break;
        case EventType::NoteOff: status = 0x80; break;
        case EventType::CC: status = 0xB0; break;
        case EventType::ProgramChange:
            if (!allow_program) return 0;
            status = 0xC0;
            d2 = 0;
            break;
        case EventType::PitchBend: status = 0xE0; break;
        case EventType::ChannelAftertouch: status = 0xD0; d2 = 0; break;
        case EventType::PolyAftertouch: status = 0xA0; break;
        default: return 0;
    }
    return 0x20000000u | (status | (channel & 0xF)) << 16 | d1 << 8 | d2;
}

MidiOutRouter::MidiOutRouter() : shared_(std::make_unique<Shared>()) {
    shared_->router = this;
    // Host-clock ticks are CLOCK_MONOTONIC nanoseconds.
    shared_->ns_per_tick = 1.0;
    seconds_per_tick = shared_->ns_per_tick * 1e-9;
    for (auto& w : route_words) w.store(0, std::memory_order_relaxed);
}

// The semaphore goes last, after close() has joined the output thread. The audio thread must have
// made its final call by now.
MidiOutRouter::~MidiOutRouter() {
    close();
    if (shared_->semaphore_made) sem_destroy(&shared_->semaphore);
}

// Under the router mutex.
static bool ensure_output(MidiOutRouter::Shared& s) {
    // Each part below is made only if it is missing, so a call after a failure picks up where the
    // last one stopped, and a call after close() reuses the queue and the semaphore.
    if (s.running.load(std::memory_order_acquire)) return true;
    if (!s.client && mp::client_create("Zendri Studio MIDI Out", nullptr, &s.client) != mp::kOk) {
        s.client = 0;
        return false;
    }
    if (!s.port && mp::output_port_create(s.client, "Zendri Track Output", &s.port) != mp::kOk) {
        s.port = 0;
        return false;
    }
    if (!s.queue) {
        s.queue.reset(new MidiOutQueueEntry[MidiOutRouter::Shared::kQueueSize]());
        // Published with release once the entries are zeroed, so a thread that loads the pointer
        // with acquire finds them initialised.
        s.queue_view.store(s.queue.get(), std::memory_order_release);
    }
    if (!s.semaphore_made) {
        if (sem_init(&s.semaphore, 0, 0) != 0) return false;
        s.semaphore_made = true;
    }
    if (s.list_words.capacity() == 0) {
        s.list_words.reserve(256);
        s.list_times.reserve(256);
    }
    // stop may still be 1 from close(), so it is cleared before the new thread starts.
    s.stop.store(0, std::memory_order_release);
    s.running.store(1, std::memory_order_release);
    try {
        s.thread = std::thread([&s] { s.thread_main(); });
    } catch (...) {
        s.running.store(0, std::memory_order_release);
        return false;
    }
    return true;
}

// Replaces the whole route set: cleans the input, gives each port a slot, queues requests for what
// changed, then publishes one word per track for the audio thread. Returns the number of routes
// installed, which is lower than asked when routes are dropped, and 0 when the output can't start.
long MidiOutRouter::set_routes(const std::vector<MidiOutRoute>& input) {
    Shared& s = *shared_;
    std::vector<MidiOutRoute> norm;
    for (MidiOutRoute r : input) {
        if (r.track < 0 || r.track >= kTracks || r.port == 0) continue;
        // The last route for a track wins and moves to the end: tracks 1, 2, 1 leave 2, 1.
        norm.erase(std::remove_if(norm.begin(), norm.end(), [&](const auto& o) { return o.track == r.track; }),
                   norm.end());
        // An out-of-range channel is pulled to the nearest end, 16 to 15, while an out-of-range
        // program, bank or bend range becomes -1, unset.
        r.channel = std::clamp(r.channel, 0, 15);
        for (std::int32_t* v : {&r.program, &r.bank_msb, &r.bank_lsb})
            if (*v < 0 || *v > 127) *v = -1;
        if (r.bend_range < 1 || r.bend_range > 96) r.bend_range = -1;
        norm.push_back(r);
    }
    std::unique_lock lock(s.mutex);
    // Nothing before and nothing now needs no output thread. An empty set after a filled one goes
    // on, so that the old routes get their requests.
    if (norm.empty() && s.route_table.empty()) return 0;
    if (!norm.empty() && !ensure_output(s)) return 0;

    std::vector<MidiOutRoute> table;
    std::vector<std::uint8_t> slots;
    std::int32_t new_use[Shared::kSlots] = {};
    bool taken[Shared::kSlots] = {};
    for (const auto& r : norm) {
        // Slot choice, in order: the one that already has this port, one without a port, then the
        // idle one released longest ago.
        int slot = -1;
        for (int i = 0; i < Shared::kSlots && slot < 0; ++i)
            if (s.slot_records[i].unique_id == r.port) slot = i;
        for (int i = 0; i < Shared::kSlots && slot < 0; ++i)
            if (s.slot_records[i].unique_id == 0) slot = i;
        if (slot < 0) {
            for (int i = 0; i < Shared::kSlots; ++i) {
                // use_count still counts the previous table, so a slot that this call frees can't
                // be taken over by another port until a later call.
                if (s.slot_records[i].use_count > 0 || taken[i]) continue;
                if (slot < 0 || s.slot_records[i].release_stamp < s.slot_records[slot].release_stamp) slot = i;
            }
        }
        if (slot < 0) continue;
        auto& rec = s.slot_records[slot];
        if (rec.unique_id != r.port) {
            rec.unique_id = r.port;
            double ms = 0.0;
            for (const auto& [p, m] : s.port_offsets)
                if (p == r.port) ms = m;
            s.slot_offsets[slot].store(s.ms_to_ticks(ms), std::memory_order_relaxed);
            // A new epoch marks the change of port. The offset is stored before slot_ids with
            // release, so whoever acquires the new id sees the matching offset too.
            ++rec.epoch;
            s.slot_ids[slot].store(Shared::slot_word(r.port, rec.epoch), std::memory_order_release);
            s.requests.push_back(s.slot_request(Shared::kSlotHandover, static_cast<std::uint8_t>(slot)));
        }
        taken[slot] = true;
        ++new_use[slot];
        table.push_back(r);
        slots.push_back(static_cast<std::uint8_t>(slot));
    }

    for (std::size_t i = 0; i < s.route_table.size(); ++i) {
        const auto& old = s.route_table[i];
        bool kept = false;
        for (std::size_t j = 0; j < table.size() && !kept; ++j)
            kept = table[j].track == old.track && slots[j] == s.slot_list[i] && table[j].channel == old.channel;
        // The slot can't have changed port above, as its use_count was still positive, so the
        // epoch added here is the one the old route used. These requests go in ahead of the
        // program and bend setup below.
        if (!kept)
            s.requests.push_back(s.slot_request(0, s.slot_list[i], static_cast<std::uint8_t>(old.channel)));
    }
    for (std::size_t j = 0; j < table.size(); ++j) {
        const auto& r = table[j];
        bool same = false;
        for (std::size_t i = 0; i < s.route_table.size() && !same; ++i) {
            const auto& o = s.route_table[i];
            // replace isn't compared, as it travels in the route word alone and needs no message.
            same = o.track == r.track && s.slot_list[i] == slots[j] && o.channel == r.channel &&
                   o.program == r.program && o.bank_msb == r.bank_msb && o.bank_lsb == r.bank_lsb &&
                   o.bend_range == r.bend_range;
        }
        if (same) continue;
        const auto ch = static_cast<std::uint8_t>(r.channel);
        if (const std::uint32_t w = program_set_word(r)) s.requests.push_back(s.slot_request(5, slots[j], ch, w));
        if (r.bend_range > 0) {
            const unsigned c = ch;
            // Registered parameter 0, pitch bend sensitivity: select it with 101 and 100, write
            // semitones to 6 and cents to 38, then select 127/127, the null parameter, so later
            // data entry can't alter the range.
            for (std::uint32_t w : {cc_word(c, 101, 0), cc_word(c, 100, 0), cc_word(c, 6, static_cast<unsigned>(r.bend_range)),
                                    cc_word(c, 38, 0), cc_word(c, 101, 127), cc_word(c, 100, 127)})
                s.requests.push_back(s.slot_request(2, slots[j], ch, w));
        }
    }

    std::array<std::uint32_t, kTracks> words{};
    for (std::size_t j = 0; j < table.size(); ++j) {
        const auto& r = table[j];
        // Channel 9 on slot 2 at epoch 1 with replace gives 0x01020903. Tracks without a route
        // keep 0, which turns them off.
        words[static_cast<std::size_t>(r.track)] = kRouteOn | (r.replace ? kRouteReplace : 0u) |
                                                   static_cast<std::uint32_t>(r.channel) << 8 |
                                                   static_cast<std::uint32_t>(slots[j]) << 16 |
                                                   static_cast<std::uint32_t>(s.slot_records[slots[j]].epoch) << 24;
    }
    for (int t = 0; t < kTracks; ++t)
        if (route_words[t].load(std::memory_order_relaxed) != words[t])
            route_words[t].store(words[t], std::memory_order_release);
    for (int i = 0; i < Shared::kSlots; ++i) {
        // Stamped only when the last route leaves; the counter rises, so the lowest stamp is the
        // slot idle longest.
        if (s.slot_records[i].use_count > 0 && new_use[i] == 0) s.slot_records[i].release_stamp = ++s.release_counter;
        s.slot_records[i].use_count = new_use[i];
    }
    s.route_table = std::move(table);
    s.slot_list = std::move(slots);
    // An emptied table doesn't clear active here; close() does.
    if (!s.route_table.empty()) active.store(1, std::memory_order_release);
    const long count = static_cast<long>(s.route_table.size());
    lock.unlock();
    s.signal();
    return count;
}

std::vector<MidiOutRoute> MidiOutRouter::routes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->route_table;
}

// Kept by port, not by slot, so an offset may be set before the port is routed; set_routes() looks
// it up when the port gets a slot. close() leaves the list alone, and offsets outlive a restart.
void MidiOutRouter::set_port_offset_ms(std::uint64_t port, double ms) {
    if (port == 0 || !std::isfinite(ms)) return;
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    ms = std::clamp(ms, -500.0, 500.0);
    bool found = false;
    for (auto& [p, m] : s.port_offsets)
        if (p == port) {
            m = ms;
            found = true;
        }
    if (!found) s.port_offsets.emplace_back(port, ms);
    const std::int64_t ticks = s.ms_to_ticks(ms);
    for (int i = 0; i < Shared::kSlots; ++i)
        if (s.slot_records[i].unique_id == port) s.slot_offsets[i].store(ticks, std::memory_order_relaxed);
}

double MidiOutRouter::port_offset_ms(std::uint64_t port) const {
    std::lock_guard lock(shared_->mutex);
    for (const auto& [p, m] : shared_->port_offsets)
        if (p == port) return m;
    return 0.0;
}

// running is tested under the mutex that guards the list, and a request without an output thread
// is dropped rather than kept for the next one.
static void post(MidiOutRouter::Shared& s, MidiOutRequest r) {
    {
        std::lock_guard lock(s.mutex);
        if (!s.running.load(std::memory_order_acquire)) return;
        s.requests.push_back(r);
    }
    s.signal();
}

void MidiOutRouter::panic() { post(*shared_, request(1)); }
void MidiOutRouter::release() { post(*shared_, request(4)); }
void MidiOutRouter::resend_programs() { post(*shared_, request(3)); }

// Returns 0 without a route or a running thread, 2 when the route has replace set and 1 otherwise.
// The result tells of the route, not of the message: a program change queues nothing and still
// returns 1 or 2.
int MidiOutRouter::send_event(int track, const ScheduledEvent& event) {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    if (!s.running.load(std::memory_order_acquire)) return 0;
    for (std::size_t i = 0; i < s.route_table.size(); ++i) {
        const auto& r = s.route_table[i];
        if (r.track != track) continue;
        if (const std::uint32_t w = midi_out_word(event, static_cast<std::uint32_t>(r.channel), false);
            w != 0 && event.type != EventType::ProgramChange)
            s.requests.push_back(s.slot_request(2, s.slot_list[i], static_cast<std::uint8_t>(r.channel), w));
        // Copied before the unlock, since r refers into a table that set_routes() may then
        // replace.
        const bool replace = r.replace;
        lock.unlock();
        s.signal();
        return replace ? 2 : 1;
    }
    return 0;
}

// Takes a numbered ticket and polls every 200 microseconds until flush_done reaches it; after 4
// earlier requests the target is 5. A timeout of zero or less checks once and gives up. No running
// thread counts as flushed.
bool MidiOutRouter::flush(int timeout_ms) {
    Shared& s = *shared_;
    if (!s.running.load(std::memory_order_acquire)) return true;
    const std::uint64_t target = s.flush_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(std::max(timeout_ms, 0));
    while (s.flush_done.load(std::memory_order_acquire) < target) {
        s.signal();
        if (std::chrono::steady_clock::now() - start >= limit) return false;
        if (!s.running.load(std::memory_order_acquire)) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

MidiOutStats MidiOutRouter::stats() const {
    const Shared& s = *shared_;
    MidiOutStats st;
    st.queued = s.queued.load(std::memory_order_relaxed);
    st.sent = s.sent.load(std::memory_order_relaxed);
    st.dropped = s.dropped.load(std::memory_order_relaxed);
    st.late = s.late.load(std::memory_order_relaxed);
    st.max_late_ns = s.max_late_ns.load(std::memory_order_relaxed);
    st.min_lead_ns = s.min_lead_ns.load(std::memory_order_relaxed);
    st.max_wake_ns = s.max_wake_ns.load(std::memory_order_relaxed);
    st.send_errors = s.send_errors.load(std::memory_order_relaxed);
    st.releases = s.releases.load(std::memory_order_relaxed);
    st.watchdog_releases = s.watchdog_releases.load(std::memory_order_relaxed);
    st.sounding = s.sounding_published.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(s.mutex);
        st.routes = static_cast<std::uint32_t>(s.route_table.size());
    }
    st.thread_running = s.running.load(std::memory_order_acquire) != 0;
    return st;
}

bool MidiOutRouter::thread_running() const { return shared_->running.load(std::memory_order_acquire) != 0; }

void MidiOutRouter::close() {
    Shared& s = *shared_;
    // A forked child's copy: the thread and the client are the parent's, which
    // goes on sending (its lock may be held for good by a parent's thread).
    if (!s.thread.here()) return;
    // Routing is turned off first, so the audio thread stops finding routes before the output goes
    // away.
    active.store(0, std::memory_order_release);
    for (auto& w : route_words) w.store(0, std::memory_order_release);
    ProcessThread thread;
    {
        std::lock_guard lock(s.mutex);
        s.route_table.clear();
        s.slot_list.clear();
        for (auto& r : s.slot_records) r = {};
        s.stop.store(1, std::memory_order_release);
        // Moved out so that the join happens without the mutex; the output thread could otherwise
        // be waiting for it, and neither would go on.
        thread = std::move(s.thread);
    }
    s.signal();
    if (thread.joinable()) thread.join();
    s.running.store(0, std::memory_order_release);
    mp::ObjectRef client = 0, port = 0;
    std::vector<Shared::TestDestination> tests;
    {
        std::lock_guard lock(s.mutex);
        s.requests.clear();
        client = s.client;
        port = s.port;
        s.client = s.port = 0;
    }
    {
        std::lock_guard lock(s.test_mutex);
        tests.swap(s.test_destinations);
    }
    for (const auto& t : tests) mp::endpoint_dispose(t.endpoint);
    if (port) mp::port_dispose(port);
    if (client) mp::client_dispose(client);
    // The semaphore stays until destruction: the audio thread may still signal it.
    for (int i = 0; i < Shared::kSlots; ++i) {
        s.slot_ids[i].store(0, std::memory_order_release);
        s.states[i].reset();
    }
    s.sounding = 0;
    s.sounding_published.store(0, std::memory_order_relaxed);
    // Skips whatever is still queued, so a later thread doesn't send old events.
    s.read.store(s.write.load(std::memory_order_acquire), std::memory_order_release);
    s.list_words.clear();
    s.list_times.clear();
    {
        std::lock_guard lock(s.capture_mutex);
        s.capture.clear();
    }
    live.fill(0);
    any_live = 0;
}

std::uint64_t MidiOutRouter::create_test_destination(const std::string& name) {
    Shared& s = *shared_;
    mp::ObjectRef client = 0;
    {
        std::lock_guard lock(s.mutex);
        if (!ensure_output(s)) return 0;
        client = s.client;
    }
    // The receiver is built before the endpoint has an id, so both share this cell. Words that
    // arrive before the id is stored are recorded with port 0.
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    Shared* sp = &s;
    const auto receive = [sp, cell](const mp::WordPacket* packets, std::size_t count, void*) {
        // Taken before the lock, so waiting for it doesn't count as lateness; the whole batch
        // shares one arrival time.
        const std::uint64_t arrival = sp->now();
        const std::uint64_t id = cell->load(std::memory_order_acquire);
        std::lock_guard lock(sp->capture_mutex);
        for (std::size_t p = 0; p < count; ++p)
            for (std::size_t i = 0; i < packets[p].count; ++i) {
                if (sp->capture.size() >= 1048576) return;
                const std::uint64_t ts = packets[p].timestamp;
                sp->capture.push_back({id, packets[p].words[i],
                                       ts == 0 ? 0 : static_cast<std::uint64_t>(static_cast<double>(ts) * sp->ns_per_tick),
                                       static_cast<std::uint64_t>(static_cast<double>(arrival) * sp->ns_per_tick)});
            }
    };
    mp::ObjectRef ep = 0;
    if (mp::destination_create(client, name, mp::Protocol::Midi1, receive, &ep) != mp::kOk) return 0;
    std::uint32_t id = 0;
    mp::endpoint_unique_id(ep, &id);
    cell->store(id, std::memory_order_release);
    std::lock_guard lock(s.test_mutex);
    s.test_destinations.push_back({id, ep, cell});
    return id;
}

void MidiOutRouter::destroy_test_destinations() {
    Shared& s = *shared_;
    std::vector<Shared::TestDestination> tests;
    {
        std::lock_guard lock(s.test_mutex);
        tests.swap(s.test_destinations);
    }
    // Disposed before the capture is cleared, so words that arrive until then go too.
    for (const auto& t : tests) mp::endpoint_dispose(t.endpoint);
    std::lock_guard lock(s.capture_mutex);
    s.capture.clear();
}

std::vector<MidiOutCapture> MidiOutRouter::drain_test_capture() {
    std::lock_guard lock(shared_->capture_mutex);
    std::vector<MidiOutCapture> out;
    out.swap(shared_->capture);
    return out;
}

}  // namespace zendri
