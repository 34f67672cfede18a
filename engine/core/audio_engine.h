#pragma once
#include <array>
#include <map>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/control/control_engine.h"
#include "engine/control/controller_links.h"
#include "engine/core/automation_lags.h"
#include "synth/runtime/records.h"
#include "engine/core/device_sidechains.h"
#include "engine/graph/callback_slot.h"
#include "engine/core/callback_stats.h"
#include "engine/core/command.h"
#include "engine/core/continuity_probe.h"
#include "engine/core/device_types.h"
#include "engine/core/device_watch.h"
#include "engine/core/device_stream.h"
#include "engine/core/engine_midi.h"
#include "engine/core/command_ring.h"
#include "engine/core/recording_session.h"
#include "engine/core/graph_lock.h"
#include "engine/core/graph_lock_claim.h"
#include "engine/core/clip_media.h"
#include "engine/core/live_objects.h"
#include "engine/core/mixer.h"
#include "engine/core/node_lifetimes.h"
#include "engine/core/plugin_node_registry.h"
#include "engine/timeline/ordered_field.h"
#include "engine/timeline/plugin_slot.h"
#include "engine/core/recording_target.h"
#include "engine/graph/audio_buffer.h"
#include "engine/graph/audio_graph.h"
#include "engine/graph/control_mutex.h"
#include "engine/graph/graph_executor.h"
#include "engine/graph/node_ids.h"
#include "engine/graph/profile.h"
#include "engine/graph/profile_report.h"
#include "engine/graph/reader_count.h"
#include "engine/hosting/graph_hold_link.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/graph/sleep_report.h"
#include "engine/media/audio_file_reader.h"
#include "engine/media/audio_stream.h"
#include "engine/media/device_outputs.h"
#include "engine/media/offline_renderer.h"
#include "engine/media/record_writer.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/midi/midi_capture_records.h"
#include "engine/midi/midi_input.h"
#include "engine/midi/midi_out_router.h"
#include "engine/midi/midi_source_state.h"
#include "engine/timeline/event_scheduler.h"
#include "engine/core/record_count_in.h"
#include "engine/timeline/tempo_map.h"
#include "engine/timeline/transport.h"
#include "platform/process/process_identity.h"

struct PaStreamCallbackTimeInfo;

namespace zendri {

class BusNode;
class ChannelFxNode;
class ChannelStrip;
class InputNode;
class LivePlayer;
class LiveRig;
class MasterStrip;
class Metronome;
class MidiInput;
class MidiOutput;
class OfflineRenderer;
class PluginNode;
class SfizzNode;
class ShowCapture;
class ShowReturn;
class SidechainHostExtension;
class AudioNode;
class AudioFileNode;
struct DeviceOutputTap;
class AudioMediaPins;
class AudioStreamReader;
class LatencyTestNode;
class StreamedAudioFile;
class WarpPrimer;

class StageSync;

// The test tone: amplitude × sin(phase), mixed under the graph's output.
struct SineGenerator {
    float frequency = 440.0f;
    float amplitude = 0.3f;
    double phase = 0.0;
};

class OfflineRenderGuard;
class DeviceTransactions;

// Opens AudioEngine::device_chain_parts to the device transactions alone.
class DeviceChainKey {
    friend class DeviceTransactions;
    DeviceChainKey() {}
};

// The audio engine: owns the graph, the musical time, the fixed system nodes
// and the device stream, and runs the fixed block sequence on the device
// callback. Never copied or moved: everything the audio thread touches is
// embedded or reserved at construction, so the callback never allocates.
class AudioEngine final : public ControlEngine {
    // The engine's own parts: they run steps of its block sequence and its
    // guarded entry points on its state.
    friend class RecordCountIn;
    friend class OfflineRenderGuard;
    // Tests reach what the public interface cannot through this one seam.
    friend class EngineTestSeam;
    friend std::unique_ptr<OfflineRenderer> make_engine_offline_renderer(AudioEngine& engine,
                                                                         const std::vector<ScheduledEvent>* selection,
                                                                         const std::vector<uint32_t>& excluded_clip_ids);

public:
    static constexpr std::uint32_t kMetronomeId = node_ids::kMetronome, kMasterId = node_ids::kMaster,
                                   kPreviewSamplerId = node_ids::kPreviewSampler, kInputId = node_ids::kInput;
    static constexpr int kMaxTracks = int(node_ids::kTracks);
    static constexpr int kMaxBuses = 64;
    static constexpr int kMaxOutputChannels = 64;

    AudioEngine();
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // --- lifecycle -------------------------------------------------------
    void initialize();
    void shutdown();
    std::size_t sfizz_node_block_frames() const;
    void wire_master_strip_chain();
    bool ensure_global_sfizz_node();
    void retire_global_sfizz_node();
    void begin_state_read() override;
    void end_state_read() override;
    void service_graph_plan_quiesced();
    static std::uint64_t now_host_ticks();

    // --- executor controls -------------------------------------------------
    void reserve_graph_executor();
    bool open_graph_executor(std::uint32_t workers);
    // The device's real-time work group for the graph workers to join. There is
    // no such thing here: always null, and the pool opens without one.
    WorkGroup graph_executor_workgroup() const { return nullptr; }
    void close_graph_executor();
    bool open_graph_executor_unjoined(std::uint32_t workers);
    void set_parallel_graph(bool on);
    void apply_parallel_arena_policy();
    void set_graph_arena_reuse(bool reuse);
    bool parallel_graph_enabled() const { return executor.parallel_enabled(); }
    bool parallel_graph_effective() const { return executor.parallel_effective(); }
    void set_parallel_graph_session_veto(bool veto) { executor.set_parallel_session_veto(veto); }
    void clear_parallel_graph_fault_latch() { executor.clear_parallel_fault_latch(); }
    void set_graph_executor_reserved_tasks(std::uint32_t tasks) { executor.set_reserved_tasks(tasks); }
    GraphExecutorReport graph_executor_report() const { return executor.report(); }
    GraphClusterProbe graph_executor_cluster_probe(std::uint32_t rounds, std::uint32_t kernel_iters);
    GraphWakeBenchmark graph_executor_wake_benchmark(std::uint32_t iterations, std::uint32_t period_us,
                                                     std::uint32_t kernel_iters);

    // --- node profiler, idle gate and plug-in sleep ----------------------------
    void set_node_profiling(bool on);
    bool node_profiling_enabled() const;
    void reset_node_profile();
    std::vector<ProfileIdentity> profile_identities() const;
    std::vector<ProfileIdentity> profile_plugin_hosts() const;
    NodeProfileReport node_profile_report();
    void set_idle_gating(bool on);
    bool idle_gating_enabled() const;
    void reset_idle_report();
    void set_plugin_sleep(bool on);
    bool plugin_sleep_enabled() const;
    SleepReport idle_report();

    // --- device stream -----------------------------------------------------
    void open_stream(int device_index, double rate, int frames_per_buffer, int input_device_index, bool enable_input,
                     int requested_input_channels, int requested_output_channels);
    void start();
    void stop();
    void close_stream();
    bool reconfigure_processing(double rate, int frames_per_buffer);
    void refresh_output_mapping();
    // Polls the stream's liveness first: a stream that stopped being active
    // while it should run died, whether or not its callback said so.
    DeviceEvents get_device_events();
    void clear_device_events();
    void inject_device_event_for_test(const std::string& kind, double value);
    bool refresh_device_list();
    void halt_stream_after_device_loss();
    bool has_stream() const { return device_.has_stream(); }
    bool is_running() const override { return device_.is_running(); }
    // Whether a device block may run now (DeviceStream::blocks_may_run): what
    // every "no block runs, so the control side may" decision asks.
    bool blocks_may_run() const { return device_.blocks_may_run(); }
    bool is_initialized() const { return device_.initialized(); }
    // The processing configuration and the open stream's shape.
    double sample_rate() const { return device_.config().sample_rate; }
    int block_frames() const { return device_.config().block_frames; }
    int output_channels() const { return device_.config().output_channels; }
    bool input_enabled() const { return device_.config().input_enabled; }
    int input_channels() const { return device_.config().input_channels; }
    const StreamLatency& stream_latency() const { return device_.config().latency; }
    // The output channel count asked for at the next open (2 below 3).
    int wanted_output_channels() const { return device_.wanted_output_channels(); }
    void set_wanted_output_channels(int channels) { device_.set_wanted_output_channels(channels); }
    // Whether blocks go through the output mapping (a wider device or an
    // output routed off the main pair).
    bool output_mapping_active() const { return device_.output_mapping_active(); }
    // Directly driven blocks count as real-time ones (as a device's would),
    // for tests of what only the real-time path does.
    void set_test_blocks_realtime(bool on) { device_.set_test_blocks_realtime(on); }

