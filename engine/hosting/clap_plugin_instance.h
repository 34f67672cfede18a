// One hosted CLAP plug-in: the loaded library, its entry, the plug-in object,
// the extensions the engine uses and the host record the plug-in calls back
// into. The plug-in node creates it, loads it, drives activation, parameters
// and state from the control thread and `process` from the audio thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/graph/latest_values.h"
#include "engine/hosting/clap_editor_lifecycle.h"
#include "engine/hosting/editor_run_loop.h"
#include "engine/hosting/plugin_info.h"
#include "engine/hosting/sidechain_host_extension.h"
#include "engine/timeline/transport.h"
#include "platform/clap/extensions.h"

namespace zendri {

// A `clap_ostream` that appends to a byte vector of at most `limit` bytes: a
// write past it returns -1 before anything grows and keeps the size asked
// for in `refused_size` (the largest, 0 while none was refused).
struct ClapOutputStream {
    clap_ostream stream{};
    std::vector<std::uint8_t>* bytes = nullptr;
    std::uint64_t limit = UINT64_MAX;
    std::uint64_t refused_size = 0;
    ClapOutputStream(std::vector<std::uint8_t>& out, std::uint64_t max_bytes);
};

// A `clap_istream` over bytes given at construction.
struct ClapInputStream {
    clap_istream stream{};
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t position = 0;
    ClapInputStream(const std::uint8_t* bytes, std::size_t count);
};

// Events of one kind, in storage reserved at activation: appends past the
// capacity are refused, so the audio thread never allocates.
template <typename Event>
class ClapEventQueue {
public:
    void reserve(std::size_t n) {
        if (storage_.size() < n) storage_.resize(n);
    }
    bool push(const Event& e) {
        if (count_ >= storage_.size()) return false;
        storage_[count_++] = e;
        return true;
    }
    void clear() { count_ = 0; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::size_t capacity() const { return storage_.size(); }
    const Event& operator[](std::size_t i) const { return storage_[i]; }
    Event& at(std::size_t i) { return storage_[i]; }

private:
    std::vector<Event> storage_;
    std::size_t count_ = 0;
};

class CLAPPluginInstance {
public:
    static constexpr std::size_t kQueueCapacity = 512;
    static constexpr std::size_t kPointerCapacity = 2112;

    CLAPPluginInstance();
    ~CLAPPluginInstance();
    CLAPPluginInstance(const CLAPPluginInstance&) = delete;
    CLAPPluginInstance& operator=(const CLAPPluginInstance&) = delete;

    // Lifetime and processing state (control thread).
    bool load(const std::string& bundle_path, const std::string& id);
    void unload();
    bool activate(double rate, std::uint32_t min_frames, std::uint32_t max_frames);
    void deactivate();
    bool activate_like_before();
    bool start_processing();
    void stop_processing();
    bool reset_sound();
    bool set_render_mode(bool offline);
    bool switch_aux_inputs(bool on);  // audio thread, from `process`
    PluginBusLayout bus_layout() const;
    std::uint32_t get_latency_samples() const;
    std::int64_t get_tail_samples() const;
    bool has_note_input() const { return is_instrument; }
    bool has_editor() const { return gui != nullptr; }

    // Editor (GUI thread), forwarded to `editor`.
    bool create_editor() { return editor.create(); }
    bool attach_editor(std::uint64_t parent) { return editor.attach(parent); }
    bool open_editor(std::uint64_t parent) { return editor.create() && editor.attach(parent); }
    void service_editor_events() { editor.service_events(); }
    std::pair<std::int32_t, std::int32_t> editor_size() { return editor.size(); }
    bool editor_can_resize() { return editor.can_resize(); }
    std::pair<std::int32_t, std::int32_t> resize_editor(std::int32_t w, std::int32_t h) { return editor.resize(w, h); }
    void close_editor() { editor.close(); }
    bool gui_show_refused_but_attached() const { return editor.show_refused_but_attached; }
    void set_gui_resize_callback(ClapEditorLifecycle::ResizeCallback fn) { editor.resize_callback = std::move(fn); }
    void set_gui_visibility_callback(ClapEditorLifecycle::VisibilityCallback fn) {
        editor.visibility_callback = std::move(fn);
    }
    void set_gui_closed_callback(ClapEditorLifecycle::ClosedCallback fn) { editor.closed_callback = std::move(fn); }
    void set_gui_child_view_counter(ClapEditorLifecycle::ChildViewCounter fn) {
        editor.child_view_counter = std::move(fn);
    }

