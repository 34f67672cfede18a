// One hosted VST3 plug-in: its component, audio processor and edit controller
// with the host-side objects the plug-in talks back to. The owner drives it
// from the control thread (set-up, activation, state, parameters) and calls
// `process` once per block on the audio thread; nothing on that path
// allocates or locks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/graph/latest_values.h"
#include "engine/hosting/plugin_info.h"
#include "engine/hosting/sidechain_host_extension.h"
#include "engine/timeline/transport.h"
#include "platform/vst3/host_objects.h"
#include "platform/vst3/interfaces.h"

namespace zendri {

class ParameterMoves;

using MemoryStream = vst3::MemoryStream;

class VST3PluginInstance {
public:
    class BasicHostContext;
    class BasicComponentHandler;
    class SimpleEventList;
    class SimpleParamValueQueue;
    class SimpleParameterChanges;
    // The sidechain service's VST3 face, forwarding to `sidechain_link`.
    class SidechainFace final : public zendri_sidechain::IZendriSidechainHost {
    public:
        explicit SidechainFace(SidechainHostLink& link) : link_(link) {}
        Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
        Steinberg::uint32 addRef() override { return 1; }
        Steinberg::uint32 release() override { return 1; }
        const zendri_sidechain_host* table_for(Steinberg::uint32 version, Steinberg::uint32 size) override {
            return link_.table_for(version, size);
        }

    private:
        SidechainHostLink& link_;
    };

    // The one host context of the process, created on first use, never destroyed.
    static BasicHostContext* shared_host_context();
    // Each UTF-16 unit below 128 kept, others '?', up to the first zero or 128 units.
    static std::string string128_to_string(const Steinberg::Vst::TChar* text);

    VST3PluginInstance();
    ~VST3PluginInstance();
    VST3PluginInstance(const VST3PluginInstance&) = delete;
    VST3PluginInstance& operator=(const VST3PluginInstance&) = delete;

    // Control thread.
    bool create(Steinberg::IPluginFactory* factory, const char class_id[16]);
    bool initialize();
    bool init_edit_controller(Steinberg::IPluginFactory* factory);
    void build_midi_controller_map();
    bool setup_processing(double sample_rate, std::int32_t max_block, std::int32_t process_mode);
    bool set_process_mode(std::int32_t mode);
    bool activate();
    void deactivate();
    // Sends queued parameter changes between blocks (a call without samples)
    // and keeps them for the next block as well.
    bool flush_parameters(bool force);
    void prime(std::int32_t blocks);
    PluginBusLayout bus_layout() const;
    std::uint32_t get_latency_samples();
    std::int64_t get_tail_samples();

    bool supports_note_expression();
    std::int32_t get_parameter_count();
    bool get_parameter_info(std::int32_t index, ParameterInfoResult& out);
    // The row listing `id` when the instance was last activated, or -1.
    std::int32_t parameter_row(std::uint32_t id) const {
        const auto it = param_rows_.find(id);
        return it == param_rows_.end() ? -1 : it->second;
    }
    std::string display_for_normalized(std::uint32_t id, double value);
    bool normalized_for_display(std::uint32_t id, const std::string& text, double& value);
    double normalized_to_plain(std::uint32_t id, double value);
    double plain_to_normalized(std::uint32_t id, double plain);
    double get_param_normalized(std::uint32_t id);
    bool has_editor();
    Steinberg::IPlugView* create_view();

    bool save_component_state(std::vector<std::uint8_t>& out);
    std::vector<std::uint8_t> get_component_state();
    bool set_component_state(const std::vector<std::uint8_t>& bytes);
    bool save_controller_state(std::vector<std::uint8_t>& out);
    std::vector<std::uint8_t> get_controller_state();
    bool set_controller_state(const std::vector<std::uint8_t>& bytes);

    void begin_editor_edit_(std::uint32_t id);
    bool perform_editor_edit_(std::uint32_t id, double value);
    void end_editor_edit_(std::uint32_t id);

    // Audio thread: two main input and two main output channels, never more
    // frames than the activated maximum.
    bool process(float** inputs, float** outputs, std::int32_t frames, float** sidechain,
                 std::int32_t sidechain_channels);
    // A zeroed context filled from `transport`.
    Steinberg::Vst::ProcessContext* build_process_context();