    // The stream's callbacks; `user` is the stream's StreamLink, never the engine.
    static int pa_callback(const void* input, void* output, unsigned long frames,
                           const PaStreamCallbackTimeInfo* time_info, unsigned long status_flags, void* user);
    static void pa_stream_finished(void* user);
    // What the device watch reports (its thread or JACK's notification thread):
    // only stores the event flags.
    void device_property_listener(DeviceProperty property, bool read_ok, double value);

    // --- the block sequence ------------------------------------------------
    // One device block: what the stream's callback runs. Callable directly
    // (from any one thread at a time) to drive the sequence without a device.
    int device_callback(const float* input, float* output, std::size_t frames, const DeviceTimeInfo* time_info,
                        std::uint64_t status_flags);
    void process_audio(AudioBuffer& block);
    std::vector<float> render_device_block(std::size_t frames, const std::vector<float>& input, int input_channels,
                                           std::uint64_t host_time_ns);
    std::vector<float> render_test_block(std::size_t frames, const std::vector<float>& input, int input_channels);
    // The frame count a printed block may have: 0 counts as 1, more than the
    // prepared engine block is refused (std::invalid_argument naming `caller`).
    std::size_t printable_block_frames(const char* caller, std::size_t frames) const;
    void write_device_outputs(float* device, std::size_t frames, const float* rendered);
    // The last step of every block that reaches the device (from the stream,
    // a test block, a locked block): the show's return, the output guard,
    // and, where the output map placed the sources, the device meters.
    void close_device_block(float* device, std::size_t frames, int channels, bool mapped);
    void begin_output_taps();
    void end_song_notes_at_loop_wrap();
    void dispatch_scheduled_event(const ScheduledEvent& event, std::size_t frame_offset);
    // MIDI input and capture (engine_midi.cpp).
    void process_midi_input(std::size_t frames);
    void handle_midi_in_event(const MidiInEvent& event, std::int64_t held_offset);
    void start_midi_capture(std::int64_t capture_start_sample);
    void stop_midi_capture();
    std::vector<CapturedMidiEvent> drain_captured_midi(std::size_t track_index);
    std::vector<LiveCapturedMidiEvent> drain_live_midi_events(std::size_t max_events);
    std::size_t captured_event_count(std::size_t track_index) const;
    std::uint64_t midi_input_failures() const;
    void silence_input_monitors();
    void silence_sfizz_nodes_rt();
    bool should_monitor_track(std::size_t track) const;
    std::size_t midi_host_time_to_offset(std::uint64_t event_time, std::uint64_t block_time, std::size_t frames) const;
    // The MIDI ports, output routes and controller links the engine composes,
    // reached for their own controls (sources, destinations, test ports).
    MidiInput& midi_in() const { return *midi_.input(); }
    MidiOutput& midi_out() const { return *midi_.output(); }
    MidiOutRouter& midi_out_routes() { return midi_.out_router(); }
    const MidiOutRouter& midi_out_routes() const { return midi_.out_router(); }
    ControllerLinks& controller_mappings() { return midi_.controller_links(); }
    const ControllerLinks& controller_mappings() const { return midi_.controller_links(); }
    bool midi_capturing() const { return midi_.takes().active(); }
    std::int64_t midi_capture_start() const { return midi_.takes().start_sample(); }
    std::int64_t midi_events_seen_count() const { return midi_.events_seen(); }
    std::int64_t capture_events_dropped_count() const { return midi_.takes().events_dropped(); }
    std::int64_t live_midi_events_dropped_count() const { return midi_.takes().live_events_dropped(); }
    // Audio thread: the live steps after the graph (the block's player and
    // rig) and of a locked block (the published player and return).
    void finish_live_block(float* output, std::size_t frames, int output_channel_count, const float* input,
                           int input_channel_count, std::int64_t live_host_time);
    void locked_live_block(float* output, std::size_t frames, const float* input, int input_channel_count,
                           std::int64_t live_host_time);
    // Releases what the rig holds for a MIDI source (0: all) on its tracks:
    // audio thread, or the control thread while the graph is locked.
    void release_live_rig_source(std::uint64_t source_id);
    // Control thread setters of the live objects: each withdraws the object
    // from the callback, waits until no block uses it and releases the old
    // one here.
    void set_live_player(std::shared_ptr<LivePlayer> player);
    void set_live_rig(std::shared_ptr<LiveRig> rig);
    void set_show_capture(std::shared_ptr<ShowCapture> capture);
    void set_show_return(std::shared_ptr<ShowReturn> ret);
    void set_stage_sync(std::shared_ptr<StageSync> sync);
    void set_live_midi(std::uint64_t source, int status, int number);
    // One block through the locked path (the graph lock must be held).
    std::vector<float> render_locked_device_block(std::size_t frames, const std::vector<float>& input,
                                                  int input_channels, std::int64_t host_time_ns);

    // --- commands ----------------------------------------------------------------
    static constexpr std::uint32_t kCommandSlots = CommandRing::kSlots;
    // Push one record; false (and counted) when the ring is full. Safe from any
    // control-side thread: producers are serialised among themselves.
    bool enqueue_command(const Command& command);
    bool send_command(const Command& command) { return enqueue_command(command); }
    // One drain pass (at most 8 commands); returns how many were applied. The
    // audio side skips the drain for this block while a state reader is in.
    int drain_commands(bool control_side);
    bool flush_command_queue();
    bool flush_command_queue_locked();
    bool command_queue_empty() const;
    // Commands refused on a full ring, and drain passes finished.
    std::uint64_t commands_dropped() const { return commands_.dropped(); }
    std::uint64_t command_drain_epoch() const { return commands_.drain_epoch(); }
    // Topology commands a callback's drain left for the control side.
    bool structural_commands_waiting() const { return structural_commands_pending.load(std::memory_order_acquire); }
    std::uint64_t structural_command_deferral_count() const {
        return structural_command_deferrals.load(std::memory_order_relaxed);
    }
    // Drains the audio side skipped because a state read was in.
    std::uint64_t drains_skipped_count() const { return drains_skipped.load(std::memory_order_relaxed); }
    // Publications the audio side applied (each counts one per hand-over).
    std::uint64_t timeline_generation_count() const { return timeline_generation.load(std::memory_order_acquire); }
    std::uint64_t mix_pdc_generation_count() const { return mix_pdc_generation.load(std::memory_order_acquire); }
    std::uint64_t clip_warp_generation_count() const { return clip_warp_generation.load(std::memory_order_acquire); }
    std::uint64_t audio_clip_gate_generation_count() const {
        return audio_clip_gate_generation.load(std::memory_order_acquire);
    }
    std::uint32_t mix_gesture_generation_count() const {
        return mix_gesture_generation.load(std::memory_order_acquire);
    }
    // Ends every held mix gesture: the audio side drops gestures of an older
    // generation.
    void end_mix_gestures() { mix_gesture_generation.fetch_add(1, std::memory_order_release); }
    void apply_command(const Command& command);
    // Control side, inside a state read: whether a send-level change only
    // rides the gain of an edge that is already wired.
    bool send_level_command_is_ride(const Command& command) const;