    // Events of the coming block (audio thread); a full queue drops the event.
    void queue_note_on(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset, std::int32_t note_id);
    void queue_note_off(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                        std::int32_t note_id);
    void queue_raw_midi(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::int32_t offset);
    void queue_cc(std::int16_t channel, std::uint8_t controller, std::uint8_t value, std::int32_t offset);
    void queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb, std::int32_t offset);
    void queue_channel_aftertouch(std::int16_t channel, std::uint8_t pressure, std::int32_t offset);
    void queue_poly_pressure(std::int16_t channel, std::int16_t key, std::uint8_t pressure, std::int32_t offset);
    void queue_note_expression(std::int32_t note_id, std::int32_t expression_id, std::int16_t key, double value,
                               std::int32_t offset);

    // One block: two engine channels in and out, the key input or null.
    bool process(float** inputs, float** outputs, std::uint32_t frames, float** sidechain,
                 std::int32_t sidechain_channels);
    bool flush_parameters(bool force);
    // Whether the control ring is full: the next control-side value would be refused.
    bool control_params_full() const {
        return control_params_.write.load(std::memory_order_acquire) -
                   control_params_.read.load(std::memory_order_acquire) >=
               ControlRing::kSize;
    }
    // Whether values set so far wait for a process or flush call that takes
    // them: until one has, the plug-in's state does not hold them.
    bool params_unprocessed() const {
        return pending_param_events.load(std::memory_order_acquire) > 0 ||
               control_processed_to_.load(std::memory_order_acquire) !=
                   control_params_.write.load(std::memory_order_acquire);
    }
    // Parameter changes refused since load: ids the plug-in does not list
    // (in a block or from the control side; neither takes room a listed
    // parameter's value needs), and control-side values the full control
    // ring refused.
    std::uint64_t refused_changes() const { return refused_changes_.load(std::memory_order_relaxed); }
    // Parameter values wait for the plug-in: queued in a block, or sent
    // from the control thread and not yet taken.
    bool params_pending() const {
        const std::uint64_t skip = control_params_.skip_to.load(std::memory_order_acquire);
        const std::uint64_t from =
            skip != ControlRing::kNoSkip ? skip : control_params_.read.load(std::memory_order_acquire);
        return pending_param_events.load(std::memory_order_acquire) > 0 ||
               control_params_.write.load(std::memory_order_acquire) != from;
    }

    // Parameters (control thread unless from_audio_thread).
    void cache_param_metadata();
    std::int64_t get_parameter_count() const;
    bool get_parameter_info(std::int32_t index, ParameterInfoResult& out) const;
    double get_param_value(std::uint32_t id) const;
    std::string value_to_text_(std::uint32_t id, double plain) const;
    double get_param_normalized(std::uint32_t id) const;
    double normalized_to_plain(std::uint32_t id, double n) const;
    double plain_to_normalized(std::uint32_t id, double plain) const;
    std::string display_for_normalized(std::uint32_t id, double n) const;
    bool normalized_for_display(std::uint32_t id, const std::string& text, double& out) const;
    bool set_param_value(std::uint32_t id, double plain, bool from_audio_thread, std::int32_t sample_offset,
                         bool automation);
    bool set_param_normalized(std::uint32_t id, double n, bool from_audio_thread, std::int32_t sample_offset,
                              bool automation);