    // Audio thread, while a block's events are delivered before `process`.
    void queue_note_on(std::int16_t channel, std::int16_t pitch, float velocity, std::int32_t offset,
                       std::int32_t note_id);
    void queue_note_off(std::int16_t channel, std::int16_t pitch, float velocity, std::int32_t offset,
                        std::int32_t note_id);
    void queue_cc(std::int16_t channel, std::uint8_t controller, std::uint8_t value, std::int32_t offset);
    void queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb, std::int32_t offset);
    void queue_channel_aftertouch(std::int16_t channel, std::uint8_t value, std::int32_t offset);
    void queue_poly_pressure(std::int16_t channel, std::int16_t pitch, std::uint8_t pressure, std::int32_t offset);
    void queue_note_expression(std::int32_t note_id, std::uint32_t type_id, double value, std::int32_t offset);

    // Either thread; with in_block true only the audio thread inside a block.
    // The edit controller lives on the control thread: a change made in a
    // block waits for `deliver_controller_changes` there.
    bool set_param_normalized(std::uint32_t id, double value, bool in_block, std::int32_t offset);
    // Control thread (the host's pump): hands the edit controller the last
    // value of each parameter changed in blocks since the last call. A
    // control-side read or edit of a value, a restore and a deactivation run
    // it first; a save or a view's creation does not (a program change taken
    // there would move the processor at a point no other call chose).
    // Returns how many parameters it delivered.
    std::size_t deliver_controller_changes();
    // Parameter changes refused because the hand-over could not take them
    // (parameters the controller does not list, listed ids crowded past the
    // hand-over's search bound, or an edit the full edit ring refused),
    // whether set in a block, by the control side or by the plug-in's
    // editor: neither processor nor controller got them, so the two never
    // part and no resynchronisation is needed.
    std::uint64_t controller_misses() const { return controller_misses_.load(std::memory_order_relaxed); }

    // Whether edits wait in the ring for the processor.
    bool edits_pending() const {
        const std::uint64_t skip = edit_skip_to.load(std::memory_order_acquire);
        const std::uint64_t from = skip != kNoEditSkip ? skip : edit_read.load(std::memory_order_acquire);
        return from != edit_write.load(std::memory_order_acquire);
    }
    // Whether the next edit would find the ring full.
    bool edit_ring_full() const {
        return (edit_write.load(std::memory_order_acquire) + 1) % kEditRingSize ==
               edit_read.load(std::memory_order_acquire);
    }
    // Whether edits queued so far wait for a process call that takes them:
    // until one has, what the plug-in announced for them (a latency) is not
    // yet the processor's.
    bool edits_unprocessed() const {
        return edits_processed_to_.load(std::memory_order_acquire) != edit_write.load(std::memory_order_acquire);
    }
    // Whether a value a block placed waits for that block's process call.
    // The pump may hand it to the controller in between, and what the
    // plug-in announces for it (a latency) is not the processor's until then.
    bool block_values_unprocessed() const { return block_values_unprocessed_.load(std::memory_order_acquire); }
    // Of those, whether one a control-side pass placed while no block ran
    // still waits (see PluginBackend::note_placed_by_control_pass).
    bool pass_values_unprocessed() const { return pass_values_unprocessed_.load(std::memory_order_acquire); }
    void note_placed_by_control_pass() { pass_values_unprocessed_.store(true, std::memory_order_release); }
    const std::string& negotiated_arrangement() const { return bus_summary; }
    std::uint64_t dropped_events() const;

    Steinberg::Vst::IComponent* component = nullptr;
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    // The edit controller is single-threaded, and the host reaches it from
    // several threads (control-side reads and edits from any host thread,
    // the editor pump, a render's thread handing it the blocks' changes).
    // Every call into it goes through this hold, which keeps the controller's
    // turn for as long as it lives, so no new entry can skip the turn.
    // Recursive: a controller may call the host back while it is held.
    class ControllerHold {
    public:
        ControllerHold(std::recursive_mutex& turn, Steinberg::Vst::IEditController* controller)
            : lock_(turn), controller_(controller) {}
        Steinberg::Vst::IEditController* operator->() const { return controller_; }
        Steinberg::Vst::IEditController* get() const { return controller_; }
        explicit operator bool() const { return controller_ != nullptr; }

