#pragma once
// The controller state of the MIDI input's sources (pitch bend, pressure,
// selected controllers, MPE zones, pitch-bend ranges), kept on the audio
// thread so that an instrument that starts being monitored, and every capture
// pass, begins in the right controller state. Fixed size: no allocation.
#include <cstdint>

#include "engine/midi/midi_input.h"

namespace zendri {

struct MidiChannelRecord {
    std::int32_t rpn_msb = 127;
    std::int32_t rpn_lsb = 127;
    std::int32_t bend_semitones = 2;
    std::int32_t bend_cents = 0;
    double bend_range = 2.0;
};

struct MidiSourceEntry {
    std::uint64_t source_id = 0;  // 0 = free
    std::int32_t group = 0;
    std::int32_t protocol = 0;  // 1 MIDI 1.0 messages, 2 MIDI 2.0 messages
    std::int32_t lower_zone_members = 0;
    std::int32_t upper_zone_members = 0;
    MidiChannelRecord channels[16];
};

struct MidiStateSlot {
    std::uint64_t seq = 0;  // 0 = free
    std::int32_t source_index = 0;
    std::int32_t key = 0;
    std::int32_t event_count = 0;
    MidiInEvent events[4];
};

class MidiSourceState {
public:
    static constexpr int kEntries = 32;
    static constexpr int kSlots = 512;

    MidiSourceState() { reset(); }
    void reset();
    // False when the table has no room.
    bool update(const MidiInEvent& event);
    void forget(std::uint64_t source_id);
    // The entry of a source, group and protocol; null when none.
    const MidiSourceEntry* find(std::uint64_t source_id, int group, int protocol) const;
    // The MPE-member flag of an event.
    bool mpe_member(const MidiInEvent& event) const;
    // Every stored event, slots in ascending sequence order: one walk of the
    // order list, linear in the slots in use (it runs on the audio thread at
    // every capture snapshot).
    template <typename Fn>
    void for_each_in_order(Fn&& fn) const {
        for (int at = order_head; at >= 0; at = order_next[at])
            for (int i = 0; i < slots[at].event_count; ++i) fn(slots[at].events[i]);
    }

    MidiSourceEntry entries[kEntries];
    MidiStateSlot slots[kSlots];
    std::uint64_t seq_counter = 0;

private:
    int entry_for(const MidiInEvent& event, int protocol);
    bool store(int entry, std::int32_t key, const MidiInEvent* events, int count);
    // The slots in use, oldest sequence first: a slot that takes a new
    // sequence number moves to the end, a freed one leaves.
    void unlink(int slot);
    void link_last(int slot);
    std::int16_t order_prev[kSlots];
    std::int16_t order_next[kSlots];
    int order_head = -1, order_tail = -1;
};

}  // namespace zendri
