#pragma once
// The one way tests reach engine state that its public interface does not
// offer. Each function names the state it sets or reads and why a test needs
// it; anything a public member can do goes through that member instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/core/audio_engine.h"
#include "engine/core/record_count_in.h"

namespace zendri {

class EngineTestSeam {
public:
    // --- device stream -----------------------------------------------------------
    // The stream made to look open and running (or closed again) with no
    // device behind it, so that a test's own thread can play the callback
    // and the control side takes its running-stream paths: a test that holds
    // a block inside a node, withholds the callback to see a hand-off forced,
    // or counts one block's allocations on its own thread places each block
    // itself, which a device does not allow. The device-stream tests run the
    // same hand-offs on a real stream (engine/core/device_stream_test.cpp).
    static void fake_running_stream(AudioEngine& e, bool on) {
        e.stream = on ? static_cast<void*>(&e) : nullptr;
        e.running.store(on);
    }

    // --- musical time ----------------------------------------------------------
    // The transport's own controls (play, stop, seek, loop) applied at once
    // between two directly driven blocks. The commands do the same at the
    // next drain, which a test of one block's sequence cannot place.
    static Transport& transport(AudioEngine& e) { return *e.transport; }
    // A play position in samples: beat seeks land only where the tempo map
    // puts a beat, and a test of a block boundary needs an exact sample.
    static void place_transport(AudioEngine& e, std::int64_t position_samples) {
        e.transport->position_samples = position_samples;
        e.transport->update_derived_positions();
    }
    // Events put straight into the playing timeline: the published path
    // (cmd_set_scheduled_events) replaces the scheduler with its history,
    // which a test of one block's dispatch must keep.
    static EventScheduler& scheduler(AudioEngine& e) { return *e.scheduler; }
    // Seeks pushed and seeks the audio side acknowledged (equal: none in flight).
    static std::uint64_t seek_requests(const AudioEngine& e) { return e.seek_requests.load(); }
    static std::uint64_t seek_acknowledgements(const AudioEngine& e) { return e.seek_acknowledgements.load(); }
    // Marks the block's host transport stopped, as a block with the transport
    // stopped leaves it, so that a snapshot's overwrite of it shows.
    static void mark_host_transport_stopped(AudioEngine& e) { e.host_block.stopped = true; }
    // An offline renderer over the engine's graph and transport but without
    // a tempo map: the engine always has one, so only this reaches that path.
    static std::unique_ptr<OfflineRenderer> renderer_without_tempo_map(AudioEngine& e, double clip_end_beat) {
        return std::make_unique<OfflineRenderer>(e.graph.get(), e.transport.get(), nullptr, e.scheduler.get(),
                                                 e.metronome, nullptr, e.master_strip, std::vector<PluginNode*>{},
                                                 std::vector<PluginNode*>{}, std::vector<SfizzNode*>{},
                                                 std::vector<SfizzNode*>{}, std::array<std::int32_t, 16>{}, 0,
                                                 clip_end_beat, nullptr);
    }

    // --- record count-in --------------------------------------------------------
    // One part of a block the count-in splits, entered on its own: the public
    // path (prepare_record_count_in, then a block) runs both parts inside one
    // call, so the MIDI steps between them cannot be driven separately.
    static void enter_count_in_part(AudioEngine& e, bool second_part, std::uint64_t split_block_frames,
                                    std::uint64_t count_in_frames, std::uint64_t split_host_ticks) {
        RecordCountIn& c = e.count_in;
        c.in_count_in_ = second_part ? 0 : 1;
        c.after_count_in_ = second_part ? 1 : 0;
        c.split_block_frames_ = split_block_frames;
        c.count_in_frames_ = count_in_frames;
        c.split_host_ticks_ = split_host_ticks;
    }
    static void leave_count_in(AudioEngine& e) { e.count_in = RecordCountIn{}; }

    // --- MIDI input ---------------------------------------------------------------
    // The events a count-in split holds back for the block's second part,
    // and where in that part each one lands.
    static std::size_t midi_held_back_count(const AudioEngine& e) { return e.midi_held_back_count; }
    static std::int64_t midi_held_back_offset(const AudioEngine& e, std::size_t index) {
        return e.midi_held_back[index].offset;
    }

    // --- graph lock and offline render ----------------------------------------------
    // A shorter stall limit, so that a test of a stalled lock waits less.
    static void set_graph_lock_stall_limit(AudioEngine& e, std::int64_t ns) { e.graph_lock.stall_limit_ns = ns; }
    // The lock's per-reason counters, set to totals a report must show
    // (silence filed for a window that never closed).
    static GraphLockState& graph_lock_counters(AudioEngine& e) { return e.graph_lock; }
    // Holds handed over by a scope closed on a thread that did not own them.
    static std::uint32_t orphaned_hold_count(const AudioEngine& e) { return e.orphaned_count.load(); }

    // --- samplers ------------------------------------------------------------------
    // What prepare_track_nodes left for the next setup.
    static std::int64_t prepared_track_count(const AudioEngine& e) { return e.prepared_tracks.track_count; }
    static SfizzNode* prepared_track_sampler(const AudioEngine& e, std::size_t track) {
        return e.prepared_tracks.samplers[track].get();
    }
    static ChannelStrip* prepared_track_strip(const AudioEngine& e, std::size_t track) {
        return e.prepared_tracks.strips[track].get();
    }
    static std::size_t prepared_effect_count(const AudioEngine& e) { return e.prepared_tracks.effects.size(); }
    static SfizzNode* prepared_effect_sampler(const AudioEngine& e, std::size_t index) {
        return e.prepared_tracks.effects[index].sampler.get();
    }
    // A publication in flight, to see a second one refused: one is in
    // flight only while its publisher waits for the callback's claim, which
    // another thread cannot catch without guessing at timing.
    static void mark_sfz_publication_pending(AudioEngine& e, bool pending) {
        e.sfz_replacements_pending.store(pending ? 1 : 0);
    }
};

}  // namespace zendri