    bool cmd_play();
    bool cmd_stop();
    bool cmd_pause();
    bool cmd_seek(double beat);
    bool cmd_seek_live(double beat);
    void cmd_set_tempo(double bpm);
    bool cmd_set_loop(double start_beat, double end_beat, bool enabled);
    bool cmd_set_time_signature(std::int32_t numerator, std::int32_t denominator);
    bool cmd_set_metronome_enabled(bool enabled);
    bool cmd_set_metronome_volume(float volume);
    // The engine owns `node` once this returns true; false leaves it with the caller.
    bool cmd_add_node(std::uint32_t node_id, std::unique_ptr<AudioNode>& node);
    bool cmd_remove_node(std::uint32_t node_id);
    bool cmd_connect(std::uint32_t source, std::uint32_t destination);
    bool cmd_disconnect(std::uint32_t source, std::uint32_t destination);
    bool cmd_set_channel_gain(std::uint32_t track_index, float gain);
    bool cmd_set_channel_pan(std::uint32_t track_index, float pan);
    bool cmd_set_channel_mute(std::uint32_t track_index, bool muted);
    bool cmd_set_channel_solo(std::uint32_t track_index, bool solo);
    bool cmd_set_master_gain(float gain);
    // The master fader moved from the control side (the strip's own gain
    // setter): lands at once, or once the render that holds the engine ends;
    // false only when a render holds it and the ring has no room to keep.
    bool move_master_gain(float gain);
    // A track strip's or a bus's own mute or solo setter: the flag moves at
    // once, ordered as any direct move, and the rest of what the command
    // does (the track's effect-input mute, the solo recompute, which the
    // audio thread's plan reads) follows through the command's own apply:
    // here when nothing is queued and no block may run, as a flush would,
    // else on the audio thread behind what is queued. During a render it is
    // held as the field's latest command. False for a node this engine does
    // not mix as a track or a bus (its flag is the caller's to move); throws
    // std::runtime_error when the queue refuses the command, the flag as it was.
    bool move_mute_or_solo(ChannelStrip& strip, bool solo, bool on);
    bool move_mute_or_solo(BusNode& bus, bool solo, bool on);
    // How a direct setter of a node this engine owns writes a mixer field
    // that queued commands set too: as a move, which no command queued
    // before it overwrites. Under the control mutex.
    FieldWrite direct_move() { return FieldWrite::move(mixer_moves_); }
    bool cmd_set_master_width_state(bool enabled, float width, float mid_gain_db, float side_gain_db,
                                    float mono_maker_hz, std::uint32_t anchor_slot);
    bool cmd_set_master_width_anchor_slot(std::uint32_t anchor_slot);
    bool cmd_create_bus(std::uint32_t bus_id, const std::string& label);
    bool cmd_remove_bus(std::uint32_t bus_id);
    bool cmd_set_bus_gain(std::uint32_t bus_id, float gain);
    bool cmd_set_bus_pan(std::uint32_t bus_id, float pan);
    bool cmd_set_bus_mute(std::uint32_t bus_id, bool muted);
    bool cmd_set_bus_solo(std::uint32_t bus_id, bool solo);
    bool cmd_set_bus_send_level(std::uint32_t strip_index, std::uint32_t bus_id, float level, bool pre_fader);
    bool cmd_set_routing(std::uint32_t source_id, std::uint32_t dest_id, bool is_bus_source);
    bool cmd_remove_routing(std::uint32_t source_id, std::uint32_t dest_id, bool is_bus_source);
    bool cmd_set_bus_sidechain(std::uint32_t bus_id, std::uint8_t source_type, std::uint32_t source_id);
    bool cmd_set_sidechain_route(std::uint32_t source_id, std::uint32_t dest_id, std::uint8_t dest_input, float gain,
                                 bool connect);
    bool cmd_set_plugin_output_route(std::uint32_t source_id, std::uint32_t dest_id, std::uint8_t source_output,
                                     float gain, bool connect);
    // Control thread: destroys nodes taken out of the graph once a block has
    // completed since (or at once with the stream stopped).
    void collect_retired_nodes();

    // --- tracks, routing and audibility ------------------------------------------
    // Control thread. Grows the strip and effect-input lists (never shrinks
    // them); nothing enters the graph until the track nodes are set up.
    void set_channel_strip_count(std::size_t count);
    // Points every strip at its track's automation curves (or detaches them).
    void bind_track_mix_curves(const TrackMixTimeline& timeline, bool on);
    std::size_t channel_strip_count() const { return mixer_.strips().size(); }
    ChannelStrip* channel_strip(std::size_t track) const;
    ChannelFxNode* channel_fx_node(std::size_t track) const;
    // Control thread: rebuilds every track's node group and its wiring in one
    // step, inside a graph lock while the stream runs.
    void setup_track_nodes(std::size_t count, const std::vector<std::uint8_t>& sfz_mask,
                           const std::vector<std::string>& sfz_paths);
    bool cmd_set_track_space(std::uint32_t track, const SpaceParams& space);
    // Builds samplers, strips and effect inputs ahead of a setup, with the
    // audio running; false when an instrument failed to load.
    std::unique_ptr<SfizzNode> prepare_sfz_node(std::uint32_t node_id, const std::string& path,
                                                const SpaceParams* space);
    bool prepare_track_nodes(std::size_t count, const std::vector<std::uint8_t>& sfz_mask,
                             const std::vector<std::string>& sfz_paths,
                             const std::vector<std::string>& effect_sfz_paths);
    bool prepared_track_nodes_match(std::size_t count, const std::vector<std::uint8_t>& sfz_mask,
                                    const std::vector<std::string>& sfz_paths) const;
    void discard_prepared_sfz_nodes();
    void cmd_setup_track_nodes(std::size_t count, const std::vector<std::uint8_t>& sfz_mask,
                               const std::vector<std::string>& sfz_paths);
    bool cmd_ensure_track_sfizz(std::uint32_t track, const std::string& sfz_path);

    // --- sampler banks and sampler replacements ------------------------------
    // One replacement instrument, parsed off the audio thread, for the live
    // sampler it names: kind 0 the preview, 1 a track's main sampler, 2 a
    // track's effect sampler.
    struct PendingSfzReplacement {
        std::uint8_t kind = 0;
        std::uint64_t index = 0;
        std::unique_ptr<SfizzNode> prepared;
    };
    // Control thread. Bank operations answer false (nothing changed) while
    // another thread's offline render owns the engine.
    bool cmd_select_sfz_bank(const std::string& path);
    bool cmd_ensure_preview_sfizz();
    bool cmd_load_sfz_bank(const std::string& path, const std::vector<std::string>& sfz_paths);
    bool load_default_sfz(const std::string& base_dir);
    bool prepare_track_effect_sfz(std::size_t track, const std::string& path);
    bool cmd_set_track_effect_sfz(std::size_t track, const std::string& path);
    void cmd_clear_track_effect_sfz(std::size_t track);
    // Swaps the prepared instruments into their live samplers at a block
    // boundary (same node, same id). The list is taken only when every entry
    // names a live sampler in the graph; otherwise false and the caller keeps
    // it. Returns whether the swap happened.
    bool publish_prepared_sfz_replacements(std::vector<PendingSfzReplacement>&& replacements,
                                           const std::optional<std::string>& bank_path);
    std::uint64_t sfz_publication_count() const { return sfz_publication_generation.load(std::memory_order_acquire); }
    // The live samplers: the preview, each track's instrument and effect
    // sampler (null where a track has none), and the bank they default to.
    SfizzNode* preview_sampler_node() const { return preview_sampler; }
    // The graph and its executor, and the fixed nodes the engine wires into it.
    AudioGraph& audio_graph() { return *graph; }
    const AudioGraph& audio_graph() const { return *graph; }
    GraphExecutor& graph_executor() { return executor; }
    const GraphExecutor& graph_executor() const { return executor; }
    MasterStrip* master_strip_node() const { return master_strip; }
    InputNode* device_input_node() const { return input_node; }
    std::size_t track_sampler_count() const { return track_samplers.size(); }
    SfizzNode* track_sampler(std::size_t track) const {
        return track < track_samplers.size() ? track_samplers[track].get() : nullptr;
    }
    std::size_t effect_sampler_count() const { return effect_samplers.size(); }
    SfizzNode* effect_sampler(std::size_t track) const {
        return track < effect_samplers.size() ? effect_samplers[track].get() : nullptr;
    }
    const std::string& selected_sfz_bank() const { return selected_bank; }

