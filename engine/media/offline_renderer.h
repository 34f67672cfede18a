#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/object_mutex.h"
#include "engine/graph/render_failures.h"
#include "engine/media/render_writers.h"
#include "engine/media/resample/render_signal.h"

namespace zendri {

enum class RenderFormat : uint8_t { WAV = 0, FLAC = 1 };
enum class DitherType : uint8_t { NONE = 0, TPDF = 1 };
enum class RenderSource : uint8_t { MasterMix = 0, Stems = 1, SelectedNodes = 2 };
enum class ResampleQuality : uint8_t { Linear = 0, Sinc = 1 };
enum class NormalizeMode : uint8_t { NONE = 0, Peak = 1 };

// One stem: the graph nodes whose output forms it and the events it plays
// (empty lists play everything).
struct StemDescriptor {
    std::string name;  // appended to the output file name
    std::vector<uint32_t> node_ids;
    std::vector<uint8_t> midi_channels;
    std::vector<int32_t> track_indices;
};

// What a render produces and where it goes.
struct RenderConfig {
    std::string output_path;
    RenderFormat format = RenderFormat::WAV;
    RenderBitDepth bit_depth = RenderBitDepth::Float32;
    double sample_rate = 44100.0;
    int32_t channels = 2;
    DitherType dither = DitherType::NONE;
    double start_beat = 0.0;
    double end_beat = -1.0;  // negative: up to the last event or clip
    double tail_seconds = 1.0;
    bool include_metronome = false;
    RenderSource source = RenderSource::MasterMix;
    std::vector<uint32_t> selected_node_ids;
    std::vector<StemDescriptor> stems;
    ResampleQuality resample_quality = ResampleQuality::Linear;
    bool bypass_fx = false;
    NormalizeMode normalize = NormalizeMode::NONE;
    float normalize_target_db = 0.0f;
    bool mono = false;
    bool freeze = false;
};

struct RenderProgress {
    uint64_t frames_rendered = 0;  // in the current pass
    uint64_t total_frames = 0;     // of the current pass
    float percentage = 0.0f;       // over the whole render
    double elapsed_seconds = 0.0;  // since the current pass began
    double estimated_total_seconds = 0.0;
};

struct RenderResult {
    bool success = false;
    bool cancelled = false;
    std::string error;
    std::string output_path;
    uint64_t total_frames = 0;  // of the last file written
    double duration_seconds = 0.0;
    double render_time_seconds = 0.0;
    std::vector<std::string> output_paths;  // stem files written
    float peak_db = -100.0f;
};

class AudioGraph;
class GraphFeeders;
class Transport;
class TempoMap;
class EventScheduler;
class Metronome;
class SfizzNode;
class MasterStrip;
class PluginNode;
struct HostTransportBlock;
struct ScheduledEvent;

// What a render plays, as the engine has it: its plug-in nodes (in the
// engine's order), the per-track instruments and samplers, the MIDI channel
// to track table, the track count and the end of the latest audible clip,
// and the metronome, sampler of a song without tracks and master strip (the
// engine makes and retires the sampler as tracks come and go).
struct OfflineRenderLists {
    Metronome* metronome = nullptr;
    SfizzNode* default_sampler = nullptr;
    MasterStrip* master_strip = nullptr;
    std::vector<PluginNode*> plugin_nodes;
    std::vector<PluginNode*> track_instruments;
    std::vector<SfizzNode*> track_samplers;
    std::vector<SfizzNode*> effect_samplers;
    std::array<int32_t, 16> channel_tracks{};
    uint64_t track_count = 0;
    double clip_end_beat = 0.0;
    // The mixer's send edges (source, destination): the graph holds them as
    // it holds routes.
    std::vector<std::pair<uint32_t, uint32_t>> send_edges;
};

// Renders a range of the document faster than real time into files, driving
// the engine's graph, transport and scheduler on the calling thread while the
// lock hook keeps the audio callback silent. It knows the engine only through
// the pointers and hooks it is given (see make_engine_offline_renderer).
class OfflineRenderer : public RenderFileWriters {
public:
    using ProgressFn = std::function<void(const RenderProgress&)>;
    static constexpr size_t kBlockFrames = 512;

    OfflineRenderer(AudioGraph* graph, Transport* transport, TempoMap* tempo_map, EventScheduler* scheduler,
                    Metronome* metronome, SfizzNode* default_sampler, MasterStrip* master_strip,
                    std::vector<PluginNode*> plugin_nodes, std::vector<PluginNode*> track_instruments,
                    std::vector<SfizzNode*> track_samplers, std::vector<SfizzNode*> effect_samplers,
                    std::array<int32_t, 16> channel_tracks, uint64_t track_count, double clip_end_beat,
                    std::unique_ptr<EventScheduler> owned_scheduler);
    // Over no engine: it renders nothing, but can be registered and cancelled.
    OfflineRenderer();
    virtual ~OfflineRenderer();
    OfflineRenderer(const OfflineRenderer&) = delete;
    OfflineRenderer& operator=(const OfflineRenderer&) = delete;

