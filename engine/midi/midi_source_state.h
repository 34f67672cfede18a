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
    // Every stored event, slots in ascending sequence order.
    template <typename Fn>
    void for_each_in_order(Fn&& fn) const {
        std::uint64_t last = 0;
        for (;;) {
            const MidiStateSlot* next = nullptr;
            for (const auto& s : slots)
                if (s.seq > last && (!next || s.seq < next->seq)) next = &s;
            if (!next) return;
            for (int i = 0; i < next->event_count; ++i) fn(next->events[i]);
            last = next->seq;
        }
    }

    MidiSourceEntry entries[kEntries];
    MidiStateSlot slots[kSlots];
    std::uint64_t seq_counter = 0;

private:
    int entry_for(const MidiInEvent& event, int protocol);
    bool store(int entry, std::int32_t key, const MidiInEvent* events, int count);
};

}  // namespace zendri