    // State.
    bool save_state(std::vector<std::uint8_t>& out) const;
    // The size of the last state the plug-in tried to save past the engine's
    // limit (0 when the last save did not); the save itself failed.
    mutable std::uint64_t state_refused_bytes = 0;
    std::vector<std::uint8_t> get_state() const;
    bool set_state(const std::vector<std::uint8_t>& bytes);

    // Host record callbacks (any thread).
    static const void* host_get_extension(const clap_host* host, const char* id);
    static void host_request_restart(const clap_host* host);
    static void host_request_process(const clap_host* host);
    static void host_request_callback(const clap_host* host);
    void setup_host();

    void* library = nullptr;
    const clap_plugin_entry* entry = nullptr;
    const clap_plugin* plugin = nullptr;

    const clap_plugin_params* params = nullptr;
    const clap_plugin_state* state_ext = nullptr;
    const clap_plugin_latency* latency = nullptr;
    const clap_plugin_tail* tail = nullptr;
    const clap_plugin_audio_ports* audio_ports = nullptr;
    const clap_plugin_render* render = nullptr;
    const clap_plugin_audio_ports_activation* ports_activation = nullptr;
    const clap_plugin_gui* gui = nullptr;

    bool aux_switch_while_processing = false;
    std::atomic<bool> aux_requested{false};
    std::atomic<bool> aux_active{true};
    std::uint8_t aux_refused = 255;

    double sample_rate = 0.0;
    std::uint32_t min_frames = 0;
    std::uint32_t max_frames = 0;

    std::int32_t main_input = -1;
    std::int32_t aux_input = -1;
    std::int32_t aux_channels = 0;
    std::vector<float> sidechain_mono;
    std::vector<std::int32_t> input_channels;
    std::vector<std::int32_t> output_channels;
    std::vector<clap_audio_buffer> input_buffers;
    std::vector<clap_audio_buffer> output_buffers;
    std::vector<std::vector<float*>> input_pointers;
    std::vector<std::vector<float*>> output_pointers;
    std::vector<float> silence;
    std::vector<float> discard;
    std::string negotiated_arrangement;
    // Why `load` refused the plug-in: a port or channel count past the
    // engine's limits (empty otherwise).
    std::string refusal;
    std::vector<float> main_input_mono;
    std::vector<float> main_output_mono;
    bool multi_out_enabled = false;
    std::vector<std::vector<std::vector<float>>> aux_outputs;

    const HostTransportBlock* host_transport = nullptr;
    // The block's transport, filled by `process` from `host_transport`.
    clap_event_transport transport_event{};

    clap_host host{};
    SidechainHostLink sidechain_link;
    ClapEditorLifecycle editor;

    std::atomic<std::uint8_t> latency_changed{0};
    std::atomic<std::uint8_t> restart_requested{0};
    std::atomic<std::uint8_t> tail_changed{0};
    std::atomic<std::uint8_t> param_values_changed{0};

    bool activated = false;
    std::atomic<bool> processing{false};
    std::uint32_t render_mode = 0;

    bool is_instrument = false;
    bool clap_dialect = false;
    std::array<std::uint32_t, 2> note_dialects{};
    bool use_midi_dialect = false;

    std::string name;
    std::string vendor;

    ClapEventQueue<clap_event_note> note_queue;
    ClapEventQueue<clap_event_midi> midi_queue;
    ClapEventQueue<clap_event_note_expression> expression_queue;
    ClapEventQueue<clap_event_param_value> param_queue;
    std::atomic<std::int32_t> pending_param_events{0};
    std::vector<const clap_event_header*> event_pointers;
    std::size_t event_pointer_count = 0;
    std::vector<std::uint32_t> event_order;
    std::size_t event_order_count = 0;