    // Blocks until the render is done or cancelled; never throws.
    RenderResult render(const RenderConfig& config, const ProgressFn& progress = {});
    // Any thread: asks the render to stop at its next block.
    void cancel() { cancel_requested.store(true, std::memory_order_seq_cst); }
    bool cancelled() const { return cancel_requested.load(std::memory_order_seq_cst); }
    bool is_rendering() const { return rendering.load(std::memory_order_acquire); }
    void disable_auto_pdc() { pdc_hook = nullptr; }
    void disable_leading_trim() { leading_trim_mode = 0; }
    void take_lists(OfflineRenderLists lists);

    // Longest render accepted, whatever the memory: past it frame counts and
    // sample offsets stop being exact.
    static constexpr double kMaxRenderFrames = 1e15;
    static constexpr int32_t kMaxRenderChannels = 64;
    // Sample positions past 2^53 are no longer exact in a double.
    static constexpr double kMaxSamplePosition = 9007199254740992.0;
    // The channels the graph processes; a render asks for no more. Over an
    // engine, the settings hook takes it as each render starts.
    int32_t processing_channels = kMaxRenderChannels;

    // 0 when the length is not a positive number of frames a render can hold.
    int64_t compute_total_frames(const RenderConfig& config) const;
    int64_t chosen_trim(const std::vector<uint32_t>& node_ids) const;
    void trim_leading_pdc_latency(std::vector<float>& samples, int channels) const;
    // A sandboxed plug-in whose switch finds its worker gone goes offline,
    // is listed in `gone` and fails no switch.
    bool enter_plugin_offline_mode(std::vector<PluginNode*>& switched, std::string& error,
                                   std::vector<PluginNode*>& gone);
    // A plug-in found stopped on the way back reports to `failures` when
    // given (a render's record), else is worded in `error` like the others.
    bool restore_plugin_realtime_mode(std::vector<PluginNode*>& switched, std::string& error,
                                      RenderFailureRecord* failures = nullptr);
    // `block_offset`: the window's first frame within the block it plays in.
    void dispatch_events(int64_t from, int64_t to, const std::vector<uint8_t>& channels,
                         const std::vector<int32_t>& tracks, size_t block_offset = 0);
    std::vector<float> render_pass(const RenderConfig& config, const std::vector<uint32_t>& node_ids,
                                   const std::vector<uint8_t>& channels, const std::vector<int32_t>& tracks,
                                   const ProgressFn& progress, float percent_offset, float percent_scale);
    std::vector<int32_t> sidechain_track_dependencies(const std::vector<uint32_t>& node_ids,
                                                      const std::vector<int32_t>& tracks) const;
    // Why settings cannot be rendered whatever the timeline holds (values
    // that are not numbers, a channel count or rate past what a render can
    // write), or empty. Reads nothing another thread publishes.
    std::string settings_refusal(const RenderConfig& config) const;
    // Why a render of this configuration cannot be held (the settings above,
    // a length past the memory a render may use), or empty. Reads the
    // timeline: asked only once the render has claimed the engine. Before
    // the lists are taken again they may name nodes destroyed since
    // (`sources_known` false): no plug-in tail is counted.
    std::string length_refusal(const RenderConfig& config, bool sources_known = true) const;
    // Why the node ids of a selection or a stem cannot be rendered (one that
    // names no node in the graph, or one listed twice), or empty. Asked once the render has
    // claimed the engine, when no other thread changes the graph.
    std::string node_refusal(const RenderConfig& config) const;
    // The files the streamed clips a render's stems play read, by device and
    // inode, each with the clip's path. Asked, as node_refusal is, while the
    // render holds the graph.
    std::vector<RenderLandings::File> streamed_sources(const RenderConfig& config) const;
    // Why a stem's path leads to one of those files now, or empty.
    std::string source_file_refusal(const RenderConfig& config, const std::vector<RenderLandings::File>& sources) const;
    // Why the output path cannot be written without blocking (empty: it can).
    static std::string output_refusal(const RenderConfig& config);
    // Bytes a render's audio may take: half of the machine's memory.
    static uint64_t render_memory_limit();

