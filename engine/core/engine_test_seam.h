#pragma once
// The one way tests reach engine state that its public interface does not
// offer. Each function names the state it sets or reads and why a test needs
// it; anything a public member can do goes through that member instead.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/audio_engine.h"
#include "engine/core/mixer.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/warp_spare.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/core/record_count_in.h"

namespace zendri {

class EngineTestSeam {
public:
    // --- device stream -----------------------------------------------------------
    // The stream's own state as the engine left it (the callback's rate,
    // the loss and stop flags), read through its interface: what a test of
    // open, close and reconfigure checks; the engine only reports events.
    static const DeviceStream& device_stream(const AudioEngine& e) { return e.device_; }
    // The floats the output mapping's scratch holds (reserved by construction
    // and reconfiguration, never shrunk by them).
    static std::size_t output_scratch_size(const AudioEngine& e) { return e.device_.output_scratch_.size(); }
    // The stream made to look open and running (or closed again) with no
    // device behind it, so that a test's own thread can play the callback
    // and the control side takes its running-stream paths: a test that holds
    // a block inside a node, withholds the callback to see a hand-off forced,
    // or counts one block's allocations on its own thread places each block
    // itself, which a device does not allow. The device-stream tests run the
    // same hand-offs on a real stream (engine/core/device_stream_test.cpp).
    static void fake_running_stream(AudioEngine& e, bool on) {
        e.device_.stream_ = on ? static_cast<void*>(&e) : nullptr;
        e.device_.running_.store(on);
    }
    // Only the running flag, as a device that stops by itself leaves it.
    static void mark_stream_running(AudioEngine& e, bool on) { e.device_.running_.store(on); }
    // A stop in progress: the flag the device's own reports are dropped behind.
    static void mark_stream_stopping(AudioEngine& e, bool on) { e.device_.stopping_.store(on); }
    // `hold` runs on the thread of each later stop() as it begins to wait
    // for the device, with the control mutex released: a test keeps the stop
    // in that window for as long as it needs to look (a device stops within
    // a few blocks, too soon to be caught), and the device's time limit only
    // starts when `hold` returns.
    static void hold_stop_wait(AudioEngine& e, std::function<void()> hold) {
        e.device_.before_stop_wait_ = std::move(hold);
    }
    // The continuity probe, whose gates (capture, render) a test enters as the
    // callback does: a block staying inside while a stop or disable waits (a
    // device block is inside for microseconds, too short to be caught there).
    static ContinuityProbe& continuity_probe(AudioEngine& e) { return e.probe; }
    // Device input of `channels` (0: none) without opening a device with input.
    static void fake_device_input(AudioEngine& e, int channels) {
        e.device_.config_.input_enabled = channels > 0;
        e.device_.config_.input_channels = channels;
    }
    // The rate the callback compares a device's reported rate with.
    static void set_callback_sample_rate(AudioEngine& e, double rate) { e.device_.callback_sample_rate_.store(rate); }
    // A processing rate reconfigure_processing refuses (0 included), for the
    // conversions that must not divide by it.
    static void set_sample_rate(AudioEngine& e, double rate) { e.device_.config_.sample_rate = rate; }
    // A block size for node preparation without re-preparing the engine.
    static void set_block_frames(AudioEngine& e, int frames) { e.device_.config_.block_frames = frames; }
    // Device latencies as an opened stream reports them.
    static void set_stream_latency(AudioEngine& e, double input_seconds, double output_seconds) {
        e.device_.config_.latency.input_seconds = input_seconds;
        e.device_.config_.latency.output_seconds = output_seconds;
    }
    // An output channel count set_test_output_channels rounds away (a mono
    // device), left for the caller to map.
    static void set_output_channels(AudioEngine& e, int channels) { e.device_.config_.output_channels = channels; }
    // A mapping scratch shorter than a block, to see the block fall back.
    static void resize_output_scratch(AudioEngine& e, std::size_t floats) { e.device_.output_scratch_.resize(floats); }
    // The device watch a stream opened next starts: the test's own device
    // list and a shorter poll period.
    static void watch_devices_with(AudioEngine& e, DeviceListSource source, std::chrono::milliseconds period) {
        e.device_.device_list_source_ = std::move(source);
        e.device_.device_poll_period_ = period;
    }
    // The audio system's answer to whether the open stream is active comes
    // from `active` instead (1 for ever: its client never hears its server go).
    static void answer_stream_active_with(AudioEngine& e, std::function<int(void*)> active) {
        e.device_.stream_active_ = std::move(active);
    }
    // Each look at whether the JACK server still answers (with the audio
    // system's client: server, client name), before the audio system is
    // terminated, goes to `answers` instead of the server.
    static void probe_jack_server_with(AudioEngine& e,
                                       std::function<bool(const std::string&, const std::string&)> answers) {
        e.device_.server_answers_ = std::move(answers);
    }

