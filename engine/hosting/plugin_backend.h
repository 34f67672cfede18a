// What a plug-in node needs of the one plug-in it hosts, whatever its format:
// each format (VST3 now; CLAP, the sandbox worker and native runtimes later)
// implements this once, and the node reaches its plug-in only through it.
//
// Threads: lifecycle, parameters (unless in_block), state and queries run on
// the control thread while the node is not in its block; the event queueing,
// in-block parameter points and `process` run on the thread that runs the
// node's block and must neither allocate nor lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/hosting/plugin_info.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/timeline/scheduled_event.h"
#include "engine/timeline/transport.h"

namespace zendri {

class SidechainHostLink;
class PluginNode;
class VST3PluginInstance;
class CLAPPluginInstance;
class PluginSandboxHost;
struct AudioBuffer;

class PluginBackend {
public:
    virtual ~PluginBackend() = default;

    virtual PluginFormat format() const = 0;
    virtual const std::string& name() const = 0;
    virtual const std::string& vendor() const = 0;
    virtual bool is_instrument() const = 0;

    // Lifecycle.
    virtual bool activate(double sample_rate, std::int32_t max_frames) = 0;
    virtual void deactivate() = 0;
    virtual bool is_active() const = 0;
    // Realtime or offline processing; true without a change when inactive.
    virtual bool set_offline_processing(bool offline) = 0;
    virtual void prime(std::int32_t /*blocks*/) {}
    virtual void set_transport(const HostTransportBlock* /*transport*/) {}
    virtual void set_multi_out_enabled(bool /*on*/) {}

    // Latency and tail as the plug-in reports them now; a negative tail is infinite.
    virtual std::int64_t latency() = 0;
    virtual std::int64_t tail() = 0;
    // Change requests the plug-in raised, read with or without clearing them.
    virtual bool latency_changed(bool clear) = 0;
    virtual bool io_changed(bool clear) = 0;
    virtual bool param_values_changed(bool clear) = 0;
    virtual bool param_titles_changed(bool clear) = 0;
    // Parameter changes wait for the plug-in's next block.
    virtual bool params_flush_pending() const = 0;
    // Whether the control side's next edit would find the ring that carries
    // its edits to the plug-in full (refused until a block or a flush takes
    // the ring).
    virtual bool control_edits_full() const { return false; }
    // Whether edits that returned true still wait for a process or flush
    // call of the plug-in: until one has, a state it saves lacks them.
    virtual bool edits_unprocessed() const { return false; }
    // Control side, while no block runs: the value an in-block set just
    // placed (a queued command the control side applied) waits for the next
    // block as an edit does. Values the stream's blocks place are theirs to
    // take and never count: a save would hold the graph for them on every
    // call where no block takes them (a muted chain, a switched-off node).
    virtual void note_placed_by_control_pass() {}
    // Audio side: whether anything waits for the plug-in's next process or
    // flush call, the block's own values too. A block that passes the node
    // by flushes only then (see PluginNode::passed_by).
    virtual bool values_wait_for_call() const { return edits_unprocessed(); }

    // Events of one block, delivered before `process`. `begin_events` opens
    // the block; `event_room` is the number of event positions left at or
    // after `offset`, -1 when unbounded.
    virtual void begin_events(std::int32_t /*frames*/) {}
    virtual std::int32_t event_room(std::int32_t /*offset*/) const { return -1; }
    // Whether an event was placed in the open block.
    virtual bool events_placed() const { return false; }
    virtual void queue_note_on(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                               std::int32_t note_id) = 0;
    virtual void queue_note_off(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                                std::int32_t note_id) = 0;
    virtual void queue_cc(std::int16_t channel, std::uint8_t controller, std::uint8_t value, std::int32_t offset) = 0;
    virtual void queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb, std::int32_t offset) = 0;
    virtual void queue_channel_aftertouch(std::int16_t channel, std::uint8_t value, std::int32_t offset) = 0;
    virtual void queue_poly_pressure(std::int16_t channel, std::int16_t key, std::uint8_t pressure,
                                     std::int32_t offset) = 0;
    virtual void queue_note_expression(std::int32_t note_id, std::uint32_t expression, double value,
                                       std::uint8_t data1, std::int32_t offset) = 0;

    // One block: two planar input and output channels, the key channels or null.
    // True when the plug-in reports success. May throw (the node guards it).
    virtual bool process(float** inputs, float** outputs, std::int32_t frames, float** key,
                         std::int32_t key_channels) = 0;
    // Auxiliary output buses of the active plug-in (after the main output).
    virtual std::int32_t aux_output_buses() const { return 0; }
    virtual std::int32_t aux_output_channels(std::int32_t /*bus*/) const { return 0; }
    virtual const float* aux_output_channel(std::int32_t /*bus*/, std::int32_t /*channel*/) const { return nullptr; }