    // --- plug-in nodes (plugin_nodes.cpp) -------------------------------------
    // A node loaded and activated off the graph, owned by the caller until it
    // is published; dropping one that still holds its node deactivates it.
    struct PreparedPluginNode {
        PreparedPluginNode() = default;
        PreparedPluginNode(PreparedPluginNode&&) noexcept = default;
        PreparedPluginNode& operator=(PreparedPluginNode&&) noexcept;
        ~PreparedPluginNode();
        std::unique_ptr<PluginNode> node;
        std::uint32_t block_frames = 0;
        std::string label;
        bool component_state_applied = false;
        bool component_state_refused = false;
        std::int32_t state_restore_attempts = 0;
    };
    std::optional<PreparedPluginNode> prepare_plugin_node(const std::string& module_path,
                                                          const std::string& uid_string);
    std::optional<PreparedPluginNode> prepare_sandboxed_plugin_node(const std::string& module_path,
                                                                    const std::string& uid_string,
                                                                    const std::string& python_executable,
                                                                    const std::string& project_root);
    std::optional<PreparedPluginNode> prepare_offline_plugin_placeholder_node(
        const std::string& module_path, const std::string& uid_string, const std::string& format,
        const std::string& plugin_name, const std::string& reason, bool sandboxed, bool is_instrument);
    bool restore_prepared_plugin_state(PreparedPluginNode& prepared, const std::vector<std::uint8_t>& component_state,
                                       const std::vector<std::uint8_t>& controller_state,
                                       const std::vector<std::pair<std::uint32_t, double>>& parameters, bool bypass);
    std::uint32_t publish_prepared_plugin_node(PreparedPluginNode& prepared);
    // The engine owns `node` once this returns an id; 0 leaves it with the caller.
    std::uint32_t publish_plugin_node(std::unique_ptr<PluginNode>& node, std::int32_t required_block_frames,
                                      const std::string& label);
    std::uint32_t swap_prepared_plugin_node(PluginTarget target_type, std::uint32_t target_id, std::uint32_t slot,
                                            std::uint32_t expected_placeholder_id, PreparedPluginNode& prepared);
    std::uint32_t create_plugin_node(const std::string& module_path, const std::string& uid_string);
    std::uint32_t create_sandboxed_plugin_node(const std::string& module_path, const std::string& uid_string,
                                               const std::string& python_executable,
                                               const std::string& project_root);
    std::uint32_t create_offline_plugin_placeholder_node(const std::string& module_path,
                                                         const std::string& uid_string, const std::string& format,
                                                         const std::string& plugin_name, const std::string& reason,
                                                         bool sandboxed, bool is_instrument);
    void destroy_plugin_node(std::uint32_t node_id);
    void destroy_all_plugin_chains();
    bool cmd_insert_plugin(PluginTarget target_type, std::uint32_t target_id, std::uint32_t slot,
                           std::uint32_t node_id);
    bool cmd_remove_plugin(PluginTarget target_type, std::uint32_t target_id, std::uint32_t slot);
    void cmd_set_plugin_bypass(std::uint32_t node_id, bool bypass);
    bool cmd_set_plugin_parameter(std::uint32_t node_id, std::uint32_t param_id, float value);
    std::int32_t set_plugin_multi_out(std::uint32_t node_id, bool enabled);
    PluginNode* plugin_node(std::uint32_t node_id) const override { return find_plugin(node_id); }
    std::vector<PluginNode*> plugin_node_ptrs() const override;
    // What the engine answers plug-ins that ask for its side-chain routes.
    SidechainHostExtension& sidechain_host() const { return *sidechain_host_; }
    std::size_t plugin_node_count() const { return plugins_.nodes().size(); }
    // The instrument plug-in a track plays; null for none.
    PluginNode* track_instrument(std::size_t track) const { return plugins_.track_instrument(track); }
    std::vector<std::string> consume_plugin_diagnostics();

    // --- native devices and controller links (native_nodes.cpp) ---------------
    // A native instrument or effect loaded and activated off the graph;
    // throws the runtime's load error or "native device activation failed".
    PreparedPluginNode prepare_native_plugin_node(const std::string& path, const std::string& capability_id,
                                                  const std::string& instance_uuid);
    std::vector<std::uint8_t> snapshot_native_plugin_node(std::uint32_t node_id);
    std::vector<ZS_RuntimeVoice> native_voice_snapshots(std::uint32_t node_id);
    void listen_controller(bool enabled, bool override_performance) {
        midi_.controller_links().listen(enabled, override_performance);
    }
    std::uint64_t controller_link_failures() const { return midi_.controller_links().failures(); }

    std::uint32_t track_instrument_node_id(std::size_t track) const;
    const std::vector<PluginSlot>& bus_plugin_chain(std::uint32_t bus_id) const;
    const std::vector<PluginSlot>& channel_plugin_chain(std::uint32_t track) const;
    BusNode* bus(std::size_t index) const;
    BusNode* bus_by_id(std::uint32_t bus_id) const;
    std::size_t bus_count() const { return mixer_.bus_count(); }
    // The mix's lists as the engine last applied them (read inside a state
    // read, or with the graph locked while a stream runs).
    const std::vector<BusSend>& sends() const { return mixer_.sends(); }
    const std::vector<BusRouting>& routings() const { return mixer_.routings(); }
    // Sends and routes refused because their list was full.
    std::uint64_t mix_entries_refused() const { return mixer_.refused(); }
    // What the device transactions edit as one step under the graph lock:
    // the mix's chains and the plug-in nodes' track instruments.
    struct DeviceChainParts {
        Mixer& mixer;
        PluginNodeRegistry& plugins;
    };
    DeviceChainParts device_chain_parts(DeviceChainKey) { return {mixer_, plugins_}; }
    // The device sidechain routes the engine holds (device_sidechains.h).
    DeviceSidechains& device_sidechains() { return device_sidechains_; }
    // Switches each plug-in's sidechain input to match whether the graph
    // feeds it a key (control side; waits for the control mutex).
    void sync_sidechain_inputs();
    // Graph work the control side still owes: topology commands the
    // callback left for it, or a delay-compensation refresh.
    bool graph_work_pending() const {
        return structural_commands_pending.load(std::memory_order_acquire) ||
               pdc_refresh_pending.load(std::memory_order_acquire);
    }
    const std::vector<PluginSlot>& master_chain() const { return mixer_.master_chain(); }
    const std::vector<SpaceParams>& track_spaces() const { return mixer_.track_spaces(); }
    // The track each MIDI channel plays (-1: none).
    const std::array<int, 16>& channel_track_map() const { return mixer_.channel_track_map(); }
    std::uint32_t next_bus_id() const { return mixer_.next_bus_id(); }
    int active_track_count() const { return mixer_.active_track_count(); }
    std::uint64_t track_layout_generation() const { return mixer_.layout_generation(); }

