// A hosted plug-in as a graph node: it owns exactly one backend (or none, as
// an offline placeholder that keeps its saved state and passes audio through
// in time) and runs it once per block, with events at their sample offsets,
// bypass crossfades, the quarantine delay that keeps the dry signal in time,
// watchdogs, auto-bypass, scrubbing of non-finite output and the sleep gate.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/graph/audio_node.h"
#include "engine/graph/control_mutex.h"
#include "engine/hosting/call_clock.h"
#include "engine/hosting/graph_hold_link.h"
#include "engine/hosting/parameter_moves.h"
#include "engine/hosting/plugin_backend.h"
#include "engine/hosting/plugin_info.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/media/plugin_sleep.h"
#include "engine/timeline/scheduled_event.h"
#include "engine/timeline/transport.h"

namespace zendri {

class SidechainHostExtension;
class SidechainHostLink;
class VST3PluginInstance;
class CLAPPluginInstance;
class PluginSandboxHost;
class VST3PlugFrame;
}  // namespace zendri
namespace Steinberg {
class IPlugView;
}
namespace zendri {

// Allocates on 64-byte boundaries: the block's vector passes store whole
// cache lines into the planar scratch channels, and a store that straddles
// two lines costs about twice as much.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};
    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlignment)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, kAlignment); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
};
using ScratchChannel = std::vector<float, CacheLineAllocator<float>>;

class PluginNode : public AudioNode {
public:
    static constexpr int kPendingSlots = 512;
    static constexpr int kSoundingNotes = 256;
    static constexpr int kParameterValues = 64;
    static constexpr int kGestureSlots = 32;
    static constexpr int kTraceRecords = 16384;
    static constexpr int kBypassRampSamples = 64;

    enum class EndNotes : std::uint8_t { None = 0, SongNotes = 1, AllNotes = 2, Panic = 3 };

    struct PendingEvent {
        ScheduledEvent event;
        std::int64_t offset = 0;
        EndNotes end_notes = EndNotes::None;
        std::uint8_t song = 0;
    };
    struct SoundingNote {
        std::int32_t note_id = -1;
        std::uint8_t channel = 0;
        std::uint8_t key = 0;
        std::uint8_t keep = 0;
    };
    struct TraceRecord {
        std::uint64_t block = 0;
        std::uint32_t frames = 0;
        float in_rms = 0, in_peak = 0, out_rms = 0, out_peak = 0;
        std::uint32_t in_nonfinite = 0, out_nonfinite = 0;
        std::int8_t result = 0;
        std::uint8_t events = 0;
    };
    struct WatchedParameter {
        std::uint32_t id = 0;
        std::atomic<double> value{0.0};
    };
    struct RestoreResult {
        std::int32_t outcome = 0;  // 0 nothing to restore, 1 accepted, 2 gave up
        std::int32_t attempts = 0;
    };

    PluginNode();
    ~PluginNode() override;