    AudioGraph* graph;
    Transport* transport;
    TempoMap* tempo_map;
    std::unique_ptr<EventScheduler> owned_scheduler;
    EventScheduler* scheduler;
    Metronome* metronome;
    SfizzNode* default_sampler;
    MasterStrip* master_strip;
    std::vector<PluginNode*> plugin_nodes;
    std::vector<PluginNode*> track_instruments;
    std::vector<SfizzNode*> track_samplers;
    std::vector<SfizzNode*> effect_samplers;
    std::array<int32_t, 16> channel_tracks;
    uint64_t track_count;
    double clip_end_beat;
    std::vector<std::pair<uint32_t, uint32_t>> send_edges;
    std::atomic<uint8_t> rendering{0};
    std::function<void()> lock_hook, unlock_hook, pdc_hook;
    std::function<bool()> begin_hook;
    std::function<void()> end_hook, unregister_hook, sync_hook;
    // Stops the live transport as the engine's stop command does (a count-in
    // under way ends with it); without it the transport alone stops.
    std::function<void()> stop_hook;
    // Give the engine back with the render's file still to be written, and
    // say it has landed (or will not): another render of the engine waits
    // for that, so an older render's file never lands over a newer one's.
    std::function<void()> end_before_write_hook, written_hook;
    // Around the write of each file (false: the file is not to be begun, the
    // process is ending); the engine waits for the write at exit.
    std::function<bool()> file_begin_hook;
    std::function<void()> file_end_hook;
    // Takes the engine's settings a render keeps to its end (the graph's
    // channel count) as it starts, before it claims the engine: a renderer
    // made earlier renders the engine as it is now.
    std::function<void()> settings_hook;
    // Called with true before the progress function runs and false after.
    std::function<void(bool)> callout_hook;
    HostTransportBlock* host_transport = nullptr;
    const std::atomic<uint32_t>* midi_route_words = nullptr;  // 500 per-track words, or null
    // The tracks whose notes go to a MIDI output instead, as they stood when
    // this render started: a route changed meanwhile lands after it.
    std::array<bool, 500> routed_out{};
    int32_t leading_trim_mode = 1;
    int64_t leading_trim = 0;
    // Held by a host's change of the settings above: the engine's control
    // mutex for an engine's renderer, else the renderer's own.
    ControlMutex* engine_mutex = nullptr;
    ObjectMutex own_mutex;

private:
    struct Session;
    void stop_transport() noexcept;
    void run(const RenderConfig& config, const ProgressFn& progress, Session& session,
             std::chrono::steady_clock::time_point& started, bool& timed);
    std::vector<float> render_pass(const RenderConfig& config, const std::vector<uint32_t>& node_ids,
                                   const std::vector<uint8_t>& channels, const std::vector<int32_t>& tracks,
                                   const ProgressFn& progress, float percent_offset, float percent_scale,
                                   Session& session);
    double planned_frames(const RenderConfig& config, bool with_plugin_tails = true) const;
    void handle_event(const ScheduledEvent& event, size_t offset, const std::vector<uint8_t>& channels,
                      const std::vector<int32_t>& tracks);
    void finish_samplers();
    // The default sampler, then the track samplers, then the effect samplers
    // (null entries kept).
    std::vector<SfizzNode*> all_samplers() const;
    // The nodes whose output reaches `node_ids`: their feeders by edge, with
    // the inserts of every track effect input and of the master among them.
    std::vector<uint32_t> played_nodes(const std::vector<uint32_t>& node_ids, const GraphFeeders& feeders) const;
    // As the public one, over the render's feeder index.
    std::vector<int32_t> sidechain_track_dependencies(const std::vector<uint32_t>& node_ids,
                                                      const std::vector<int32_t>& tracks,
                                                      const GraphFeeders& feeders) const;
    // The sentence for a source's failure met in the block at `position`.
    std::string failure_text(const RenderFailure& failure, int64_t position) const;
    // Notes the failure the render's record holds, if any, and says whether
    // there was one.
    bool source_failed(Session& session, int64_t position);
    // Empty, or the refusal naming the plug-ins of `switched` whose latencies
    // need a compensating delay past what a delay line holds, as solved now.
    std::string compensation_past_capacity(const std::vector<PluginNode*>& switched) const;
    // Empty, or why the processed audio cannot be written.
    std::string post_process(std::vector<float>& samples, const RenderConfig& config, double rate, float& peak) const;
    // Every file a render writes goes through here (the file hooks around
    // it); a file not begun because of a cancel says nothing in `why`.
    // With `landings` (a render's stems), a file is never written over one
    // the render already wrote.
    bool write_render_file(const std::string& path, const std::vector<float>& samples, const RenderConfig& config,
                           std::string* why, RenderLandings* landings = nullptr);

    std::atomic<bool> cancel_requested{false};
    // Plug-in parameters a render event set, with their live values (and the
    // move numbers that go back with them).
    struct TouchedParameter {
        PluginNode* node;
        uint32_t id;
        double value;
        uint64_t move;
    };
    std::vector<TouchedParameter> touched_parameters_;
};

// Builds a renderer over an engine and registers it there: the lists and
// tables are read from the engine's state and the hooks drive its graph lock,
// its offline-render claim and its latency compensation. Clip nodes named in
// `excluded_clip_ids` are silent for each render and get their audibility
// back afterwards. With `selection` the render plays those events in place of
// the engine's own timeline. Defined with the engine.
class AudioEngine;
std::unique_ptr<OfflineRenderer> make_engine_offline_renderer(AudioEngine& engine,
                                                              const std::vector<ScheduledEvent>* selection,
                                                              const std::vector<uint32_t>& excluded_clip_ids);

}  // namespace zendri