    // Audio-clip nodes and latency-test nodes.
    std::uint32_t create_audio_file_node(std::vector<float>&& samples, int channels, int sample_rate,
                                         double start_beat, double duration_beats, double source_offset_sec,
                                         float gain, int track_index, bool audible, const std::string& media_key);
    std::uint32_t create_streamed_audio_file_node(const std::string& path, const AudioFileInfo& info,
                                                  double start_beat, double duration_beats,
                                                  double source_offset_sec, float gain, int track_index,
                                                  bool audible, const std::string& media_key);
    void destroy_audio_file_node(std::uint32_t node_id);
    void destroy_all_audio_file_nodes();
    // Would a clip of this file stream? Reads the file's header; remembers the
    // answer under a non-empty key.
    bool audio_file_streams(const std::string& path, AudioFileInfo* info, const std::string& media_key) const;
    bool has_audio_media_buffer(const std::string& media_key);
    std::size_t audio_media_buffer_count() const;
    void prefill_audio_streams(std::int64_t position_samples, double seconds);
    void set_audio_stream_reader_paused(bool paused);
    AudioStreamStats audio_stream_stats() const;
    AudioFileNode* audio_file_node(std::uint32_t node_id) const;
    std::uint32_t create_latency_test_node(std::uint32_t node_id, int latency);
    void destroy_latency_test_node(std::uint32_t node_id);
    LatencyTestNode* latency_test_node(std::uint32_t node_id) const;
    AudioMediaPins& media_pins() { return media_.pins(); }
    std::size_t audio_file_node_count() const { return media_.clips().size(); }
    // Whether new clips of long files stream from disk instead of loading whole.
    bool audio_streaming() const { return media_.audio_streaming(); }
    void set_audio_streaming(bool on) { media_.set_audio_streaming(on); }
    // The warp primer's pre-primes run and scans made (0 before the first clip warp).
    std::uint64_t warp_primer_jobs() const;
    std::uint64_t warp_primer_scans() const;
    // A clip's new warp (anchors (clip beat, source seconds), both ends
    // included); an empty list clears it. False for an unknown id, a streamed
    // clip that cannot be made resident, or a degenerate list.
    bool cmd_set_clip_warp(std::uint32_t node_id, const std::vector<std::pair<double, double>>& anchors,
                           bool preserve_pitch, double pitch_semitones);
    void publish_prepared_clip_warp(AudioFileNode* node);
    void preprime_published_warp(AudioFileNode* node);
    bool hold_streamed_node(AudioFileNode* node);
    bool cmd_publish_audio_clip_gates(const std::vector<std::uint32_t>& audible_ids);
    bool would_create_cycle(std::uint32_t source_id, std::uint32_t dest_id) const;
    bool strip_has_direct_route(std::uint32_t track, std::uint32_t bus_id) const;
    static std::uint32_t send_source_node(std::uint32_t track, bool pre_fader);
    void rewire_bus_chain(std::uint32_t bus_id);
    void wire_channel_strip_chain(std::uint32_t track);
    void reproject_strip_routes();
    void reproject_strip_sends();
    void clear_routing_state();
    void silence_sounding_instruments();
    void recompute_solo_mutes();
    void recompute_bus_solo_mutes();
    void refresh_send_pan_marks();
    // The whole mute and solo set of the tracks as one request; 0 when it
    // was not queued (stale layout, other track count, full ring).
    std::uint64_t cmd_set_track_audibility(const std::vector<bool>& muted, const std::vector<bool>& solo,
                                           std::uint64_t expected_layout);
    void apply_track_audibility(const TrackAudibilityState& state, const FieldWrite& write);
    std::array<std::uint64_t, 4> track_audibility_status() const;

    // --- output pairs --------------------------------------------------------------
    bool cmd_set_master_output_pair(std::int32_t pair);
    bool cmd_set_bus_output_pair(std::uint32_t bus_id, std::int32_t pair);
    std::int32_t bus_output_pair(std::uint32_t bus_id);
    bool cmd_set_metronome_output_pair(std::int32_t pair);
    std::int32_t metronome_output_pair() const;
    // One output channel (0-based) instead of a pair, fed with left plus right
    // at half level; a negative channel goes back to the pair (main mix) or
    // into the main mix (bus, metronome).
    bool cmd_set_master_output_channel(std::int32_t channel);
    std::int32_t master_output_channel() const;
    bool cmd_set_bus_output_channel(std::uint32_t bus_id, std::int32_t channel);
    std::int32_t bus_output_channel(std::uint32_t bus_id);
    bool cmd_set_metronome_output_channel(std::int32_t channel);
    std::int32_t metronome_output_channel() const;
    std::uint32_t bus_output_delay(std::uint32_t bus_id);
    std::uint32_t metronome_output_delay() const;
    bool cmd_set_bus_follow_pan(std::uint32_t bus_id, bool follow);
    bool bus_follows_pan(std::uint32_t bus_id);
    void set_test_output_channels(std::int32_t channels);
    // The device outputs: the master's route as the audio side applied it,
    // the meters and the blocks an output could not take.
    const DeviceOutputs& device_outputs() const { return device_outputs_; }
    void reset_output_meters() { device_outputs_.reset_meters(); }

    // --- the test tone -----------------------------------------------------------
    // Replaces the block's output while it is on. The generator is shared
    // with the control side, which sets its frequency and level.
    SineGenerator& test_tone() { return sine; }
    bool test_tone_enabled() const { return sine_enabled.load(std::memory_order_acquire); }
    void set_test_tone_enabled(bool on) { sine_enabled.store(on, std::memory_order_release); }

    // --- event dispatch --------------------------------------------------------------
    static bool parameter_gesture_active(const PluginNode& node, std::uint32_t param_id);

    // --- prepared hand-offs ------------------------------------------------------
    void publish_prepared_timeline(TempoMap* map, EventScheduler* events);
    void cmd_set_tempo_map(const std::vector<TempoChange>& tempo_changes, const std::vector<MeterChange>& meters,
                           double default_bpm);
    void cmd_set_scheduled_events(const std::vector<ScheduledEvent>& events);
    void cmd_publish_timeline(const std::vector<TempoChange>& tempo_changes, const std::vector<MeterChange>& meters,
                              double default_bpm, const std::vector<ScheduledEvent>& events);
    bool publish_prepared_plugin_bypass(PluginNode* node, bool bypass,
                                        std::vector<std::pair<PluginNode*, std::int32_t>>& latencies);
    bool publish_graph_plan();
    bool publish_prepared_topology(std::vector<std::pair<ChannelFxNode*, bool>>& key_sources);
    void settle_graph_transitions();
    void set_graph_arena_reuse_locked(bool reuse, const std::string& site);
    bool service_graph_plan();
    void apply_pending_timeline();
    void apply_pending_graph_plan();
    void apply_pending_topology();
    void apply_pending_sfz_replacements();
    void apply_pending_clip_warp_at_block();
    void apply_pending_clip_warp();
    void apply_pending_clip_warp_now(bool primed);
    void apply_pending_audio_clip_gates();
    void apply_pending_mix_pdc();

    // --- recording control ---------------------------------------------------------
    // Control thread. One float WAV file per target; false, changing nothing,
    // for no device input, an empty list, a recording already running, an
    // invalid or repeated target, or a writer that cannot start.
    bool start_multitrack_recording(const std::vector<RecordingTargetSpec>& targets);
    bool start_recording(const std::string& path);
    std::vector<RecordingTargetResult> stop_multitrack_recording();
    void stop_recording();
    bool is_recording() const;
    bool recording_active() const { return is_recording(); }
    std::int64_t recording_frames_written() const;
    std::string recording_file_path() const;
    std::vector<RecordingTargetResult> recording_results() const;
    static bool valid_recording_target(const RecordingTargetSpec& target, int input_channels);
    // Device input channels a recording can take: the open stream's input, or
    // with no stream running the injected test input; 0 when there is none.
    int recording_input_channels() const;
    // Where the running (or last) recording started, in transport samples.
    std::int64_t recording_start_sample() const;
    // Input blocks narrower than the recording, refused whole.
    std::uint64_t recording_blocks_refused() const { return recording_.blocks_refused(); }
    // A track's arm and monitor settings as the audio side last applied them
    // (0 for a track never set).
    bool track_armed(std::size_t track) const;
    int track_monitor_mode(std::size_t track) const;
    bool cmd_set_punch(double in_beat, double out_beat, bool enabled);
    // The punch range as the audio side last applied it.
    bool punch_enabled() const { return punch_enabled_; }
    double punch_in_beat() const { return punch_in_beat_; }
    double punch_out_beat() const { return punch_out_beat_; }
    bool cmd_set_track_armed(std::uint32_t track_index, bool armed);
    bool cmd_set_track_monitor(std::uint32_t track_index, std::uint8_t monitor_mode);
    void set_input_monitoring(bool enabled);
    bool input_monitoring() const;
    void set_input_gain(float gain);
    float input_gain() const;
    // Audio thread, after the graph: pushes this block's input to the writers.
    void feed_recordings(std::size_t frames) noexcept;