    // Loading (control thread); false leaves the user-facing reason in last_error.
    bool load_plugin(const std::string& path, const std::string& uid);
    bool load_vst3(const std::string& bundle_path, const std::string& uid);
    bool load_clap(const std::string& path, const std::string& plugin_id);
    // Runs the plug-in in a worker process started with `python_executable`
    // (see PluginSandboxHost); the node is sandboxed from then on.
    bool load_plugin_sandboxed(const std::string& path, const std::string& uid, int max_frames,
                               const std::string& python_executable, const std::string& project_root);
    bool load_offline_placeholder(const std::string& path, const std::string& id, const std::string& format_text,
                                  const std::string& display_name, const std::string& reason, bool was_sandboxed,
                                  bool instrument);
    // The sandboxed plug-in failed for good: the node goes on as an offline
    // node that delays its dry signal by the latency it had (control thread).
    // Raises `fault_flag` as the block does, so the node is reported once.
    void mark_sandbox_offline(const std::string& reason);
    // A value the plug-in reported is past its engine limit: the node goes
    // offline with the words for it, delaying its dry signal by the last
    // latency it accepted (control thread).
    void go_offline_past_limit(plugin_limits::Kind kind, std::int64_t reported);
    // The same for a failure the control side caught (a plug-in or an
    // allocation for it that threw during maintenance), with its words.
    void go_offline(const std::string& reason);
    // Runs one step of the node's maintenance (usually under the graph lock):
    // a throw takes this node offline, never the engine. False when it threw.
    template <class Step>
    bool run_or_go_offline(const char* step, Step&& run) {
        try {
            run();
            return true;
        } catch (const std::exception& e) {
            go_offline(std::string(step) + " failed: " + e.what());
        } catch (...) {
            go_offline(std::string(step) + " failed");
        }
        return false;
    }
    // The same from the block: records the backend's failure code in
    // `offline_fault` and raises the flags, without a word of text.
    void go_offline_in_block(std::uint8_t code);
    // Why the node is offline, and its last error: the texts the control side
    // set, or the words for a failure the block recorded.
    std::string offline_reason_text() const;
    std::string last_error_text() const;
    // Hands the node a backend made elsewhere (a format loader, or a test's own).
    void attach_backend(std::unique_ptr<PluginBackend> next);
    PluginBackend* backend_ptr() const { return backend.get(); }
    // The VST3 instance when the backend is one, else null.
    VST3PluginInstance* vst3_instance() const { return backend ? backend->vst3_instance() : nullptr; }
    // The CLAP instance when the backend is one, else null.
    CLAPPluginInstance* clap_instance() const { return backend ? backend->clap_instance() : nullptr; }
    // The worker's host when the node is sandboxed, else null.
    PluginSandboxHost* sandbox_host() const { return is_sandboxed && backend ? backend->sandbox_host() : nullptr; }

    // Lifecycle (control thread, node out of the graph or the graph locked).
    bool activate(int max_frames, double sample_rate);
    void deactivate();
    void prepare(std::size_t max_frames);
    void prepare_aux_output_taps(int max_frames);
    void set_multi_out_enabled(bool on);
    bool set_offline_render_mode(bool offline);
    void prime(int blocks);
    void set_host_transport(const HostTransportBlock* block);

    // Queries.
    bool is_loaded() const;
    const float* aux_output(int index) override;
    SidechainHostLink* sidechain_link() const;
    bool sidechain_extension_offered() const;
    bool sidechain_extension_listening() const;
    std::string note_form() const;
    // The note dialects of a CLAP plug-in's first note input port; 0 otherwise.
    std::uint32_t clap_note_dialects() const;
    bool has_aux_input() const;

    // The key input and the sound reset (control thread; each restarts the
    // plug-in while the graph runs on, through the hold-off hand-off).
    bool sidechain_input_on() const;
    // "none", "restart" or "while_processing".
    std::string sidechain_input_switch() const;
    bool set_sidechain_input_on(bool on);
    bool restart_for_sidechain_input(bool on);
    // Fades out, restarts the plug-in and forgets queued events and sounding
    // notes: the last resort for an instrument that still sounds.
    bool reset_sound();
    // Offline render, between passes (graph locked, the render's thread the
    // only one processing): the plug-in is deactivated and activated again,
    // back in offline mode, so that nothing an earlier pass left in it (delay
    // lines, voices, tails) sounds in the next; the node forgets its queued
    // events, sounding notes and delayed dry signal too. False when the
    // plug-in does not come back.
    bool restart_for_render_pass();
    // Offline render, giving its plug-ins back (graph locked, the render's
    // thread the only one in the plug-in): the values set on the control
    // side since the last block reach the plug-in now, not in a later live
    // block that may never come (no stream, the node not reached). Until they
    // do, a plug-in that keeps its values in its processor answers (and
    // saves) the ones the render left. False when the plug-in refuses them
    // or throws (it is switched off then); one already switched off is not
    // called, its values waiting for it to be switched on.
    bool take_control_edits_after_render();
    std::string negotiated_arrangement() const;
    // The buses the plug-in lists now; a count past the limits lists none
    // and takes the node offline, as at activation.
    std::vector<PluginBusInfo> bus_layout();
    bool asleep() const { return gate.sleeping != 0; }