    // The engine's view of its input node replaced (null: none, as after
    // teardown), to see the input controls answer their defaults.
    static void set_input_node_view(AudioEngine& e, InputNode* node) { e.input_node = node; }

    // --- commands and hand-overs ---------------------------------------------------
    // Whether the callback is inside its unlocked block (read from a node
    // the graph runs).
    static bool callback_in_block(const AudioEngine& e) { return e.callback_in_block.load(); }
    // Whether no control-side state read is in.
    static bool state_reads_idle(const AudioEngine& e) { return e.state_readers.idle(); }
    // Whether the audio side is inside a command drain.
    static bool draining_commands(const AudioEngine& e) { return e.draining_commands.load(); }
    // A hand-over's pending flag: marked by a test to stand for a
    // publication in flight (the other side must wait or refuse), read to
    // see the callback claim it.
    enum class HandOver { Timeline, ClipWarp, ClipGates, MixPdc };
    static std::atomic<std::uint8_t>& hand_over_flag(AudioEngine& e, HandOver which) {
        switch (which) {
        case HandOver::Timeline: return e.timeline_pending;
        case HandOver::ClipWarp: return e.clip_warp_pending;
        case HandOver::ClipGates: return e.clip_gates_pending;
        case HandOver::MixPdc: break;
        }
        return e.mix_pdc_pending;
    }
    // A timeline staged for the next block as publish_prepared_timeline
    // stages it, but without waiting for the claim, so that a test runs the
    // claiming block itself. Bit 0 of `kinds`: `map`'s state is swapped in;
    // bit 1: `events` join the staged events.
    static void stage_timeline(AudioEngine& e, TempoMap& map, const std::vector<ScheduledEvent>& events,
                               std::uint8_t kinds) {
        if (kinds & 1) e.pending_tempo_map->swap_state(map);
        if (kinds & 2) {
            for (const ScheduledEvent& event : events) e.pending_scheduler->add_event(event);
            e.pending_scheduler->sort();
        }
        e.pending_timeline_kinds = kinds;
        e.timeline_pending.store(1);
    }
    // A latency refresh left for the control side by the audio side.
    static bool pdc_refresh_pending(const AudioEngine& e) { return e.pdc_refresh_pending.load(); }

    // --- latency ----------------------------------------------------------------------
    // The pipeline latency a solve would leave, without a graph of nodes
    // that report it: tests of what reads the number (a recording's start,
    // the milliseconds) need only the number.
    static void set_pipeline_latency(AudioEngine& e, std::int32_t samples) {
        e.max_pipeline_latency_samples_.store(samples, std::memory_order_relaxed);
    }

    // --- recording -------------------------------------------------------------------
    // The per-track arm table's length (grown by the commands, never past the
    // track limit).
    static std::size_t armed_table_size(const AudioEngine& e) { return e.recording_.armed_table_size(); }

    // --- statistics --------------------------------------------------------------------
    // The telemetry ring written as the callback writes it.
    static TelemetryRing& telemetry(AudioEngine& e) { return e.telemetry; }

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
        return std::make_unique<OfflineRenderer>(
            &e.audio_graph(), e.transport.get(), nullptr, e.scheduler.get(), e.metronome, nullptr,
            e.master_strip_node(), std::vector<PluginNode*>{}, std::vector<PluginNode*>{}, std::vector<SfizzNode*>{},
            std::vector<SfizzNode*>{}, std::array<std::int32_t, 16>{}, 0, clip_end_beat, nullptr);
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
    // `hold` runs on the thread of each later start_midi_capture as it begins
    // to wait for the audio thread, with the control mutex released: a test
    // looks at the engine from another thread in that window, or plays the
    // blocks the start waits for itself.
    static void hold_capture_wait(AudioEngine& e, std::function<void()> hold) {
        e.before_capture_wait_ = std::move(hold);
    }
    // The events a count-in split holds back for the block's second part,
    // and where in that part each one lands.
    static std::size_t midi_held_back_count(const AudioEngine& e) { return e.midi_.held_back().count(); }
    static std::int64_t midi_held_back_offset(const AudioEngine& e, std::size_t index) {
        return e.midi_.held_back().offset(index);
    }

    // --- graph lock and offline render ----------------------------------------------
    // A shorter stall limit, so that a test of a stalled lock waits less.
    static void set_graph_lock_stall_limit(AudioEngine& e, std::int64_t ns) {
        e.graph_.lock_state().stall_limit_ns = ns;
    }
    // The lock's per-reason counters, set to totals a report must show
    // (silence filed for a window that never closed).
    static GraphLockState& graph_lock_counters(AudioEngine& e) { return e.graph_.lock_state(); }
    // Holds handed over by a scope closed on a thread that did not own them.
    static std::uint32_t orphaned_hold_count(const AudioEngine& e) { return e.graph_.orphan_count(); }