    // --- latency and plug-in delay compensation -----------------------------
    void compute_local_latencies();
    // Real-time safe: command application and the mix/PDC hand-off run it on
    // the audio thread.
    void recompute_pdc();
    bool solve_latency();
    void solve_and_apply_pdc();
    // What compute_local_latencies would set with `node_id` at bypass state
    // `bypassed` and the listed nodes at the paired latencies; changes nothing.
    // Keys are node ids (local latency) and plug-in ids | bit 31 (effective).
    std::vector<std::pair<std::uint32_t, std::int32_t>> local_latency_table_for_bypass(
        std::uint32_t node_id, bool bypassed,
        const std::vector<std::pair<PluginNode*, std::int32_t>>& overrides) const;
    bool poll_plugin_latency_changes();
    bool refresh_dirty_plugin_latencies();
    bool poll_plugin_io_changes();
    bool refresh_plugin_after_state_restore(std::uint32_t node_id);
    bool flush_plugin_parameters(std::uint32_t node_id);
    bool process_plugin_block(std::uint32_t node_id, float* interleaved_stereo, std::size_t frames);
    void set_host_transport_snapshot_for_child(bool valid, bool playing, double sample_rate, std::int64_t position_samples,
                                               double ppq_position, double tempo_bpm, std::int32_t time_sig_numerator,
                                               std::int32_t time_sig_denominator, bool loop_active,
                                               double loop_start_ppq, double loop_end_ppq);
    std::int64_t input_latency_samples() const;
    std::int64_t output_latency_samples() const;
    double max_pipeline_latency_ms() const;
    // The master's accumulated latency as the last solve left it.
    std::int32_t max_pipeline_latency_samples() const {
        return max_pipeline_latency_samples_.load(std::memory_order_relaxed);
    }
    // The largest compensation delay an edge may have.
    static constexpr std::int32_t max_pdc_delay_frames() { return kMaxPdcDelayFrames; }
    std::int32_t pdc_max_comp_delay_samples() const { return pdc_max_comp_delay_samples_.load(std::memory_order_relaxed); }
    std::int32_t pdc_over_budget_edge_count() const { return pdc_over_budget_edge_count_.load(std::memory_order_relaxed); }
    // Largest edge compensation delay and edges over the delay budget, from
    // the graph's solved edges. Real-time safe.
    void update_pdc_edge_statistics();

    // --- graph lock and offline render ---------------------------------------
    void lock_audio_graph(GraphLockReason reason, const std::string& site) override;
    void unlock_audio_graph() noexcept override;
    std::uint64_t begin_graph_operation(const std::string& name, std::uint64_t correlation_id);
    void end_graph_operation(std::uint64_t correlation_id);
    std::vector<GraphLockReasonTotal> get_graph_lock_reason_totals() const;
    std::vector<GraphLockWindow> get_graph_lock_windows(std::uint64_t since_seq);
    void finish_graph_lock_window(GraphLockWindow window);
    // The graph lock's counters and windows, read (never changed) by reports.
    const GraphLockState& graph_lock_state() const { return graph_.lock_state(); }
    // Whether any thread's offline render owns the engine, and the guarded
    // calls refused meanwhile.
    bool offline_render_in_progress() const { return graph_.render_claimed(); }
    // The engine alive whose control mutex `mutex` is (null for none): how a
    // host's call on a node, which knows only its owner's mutex, finds who
    // plays it.
    static AudioEngine* owning(const ControlMutex* mutex);
    // Why a host's change of an object this engine plays or renders may not
    // go ahead now (null: it may): refused from a render's callback and from
    // other threads while a render runs, counted as the guard counts; when
    // `beside_stream`, also while the stream runs.
    const char* held_change_refusal(bool beside_stream);
    std::uint64_t structural_ops_rejected_count() const { return graph_.refused_count(); }
    bool begin_offline_render();
    // `file_to_come`: live audio and edits come back, but no render claims
    // the engine until `end_offline_render_write` (the render's file lands).
    void end_offline_render(bool file_to_come = false);
    void end_offline_render_write();
    // Around each file a render writes; false once the process is ending.
    bool begin_offline_render_file();
    void end_offline_render_file();
    // At exit, before the engine's threads stop: see
    // GraphLockClaim::settle_file_writes_for_exit.
    void settle_offline_render_files_for_exit();
    // At exit, whoever holds the engine: the take in progress drains to its
    // files and their headers are completed (RecordingSession::settle_writers).
    void settle_recording_files_for_exit();
    // Around a render's callbacks on its own thread: guarded members refuse
    // them as they refuse other threads.
    void begin_render_callout();
    void end_render_callout();
    // What an offline render reads of the engine (offline_renderer.cpp): the
    // lists it plays (call inside a state read or with the graph locked), the
    // clips it silences for its length and gives their audibility back, and
    // the stream reader's failed page loads.
    // By id: a clip destroyed meanwhile has nothing to restore.
    struct ClipAudibility {
        std::uint32_t clip_id = 0;
        float gain = 0.0f, target = 0.0f, step = 0.0f;
        std::int32_t ramp_left = 0;
    };
    OfflineRenderLists offline_render_lists() const;
    std::vector<ClipAudibility> silence_clips_for_render(const std::vector<std::uint32_t>& clip_ids);
    void restore_clip_audibility(const std::vector<ClipAudibility>& saved);
    void register_renderer(OfflineRenderer* renderer);
    void unregister_renderer(OfflineRenderer* renderer);
    void cancel_active_renders();

    // --- musical time and the record count-in -----------------------------------
    // The objects the block sequence plays; changed through the commands above.
    const Transport& transport_state() const { return *transport; }
    const TempoMap& tempo_map_state() const { return *tempo_map; }
    const EventScheduler& event_scheduler() const { return *scheduler; }
    Metronome* metronome_node() const { return metronome; }
    // Control thread, under the control mutex: the clicks before a recording
    // (throws std::invalid_argument for an invalid count-in).
    void prepare_record_count_in(double click_frames, int clicks, int beats_per_bar);
    void cancel_record_count_in();
    // The live transport's stop, whoever makes it (the stop command, a
    // render giving the transport back): a count-in under way ends with it,
    // or the next play would resume it. The audio thread, or the graph's
    // holder while no block runs.
    void stop_transport() noexcept;
    // A count-in under way ends (a stop, a seek).
    void end_count_in() noexcept;
    std::int64_t record_count_in_remaining_frames() const { return count_in.remaining_frames(); }
    std::uint32_t record_count_in_clicks_remaining() const { return count_in.clicks_remaining(); }

    // --- statistics, telemetry and the continuity probe -----------------------
    const CallbackStats& callback_stats() const { return stats; }
    void set_last_callback_us_for_test(double us) { stats.last_callback_us = us; }
    const TelemetryRing& callback_telemetry() const { return telemetry; }
    // Switching it on or off forgets the previous record, so that the next
    // one measures its interval from itself.
    void set_callback_telemetry_enabled(bool on) {
        telemetry.enabled.store(on, std::memory_order_release);
        telemetry.forget_previous();
    }
    const ContinuityProbe& continuity_probe() const { return probe; }
    // Blocks completed, and blocks (and frames) the callback answered with silence.
    std::uint64_t callback_epoch_count() const { return callback_epoch.load(std::memory_order_acquire); }
    std::uint64_t silence_callback_total() const { return silence_callback_count.load(std::memory_order_acquire); }
    std::uint64_t silence_frame_total() const { return silence_frame_count.load(std::memory_order_acquire); }
    // Serialises the control side's guarded entry points.
    ControlMutex& control_mutex() { return control_mutex_; }
    // False in a forked child: its copy of this engine has none of its threads
    // and shares its JACK clients with the parent, so nothing there stops,
    // joins or closes anything of it (it is left to the child's exit).
    bool started_in_this_process() const { return started_.here(); }
    void record_callback_stats(double duration_us, std::size_t frames);
    AudioStats get_audio_stats() const;
    void reset_audio_stats();
    std::vector<CallbackTelemetry> get_callback_telemetry(std::uint64_t since_seq) const;
    void capture_continuity_block(const float* input, const float* output, std::size_t frames,
                                  std::uint64_t probe_start_frame, std::uint64_t seq);
    void configure_continuity_probe(double tone_hz, float tone_amplitude, std::uint32_t click_interval_frames,
                                    float click_amplitude, std::uint32_t click_width_frames);
    void reset_continuity_probe();
    void set_continuity_probe_enabled(bool on);
    bool continuity_probe_enabled() const { return probe.render_gate.is_open(); }
    void start_continuity_capture(std::uint64_t max_frames);
    void stop_continuity_capture();
    ContinuityCaptureSnapshot get_continuity_capture() const;
    void start_continuity_stream(std::uint64_t capacity_frames);
    ContinuityStreamChunk read_continuity_stream(std::uint64_t maximum_frames);
    bool continuity_capture_active() const;