    // Parameters.
    // The count as the plug-in reported it (a CLAP count is unsigned 32-bit,
    // a VST3 one signed): callers check it against the parameter limit and
    // say it whole when they refuse it.
    virtual std::int64_t parameter_count() = 0;
    virtual bool parameter_info(std::int32_t index, ParameterInfoResult& out) = 0;
    // The row listing `id`, or -1. A hosted plug-in's answer comes from the
    // id map its instance keeps: callers never walk the plug-in's list row
    // by row. Our own runtimes list few parameters and are searched, within
    // the parameter limit.
    virtual std::int32_t parameter_row(std::uint32_t id) {
        const std::int64_t count = parameter_count();
        if (!plugin_limits::within(plugin_limits::Kind::Parameters, count)) return -1;
        ParameterInfoResult info;
        for (std::int32_t row = 0; row < count; ++row)
            if (parameter_info(row, info) && info.id == id) return row;
        return -1;
    }
    virtual double parameter(std::uint32_t id) = 0;
    virtual bool set_parameter(std::uint32_t id, double value, bool in_block, std::int32_t offset) = 0;
    virtual double normalized_to_plain(std::uint32_t id, double value) = 0;
    virtual double plain_to_normalized(std::uint32_t id, double plain) = 0;
    virtual std::string display_for_normalized(std::uint32_t id, double value) = 0;
    virtual bool normalized_for_display(std::uint32_t id, const std::string& text, double& value) = 0;
    virtual bool supports_note_expression() = 0;
    virtual bool flush_parameters(bool force) = 0;

    // State. A format without controller state answers false.
    virtual bool save_component_state(std::vector<std::uint8_t>& out) = 0;
    // Whether a save needs a block to answer it (a native runtime's snapshot
    // request). With no block to come, the caller holds the blocks off and
    // saves through `save_component_state_driven`, which runs that block on
    // the calling thread.
    virtual bool save_needs_block() const { return false; }
    virtual bool save_component_state_driven(std::vector<std::uint8_t>& out) { return save_component_state(out); }
    virtual bool set_component_state(const std::vector<std::uint8_t>& bytes) = 0;
    virtual bool has_controller_state() const { return false; }
    virtual bool save_controller_state(std::vector<std::uint8_t>& out) {
        out.clear();
        return false;
    }
    virtual bool set_controller_state(const std::vector<std::uint8_t>&) { return false; }
    // The size of the state the last failed save tried to give past the
    // engine's limit, once (0: none).
    virtual std::uint64_t take_state_refusal() { return 0; }

    // Layout and notes.
    virtual std::string negotiated_arrangement() const = 0;
    virtual PluginBusLayout bus_layout() const = 0;
    virtual bool has_aux_input() const = 0;
    virtual const char* note_form() const = 0;
    virtual SidechainHostLink* sidechain_link() { return nullptr; }
    // The plug-in asked for blocks (CLAP request_process): a sleeping node
    // wakes for it. Read on the audio thread; `clear` takes the request once
    // the plug-in has had its block.
    virtual bool process_requested(bool /*clear*/) { return false; }
    // An editor of the plug-in's own that lives in the backend (a CLAP
    // editor that was created, a native editor channel that is attached).
    virtual bool editor_exists() const { return false; }

    // Native runtimes take the node's events straight into their own queue
    // and run the node's whole block (bypass and crossfade included); the
    // other formats go through the node's pending slots and planar block.
    // `take_event` and `take_end_of_notes` answer whether they took it (any
    // thread, never blocking); `kind` is the node's EndNotes value.
    virtual bool take_event(const ScheduledEvent& /*event*/, std::int64_t /*offset*/, bool /*song*/) { return false; }
    virtual bool take_end_of_notes(std::int32_t /*offset*/, std::uint8_t /*kind*/) { return false; }
    virtual bool runs_own_block() const { return false; }
    // Whether the runtime ran the block, and so took the values handed
    // before it: one it skipped (a width or a length it cannot play) took none.
    virtual bool run_block(PluginNode& /*node*/, AudioBuffer& /*buffer*/, std::size_t /*frames*/) { return false; }
    // The block the node's hand-off keeps out of the runtime while the
    // control side is in it (only while bypassed): what the bypass plays,
    // from the backend's own side alone.
    virtual void run_held_off_block(PluginNode& /*node*/, AudioBuffer& /*buffer*/, std::size_t /*frames*/) {}
    // A native runtime's own report of what it refused or lost since the last call.
    virtual std::string own_diagnostics() { return {}; }
    // Why the plug-in can no longer run, as a code of the backend's own (0
    // while it can). Read on the audio thread when `is_active` turned false,
    // so it neither allocates nor blocks; `failure_text` gives the words on
    // the control side.
    virtual std::uint8_t take_failure() { return 0; }
    virtual std::string failure_text(std::uint8_t /*code*/) const { return {}; }
    // A parameter change that tells host automation apart from a live edit;
    // formats that do not care take it as any other change.
    // The note dialects of the plug-in's first note input port (CLAP bits); 0
    // for formats that do not name them.
    virtual std::uint32_t note_dialects() const { return 0; }
    // Brings the plug-in's reports up to date with the blocks it ran (the
    // answers then come from `latency`, `tail` and the change flags); false
    // when it does not answer. A plug-in in another process is asked again;
    // one whose controller announces what follows from the values (a VST3
    // latency) is handed what its blocks changed. Off the audio thread.
    virtual bool refresh_reports() { return true; }
    // The format's own instance, for the editor, key-input and restart code
    // that speaks the format's language; null for every other backend.
    virtual VST3PluginInstance* vst3_instance() const { return nullptr; }
    virtual CLAPPluginInstance* clap_instance() const { return nullptr; }
    // The worker's host of a plug-in that runs in another process, else null.
    virtual PluginSandboxHost* sandbox_host() const { return nullptr; }
    // In-block parameter changes refused because the plug-in's controller
    // could not be handed them, since the backend was made.
    virtual std::uint64_t controller_misses() const { return 0; }
    virtual bool set_parameter_from(std::uint32_t id, double value, bool in_block, std::int32_t offset,
                                    bool /*automation*/) {
        return set_parameter(id, value, in_block, offset);
    }
};

}  // namespace zendri
