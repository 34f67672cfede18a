#pragma once
// The MIDI capture's takes. Each track appends to its own reserved list on
// the audio thread; a full list is swapped for a spare one and handed back
// through the filled ring, so a long take is never capped while spares last.
// A service thread on the control side collects the filled lists and keeps
// spares ready while a capture runs.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/midi/midi_capture_records.h"
#include "platform/lockfree/spsc_ring.h"
#include "platform/process/process_thread.h"

namespace zendri {

class ControlEngine;
struct MidiInEvent;

class MidiTakes {
public:
    // Events a track's list holds before it is handed back, and the spare
    // lists kept ready for the audio thread.
    static constexpr std::size_t kCaptureReserve = 4096;
    static constexpr std::size_t kSpareChunks = 8;

    explicit MidiTakes(std::size_t max_tracks);
    // Stops the service thread before the rings and lists it works on go.
    ~MidiTakes();
    MidiTakes(const MidiTakes&) = delete;
    MidiTakes& operator=(const MidiTakes&) = delete;

    // --- audio thread ----------------------------------------------------------
    bool active() const { return active_.load(std::memory_order_acquire); }
    std::int64_t start_sample() const { return start_sample_; }
    // Whether the track has a list (every track once a capture has begun).
    bool has_track(std::size_t track) const { return track < lists_.size(); }
    // True once after a capture begins or its loop wraps: the sources'
    // current controllers go into the takes first.
    bool claim_snapshot() { return snapshot_pending_.exchange(false, std::memory_order_acq_rel); }
    void loop_wrapped();
    // The take entry of `event` at transport sample `position`, in the
    // current loop cycle.
    CapturedMidiEvent entry(const MidiInEvent& event, std::int64_t position) const;
    // Appends to the track's take; counted in events_dropped() when neither
    // the list nor a spare has room.
    void append(std::size_t track, const CapturedMidiEvent& event);
    // The visual-only copy; counted in live_events_dropped() when the ring is full.
    void publish_live(const LiveCapturedMidiEvent& event);

    // --- control side ------------------------------------------------------------
    // Closes the capture gate; returns whether it was open.
    bool close() {
        ++gate_turns_;
        return active_.exchange(false, std::memory_order_acq_rel);
    }
    // Opens it again as close() found it (a start that could not go on).
    void reopen(bool was_active) {
        ++gate_turns_;
        if (was_active) ++gate_opens_;
        active_.store(was_active, std::memory_order_release);
    }
    // A start that let go of the engine while it waited for the audio thread
    // tells from these what other callers did meanwhile: every close, begin
    // and reopen counts as a turn, and those that opened the gate as opens.
    std::uint64_t gate_turns() const { return gate_turns_; }
    std::uint64_t gate_opens() const { return gate_opens_; }
    // Starts a capture at `start_sample` with empty takes, lists reserved
    // for the first `tracks_in_use` tracks, and the service thread running.
    // The audio thread must not be appending (the gate closed a full block
    // ago, or no stream runs).
    void begin(std::int64_t start_sample, std::size_t tracks_in_use);
    void stop_service();
    // Collects the filled lists and tops the spares up.
    void service();
    // The track's whole take so far, in order, and the track's list emptied.
    // Takes the graph lock of `engine` only to take the lists; nothing
    // allocates while it is held.
    std::vector<CapturedMidiEvent> drain(std::size_t track, ControlEngine& engine);
    std::vector<LiveCapturedMidiEvent> drain_live(std::size_t max_events);
    std::size_t event_count(std::size_t track) const;
    std::int64_t events_dropped() const { return events_dropped_.load(std::memory_order_relaxed); }
    std::int64_t live_events_dropped() const { return live_events_dropped_.load(std::memory_order_relaxed); }

private:
    using Chunk = std::vector<CapturedMidiEvent>;
    struct FilledChunk {
        std::uint32_t track = 0;
        Chunk* chunk = nullptr;
    };
    void keep_filled(const FilledChunk& filled);  // under mutex_

    const std::size_t max_tracks_;
    std::atomic<bool> active_{false};
    std::uint64_t gate_turns_ = 0;  // control side, under the engine's mutex
    std::uint64_t gate_opens_ = 0;  // the same
    std::int64_t start_sample_ = 0;
    std::int64_t cycle_ = 0;
    std::atomic<bool> snapshot_pending_{false};
    // Audio side: each track's open list and its event count.
    std::vector<Chunk> lists_;
    std::unique_ptr<std::atomic<std::uint32_t>[]> sizes_;
    std::unique_ptr<SpscRing<Chunk*, 64>> spares_ = std::make_unique<SpscRing<Chunk*, 64>>();
    std::unique_ptr<SpscRing<FilledChunk, 256>> filled_ = std::make_unique<SpscRing<FilledChunk, 256>>();
    mutable std::mutex mutex_;  // control side: the lists below and the chunk pool
    std::vector<Chunk> done_;  // filled chunks collected per track
    std::vector<std::unique_ptr<Chunk>> pool_;  // every chunk ever handed out
    ProcessThread service_;
    std::atomic<bool> service_stop_{false};
    std::unique_ptr<SpscRing<LiveCapturedMidiEvent, 8192>> live_ =
        std::make_unique<SpscRing<LiveCapturedMidiEvent, 8192>>();
    std::atomic<std::int64_t> events_dropped_{0};
    std::atomic<std::int64_t> live_events_dropped_{0};
};

}  // namespace zendri