    // =========================================================================
    // Members. The record count-in comes first: the block sequence tests its
    // flag before anything else.
private:
    // The device's own block, as pa_callback found the engine through its link.
    int device_block(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time_info,
                     unsigned long status_flags);
    RecordCountIn count_in;

    // Device and stream, in the place its fields held: built before the
    // graph and destroyed after it, as they were.
    DeviceStream device_;

    // Graph and time.
    GraphExecutor executor;
    std::unique_ptr<TempoMap> tempo_map;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<AudioGraph> graph;
    std::unique_ptr<EventScheduler> scheduler;
    EventCallback dispatch_callback;  // built once: the block sequence must not allocate
    HostTransportBlock host_block;
    std::unique_ptr<Metronome> metronome_owner;
    Metronome* metronome = nullptr;
    std::unique_ptr<SfizzNode> preview_sampler_owner;
    SfizzNode* preview_sampler = nullptr;
    std::unique_ptr<MasterStrip> master_strip_owner;
    MasterStrip* master_strip = nullptr;
    // Numbers the direct moves of mixer fields; commands that set those
    // fields carry it as it stood when they were queued.
    MixerMoves mixer_moves_;
    // Commands on mixer fields made while a render holds the engine, the
    // latest per field, in the order of each field's latest write: one each,
    // not a ring slot each (a fader drag during a render would fill the
    // ring). They land when the render lets go, after everything queued
    // before them (under control_mutex_).
    std::vector<Command> held_field_commands_;
    // Ring slots promised to held commands: one per held strip or bus field,
    // and one per field the engine has once (master, width, metronome, track
    // audibility) for the whole render, so that every held command fits when
    // it lands. No push takes them (under the producer mutex).
    std::size_t held_ring_room_ = 0;
    bool push_field_command(Command command);
    bool hold_field_command(const Command& command);
    void keep_ring_room_for_held_fields();
    void land_held_field_commands();
    void move_flag_by_command(OrderedField<std::uint8_t>& field, Command command);
    std::unique_ptr<InputNode> input_node_owner;
    InputNode* input_node = nullptr;

    // Control to audio. teardown() frees what commands still in the ring own
    // before any member goes.
    CommandRing commands_;
    std::atomic<bool> structural_commands_pending{false};
    std::atomic<std::uint64_t> structural_command_deferrals{0};
    std::unique_ptr<TempoMap> pending_tempo_map;
    std::unique_ptr<EventScheduler> pending_scheduler;  // never bound to the engine
    std::uint8_t pending_timeline_kinds = 0;  // bit 0 tempo map, bit 1 events
    PluginNode* pending_bypass_node = nullptr;
    bool pending_bypass = false;
    std::vector<std::pair<PluginNode*, std::int32_t>> pending_latencies;
    std::atomic<std::uint8_t> mix_pdc_result{0};
    std::vector<std::pair<ChannelFxNode*, bool>> pending_key_sources;
    std::atomic<std::uint8_t> topology_result{0};
    std::atomic<std::uint8_t> plan_pending{0};
    std::atomic<std::uint8_t> topology_pending{0};
    std::atomic<std::uint8_t> timeline_pending{0};
    std::atomic<std::uint8_t> sfz_replacements_pending{0};
    // The staged sampler publication (see publish_prepared_sfz_replacements).
    std::vector<PendingSfzReplacement> staged_sfz_replacements;
    bool sfz_bank_switch = false;
    std::string staged_sfz_bank;
    bool sfz_publication_applied = false;
    std::atomic<std::uint64_t> sfz_publication_generation{0};
    std::atomic<std::uint8_t> clip_warp_pending{0};
    std::atomic<std::uint8_t> clip_gates_pending{0};
    std::atomic<std::uint8_t> mix_pdc_pending{0};
    // Control-side state reads against the audio thread's command drains and
    // sampler swaps: each side raises its own mark (a reader counts in, the
    // audio thread sets its flag, both in ReaderCount::kOrder) and then looks
    // at the other's; the audio thread skips its work while a reader is in,
    // and a reader waits out work already under way.
    ReaderCount state_readers;
    std::atomic<bool> draining_commands{false};
    std::atomic<bool> applying_sfz_replacements{false};
    std::atomic<std::uint64_t> drains_skipped{0};
    // Set by the device callback before it looks at the graph lock and kept
    // until its unlocked block ends: the control side never mutates what the
    // callback uses while this is set.
    std::atomic<bool> callback_in_block{false};
    std::atomic<std::uint64_t> timeline_generation{0};
    std::atomic<std::uint64_t> mix_pdc_generation{0};
    std::atomic<std::uint64_t> clip_warp_generation{0};
    std::atomic<std::uint64_t> audio_clip_gate_generation{0};
    std::atomic<bool> pdc_refresh_pending{false};
    std::atomic<std::uint64_t> seek_requests{0};
    std::atomic<std::uint64_t> seek_acknowledgements{0};
    double pending_seek_beat = 0.0;
    std::atomic<std::uint32_t> mix_gesture_generation{0};
    double punch_in_beat_ = 0.0, punch_out_beat_ = 0.0;
    bool punch_enabled_ = false;
    // Recording, in the place its fields held (its writers go after the
    // mixer's lists, as before).
    RecordingSession recording_;
    using ActiveRecording = RecordingSession::ActiveRecording;
    Mixer mixer_;
    NodeLifetimes nodes_;
    PluginNodeRegistry plugins_;
    // The graph lock handed to every published plug-in node, for the state
    // restores it makes in place.
    class PluginGraphHold final : public GraphHoldLink {
    public:
        explicit PluginGraphHold(AudioEngine& e) : engine(e) {}
        void hold(const char* site) override;
        void release() override;
        bool blocks_may_run() const override;
        bool track_chain_silenced(std::int32_t track) override;

    private:
        AudioEngine& engine;
    };
    PluginGraphHold plugin_graph_hold{*this};
    std::vector<std::unique_ptr<SfizzNode>> track_samplers;
    std::vector<std::unique_ptr<SfizzNode>> effect_samplers;
    // The selected SFZ bank: the instrument of tracks without a path of their own.
    std::string selected_bank;
    // What prepare_track_nodes built outside the graph lock for the next setup.
    struct PreparedTracks {
        struct EffectEntry {
            std::uint64_t track = 0;
            std::string path;
            std::unique_ptr<SfizzNode> sampler;
        };
        std::int64_t track_count = -1;
        std::int64_t strip_base = 0;
        std::string bank;
        std::vector<std::uint8_t> mask;
        std::vector<std::string> paths, effect_paths;
        std::vector<std::unique_ptr<SfizzNode>> samplers;
        std::vector<std::unique_ptr<ChannelStrip>> strips;
        std::vector<std::unique_ptr<ChannelFxNode>> fx_nodes;
        std::vector<EffectEntry> effects;
    } prepared_tracks;
    std::uint32_t next_node_id = node_ids::kFirstRuntime;  // taken through node_ids::take_runtime
    // A plug-in latency the engine accepts is one compensation can follow.
    static constexpr std::int32_t kMaxPdcDelayFrames = static_cast<std::int32_t>(plugin_limits::kMaxLatencyFrames);
    // Set by the control side or, for a latency published at a block
    // boundary, by the audio thread; read from any thread.
    std::atomic<std::int32_t> max_pipeline_latency_samples_{0};
    std::atomic<std::int32_t> pdc_max_comp_delay_samples_{0};
    std::atomic<std::int32_t> pdc_over_budget_edge_count_{0};