    // --- mixer ---------------------------------------------------------------------
    // The mixer's lists as the engine holds them, for what no accessor shows
    // (the capacity reserved at construction, so that the audio side never
    // grows a list).
    static const Mixer& mixer(const AudioEngine& e) { return e.mixer_; }
    // The route list filled to its reservation with `filler`, to reach the
    // full list without thousands of commands.
    static void fill_mix_routes(AudioEngine& e, const BusRouting& filler) {
        while (!e.mixer_.routings_full()) e.mixer_.add_routing(filler);
    }
    // A track's effect input and strip adopted without the track setup, and
    // the track count and MIDI channel map the block sequence plays: tests
    // and benchmarks that wire their own nodes into the graph (setup builds
    // samplers, strips and wiring together and cannot leave one out).
    static void adopt_track_nodes(AudioEngine& e, std::unique_ptr<ChannelFxNode> fx,
                                  std::unique_ptr<ChannelStrip> strip) {
        e.mixer_.add_track(std::move(strip), std::move(fx));
    }
    static void set_active_track_count(AudioEngine& e, int count) { e.mixer_.active_track_count_.store(count); }
    static void route_midi_channel(AudioEngine& e, int channel, int track) {
        e.mixer_.channel_track_map_[static_cast<std::size_t>(channel)] = track;
    }
    // An insert chain set by hand: it may name ids of nodes that do not
    // exist, which the insert command refuses, so that a test can show what
    // a walk over the chain makes of a missing node. A track's chain list
    // grows to reach `target_id`.
    static void set_plugin_chain(AudioEngine& e, PluginTarget target, std::uint32_t target_id,
                                 std::vector<PluginSlot> slots) {
        if (target == PluginTarget::Channel && e.mixer_.track_chains_.size() <= target_id)
            e.mixer_.track_chains_.resize(target_id + 1);
        if (std::vector<PluginSlot>* chain = e.mixer_.open_chain(target, target_id)) *chain = std::move(slots);
    }

    // --- node lifetimes --------------------------------------------------------------
    // The id the next runtime node takes: a creation that fails must still
    // spend its id, which no public member shows.
    static std::uint32_t next_node_id(const AudioEngine& e) { return e.next_node_id; }
    // The nodes waiting for two block ends before they die, and those the
    // host was handed and the engine keeps for its life: no public member
    // shows where a removed node went.
    static std::size_t retired_node_count(const AudioEngine& e) { return e.nodes_.retired_count(); }
    static const std::vector<std::unique_ptr<AudioNode>>& parked_nodes(const AudioEngine& e) {
        return e.nodes_.parked();
    }

    // --- plug-in nodes ----------------------------------------------------------------
    // The registry as the engine holds it, for the capacity reserved for the
    // instrument table (the audio side places instruments in it).
    static const PluginNodeRegistry& plugins(const AudioEngine& e) { return e.plugins_; }
    // A node put in the registry under the id the test gave, as it stands
    // (not activated, not added to the graph): publish_plugin_node takes an
    // id of its own and refuses a node that is not activated, and tests of
    // lookups, latency walks and offline renders need fixed ids and nodes
    // that never run.
    static PluginNode& adopt_plugin_node(AudioEngine& e, std::unique_ptr<PluginNode> node) {
        return e.plugins_.add(std::move(node));
    }
    // The instrument a track plays set without the insert command, which
    // also wires the node into the track's graph: tests of event dispatch
    // and sampler set-up that only need the track to name an instrument.
    static void set_track_instrument(AudioEngine& e, std::size_t track, PluginNode* node) {
        e.plugins_.set_track_instrument(track, node);
    }

    // --- automation lags --------------------------------------------------------------
    // The lag table's staged publication as the engine holds it: the public
    // path stages lags only inside a timeline publication, while these tests
    // check one claim on its own.
    static AutomationLags& automation_lags(AudioEngine& e) { return e.automation_lags; }

    // --- clips ---------------------------------------------------------------------
    // A warp publication staged with a pre-prime the test aimed: the
    // command aims at a block its own cost estimate picks, which a test of
    // the block boundary cannot place.
    static void stage_clip_warp(AudioEngine& e, AudioFileNode* node) { e.media_.stage_warp(node); }
    // The running estimate of one pre-prime's cost, which a prime moves.
    static double warp_prime_cost_us(const AudioEngine& e) { return e.media_.warp_prime_cost_us(); }
    // The clips the warp primer watches (0 with no primer yet).
    static std::size_t warp_primer_watched(const AudioEngine& e) {
        return e.media_.open_warp_primer() ? e.media_.open_warp_primer()->watched() : 0;
    }
    // Forgets the decoded media clips of one file share, so that a clip whose
    // file has gone finds nothing to make itself resident from.
    static void forget_clip_media(AudioEngine& e) { e.media_.forget_media(); }
    // Whether the stream reader may wait for a page (only an offline render may).
    static bool stream_reader_blocks(const AudioEngine& e) {
        return e.media_.open_stream_reader() && e.media_.open_stream_reader()->blocking_loads_allowed.load();
    }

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