    // Latency, tail and restarts (control thread unless noted).
    // Announcements that follow from the values the blocks took (a VST3
    // controller learns them only when handed them) are made here, off the
    // audio thread: every reader of the flags calls this first.
    void refresh_announcements();
    bool latency_change_pending() const;
    bool take_latency_change(std::int32_t& latency);
    // Whether the delay line already holds `latency` frames (no reallocation).
    bool quarantine_fits(std::int32_t latency) const;
    void prepare_quarantine_delay();
    void publish_latency(std::int32_t latency);  // audio thread, block boundary
    // Reads the latency a plug-in has announced and not yet had taken,
    // leaving the announcement for whoever adopts it: a value past the limit
    // takes the node offline. Says whether the announced value differs from
    // the one adopted. Off the audio thread.
    bool read_announced_latency();
    bool poll_latency_dirty();
    bool refresh_reported_latency_and_tail();
    bool refresh_tail_samples();
    bool io_change_pending() const;
    bool poll_io_changed();
    void note_restart_result(bool changed);
    bool params_flush_pending() const;
    bool consume_param_values_changed();
    bool consume_param_titles_changed();

    // The offline-render guard: locks the engine mutex into `lock` and reports
    // whether a render on another thread rejects the operation.
    bool render_blocks_edit(std::unique_lock<ControlMutex>& lock, const char* operation);
    const char* render_refusal() const;
    // The guard for operations that throw when rejected: "PluginNode::<operation>
    // rejected: offline render in progress".
    void render_guard_or_throw(std::unique_lock<ControlMutex>& lock, const char* operation);

    // Block processing.
    void process(AudioBuffer& buffer, size_t frames) override;
    // Tells a render that plays this node of a block it did not process as
    // asked; nothing when no render plays it.
    void report_render_fault(PlugInFault fault) noexcept {
        if (render_failures)
            render_failures->report(RenderSourceKind::PlugIn, static_cast<std::uint8_t>(fault), this, -1);
    }
    void set_sidechain_input(const float* samples, size_t frames, int channels) override;
    bool can_go_idle() const override { return true; }
    void going_idle() override;
    void back_in_plan() override;
    void passed_by() noexcept override;
    SleepCell* sleep_cell() override { return &gate.cell; }

    void handle_event(const ScheduledEvent& event, std::int64_t offset, bool song);
    void end_sounding_notes(std::int32_t offset, EndNotes kind);
    void bypass_changes(bool bypassed);
    // The engine's bypass switch at a block boundary: a crossfade while the
    // stream runs, an immediate jump while it is stopped.
    void switch_bypass(bool bypassed, bool crossfade);
    void begin_output_watch();
    float end_output_watch();
    void apply_bypass_crossfade(AudioBuffer& buffer, size_t frames);
    void hold_in_time_while_quarantined(AudioBuffer& buffer, size_t frames);
    std::string consume_diagnostics();
    // In-block parameter changes the plug-in's controller could not be handed
    // (any thread); `consume_diagnostics` reports each new loss once.
    std::uint64_t controller_misses() const { return backend ? backend->controller_misses() : 0; }
    std::string debug_rt_trace(std::size_t count) const;
    // Lifts the auto-bypass; the budget watchdog then waits 64 blocks.
    void clear_auto_bypass();
    void restore_auto_bypass() { is_auto_bypassed.store(true, std::memory_order_release); }

