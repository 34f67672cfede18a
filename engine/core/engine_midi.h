#pragma once
// The engine's MIDI: its ports, output routes and controller links, the
// input's per-source state, what one block monitors and captures, the
// capture's takes, and the events a count-in split holds back. Owned by the
// engine; engine_midi.cpp runs it in the block sequence.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/control/controller_links.h"
#include "engine/core/midi_takes.h"
#include "engine/midi/midi_input.h"
#include "engine/midi/midi_out_router.h"
#include "engine/midi/midi_source_state.h"

namespace zendri {

class MidiOutput;

// Events a count-in split held back for the second part of its block, each
// with where it lands in that part. Audio thread only.
class MidiHeldBack {
public:
    static constexpr std::size_t kCapacity = 128;
    // Holds `event` back; counted in dropped() when the list is full.
    void hold(const MidiInEvent& event, std::int64_t offset) {
        if (count_ < events_.size())
            events_[count_++] = {event, offset};
        else
            dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    // Hands every held event to `play(event, offset)` in order and empties the list.
    template <typename Play>
    void replay(Play&& play) {
        const std::size_t held = count_;
        count_ = 0;
        for (std::size_t i = 0; i < held; ++i) play(events_[i].event, events_[i].offset);
    }
    std::size_t count() const { return count_; }
    std::int64_t offset(std::size_t index) const { return events_[index].offset; }
    std::int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

private:
    struct Held {
        MidiInEvent event;
        std::int64_t offset = 0;
    };
    std::array<Held, kCapacity> events_{};
    std::size_t count_ = 0;
    std::atomic<std::int64_t> dropped_{0};
};

struct EngineMidi {
    // Out of line: the output port's type is complete only there.
    explicit EngineMidi(std::size_t max_tracks);
    ~EngineMidi();

    std::unique_ptr<MidiInput> input;
    std::unique_ptr<MidiOutput> output;
    MidiOutRouter out_router;
    ControllerLinks controller_links;
    // The input's channel filter as the audio thread last applied it (-1: all).
    std::int32_t channel_filter_seen = -1;
    std::unique_ptr<MidiSourceState> source_state = std::make_unique<MidiSourceState>();
    // Audio thread: this block's monitored and captured tracks (reserved for
    // every track, so a block never grows them).
    std::vector<std::int32_t> monitored_tracks;
    std::vector<std::int32_t> capture_tracks;
    MidiTakes takes;
    std::atomic<std::int64_t> events_seen{0};
    std::atomic<std::int64_t> state_overflows{0};
    MidiHeldBack held_back;
    // Audio thread: the host time and frames of the block (or of a split
    // block's first part) that event times are placed in.
    std::uint64_t block_time = 0;
    std::size_t block_frames = 0;
    // Whether this block routes to MIDI outputs.
    bool output_flag = false;
};

}  // namespace zendri
