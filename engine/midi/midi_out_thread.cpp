// Routed MIDI output: the output thread. It alone talks to the MIDI layer for
// the router, schedules messages per destination and tracks what each
// destination holds so that it can be released cleanly.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "engine/midi/midi_out_shared.h"

namespace zendri {

namespace mp = midi;

namespace {

// Drains the audio queue and the control requests into one pending message list, which is sent
// whenever the slot changes, the list fills or a pass ends. On the way, take_slot matches each
// slot entry to the destination it was made for, track_outgoing records what that destination will
// hold, and schedule applies the port offset. The release functions turn that record back into
// note-offs and controller resets. thread_main repeats the pass on each wake or timeout and adds a
// watchdog, endpoint lookup and loss accounting. Times are clock ticks, with 0 meaning no
// scheduled time.
constexpr std::size_t kListCapacity = 255;  // one-word packets in a 4096-byte event list

// Load and store are separate steps, so this relies on a single writer; its callers here run on
// the output thread.
void max_into(std::atomic<std::uint64_t>& a, std::uint64_t v) {
    if (v > a.load(std::memory_order_relaxed)) a.store(v, std::memory_order_relaxed);
}

// A negative timeout waits without limit. Otherwise the deadline is absolute, as sem_timedwait
// requires, so retrying after a signal does not lengthen the wait. False means no post was taken.
bool wait_semaphore(sem_t* sem, long timeout_ms) {
    if (timeout_ms < 0) {
        while (sem_wait(sem) != 0 && errno == EINTR) {
        }
        return true;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += (timeout_ms % 1000) * 1000000L;
    // Both parts are below one second, so one carry is enough: 950000000 ns plus 100 ms becomes
    // one second more and 50000000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(sem, &ts) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

void MidiOutRouter::Shared::copy_routes(std::vector<MidiOutRoute>& table, std::vector<std::uint8_t>& slots,
                                        std::vector<std::uint8_t>& epochs) const {
    // The three lists are copied under one lock, so index i describes the same route in each.
    // Sending then happens without the router mutex, and take_slot uses the copied count to
    // recognise a slot that has changed hands since.
    std::lock_guard lock(mutex);
    table = route_table;
    slots = slot_list;
    epochs.clear();
    for (std::uint8_t slot : slot_list) epochs.push_back(slot_records[slot].epoch);
}

void MidiOutRouter::Shared::publish_sounding() {
    if (sounding < 0) sounding = 0;
    sounding_published.store(static_cast<std::uint32_t>(std::min<std::int64_t>(sounding, 0xFFFFFFFF)),
                             std::memory_order_relaxed);
}

mp::ObjectRef MidiOutRouter::Shared::resolve_destination(std::uint64_t unique_id) {
    // Endpoint ids have 32 bits; a larger id would be cut by the cast below and could match some
    // other destination.
    if (unique_id == 0 || unique_id > 0xFFFFFFFFull) return 0;
    {
        std::lock_guard lock(test_mutex);
        for (const auto& t : test_destinations)
            if (t.unique_id == unique_id) return t.endpoint;
    }
    return mp::find_destination(static_cast<std::uint32_t>(unique_id));
}

// A slot handed to another destination first releases what the previous one
// holds, there: its note-offs must not reach the new destination. Entries and
// requests carry the slot's hand-over count, so the hand-over happens at the
// first of them that names the new destination (or at its own request),
// whichever the thread meets first; what was posted for the old destination
// before still goes there.
void MidiOutRouter::Shared::hand_over_slot(std::uint8_t slot, std::uint64_t word) {
    DestinationState& st = states[slot];
    const std::uint64_t id = word & kIdMask;
    const auto epoch = static_cast<std::uint8_t>(word >> kEpochShift);
    // The count is compared as well as the id, so a slot given back to the same destination still
    // counts as a new hand-over.
    if (id == st.seen_unique_id && epoch == st.epoch) return;
    if (st.seen_unique_id != 0) {
        if (st.touched_mask != 0) {
            if (!list_words.empty() && list_slot != slot) send_pending();
            // Releases must not overtake messages already scheduled for later, or a note-on could
            // arrive after its own note-off. If the last one is past, 0 sends them at once.
            const std::uint64_t due = st.last_time > now() ? st.last_time : 0;
            for (unsigned c = 0; c < 16; ++c)
                if (st.touched_mask & (1u << c)) release_channel(st, slot, c, due, false);
        }
        // send_pending takes the destination from the slot's state, so words for the old one must
        // leave before the state changes.
        if (!list_words.empty() && list_slot == slot) send_pending();
    }
    st.reset();
    st.seen_unique_id = id;
    st.epoch = epoch;
}

// A state that has no destination yet takes the slot's; one that has keeps it
// until the hand-over.
void MidiOutRouter::Shared::sync_slot(std::uint8_t slot) {
    const std::uint64_t word = slot_ids[slot].load(std::memory_order_acquire);
    // An id of 0 means the slot is free: handing over to it releases the old destination and
    // leaves the state without one.
    if (states[slot].seen_unique_id == 0 || (word & kIdMask) == 0) hand_over_slot(slot, word);
}

bool MidiOutRouter::Shared::take_slot(std::uint8_t slot, std::uint8_t epoch, bool count) {
    if (slot >= kSlots) return false;
    DestinationState& st = states[slot];
    // The state's own count is tried first, so entries queued before a hand-over still reach the
    // old destination. With the state at count 4 and the slot word at 5, an entry with 4 goes to
    // the old one, an entry with 5 triggers the hand-over, and a later 4 is void.
    if (st.seen_unique_id != 0 && epoch == st.epoch) return true;
    const std::uint64_t word = slot_ids[slot].load(std::memory_order_acquire);
    if (epoch == static_cast<std::uint8_t>(word >> kEpochShift) && (word & kIdMask) != 0) {
        hand_over_slot(slot, word);
        return true;
    }
    if (count) dropped.fetch_add(1, std::memory_order_relaxed);
    return false;
}

std::uint64_t MidiOutRouter::Shared::schedule(std::uint8_t slot, std::uint64_t t) {
    std::int64_t due = static_cast<std::int64_t>(t) + slot_offsets[slot].load(std::memory_order_relaxed);
    // Keeps the result at 1 or more, because 0 stands for no scheduled time; a negative port
    // offset could otherwise reach it.
    if (due < 2) due = 1;
    const std::uint64_t d = static_cast<std::uint64_t>(due);
    const std::uint64_t n = now();
    // A late message keeps its past time and is still sent. Its lead is recorded as 0, which then
    // stays the minimum, while -1 means nothing has been measured yet.
    if (d < n) {
        late.fetch_add(1, std::memory_order_relaxed);
        max_into(max_late_ns, static_cast<std::uint64_t>(static_cast<double>(n - d) * ns_per_tick));
        min_lead_ns.store(0, std::memory_order_relaxed);
    } else {
        const auto lead = static_cast<std::int64_t>(static_cast<double>(d - n) * ns_per_tick);
        const std::int64_t cur = min_lead_ns.load(std::memory_order_relaxed);
        if (cur < 0 || lead < cur) min_lead_ns.store(lead, std::memory_order_relaxed);
    }
    // Remembers the latest time given to this slot, which the release paths use as their earliest
    // time.
    states[slot].last_time = std::max(states[slot].last_time, d);
    return d;
}

void MidiOutRouter::Shared::append_word(std::uint8_t slot, std::uint32_t word, std::uint64_t time) {
    // The list belongs to a single slot, so a word for another slot first sends what is waiting.
    // This keeps the order in which words were appended.
    if (!list_words.empty() && list_slot != slot) send_pending();
    if (list_words.empty()) list_slot = slot;
    if (list_words.size() >= kListCapacity) {
        send_pending();
        list_slot = slot;
    }
    list_words.push_back(word);
    list_times.push_back(time);
}

void MidiOutRouter::Shared::send_pending() {
    const std::size_t n = list_words.size();
    if (n == 0) return;
    DestinationState& st = states[list_slot];
    const std::uint64_t id = st.seen_unique_id;
    const std::uint64_t t = now();
    // A destination that cannot be found is looked up again here after 500 ms at the earliest;
    // until then its messages count as send errors without another search.
    if (id != 0 && st.endpoint == 0 && t >= st.retry_time) {
        st.endpoint = resolve_destination(id);
        st.retry_time = t + static_cast<std::uint64_t>(500000000.0 / ns_per_tick);
        // What the endpoint lost before this state sent to it is not ours.
        if (st.endpoint != 0 && mp::destination_lost_messages(st.endpoint, &st.lost_seen) == mp::kOk)
            st.lost_endpoint = st.endpoint;
    }
    bool ok = false;
    if (st.endpoint != 0 && port != 0) {
        mp::WordPacket packets[kListCapacity];
        // Each packet points into list_words, so the list must stay unchanged until the send
        // returns.
        for (std::size_t i = 0; i < n; ++i) packets[i] = {list_times[i], &list_words[i], 1};
        ok = mp::send_words(port, st.endpoint, mp::Protocol::Midi1, packets, n) == mp::kOk;
    }
    if (ok) {
        sent.fetch_add(n, std::memory_order_relaxed);
    } else {
        send_errors.fetch_add(n, std::memory_order_relaxed);
        // Forgetting the endpoint makes a later send look the destination up again. The failed
        // words are not kept for a retry: the list is cleared either way.
        st.endpoint = 0;
    }
    list_words.clear();
    list_times.clear();
}

// Reads one message word: 0x20903C64 is a note-on (status 9) on channel 0, note 60, velocity 100.
// Each channel's 128 notes sit in two 64-bit halves, so note 65 is bit 1 of the second half. It
// must run for each word that changes what a destination holds, or a later release would miss it.
void MidiOutRouter::Shared::track_outgoing(DestinationState& st, std::uint32_t word) {
    const unsigned c = word >> 16 & 0xF;
    const unsigned status = word >> 20 & 0xF;
    const unsigned d1 = word >> 8 & 0x7F, d2 = word & 0x7F;
    st.touched_mask |= static_cast<std::uint16_t>(1u << c);
    std::uint64_t& held = st.held[c][d1 >> 6];
    const std::uint64_t bit = 1ull << (d1 & 63);
    if (status == 0x9 && d2 > 0) {
        // Counts changes only, so a repeated note-on adds one sounding note and a stray note-off
        // removes none.
        if (!(held & bit)) ++sounding;
        held |= bit;
    } else if (status == 0x8 || status == 0x9) {
        if (held & bit) --sounding;
        held &= ~bit;
    } else if (status == 0xB && d1 == 64) {
        if (d2 & 0x40) st.sustain_mask |= static_cast<std::uint16_t>(1u << c);
        else st.sustain_mask &= static_cast<std::uint16_t>(~(1u << c));
    } else if (status == 0xE) {
        // Data bytes 0 and 0x40 are the centre position; with any other value the channel needs a
        // bend reset on release.
        if (d1 == 0 && d2 == 0x40) st.bend_mask &= static_cast<std::uint16_t>(~(1u << c));
        else st.bend_mask |= static_cast<std::uint16_t>(1u << c);
    }
    publish_sounding();
}

// Appends the release directly, without schedule, so `time` must already include the port offset.
// Note-offs go first, then sustain off, bend centre and All Notes Off. Clearing the record
// afterwards means that a second plain release of the channel sends nothing.
void MidiOutRouter::Shared::release_channel(DestinationState& st, std::uint8_t slot, unsigned c, std::uint64_t time,
                                            bool panic) {
    for (unsigned half = 0; half < 2; ++half)
        for (unsigned n = 0; n < 64; ++n)
            if (st.held[c][half] & (1ull << n)) {
                // Note 65 on channel 5 is half 1, n 1 and gives 0x20854100.
                append_word(slot, 0x20800000u | c << 16 | (half * 64 + n) << 8, time);
                --sounding;
            }
    st.held[c][0] = st.held[c][1] = 0;
    const auto bit = static_cast<std::uint16_t>(1u << c);
    if (st.sustain_mask & bit) append_word(slot, 0x20B04000u | c << 16, time);
    if (st.bend_mask & bit) append_word(slot, 0x20E00040u | c << 16, time);
    // A panic does not trust the record: it sends All Sound Off and All Notes Off even on channels
    // that were never used.
    if (panic) {
        append_word(slot, 0x20B07800u | c << 16, time);
        append_word(slot, 0x20B07B00u | c << 16, time);
    } else if (st.touched_mask & bit) {
        append_word(slot, 0x20B07B00u | c << 16, time);
    }
    st.sustain_mask &= static_cast<std::uint16_t>(~bit);
    st.bend_mask &= static_cast<std::uint16_t>(~bit);
    st.touched_mask &= static_cast<std::uint16_t>(~bit);
    publish_sounding();
}

void MidiOutRouter::Shared::release_held(std::uint64_t time, bool panic) {
    bool any = false;
    const std::uint64_t n = now();
    for (std::uint8_t slot = 0; slot < kSlots; ++slot) {
        if (slot_ids[slot].load(std::memory_order_acquire) == 0) continue;
        sync_slot(slot);
        DestinationState& st = states[slot];
        std::uint64_t due;
        if (time != 0) {
            std::int64_t d = static_cast<std::int64_t>(time) + slot_offsets[slot].load(std::memory_order_relaxed);
            // The release comes no earlier than the last scheduled message. If that moment has
            // passed, it is sent with time 0; otherwise it becomes the new last_time, so a
            // following release cannot overtake it.
            due = std::max(static_cast<std::uint64_t>(std::max<std::int64_t>(d, 0)), st.last_time);
            if (due > n) st.last_time = due;
            else due = 0;
        } else {
            due = st.last_time > n ? st.last_time : 0;
        }
        if (panic) {
            for (unsigned c = 0; c < 16; ++c) release_channel(st, slot, c, due, true);
        } else {
            // Without panic, a slot with no touched channel sends nothing and does not make the
            // pass count as a release.
            if (st.touched_mask == 0) continue;
            for (unsigned c = 0; c < 16; ++c)
                if (st.touched_mask & (1u << c)) release_channel(st, slot, c, due, false);
        }
        any = true;
    }
    if (any) releases.fetch_add(1, std::memory_order_relaxed);
}

void MidiOutRouter::Shared::send_program_set(std::uint8_t slot, unsigned c, std::uint32_t w, std::uint64_t t,
                                             bool force) {
    if (slot >= kSlots || w == 0) return;
    sync_slot(slot);
    DestinationState& st = states[slot];
    // An unchanged set is skipped unless forced. The cleared memory value -1 cannot match the
    // words route_program builds, as their highest bit is 26.
    if (!force && static_cast<std::int32_t>(w) == st.program_memory[c]) return;
    st.program_memory[c] = static_cast<std::int32_t>(w);
    std::uint32_t messages[3];
    int count = 0;
    // The bank goes before the program change because a receiver applies the bank when the program
    // change arrives. 0x03030009 on channel 0 becomes 0x20B00003, then 0x20C00900.
    if (w & 1u << 25) messages[count++] = 0x20B00000u | c << 16 | (w >> 16 & 0x7F);
    if (w & 1u << 26) messages[count++] = 0x20B02000u | c << 16 | (w >> 8 & 0x7F);
    if (w & 1u << 24) messages[count++] = 0x20C00000u | c << 16 | (w & 0x7F) << 8;
    for (int i = 0; i < count; ++i) {
        track_outgoing(st, messages[i]);
        append_word(slot, messages[i], t == 0 ? 0 : schedule(slot, t));
    }
}

void MidiOutRouter::Shared::send_bend_range(std::uint8_t slot, unsigned c, std::int32_t range) {
    if (slot >= kSlots) return;
    sync_slot(slot);
    // Controllers 101 and 100 select parameter 0, pitch bend range; 6 and 38 set semitones and
    // cents; 127 in both deselects it, so a later data entry cannot alter the range. Callers pass
    // a range above 0.
    const unsigned values[6][2] = {{101, 0}, {100, 0}, {6, static_cast<unsigned>(range)}, {38, 0}, {101, 127}, {100, 127}};
    for (const auto& [controller, value] : values) {
        const std::uint32_t w = 0x20B00000u | c << 16 | controller << 8 | value;
        track_outgoing(states[slot], w);
        append_word(slot, w, 0);
    }
}

void MidiOutRouter::Shared::drain_queue() {
    // The end is read once, so entries queued during the pass wait for the next one and the loop
    // stays bounded.
    const std::uint32_t end = write.load(std::memory_order_acquire);
    std::uint32_t r = read.load(std::memory_order_relaxed);
    const std::uint64_t n = now();
    for (; r != end; ++r) {
        const MidiOutQueueEntry e = queue[r & (kQueueSize - 1)];
        switch (e.kind) {
            case 0:
                if (!take_slot(e.slot, static_cast<std::uint8_t>(e.channel >> 8), true)) break;
                track_outgoing(states[e.slot], e.word);
                append_word(e.slot, e.word, e.time == 0 ? 0 : schedule(e.slot, e.time));
                break;
            case 1: release_held(e.time, false); break;
            case 2: {
                // With the memory cleared, the next program set is sent even if unchanged. Bend
                // ranges have no such memory, so they are sent again here for the routes that have
                // one.
                for (auto& st : states)
                    for (auto& p : st.program_memory) p = -1;
                std::vector<MidiOutRoute> table;
                std::vector<std::uint8_t> slots, epochs;
                copy_routes(table, slots, epochs);
                for (std::size_t i = 0; i < table.size(); ++i)
                    if (table[i].bend_range > 0 && take_slot(slots[i], epochs[i], false))
                        send_bend_range(slots[i], static_cast<unsigned>(table[i].channel), table[i].bend_range);
                break;
            }
            case 3:
                if (!take_slot(e.slot, static_cast<std::uint8_t>(e.channel >> 8), false)) break;
                release_channel(states[e.slot], e.slot, e.channel & 0xF,
                                states[e.slot].last_time > n ? states[e.slot].last_time : 0, false);
                break;
            case 4:
                if (!take_slot(e.slot, static_cast<std::uint8_t>(e.channel >> 8), true)) break;
                send_program_set(e.slot, e.channel & 0xF, e.word, e.time, false);
                break;
            default: break;
        }
    }
    // Frees the whole drained stretch at once; until then the audio thread cannot overwrite these
    // entries.
    read.store(r, std::memory_order_release);
    // A dropped entry may have been a note-off, so everything held is released. Doing this after
    // the drain also covers the notes that were still in the queue.
    if (overflow.exchange(0, std::memory_order_acq_rel)) release_held(0, false);
}

void MidiOutRouter::Shared::drain_requests() {
    std::vector<MidiOutRequest> taken;
    {
        std::lock_guard lock(mutex);
        // The requests are taken out in one swap so that the mutex is free while they run;
        // copy_routes locks the same mutex and would block otherwise.
        taken.swap(requests);
    }
    const std::uint64_t n = now();
    for (const MidiOutRequest r : taken) {
        // From the low end: code in bits 0-7, slot 8-15, channel 16-19, hand-over count 24-31,
        // word 32-63. So 0x20B3076401030502 is code 2 for slot 5, channel 3, count 1, word
        // 0x20B30764.
        const auto code = static_cast<std::uint8_t>(r);
        const auto slot = static_cast<std::uint8_t>(r >> 8);
        const unsigned channel = static_cast<unsigned>(r >> 16) & 0xF;
        const auto word = static_cast<std::uint32_t>(r >> 32);
        const auto epoch = static_cast<std::uint8_t>(r >> 24);
        switch (code) {
            case 0:
                if (!take_slot(slot, epoch, false)) break;
                release_channel(states[slot], slot, channel, states[slot].last_time > n ? states[slot].last_time : 0,
                                false);
                break;
            case 1: release_held(0, true); break;
            case 2:
                if (!take_slot(slot, epoch, true)) break;
                track_outgoing(states[slot], word);
                append_word(slot, word, 0);
                break;
            case 3: {
                std::vector<MidiOutRoute> table;
                std::vector<std::uint8_t> slots, epochs;
                copy_routes(table, slots, epochs);
                for (std::size_t i = 0; i < table.size(); ++i) {
                    if (!take_slot(slots[i], epochs[i], false)) continue;
                    const auto& rt = table[i];
                    // Forced, so the program goes out even when the memory already holds it; a
                    // route without program or bank has word 0 and is skipped inside.
                    send_program_set(slots[i], static_cast<unsigned>(rt.channel), program_set_word(rt), 0, true);
                    if (rt.bend_range > 0) send_bend_range(slots[i], static_cast<unsigned>(rt.channel), rt.bend_range);
                }
                break;
            }
            case 4: release_held(0, false); break;
            case 5:
                if (take_slot(slot, epoch, false)) send_program_set(slot, channel, word, 0, true);
                break;
            // Taking the slot is the whole effect: it does nothing if an earlier entry has already
            // brought the hand-over about.
            case kSlotHandover: take_slot(slot, epoch, false); break;
            default: break;
        }
    }
}

void MidiOutRouter::Shared::thread_main() {
    pthread_setname_np(pthread_self(), "zendri-midi-out");
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // refused without the right: ignored

    std::uint64_t seen_heartbeat = router->heartbeat.load(std::memory_order_relaxed);
    std::uint64_t last_change = now(), last_resolve = now();
    // The watchdog fires only after the heartbeat has moved since the start or since its last
    // release, so one stall causes one release.
    bool armed = false;
    const auto ticks = [this](double ns) { return ns_per_tick > 0.0 ? static_cast<std::uint64_t>(ns / ns_per_tick) : 0; };
    while (!stop.load(std::memory_order_acquire)) {
        if (router->active.load(std::memory_order_acquire) || sounding != 0)
            wait_semaphore(&semaphore, sounding > 0 ? 100 : 500);
        else
            wait_semaphore(&semaphore, -1);
        if (const std::uint64_t stamp = wake_stamp.exchange(0, std::memory_order_acq_rel); stamp != 0) {
            const std::uint64_t t = now();
            if (t > stamp) max_into(max_wake_ns, static_cast<std::uint64_t>(static_cast<double>(t - stamp) * ns_per_tick));
        }
        // Read before draining, so that flush_done covers only work this pass was certain to see.
        // A flush requested during the pass waits for the next one.
        const std::uint64_t mark = flush_requested.load(std::memory_order_acquire);
        drain_queue();
        drain_requests();
        send_pending();
        account_lost_output();

        const std::uint64_t beat = router->heartbeat.load(std::memory_order_relaxed);
        const std::uint64_t t = now();
        if (beat != seen_heartbeat) {
            seen_heartbeat = beat;
            last_change = t;
            armed = true;
        } else if (armed && sounding >= 1 && t - last_change > ticks(500000000.0)) {
            release_held(0, false);
            send_pending();
            watchdog_releases.fetch_add(1, std::memory_order_relaxed);
            armed = false;
        }
        // Every two seconds the endpoints are looked up afresh, so a destination that has gone or
        // come back is noticed without a failed send.
        if (t - last_resolve >= ticks(2000000000.0)) {
            for (std::uint8_t slot = 0; slot < kSlots; ++slot) {
                if (slot_ids[slot].load(std::memory_order_acquire) == 0) continue;
                sync_slot(slot);
                states[slot].endpoint = resolve_destination(states[slot].seen_unique_id);
                states[slot].retry_time = t + ticks(500000000.0);
            }
            last_resolve = t;
        }
        flush_done.store(mark, std::memory_order_release);
    }
    // After the stop, whatever is still queued goes out first, so the final release also covers
    // notes started by it.
    drain_queue();
    drain_requests();
    release_held(0, false);
    send_pending();
    account_lost_output();
}

void MidiOutRouter::Shared::account_lost_output() {
    for (DestinationState& st : states) {
        if (st.endpoint == 0) continue;
        std::uint64_t lost = 0;
        if (mp::destination_lost_messages(st.endpoint, &lost) != mp::kOk) continue;
        // The count seen for a new endpoint is only a starting point; losses from before must not
        // be charged to this state.
        if (st.lost_endpoint != st.endpoint) {
            st.lost_endpoint = st.endpoint;
        } else if (lost > st.lost_seen) {
            const std::uint64_t n = lost - st.lost_seen;
            send_errors.fetch_add(n, std::memory_order_relaxed);
            std::uint64_t was = sent.load(std::memory_order_relaxed);
            // Limits the subtraction so the unsigned total cannot wrap: 3 sent and 5 lost leaves
            // 0. A failed exchange reloads `was` and tries again.
            while (!sent.compare_exchange_weak(was, was - std::min(was, n), std::memory_order_relaxed)) {
            }
        }
        st.lost_seen = lost;
    }
}

}  // namespace zendri