    private:
        std::unique_lock<std::recursive_mutex> lock_;
        Steinberg::Vst::IEditController* controller_;
    };
    // Control side only: never from a block on the audio thread.
    ControllerHold edit_controller() { return ControllerHold(controller_access_, controller_); }
    // Set once at the load and cleared at release: a look that enters nothing.
    bool has_edit_controller() const { return controller_ != nullptr; }
    bool controller_is_component = false;
    std::uint8_t editor_probe = 255;  // 255 not asked, 0 no, 1 yes
    std::uint8_t note_expression_probe = 255;

    SidechainHostLink sidechain_link;
    SidechainFace sidechain_face{sidechain_link};

    static constexpr std::uint64_t kEditRingSize = 1024;
    // Edits the ring holds before a process or flush call must take it (one
    // slot stays free to tell full from empty); past them an edit is refused.
    static constexpr std::uint64_t kEditRoom = kEditRingSize - 1;
    struct Edit {
        std::uint32_t id = 0;
        double value = 0.0;
    };
    std::array<Edit, kEditRingSize> edit_ring{};
    std::atomic<std::uint64_t> edit_read{0};
    std::atomic<std::uint64_t> edit_write{0};
    // Where the ring's reader resumes after a restore: edits written before
    // the state are older than it and never reach the processor.
    static constexpr std::uint64_t kNoEditSkip = ~std::uint64_t{0};
    std::atomic<std::uint64_t> edit_skip_to{kNoEditSkip};
    std::mutex edit_mutex;

    std::atomic<std::int32_t> gesture_param{-1};
    std::atomic<std::uint64_t> gesture_begins{0}, gesture_performs{0}, gesture_ends{0};

    std::atomic<std::uint8_t> latency_changed{0};
    std::atomic<std::uint8_t> io_changed{0};
    std::atomic<std::uint8_t> param_values_changed{0};
    std::atomic<std::uint8_t> param_titles_changed{0};

    bool active = false;
    bool has_main_input = false;
    bool has_main_output = false;
    bool has_event_input = false;
    // Why `initialize` refused the plug-in: a bus or channel count past the
    // engine's limits (empty otherwise).
    std::string refusal;
    // The size of the last state the plug-in tried to save past the engine's
    // limit (0 when the last save did not); the save itself failed.
    std::uint64_t state_refused_bytes = 0;
    double sample_rate = 44100.0;
    std::int32_t max_block = 256;
    std::int32_t process_mode = 0;

    std::vector<std::int32_t> input_channels;
    std::int32_t main_input_bus = -1;
    std::int32_t aux_input_bus = -1;
    bool sidechain_wanted = false;
    bool sidechain_active = false;
    std::vector<std::int32_t> output_channels;
    bool multi_bus = false;
    bool multi_out_enabled = false;
    // Channel buffers of every output bus after bus 0, while enabled.
    std::vector<std::vector<std::vector<float>>> aux_outputs;

    const HostTransportBlock* transport = nullptr;
    std::uint32_t context_requirements = 0;
    bool context_requirements_known = false;

    std::array<std::int32_t, 16 * 130> midi_map{};
    std::int32_t last_event_offset = -1;
    std::int32_t max_event_offset = -1;
    // Events the open block's list can still take: it never grows in a block.
    std::int32_t event_list_room() const;
    bool forward_output_changes = false;
    // Where an edit of the plug-in's own editor is handed on, as the newest
    // value of its parameter (set by the node that holds the instance,
    // before the instance can have an editor).
    ParameterMoves* editor_edits_to = nullptr;

private:
    bool handle_edit(std::uint32_t id, double value);
    // Returns the ring position drained to; the caller publishes it as
    // processed once the processor returned.
    std::uint64_t drain_edit_ring();
    std::atomic<std::uint64_t> edits_processed_to_{0};
    // Audio side: raised as a block places a value the controller is handed,
    // lowered once a process call took the block's values. Raised before the
    // hand-over publishes the value, so a control thread that delivered it
    // sees it raised until the processor has it.
    std::atomic<bool> block_values_unprocessed_{false};
    // Raised by the control side alone, lowered with the flag above.
    std::atomic<bool> pass_values_unprocessed_{false};
    std::int32_t ordered_offset(std::int32_t requested);
    void add_event(Steinberg::Vst::Event& e);
    void queue_controller(std::int16_t channel, int number, double mapped_value,
                          const Steinberg::Vst::LegacyMIDICCOutEvent& legacy, std::int32_t offset);
    void add_input_point(std::uint32_t id, std::int32_t offset, double value);
    void release_all();
    void drop_kept_flush();
    // Audio side, before a block's first change: values waiting in the list
    // go when a restore came after them (those a flush kept, and those a
    // control-side pass placed while no block ran).
    void claim_input_changes();
    // Control side, while no block runs: each parameter's last value waiting
    // for the next block, and the same put back once activation rebuilt the
    // list, so a restart keeps them.
    std::vector<std::pair<std::uint32_t, double>> waiting_values() const;
    void restore_waiting_values(const std::vector<std::pair<std::uint32_t, double>>& values);

