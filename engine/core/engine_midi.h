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
#include <utility>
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

// The engine's MIDI state behind the operations the block sequence and the
// control side use. Threads: the ports, router, links and takes are made and
// destroyed on the control side (engine construction and teardown) and keep
// their own thread rules; the per-block state (channel filter seen, monitored
// and captured tracks, block placement, held-back events) is the audio
// thread's only, reserved at construction so that a block never allocates;
// the counters are atomics any thread may read.
class EngineMidi {
public:
    // Out of line: the output port's type is complete only there.
    explicit EngineMidi(std::size_t max_tracks);
    ~EngineMidi();
    EngineMidi(const EngineMidi&) = delete;
    EngineMidi& operator=(const EngineMidi&) = delete;

    // --- control side: the ports ---------------------------------------------
    // Makes the input and output ports (engine construction).
    void open_ports();
    // Stops the takes' service, then destroys the output and input ports (teardown).
    void close_ports();
    // The input stops delivering; the port stays (engine shutdown).
    void close_input();
    // Null before open_ports and after close_ports.
    MidiInput* input() const { return input_.get(); }
    MidiOutput* output() const { return output_.get(); }

    // --- the composed parts, each with its own thread rules -------------------
    MidiOutRouter& out_router() { return out_router_; }
    const MidiOutRouter& out_router() const { return out_router_; }
    ControllerLinks& controller_links() { return controller_links_; }
    const ControllerLinks& controller_links() const { return controller_links_; }
    MidiTakes& takes() { return takes_; }
    const MidiTakes& takes() const { return takes_; }

    // --- any thread: counters -------------------------------------------------
    std::int64_t events_seen() const { return events_seen_.load(std::memory_order_relaxed); }
    // What the input lost and the source states that did not fit.
    std::uint64_t input_failures() const;
    const MidiHeldBack& held_back() const { return held_back_; }

    // --- audio thread -----------------------------------------------------------
    // The frame of a block of `frames` beginning at host time `block_time`
    // that an event at `event_time` lands on: 0 for an event before the
    // block or without a time, the last frame for one after it.
    static std::size_t host_time_to_offset(std::uint64_t event_time, std::uint64_t block_time, std::size_t frames,
                                           double host_tick_seconds, double sample_rate);
    // The host time and frames of the block (or of a split block's first
    // part) that event times are placed in, and an event's frame in it.
    void place_block(std::uint64_t time, std::size_t frames) {
        block_time_ = time;
        block_frames_ = frames;
    }
    std::size_t block_offset(std::uint64_t event_time, double host_tick_seconds, double sample_rate) const {
        return host_time_to_offset(event_time, block_time_, block_frames_, host_tick_seconds, sample_rate);
    }
    // The input's channel filter as this thread last applied it (-1: all).
    std::int32_t channel_filter() const { return channel_filter_seen_; }
    void set_channel_filter(std::int32_t filter) { channel_filter_seen_ = filter; }
    // Whether this block routes to MIDI outputs.
    void set_routes_output(bool on) { output_flag_ = on; }
    bool routes_output() const { return output_flag_; }
    // This block's monitored and captured tracks.
    void clear_monitored() { monitored_tracks_.clear(); }
    void clear_captured() { capture_tracks_.clear(); }
    void monitor(std::int32_t track) { monitored_tracks_.push_back(track); }
    void capture(std::int32_t track) { capture_tracks_.push_back(track); }
    const std::vector<std::int32_t>& monitored_tracks() const { return monitored_tracks_; }
    const std::vector<std::int32_t>& capture_tracks() const { return capture_tracks_; }
    // The controller state of the input's sources.
    MidiSourceState& sources() { return *source_state_; }
    // One event handled; its source state recorded (counted when it does not fit).
    void count_event() { events_seen_.fetch_add(1, std::memory_order_relaxed); }
    void update_sources(const MidiInEvent& event) {
        if (!source_state_->update(event)) state_overflows_.fetch_add(1, std::memory_order_relaxed);
    }
    // Events a count-in split holds back for its block's second part.
    void hold_back(const MidiInEvent& event, std::int64_t offset) { held_back_.hold(event, offset); }
    template <typename Play>
    void replay_held_back(Play&& play) {
        held_back_.replay(std::forward<Play>(play));
    }

private:
    std::unique_ptr<MidiInput> input_;
    std::unique_ptr<MidiOutput> output_;
    MidiOutRouter out_router_;
    ControllerLinks controller_links_;
    std::int32_t channel_filter_seen_ = -1;
    std::unique_ptr<MidiSourceState> source_state_ = std::make_unique<MidiSourceState>();
    // Reserved for every track, so a block never grows them.
    std::vector<std::int32_t> monitored_tracks_;
    std::vector<std::int32_t> capture_tracks_;
    MidiTakes takes_;
    std::atomic<std::int64_t> events_seen_{0};
    std::atomic<std::int64_t> state_overflows_{0};
    MidiHeldBack held_back_;
    std::uint64_t block_time_ = 0;
    std::size_t block_frames_ = 0;
    bool output_flag_ = false;
};

}  // namespace zendri