    std::map<std::uint32_t, void*> param_cookies;
    std::map<std::uint32_t, std::pair<double, double>> param_ranges;
    // The row listing each id, as cached with the ranges.
    std::unordered_map<std::uint32_t, std::int32_t> param_rows;
    std::int32_t parameter_row(std::uint32_t id) const {
        const auto it = param_rows.find(id);
        return it == param_rows.end() ? -1 : it->second;
    }

    std::atomic<std::uint8_t> callback_requested{0};
    std::atomic<std::uint8_t> process_requested{0};

private:
    // Parameter values sent from the control thread while the plug-in
    // processes: writers share `control_mutex`; the audio thread takes them
    // into the parameter queue at its next block without locking.
    struct ControlRing {
        static constexpr std::uint64_t kSize = kQueueCapacity;
        std::array<clap_event_param_value, kSize> slots{};
        std::atomic<std::uint64_t> read{0};
        std::atomic<std::uint64_t> write{0};
        // Where the reader resumes after a state load: values written before
        // the state are older than it and never reach the plug-in.
        static constexpr std::uint64_t kNoSkip = ~std::uint64_t{0};
        std::atomic<std::uint64_t> skip_to{kNoSkip};
    };
    // Takes the ring's values into the block; returns the ring position
    // taken to, published as processed once the plug-in has had them.
    std::uint64_t take_control_params();
    std::atomic<std::uint64_t> control_processed_to_{0};
    // States loaded (control side), and those the queue has been cleared
    // for (audio side, or the control side while no block runs).
    std::atomic<std::uint64_t> restores_{0};
    std::uint64_t claimed_restores_ = 0;
    // One block's parameter events: each listed id keeps one event per time
    // (a newer value at the same time replaces the held one), and past
    // kQueueCapacity events beyond one per id a newer value replaces its
    // id's latest event, so an id's last value is never pushed out. Audio
    // side, or the control side while no block runs.
    bool place_param(const clap_event_param_value& e);
    void clear_params();
    void reserve_param_events();
    // The ids the plug-in listed at activation, each at a fixed table slot
    // found within the hand-over's probe bound.
    LatestValues<1> listed_ids_;
    std::vector<std::int32_t> block_event_of_;  // per table slot: its id's latest event in param_queue, or -1
    std::vector<std::int32_t> event_slot_;      // per param_queue event: its id's table slot
    std::size_t extra_events_ = 0;
    // The latest time of a parameter event the block holds: a control-side
    // value taken into the block goes there, never ahead of a newer change.
    std::uint32_t block_last_time_ = 0;
    std::atomic<std::uint64_t> refused_changes_{0};
    // The process record (ports, channel pointers, event list, transport
    // event) is built by the first block after an activation, and each block
    // then writes only what changes from block to block.
    void build_process_record();
    void refresh_transport_event();
    bool record_stale_ = true;
    clap_process process_{};
    clap_input_events events_{};
    float* bare_in_[2] = {nullptr, nullptr};
    float* bare_out_[2] = {nullptr, nullptr};
    clap_audio_buffer bare_input_{};
    clap_audio_buffer bare_output_{};
    void clear_note_queues();
    void close_library();
    void append_order(std::uint32_t kind, std::size_t index);
    void build_param_pointers();
    void sort_event_pointers();
    clap_input_events input_list() const;
    bool deliver_param_now(const clap_event_param_value& event);

    // Timers and descriptors the plug-in's editor asked for (on Linux the
    // host's run loop serves them).
    void drop_run_loop_entries();
    std::mutex run_loop_mutex_;
    std::map<clap_id, EditorRunLoop::Id> timers_;
    std::map<int, EditorRunLoop::Id> fds_;
    clap_id next_timer_ = 1;

    ControlRing control_params_;
    std::mutex control_mutex_;
    static const clap_host_latency host_latency_;
    static const clap_host_tail host_tail_;
    static const clap_host_gui host_gui_;
    static const clap_host_timer_support host_timer_;
    static const clap_host_posix_fd_support host_fd_;
};

}  // namespace zendri