    // MIDI.
private:
    EngineMidi midi_{kMaxTracks};
    // Runs where a MIDI capture start waits for the audio thread, the control
    // mutex free (set by tests only: see EngineTestSeam::hold_capture_wait).
    std::function<void()> before_capture_wait_;
    AutomationLags automation_lags{scheduler, transport, master_strip, timeline_generation, graph_, device_sidechains_};
    DeviceSidechains device_sidechains_{mixer_, plugins_, graph_, automation_lags};
public:

    // Media.
private:
    ClipMedia media_;
    DeviceOutputs device_outputs_;

private:
    LiveObjects live_;
    std::shared_ptr<SidechainHostExtension> sidechain_host_;
public:

    // Statistics and diagnostics.
private:
    CallbackStats stats;
    TelemetryRing telemetry;
    ContinuityProbe probe;
    ProfileCell callback_scope;
    ProfileCell graph_scope;
    std::atomic<std::uint64_t> callback_epoch{0};
    std::atomic<std::uint64_t> silence_callback_count{0};
    std::atomic<std::uint64_t> silence_frame_count{0};

    SineGenerator sine;
    std::atomic<bool> sine_enabled{false};

    // Graph lock and offline render.
private:
    GraphLockClaim graph_;
public:
    std::unique_ptr<Operation> open_operation(const char* name) override;
    bool hand_over_operation(std::thread::id owner, std::unique_ptr<Operation> operation, bool graph_locked) override;
    bool try_visit_plugin_nodes(const std::function<void(PluginNode&)>& visit) override;
    const Transport& block_transport() const override { return *transport; }
    const HostTransportBlock& block_host_transport() const override { return host_block; }
    double block_sample_rate() const override { return device_.config().sample_rate; }
    // The calling thread's holds that scopes closed on other threads handed
    // back to it.
    void release_orphaned_holds();
    // `owner`'s thread has ended (this is called on it as it ends, or by a
    // thread closing one of its scopes that finds it gone): what was handed
    // back to it is released, and the levels of closes still under way
    // elsewhere are left to their closers (ControlMutex::end_hold_here).
    void owner_ended(std::thread::id owner);

private:
    // Serialises the releases of an ended owner's levels and the hand-backs
    // that could otherwise reach it after it ended.
    std::mutex ended_holds_mutex_;
    ControlMutex control_mutex_;
    StartedInProcess started_;

private:
    void build();
    void teardown();
    void stop_stream_running();
    std::uint64_t live_host_time(std::uint64_t start_ns, const DeviceTimeInfo* time_info) const;
    void release_rig_notes(LiveRig& rig, std::uint64_t source_id);
    void claim_handoffs();
    void list_lanes_to_reset(EventScheduler& next) const;
    void send_lane_resets();
    // Gives up one acquisition and files the window when it was the last.
    void release_graph_lock();
    // The shared publication protocol: apply at once with the stream
    // stopped, else wait for the callback's claim and fall back to the graph
    // lock after 500 ms.
    void hand_off(std::atomic<std::uint8_t>& state, void (AudioEngine::*apply)(), GraphLockReason reason,
                  const char* site);
    // Waits (yielding) until `done` holds or 500 ms pass; false on time-out.
    template <typename Done>
    bool wait_for_callback(Done&& done) const;
    void retire_node(std::unique_ptr<AudioNode> node);
    void retire_plugin_node(std::uint32_t node_id);
    void release_track_instrument(std::size_t track);
    void wire_audio_file_node(AudioFileNode& node);
    std::uint32_t install_audio_file_node(std::unique_ptr<AudioFileNode> node, const char* site);
    void place_audio_file_node(AudioFileNode& node, double start_beat, double duration_beats,
                               double source_offset_sec, float gain, int track_index, bool audible,
                               std::uint32_t id);
    AudioStreamReader& stream_reader();
    void publish_stream_prefills(std::int64_t position, double seconds);
    void prefill_streams_at_beat(double beat);
    void prefill_streams_for_play();
    bool preprime_once(AudioFileNode& node, std::int64_t block, double block_us);
    bool preprime_is_stale(const AudioFileNode& node, std::int64_t block) const;
    void apply_clip_warp(bool primed);
    bool push_seek(std::uint8_t code, double beat);
    // The one push path: makes room in a full ring the callback cannot drain,
    // then decides a send level's ride behind it when asked.
    bool enqueue_command_deciding_ride(Command command, bool decide_ride);
    // Under the producer mutex; leaves `kept` slots free.
    bool push_as_producer(const Command& command, std::size_t kept);
    std::uint32_t bus_input_node(std::uint32_t bus_id) const;
    BusNode* find_bus(std::uint32_t bus_id) const;
    PluginNode* find_plugin(std::uint32_t node_id) const;
    std::vector<PluginSlot>* plugin_chain(std::uint8_t target_type, std::uint32_t target_id);
    void remove_bus(std::uint32_t bus_id);
    void apply_send_level(const Command& command);
    void apply_set_routing(const RoutingOperands& ops);
    void apply_remove_routing(const RoutingOperands& ops);
    void apply_edge_route(const EdgeRouteOperands& ops, bool source_output);
    // Audio thread: a tap's captured block held back to meet the main mix.
    const float* align_output(DeviceOutputTap& tap, const AudioNode& source, std::size_t frames);
    void apply_follow_pan(std::uint32_t bus_id, bool follow);
    void make_track_strip(std::uint32_t track, std::unique_ptr<ChannelStrip>& strip,
                          std::unique_ptr<ChannelFxNode>& fx);
    std::string track_instrument_path(const std::vector<std::string>& paths, std::size_t track) const;
    SfizzNode* sfz_replacement_target(const PendingSfzReplacement& entry) const;
    bool sfz_replacement_ready(const PendingSfzReplacement& entry) const;
    void apply_sfz_replacements_until_idle();
    void swap_staged_sfz_replacements();
    void render_test_tone(AudioBuffer& block);
    // Injects a caller's block as the device input of the next device-free
    // render (stream stopped).
    void prepare_test_input(std::size_t frames, const std::vector<float>& samples, int channels);
    void render_probe(float* output, std::size_t frames);
    // The block into the capture and the stream, inside the probe's gate.
    void record_continuity_block(const float* input, const float* output, std::size_t frames,
                                 std::uint64_t probe_start_frame, std::uint64_t seq);
    // Under the probe mutex: closes the capture and stream's gate; throws,
    // leaving them running, while a block stays inside it for 500 ms.
    void quiesce_continuity();
};

// Scope guard taken at the top of guarded entry points: holds the control
// mutex for its lifetime and refuses (rejecting mode, throws) or defers
// (deferring mode, `proceed` false) while another thread's offline render owns
// the engine.
class OfflineRenderGuard {
public:
    enum class Mode { Rejecting, Deferring };
    OfflineRenderGuard(AudioEngine& engine, const char* name, Mode mode);
    ~OfflineRenderGuard();
    OfflineRenderGuard(const OfflineRenderGuard&) = delete;
    OfflineRenderGuard& operator=(const OfflineRenderGuard&) = delete;
    bool proceed = true;

private:
    std::unique_lock<ControlMutex> lock;
};

// The graph lock only while a device block may run (a stop under way
// included), for operations that change the graph and must also work with
// the stream stopped: the one scope type with
// its condition filled in.
class GraphLockScope : public GraphLockHold {
public:
    GraphLockScope(AudioEngine& engine, GraphLockReason reason, const std::string& site);
};

}  // namespace zendri