    BasicComponentHandler* handler_;
    SimpleEventList* events_;
    SimpleParameterChanges* input_changes_;
    SimpleParameterChanges* output_changes_;
    // The restores counted when the values waiting in input_changes_ were
    // placed or kept by a flush: a restore since makes them older than the
    // state. Only the control side counts restores.
    std::uint64_t kept_restores_ = 0;
    // The latest sample offset a point of the coming block was placed at
    // (audio side). Control-side edits drained into the block go there: one
    // made while the block is under way is newer than every point the block
    // holds, and placed ahead of one it would be overridden by an older value.
    std::int32_t block_last_offset_ = 0;
    void note_point_at(std::int32_t offset) { block_last_offset_ = std::max(block_last_offset_, offset); }
    std::atomic<std::uint64_t> restores_{0};

    // In-block parameter changes on their way to the edit controller: a
    // table sized at activation from the parameters the controller lists
    // (plus room for a few it does not), and a ring of this many changes.
    static constexpr std::size_t kControllerHandOverRing = 2048;
    LatestValues<kControllerHandOverRing> controller_changes_;
    std::atomic<std::uint64_t> controller_misses_{0};
    // Set once the table above holds the ids the controller lists (at the
    // first activation, under controller_access_): from then on the control
    // side refuses the ids it does not hold.
    bool listed_ids_reserved_ = false;
    // Hands a new controller the component's whole state.
    void resync_controller_from_component();
    // Hands the controller what a priming block's processor reported.
    void forward_output_changes_to_controller();
    // Reached only through edit_controller().
    Steinberg::Vst::IEditController* controller_ = nullptr;
    std::recursive_mutex controller_access_;

    // The process record (buses, pointer arrays, data and context) is built
    // by the first block after an activation or a new set-up, and each block
    // then writes only what changes from block to block.
    void build_process_record();
    void refresh_process_context();
    bool record_stale_ = true;
    bool record_multi_in_ = false;
    bool record_multi_out_ = false;

    // Simple-path buses and the process data record.
    Steinberg::Vst::AudioBusBuffers main_in_{};
    Steinberg::Vst::AudioBusBuffers main_out_{};
    Steinberg::Vst::ProcessData data_{};
    Steinberg::Vst::ProcessContext process_context_{};

    // Adapting path.
    std::vector<Steinberg::Vst::AudioBusBuffers> in_buses_;
    std::vector<std::vector<float*>> in_ptrs_;
    std::vector<float> silence_;
    std::vector<float> sidechain_mix_;
    std::vector<Steinberg::Vst::AudioBusBuffers> out_buses_;
    std::vector<std::vector<float*>> out_ptrs_;
    std::vector<float> discard_;
    std::string bus_summary;
    std::unordered_map<std::uint32_t, std::int32_t> param_rows_;
    std::vector<float> main_in_mix_;
    std::vector<float> main_out_mono_;
};

// Names the host and creates messages and attribute lists for plug-ins. It
// holds no state and is not reference counted.
class VST3PluginInstance::BasicHostContext final : public Steinberg::Vst::IHostApplication,
                                                     public Steinberg::Vst::IPlugInterfaceSupport {
public:
    using AttributeList = vst3::AttributeList;
    using Message = vst3::Message;

    Steinberg::tresult queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 addRef() override { return 1; }
    Steinberg::uint32 release() override { return 1; }

    Steinberg::tresult getName(Steinberg::Vst::String128 name) override;
    Steinberg::tresult createInstance(Steinberg::TUID cid, Steinberg::TUID iid, void** obj) override;

    Steinberg::tresult isPlugInterfaceSupported(const Steinberg::TUID iid) override;

    // The host context as the FUnknown handed to factories and components.
    Steinberg::FUnknown* unknown() { return static_cast<Steinberg::Vst::IHostApplication*>(this); }
};

}  // namespace zendri
