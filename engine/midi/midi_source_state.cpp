/*
 * Keeps the latest controller state per source, group and protocol, so that it can be replayed in
 * order. update filters out what is not state, finds or claims an entry, interprets MIDI 1.0
 * parameter and zone messages into the entry's channel records, and stores the events to replay in
 * a slot. A slot is identified by entry and key, and a linked list orders the slots by last store.
 * That order matters: a zone message resets bend ranges, so a range set after it must also be
 * replayed after it.
 */
#include "engine/midi/midi_source_state.h"

#include <algorithm>
#include <cmath>

namespace zendri {

namespace {

// Zone role of a channel: 0 none, 1 lower member, 2 upper member, 3 lower manager, 4 upper manager.
int zone_role(int lower, int upper, int ch) {
    if (lower > 0 && ch == 0) return 3;
    if (upper > 0 && ch == 15) return 4;
    if (lower > 0 && ch >= 1 && ch <= lower) return 1;
    if (upper > 0 && ch >= 15 - upper && ch <= 14) return 2;
    return 0;
}

bool tracked_controller(int cc) {
    switch (cc) {
        case 1: case 6: case 11: case 38: case 64: case 74: case 98: case 99: case 100: case 101: case 120: case 121:
        case 123: return true;
        default: return false;
    }
}

// Builds a MIDI 1.0 control change that keeps the source, group and channel of the given event.
// Clearing word_count matters, because a nonzero count marks an event as MIDI 2.0.
MidiInEvent controller(const MidiInEvent& like, int cc, int value) {
    MidiInEvent e = like;
    e.status = static_cast<std::uint8_t>(0xB0 | (like.status & 0x0F));
    e.data1 = static_cast<std::uint8_t>(cc);
    e.data2 = static_cast<std::uint8_t>(value & 0x7F);
    e.kind = 0;
    e.word_count = 0;
    e.words[0] = e.words[1] = 0;
    e.value32 = 0;
    e.index2 = 0;
    return e;
}

}  // namespace

void MidiSourceState::reset() {
    for (auto& e : entries) e = MidiSourceEntry{};
    // A zero seq is enough to free a slot; its other fields are not read until store fills them
    // again.
    for (auto& s : slots) s.seq = 0;
    seq_counter = 0;
    order_head = order_tail = -1;
    for (int i = 0; i < kSlots; ++i) order_prev[i] = order_next[i] = -1;
}

// The slot must be in the list. Both links of an unlinked slot are -1, so unlinking it would set
// head and tail to -1 and lose the whole list.
void MidiSourceState::unlink(int slot) {
    const int prev = order_prev[slot], next = order_next[slot];
    if (prev >= 0) order_next[prev] = static_cast<std::int16_t>(next);
    else order_head = next;
    if (next >= 0) order_prev[next] = static_cast<std::int16_t>(prev);
    else order_tail = prev;
    order_prev[slot] = order_next[slot] = -1;
}

void MidiSourceState::link_last(int slot) {
    order_prev[slot] = static_cast<std::int16_t>(order_tail);
    order_next[slot] = -1;
    if (order_tail >= 0) order_next[order_tail] = static_cast<std::int16_t>(slot);
    else order_head = slot;
    order_tail = slot;
}

const MidiSourceEntry* MidiSourceState::find(std::uint64_t source_id, int group, int protocol) const {
    for (const auto& e : entries)
        if (e.source_id != 0 && e.source_id == source_id && e.group == group && e.protocol == protocol) return &e;
    return nullptr;
}

// Agrees with roles 1 and 2 of zone_role: managers are not members. MIDI 2.0 events are not
// members here, and a source without an entry has no zones.
bool MidiSourceState::mpe_member(const MidiInEvent& event) const {
    if (event.word_count != 0) return false;
    const MidiSourceEntry* e = find(event.source_id, event.group, 1);
    if (!e) return false;
    const int c = event.status & 0x0F;
    const int L = e->lower_zone_members, U = e->upper_zone_members;
    if (L != 0 && c <= L) return c != 0;
    if (U != 0 && c >= 15 - U) return c != 15;
    return false;
}

int MidiSourceState::entry_for(const MidiInEvent& event, int protocol) {
    int free_index = -1;
    // Search the whole table before claiming a free entry: forget leaves gaps, and the match may
    // lie behind one.
    for (int i = 0; i < kEntries; ++i) {
        const auto& e = entries[i];
        if (e.source_id == 0) {
            if (free_index < 0) free_index = i;
        } else if (e.source_id == event.source_id && e.group == event.group && e.protocol == protocol) {
            return i;
        }
    }
    if (free_index < 0) return -1;
    auto& e = entries[free_index];
    e = MidiSourceEntry{};
    e.source_id = event.source_id;
    e.group = event.group;
    e.protocol = protocol;
    return free_index;
}

// Replaces the events under the same entry and key, or takes a free slot. A full table therefore
// still accepts updates to known keys and fails only for new ones. count must not exceed the 4
// events a slot holds.
bool MidiSourceState::store(int entry, std::int32_t key, const MidiInEvent* events, int count) {
    MidiStateSlot* slot = nullptr;
    for (auto& s : slots)
        if (s.seq != 0 && s.source_index == entry && s.key == key) {
            slot = &s;
            break;
        }
    if (!slot)
        for (auto& s : slots)
            if (s.seq == 0) {
                slot = &s;
                break;
            }
    if (!slot) return false;
    const int index = static_cast<int>(slot - slots);
    if (slot->seq != 0) unlink(index);
    link_last(index);
    slot->seq = ++seq_counter;
    slot->source_index = entry;
    slot->key = key;
    slot->event_count = count;
    for (int i = 0; i < count; ++i) {
        slot->events[i] = events[i];
        // A replayed event never counts as stale.
        slot->events[i].source_guard = nullptr;
        slot->events[i].epoch_guard = nullptr;
    }
    return true;
}

bool MidiSourceState::update(const MidiInEvent& event) {
    const bool midi2 = event.word_count != 0;
    const int hi = event.status & 0xF0;
    if (midi2) {
        const unsigned opcode = event.words[0] >> 20 & 0xF;
        // Notes and program changes are not kept. Returning true before entry_for means they use
        // up no entry and do not count as a full table.
        if (opcode == 0x8 || opcode == 0x9 || opcode == 0xC) return true;
    } else {
        if (hi == 0x80 || hi == 0x90 || hi == 0xC0) return true;
        if (hi == 0xB0 && !tracked_controller(event.data1)) return true;
    }
    const int index = entry_for(event, midi2 ? 2 : 1);
    if (index < 0) return false;
    MidiSourceEntry& e = entries[index];

    if (!midi2 && hi == 0xB0) {
        const int c = event.status & 0x0F;
        MidiChannelRecord& ch = e.channels[c];
        const int cc = event.data1, v = event.data2;
        if (cc == 98 || cc == 99) {
            // Selecting a non-registered parameter deselects the registered one; otherwise the
            // next data entry would change the bend range or the zones.
            ch.rpn_msb = ch.rpn_lsb = 127;
        } else if (cc == 100 || cc == 101) {
            (cc == 101 ? ch.rpn_msb : ch.rpn_lsb) = v;
            // Reload both halves from the range in force, so that a following CC 6 or CC 38
            // changes only its own half. A range of 2.5 gives 2 semitones and 50 cents.
            ch.bend_semitones = static_cast<std::int32_t>(std::floor(ch.bend_range));
            ch.bend_cents = static_cast<std::int32_t>(std::lround((ch.bend_range - std::floor(ch.bend_range)) * 100.0));
            const MidiInEvent pair[2] = {controller(event, 101, ch.rpn_msb), controller(event, 100, ch.rpn_lsb)};
            return store(index, c + 0x1000000, pair, 2);
        } else if (cc == 6 || cc == 38) {
            if (ch.rpn_msb != 0 || (ch.rpn_lsb != 0 && ch.rpn_lsb != 6)) return true;
            if (ch.rpn_lsb == 6) {
                // A zone is configured only by CC 6 on channel 0 or 15, with 0 to 15 members.
                if (cc != 6 || (c != 0 && c != 15) || v > 15) return true;
                int roles_before[16];
                for (int k = 0; k < 16; ++k) roles_before[k] = zone_role(e.lower_zone_members, e.upper_zone_members, k);
                int& mine = c == 0 ? e.lower_zone_members : e.upper_zone_members;
                int& other = c == 0 ? e.upper_zone_members : e.lower_zone_members;
                mine = v;
                // The newest zone wins. Two managers leave 14 channels for members, so 10 upper
                // members cut a lower zone of 7 to min(14 - 10, 7) = 4. With v = 0 the other zone
                // stays as it is.
                if (v != 0 && other != 0) other = v >= 14 ? 0 : std::min(14 - v, other);
                const int configured_member = c == 0 ? 1 : 2, configured_manager = c == 0 ? 3 : 4;
                for (int k = 0; k < 16; ++k) {
                    const int after = zone_role(e.lower_zone_members, e.upper_zone_members, k);
                    const bool in_configured = roles_before[k] == configured_member ||
                                               roles_before[k] == configured_manager || after == configured_member ||
                                               after == configured_manager;
                    // Only channels of the configured zone, before or after, and those whose role
                    // changed are reset. In the example above channels 1 to 4 remain lower members
                    // and keep their ranges, while 5 to 7 become upper members and get 48.
                    if (!in_configured && after == roles_before[k]) continue;
                    MidiChannelRecord& r = e.channels[k];
                    r.rpn_msb = r.rpn_lsb = 127;
                    r.bend_semitones = 2;
                    r.bend_cents = 0;
                    r.bend_range = (after == 1 || after == 2) ? 48.0 : 2.0;
                }
                const MidiInEvent three[3] = {controller(event, 101, 0), controller(event, 100, 6),
                                              controller(event, 6, v)};
                return store(index, c + 0x2000000, three, 3);
            }
            (cc == 6 ? ch.bend_semitones : ch.bend_cents) = v;
            const double r = ch.bend_semitones + ch.bend_cents / 100.0;
            // An out-of-range value leaves bend_range alone, and the next parameter selection
            // reloads the halves from it.
            if (ch.bend_cents > 99 || r > 96.0) return true;
            ch.bend_range = r;
            const int role = zone_role(e.lower_zone_members, e.upper_zone_members, c);
            // A member's range applies to its whole zone, but not to the manager.
            if (role == 1 || role == 2)
                for (int k = 0; k < 16; ++k)
                    if (k != c && zone_role(e.lower_zone_members, e.upper_zone_members, k) == role)
                        e.channels[k].bend_range = r;
            // Selection and both halves go into one slot, so replay sets the full range whatever
            // was selected before.
            const MidiInEvent four[4] = {controller(event, 101, 0), controller(event, 100, 0),
                                         controller(event, 6, ch.bend_semitones),
                                         controller(event, 38, ch.bend_cents)};
            return store(index, c + 0x3000000, four, 4);
        } else if (cc == 120 || cc == 121) {
            const int role = zone_role(e.lower_zone_members, e.upper_zone_members, c);
            const bool manager = role == 3 || role == 4;
            if (cc == 120 && manager) return true;
            // Sent by a manager, CC 121 clears the parameter selection across its zone; otherwise
            // only the event's own channel is cleared. bend_range is untouched, and the event
            // itself is stored below.
            for (int k = 0; k < 16; ++k) {
                const int kr = zone_role(e.lower_zone_members, e.upper_zone_members, k);
                const bool in_zone = k == c || (role == 3 && (kr == 1 || kr == 3)) || (role == 4 && (kr == 2 || kr == 4));
                if (!in_zone) continue;
                MidiChannelRecord& r = e.channels[k];
                r.rpn_msb = r.rpn_lsb = 127;
                r.bend_semitones = 0;
                r.bend_cents = 0;
            }
        }
    }
    std::int32_t key;
    // The low 24 bits leave out message type and group; the group is already part of the entry. A
    // MIDI 2.0 controller has its value in the second word, so a new value keeps its key.
    if (midi2) key = static_cast<std::int32_t>(event.words[0] & 0xFFFFFF);
    else if (hi == 0xB0 || hi == 0xA0) key = event.status * 256 + event.data1;
    else key = event.status * 256;
    return store(index, key, &event, 1);
}

void MidiSourceState::forget(std::uint64_t source_id) {
    // 0 marks a free entry, so it would match the unused ones.
    if (source_id == 0) return;
    for (int i = 0; i < kEntries; ++i) {
        if (entries[i].source_id != source_id) continue;
        entries[i] = MidiSourceEntry{};
        // Slots refer to their entry by index, and the index can go to another source later, so
        // they must leave together with the entry.
        for (int k = 0; k < kSlots; ++k)
            if (slots[k].seq != 0 && slots[k].source_index == i) {
                slots[k].seq = 0;
                unlink(k);
            }
    }
}

}  // namespace zendri