    // The plug-in's editor inside a native view of the host (GUI thread).
    // A parent handle is the host's native view (an X11 window id here).
    bool has_editor() const;
    bool create_editor_view();
    bool attach_editor_view(std::uint64_t parent, double content_scale);
    bool open_editor(std::uint64_t parent);
    void close_editor();
    std::pair<int, int> resize_editor(int width, int height);
    std::pair<int, int> editor_size();
    bool editor_can_resize();
    bool set_editor_content_scale(double scale);
    void set_editor_resize_callback(std::function<bool(int, int)> callback);
    void set_editor_visibility_callback(std::function<void(bool)> callback);
    void set_editor_closed_callback(std::function<void()> callback);
    // Services the editor's pending events and the editor run loop (timers
    // and descriptors of Linux editors, whatever the format).
    bool service_editor_events();
    bool editor_events_supported() const;
    bool editor_show_refused_but_attached() const;
    // Whether any editor of this node is open: its plug-in editor view (either
    // format), or an editor the backend holds (a created CLAP editor, an
    // attached native editor channel). Nothing may destroy the node meanwhile:
    // callers hand it to `require_closed_editor`; a node in use stays awake.
    // Any thread (the sleep gate asks it every block).
    bool editor_in_use() const;

    // Parameters, gestures and state.
    std::int32_t get_parameter_count();
    ParameterInfoResult get_parameter_info(std::int32_t index);
    // The row listing `id` (for get_parameter_info), or -1: looked up in the
    // instance's id map, never by walking the plug-in's list.
    std::int32_t parameter_row(std::uint32_t id);
    double get_parameter(std::uint32_t id);
    bool set_parameter(std::uint32_t id, double value, bool from_audio_thread, std::int32_t sample_offset,
                       bool automation);
    // What a parameter holds before the engine itself changes it: its value
    // (one handed over that no block has taken yet, else the plug-in's) and
    // the number of the last host move that set it.
    struct ParameterMark {
        std::uint32_t id;
        double value;
        std::uint64_t move;
    };
    // Any thread that may read the parameter.
    ParameterMark mark_parameter(std::uint32_t id);
    // Control side: puts back what the engine itself changed (a render's
    // automation, a sidechain edit undone) as `mark` saw it, value and move
    // number together. It is no move of the user's, and undoes the number an
    // edit of the engine's took: a value queued meanwhile still lands after.
    bool put_back_parameter(const ParameterMark& mark);
    // The block's side of a value queued in the command ring when the
    // engine's move counter stood at `stamp`: dropped when the control side
    // moved the parameter, or restored the state, since (the newer action
    // wins). Audio thread (or whoever drains the ring); never allocates.
    bool take_queued_parameter(std::uint32_t id, double value, std::uint64_t stamp);
    double param_normalized_to_plain(std::uint32_t id, double value);
    double param_plain_to_normalized(std::uint32_t id, double value);
    std::string param_display_for_normalized(std::uint32_t id, double value);
    bool param_normalized_for_display(std::uint32_t id, const std::string& text, double& value);
    bool supports_note_expression();
    bool flush_parameters();
    bool begin_parameter_gesture(std::uint32_t id);
    void resume_parameter_automation(std::uint32_t id);
    // Adds a watched parameter (the engine's controller links); false when full.
    bool watch_parameter(std::uint32_t id);
    // Throws the render refusal when edits made before a render on another
    // thread still wait for its blocks (see read_state).
    std::vector<std::uint8_t> get_component_state();
    // A control-side read of the plug-in's state, the node's own save and
    // the engine's snapshot alike: `read(drive)` runs once every edit that
    // returned true has reached the plug-in, by the block that takes it or,
    // with none to come, a flush here. `drive` says no block runs the node
    // meanwhile (the graph is held for the read), so a read that a block
    // must answer runs that block itself. Returns what `read` returns;
    // throws the render refusal when a render on another thread has not
    // taken the edits in time (its blocks are in the plug-in: nothing is
    // run here then).
    bool read_state(const char* operation, const std::function<bool(bool drive)>& read);
    bool set_component_state(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> get_controller_state();
    bool set_controller_state(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> last_good_state_after_failed_save();

    // Cross-thread values, each behind its accessor (the memory order is the
    // accessor's business).
    // Latency and tail as last reported: written by the control side and, at
    // a block boundary, by the audio thread (a sandboxed plug-in's reply, a
    // native runtime's tail); read by both.
    std::int32_t latency_samples() const { return latency_.load(std::memory_order_acquire); }
    std::int64_t tail_samples() const { return tail_.load(std::memory_order_acquire); }
    bool infinite_tail() const { return infinite_tail_.load(std::memory_order_acquire); }
    // The audio thread's own tail report (a runtime that runs its own block).
    void publish_tail(std::int64_t tail) { tail_.store(std::max<std::int64_t>(tail, 0), std::memory_order_release); }
    // Takes a latency the plug-in changed to and sizes the delay line for it
    // (control thread, the graph locked).
    void adopt_latency(std::int32_t latency);
    // The checks every reported latency and tail passes before anything uses
    // it (control thread): true with the value to take, or false with the
    // node taken offline past the limit.
    bool accept_reported_latency(std::int64_t reported, std::int32_t& latency);
    bool accept_reported_tail(std::int64_t reported);
    // The in-process backend's latency report through the same check; a
    // report that throws takes the node offline too.
    bool take_reported_latency(std::int32_t& latency);
    // The last latency the node accepted; an offline node delays by it.
    std::int32_t accepted_latency() const { return accepted_latency_; }
    bool offline_render_mode() const { return offline_render_mode_.load(std::memory_order_acquire); }
    // The GUI thread's editor flag: a plug-in editor is attached to a host view.
    bool editor_open() const { return editor_open_.load(std::memory_order_acquire); }
    // The callback budget and the engine's last callback time (the watchdog's
    // limits); set on the control side, read by every block.
    void set_callback_budget(double budget_us, const double* last_callback_us) {
        budget_us_.store(budget_us, std::memory_order_relaxed);
        last_callback_us_.store(last_callback_us, std::memory_order_release);
    }
    // What the audio thread measured of its last block and key input.
    double last_process_us() const { return last_process_us_.load(std::memory_order_relaxed); }
    float sidechain_peak() const { return sidechain_peak_.load(std::memory_order_relaxed); }

    // Parameter tables: atomics, written by whichever thread sets a value.
    std::array<WatchedParameter, kParameterValues> parameter_values{};
    std::atomic<std::int32_t> parameter_value_count{0};
    std::array<std::atomic<std::uint64_t>, kGestureSlots> gesture_slots{};

    // Identity and kind: written while loading (control thread, the node out
    // of the graph), read by every thread afterwards.
    bool is_sandboxed = false;
    PluginFormat format = PluginFormat::VST3;
    std::string plugin_name, plugin_vendor, module_path, uid_string;
    std::shared_ptr<SidechainHostExtension> sidechain_extension;
    bool is_instrument = false;
    bool native_effect = false;  // the backend is a native effect runtime (no quarantine delay)

    // Control side only (the engine mutex). A failure found in a block is a
    // code in `offline_fault` until the control side puts it into words.
    std::string last_error;
    std::string offline_reason;
    std::int32_t restart_streak = 0;
    std::chrono::steady_clock::time_point restart_not_before{};
    std::vector<std::uint8_t> last_good_component_state, last_good_controller_state;
    bool multi_out_enabled = false;
    double last_sidechain_restart_us = 0.0;

    // Flags any thread raises or reads: atomics.
    std::atomic<bool> is_offline_placeholder{false};
    // 0 none; else the backend's failure code (255: it gave none).
    std::atomic<std::uint8_t> offline_fault{0};
    std::atomic<bool> is_bypassed{false};
    std::atomic<bool> is_auto_bypassed{false};
    std::atomic<bool> latency_dirty{false};
    // Bypass crossfade: 0 fully processed, 1 fully dry.
    std::atomic<float> bypass_mix{0.0f};
    std::atomic<float> bypass_mix_target{0.0f};
    std::atomic<std::int32_t> bypass_ramp_left{0};
    std::atomic<bool> has_sidechain_input{false};
    // The restart hand-off (hold_backend_off).
    std::atomic<bool> hold_off{false};
    std::atomic<bool> in_process{false};
    std::atomic<std::int32_t> sounding_note_count{0};
    std::atomic<std::uint64_t> events_carried{0};
    std::atomic<bool> notes_blocked{false};
    std::atomic<bool> output_watch_on{false};
    std::atomic<float> output_watch_peak{0.0f};
    std::atomic<std::int32_t> fade_state{0};
    // Diagnostics: raised on the audio thread as counters and flags, composed
    // into text on the control thread.
    std::atomic<std::int32_t> dropped_blocks{0};
    std::atomic<bool> fault_flag{false};
    std::atomic<bool> budget_flag{false};
    std::atomic<std::int32_t> scrubbed_samples{0};
    std::atomic<bool> silent_success_active{false};
    std::atomic<std::uint64_t> rt_trace_written{0};

    PluginSleepGate gate;
    ProfileCell process_stats;

    // Sized while activating (control thread, the node out of the graph or
    // the graph locked), then used by the block: the dry path, the
    // quarantine delay, the planar scratch channels and the auxiliary taps.
    std::int32_t activated_max_frames = 0;
    std::uint64_t prepared_max_frames = 0;
    std::vector<float> dry_copy;
    std::vector<float> quarantine_delay;  // interleaved stereo
    std::int32_t quarantine_length = 0;
    bool quarantine_primed = false;
    ScratchChannel input_left, input_right, output_left, output_right, sidechain_left, sidechain_right;
    // Also zeroed by the control side when the node goes offline while a
    // block may read it.
    std::atomic<std::int32_t> aux_output_count{0};
    std::vector<std::vector<float>> aux_taps;
    bool rt_trace_enabled = false;
    std::vector<TraceRecord> rt_trace;

    // Events waiting for the next block: any thread queues them under the
    // pending-slot spin lock, the block drains them.
    std::array<PendingEvent, kPendingSlots> pending{};
    std::int32_t pending_count = 0;
    std::atomic<std::uint8_t> pending_lock{0};
    std::int32_t queued_since_drain = 0;
    std::int32_t stale_front = 0;
    std::atomic<bool> pending_waiting{false};
    // Notes the plug-in sounds: the audio thread's, touched elsewhere only
    // with the backend held off.
    std::array<SoundingNote, kSoundingNotes> sounding{};
    std::int32_t sounding_count = 0;
    std::int32_t sounding_overflow = 0;

    // Engine links, installed by the engine before the node runs (null until then).
    ControlMutex* render_guard_mutex = nullptr;
    const std::atomic<bool>* render_in_progress = nullptr;
    const std::atomic<std::thread::id>* render_thread = nullptr;
    const std::atomic<std::thread::id>* callout_thread = nullptr;
    std::atomic<std::uint64_t>* render_rejections = nullptr;
    const HostTransportBlock* transport = nullptr;
    GraphHoldLink* graph_hold = nullptr;
    // The engine's move counter: control-side moves of a parameter (and
    // restores) are numbered from it, and queued commands stamped with it.
    MixerMoves* moves = nullptr;
    // The track whose insert chain holds the node while `inline_insert`
    // says it is in a chain (-1: the master's), set where the chain is wired.
    std::atomic<std::int32_t> insert_track{-1};

private:
    bool backend_ready() const { return backend && backend->is_active(); }
    // The one way the block, and the frame a render gives its plug-ins back
    // in, call into the plug-in: `call` is handed the backend and answers
    // for it. A plug-in that throws is switched off as a fault, as its block
    // would be: the diagnostics say so once, a render that plays it fails by
    // its name (one that does not play it learns nothing), and the caller
    // goes on without the call: false, with `threw` set. The block reaches
    // the plug-in through no other path (see `BlockSide`), so no call of its
    // can pass outside this guard.
    template <typename Call>
    bool call_plugin(Call&& call, bool& threw) noexcept {
        threw = false;
        try {
            return call(*backend);
        } catch (...) {
            threw = true;
            fault_flag.store(true, std::memory_order_release);
            is_auto_bypassed.store(true, std::memory_order_release);
            last_process_us_.store(0.0, std::memory_order_relaxed);
            report_render_fault(PlugInFault::Threw);
            return false;
        }
    }
    // Whether a block of the graph may run this node now. A node in no graph,
    // or on an engine whose stream cannot run a block, is run by the control
    // side alone: what waits for its block may be taken there.
    bool blocks_may_run_node() const { return graph_hold && graph_hold->blocks_may_run(); }
    // Whether, besides, a block reaches this node: it is in an insert chain
    // the blocks run (a track's strip skips its chain while the track is not
    // heard), or in the graph's plan (the idle gate leaves a node that feeds
    // no output, such as one made and never inserted, out of it). Only a
    // hint of whether a block will take what waits: the control side still
    // holds the graph whenever blocks_may_run_node() says one may run.
    bool block_reaches_node() const {
        if (!blocks_may_run_node()) return false;
        if ((inline_insert.load(std::memory_order_relaxed) & 1) == 0)
            return plan_idle.load(std::memory_order_relaxed) == 0;
        const std::int32_t track = insert_track.load(std::memory_order_relaxed);
        return track < 0 || !graph_hold->track_chain_silenced(track);
    }
    // set_parameter, with the control side's value ordered as `write` says.
    bool set_parameter_as(const FieldWrite& write, std::uint32_t id, double value, bool from_audio_thread,
                          std::int32_t offset, bool automation);
    // Control side: the edit ring full with no block to take it is taken
    // here, so the next edit is not refused.
    void take_full_edit_ring();
    // Control side, before a sandboxed plug-in's save: whether the save hands
    // the worker the points still queued of the first `queued` (read here),
    // once the blocks that will come have had their turn to take them.
    bool sandbox_points_for_save(PluginSandboxHost& host, std::uint64_t& queued);
    // The same for a node the blocks reach but do not play (bypassed).
    void take_full_edit_ring_of_bypassed();
    // Whether an offline render runs on a thread other than this one (its
    // blocks run the plug-ins there, outside the graph lock).
    bool render_runs_elsewhere() const;
    void take_pending_lock();
    // Every holder of the lock leaves `pending_waiting` telling whether the
    // slots or their counters hold anything, so the block can skip the lock.
    void release_pending_lock() {
        pending_waiting.store(pending_count != 0 || queued_since_drain != 0 || stale_front != 0,
                              std::memory_order_relaxed);
        pending_lock.store(0, std::memory_order_release);
    }
    void queue_end_notes_locked(std::int32_t offset, EndNotes kind);
    // With the backend held off or the graph locked.
    void forget_events_and_notes();
    bool deliver_end_of_notes(EndNotes kind, std::int32_t offset);
    void record_note(const ScheduledEvent& e, bool song);
    void remove_note(const ScheduledEvent& e);
    void carry_events_over(const PendingEvent* events, std::int32_t count);
    void run_budget_watchdog(double process_us);
    void grow_quarantine(std::int32_t latency);
    void write_trace(TraceRecord& r);
    void clear_backend();
    // Keeps the audio thread out of the backend; false when a block stayed
    // in it for 2 s, or the barrier that orders the two sides failed
    // (hold_off is cleared again then).
    bool hold_backend_off();
    void flag_latency_change_after_restart();
    // Asks the sandboxed plug-in's latency and tail and takes them; false when it does not answer.
    bool take_sandbox_latency_tail(bool& latency_changed, bool& tail_changed);
    // Control side, after the worker's plug-in took values or a state: asks
    // its latency and tail. The tail is the node's at once; a latency that
    // moved is left to the latency poll, which adopts it with the delay
    // compensation, as it does one a block reported.
    void ask_sandbox_reports();
    bool sandbox_latency_moved() const;

    // A watched parameter's copy follows a value set or read.
    void update_watched(std::uint32_t id, double value);
    void set_latency(std::int32_t latency) { latency_.store(latency, std::memory_order_release); }
    void set_tail(std::int64_t tail) { tail_.store(tail, std::memory_order_release); }
    void set_editor_open(bool open) { editor_open_.store(open, std::memory_order_release); }
    // Mirrors whether the GUI thread holds a VST3 view, for `editor_in_use`.
    void note_editor_view() { editor_view_held_.store(editor_view != nullptr, std::memory_order_release); }
    // Keeps the budget watchdog quiet for 64 blocks (any thread).
    void grant_watchdog_grace() { watchdog_grace_blocks_.store(64, std::memory_order_release); }

    friend struct PluginNodeTestSeam;

    // Control-side moves and restores a queued value must not land after.
    ParameterMoves parameter_moves_;

    std::unique_ptr<PluginBackend> backend;
    // Whether `backend` runs the node's whole block, asked once when it is attached.
    bool own_block_ = false;

    // Cross-thread values behind the accessors above.
    std::atomic<std::int32_t> latency_{0};
    std::atomic<std::int64_t> tail_{0};
    // Control side: the last latency a check let through (deactivation
    // zeroes `latency_`, not this).
    std::int32_t accepted_latency_ = 0;
    // Control side: the controller misses already reported.
    std::uint64_t reported_controller_misses_ = 0;
    // The size of the latest state a save refused past the engine's limit,
    // until `consume_diagnostics` reports it (0: none).
    std::atomic<std::uint64_t> state_refused_bytes_{0};
    std::atomic<std::uint64_t> state_refused_limit_{0};
    void note_state_refusal();
    void note_state_refusal(std::uint64_t asked, std::uint64_t limit);
    // The node went offline over a reported value: it keeps delaying its
    // dry signal by `accepted_latency_` through later activations.
    bool offline_keeps_latency_ = false;
    std::atomic<bool> infinite_tail_{false};
    std::atomic<bool> offline_render_mode_{false};
    std::atomic<bool> editor_open_{false};
    std::atomic<bool> editor_view_held_{false};
    // Editor callbacks running now: the host's code runs in them with the
    // engine free, and the node stays in use until they return (a closed
    // callback runs after the editor itself is gone).
    std::atomic<int> editor_callbacks_running_{0};
    template <class R, class... A>
    std::function<R(A...)> counted_editor_callback(std::function<R(A...)> callback);
    std::atomic<double> budget_us_{0.0};
    std::atomic<const double*> last_callback_us_{nullptr};
    std::atomic<double> last_process_us_{0.0};
    std::atomic<float> sidechain_peak_{0.0f};
    // Set by the audio thread when it fills the taps, cleared by either side.
    std::atomic<bool> aux_outputs_valid_{false};
    // Blocks left before the budget watchdog looks again: granted by the
    // control side, counted down by the audio thread.
    std::atomic<std::int32_t> watchdog_grace_blocks_{0};

    // GUI thread only: the VST3 editor's view (one reference), its frame (one
    // reference), and what the host set for it.
    Steinberg::IPlugView* editor_view = nullptr;
    VST3PlugFrame* editor_frame = nullptr;
    bool editor_attached = false;
    std::pair<int, int> editor_size_cache{0, 0};
    std::function<bool(int, int)> editor_resize_callback;
    std::function<void(bool)> editor_visibility_callback;
    std::function<void()> editor_closed_callback;

    // The call clock, copied at construction so the block reads no guarded static.
    CallClock clock_;
    // Audio thread only: state one block leaves for the next.
    std::array<PendingEvent, kPendingSlots> drained_{};
    bool sidechain_fed_ = false;
    std::int32_t overrun_streak_ = 0;
    std::int32_t silent_success_streak_ = 0;
    double activated_rate_ = 0.0;  // the rate of the last activation
    std::int32_t quarantine_write_ = 0;
    std::int32_t quarantine_filled_ = 0;
};

// Restores a saved component state, retrying with doubling waits.
PluginNode::RestoreResult restore_component_state_with_retry(PluginNode& node, const std::vector<std::uint8_t>& bytes,
                                                             std::int32_t attempts, std::int64_t first_wait_ms);

}  // namespace zendri
