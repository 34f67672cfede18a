// A CLAP plug-in as a plug-in node's backend: one instance created from the
// bundle's plug-in factory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/plugin_backend.h"

namespace zendri {

// Translates the plug-in node's backend interface into calls on one CLAPPluginInstance, which is
// held by value and so lives exactly as long as the backend. Most methods forward directly; the
// rest adapt argument order, number types or flags. The polling methods that take `clear` mostly
// go through flag(), which decides whether a raised flag survives being read.
class ClapBackend final : public PluginBackend {
public:
    // Loads the plug-in `id` of `bundle_path`; null with `error` set on failure.
    static std::unique_ptr<ClapBackend> load(const std::string& bundle_path, const std::string& id,
                                             std::shared_ptr<SidechainHostExtension> extension,
                                             std::function<std::uint32_t()> graph_id, std::string& error);

    CLAPPluginInstance& instance() { return instance_; }
    const CLAPPluginInstance& instance() const { return instance_; }

    // The interface asks for a mutable instance from a const method, hence the cast. load()
    // creates the backend as a non-const object, so writing through the pointer is defined.
    CLAPPluginInstance* clap_instance() const override { return const_cast<CLAPPluginInstance*>(&instance_); }
    // Only entry 0 of the instance's dialect array is reported.
    std::uint32_t note_dialects() const override { return instance_.note_dialects[0]; }

    PluginFormat format() const override { return PluginFormat::CLAP; }
    // This and vendor() return references into the instance, so they must not be kept past the
    // backend's life.
    const std::string& name() const override { return instance_.name; }
    const std::string& vendor() const override { return instance_.vendor; }
    bool is_instrument() const override { return instance_.is_instrument; }

    bool activate(double sample_rate, std::int32_t max_frames) override;
    void deactivate() override { instance_.deactivate(); }
    bool is_active() const override { return instance_.activated; }
    bool set_offline_processing(bool offline) override { return instance_.set_render_mode(offline); }
    // The pointer is stored, not the block's contents: the block has to stay alive until another
    // pointer, or null, replaces it.
    void set_transport(const HostTransportBlock* transport) override { instance_.host_transport = transport; }
    void set_multi_out_enabled(bool on) override { instance_.multi_out_enabled = on; }

    std::int64_t latency() override { return instance_.get_latency_samples(); }
    std::int64_t tail() override { return instance_.get_tail_samples(); }
    bool latency_changed(bool clear) override { return flag(instance_.latency_changed, clear); }
    // A restart request is the plug-in asking to be deactivated and activated
    // again, as a change of its ports needs.
    bool io_changed(bool clear) override { return flag(instance_.restart_requested, clear); }
    bool param_values_changed(bool clear) override { return flag(instance_.param_values_changed, clear); }
    // `clear` has no effect here, as there is no flag behind this answer.
    bool param_titles_changed(bool) override { return false; }
    // Either reason is enough: parameter changes still pending in the instance, or a raised
    // process request. The request is only looked at here, so a later process_requested(true)
    // still finds and clears it.
    bool params_flush_pending() const override {
        return instance_.params_pending() || instance_.process_requested.load(std::memory_order_acquire) != 0;
    }
    bool control_edits_full() const override { return instance_.control_params_full(); }
    bool edits_unprocessed() const override { return instance_.params_unprocessed(); }
    std::uint64_t controller_misses() const override { return instance_.refused_changes(); }

    void queue_note_on(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                       std::int32_t note_id) override {
        instance_.queue_note_on(channel, key, velocity, offset, note_id);
    }
    void queue_note_off(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                        std::int32_t note_id) override {
        instance_.queue_note_off(channel, key, velocity, offset, note_id);
    }
    void queue_cc(std::int16_t channel, std::uint8_t controller, std::uint8_t value, std::int32_t offset) override {
        instance_.queue_cc(channel, controller, value, offset);
    }
    // The two bytes are the 7-bit halves of a MIDI bend, (msb << 7) | lsb: msb 64 with lsb 0 makes
    // 8192, the centre position.
    void queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb, std::int32_t offset) override {
        instance_.queue_pitch_bend(channel, lsb, msb, offset);
    }
    void queue_channel_aftertouch(std::int16_t channel, std::uint8_t value, std::int32_t offset) override {
        instance_.queue_channel_aftertouch(channel, value, offset);
    }
    void queue_poly_pressure(std::int16_t channel, std::int16_t key, std::uint8_t pressure,
                             std::int32_t offset) override {
        instance_.queue_poly_pressure(channel, key, pressure, offset);
    }
    void queue_note_expression(std::int32_t note_id, std::uint32_t expression, double value, std::uint8_t key,
                               std::int32_t offset) override {
        // The instance takes the key before the value, the reverse of this interface. Both are
        // numbers that convert implicitly, so swapping them would still compile.
        instance_.queue_note_expression(note_id, static_cast<std::int32_t>(expression), key, value, offset);
    }

    bool process(float** inputs, float** outputs, std::int32_t frames, float** key,
                 std::int32_t key_channels) override {
        // A negative count is raised to 0 before the cast; converted directly, -1 would become
        // 4294967295 frames.
        return instance_.process(inputs, outputs, static_cast<std::uint32_t>(std::max(frames, 0)), key, key_channels);
    }
    // Valid bus numbers for the two calls below run from 0 to this count minus 1.
    std::int32_t aux_output_buses() const override { return static_cast<std::int32_t>(instance_.aux_outputs.size()); }
    std::int32_t aux_output_channels(std::int32_t bus) const override;
    const float* aux_output_channel(std::int32_t bus, std::int32_t channel) const override;

    std::int64_t parameter_count() override { return instance_.get_parameter_count(); }
    bool parameter_info(std::int32_t index, ParameterInfoResult& out) override {
        return instance_.get_parameter_info(index, out);
    }
    std::int32_t parameter_row(std::uint32_t id) override { return instance_.parameter_row(id); }
    double parameter(std::uint32_t id) override { return instance_.get_param_normalized(id); }
    // Values set inside a block are the timeline's automation.
    bool set_parameter(std::uint32_t id, double value, bool in_block, std::int32_t offset) override {
        // `in_block` goes in twice: in its own place, and again as the last argument, which marks
        // the value as automation. A value set outside a block is therefore never marked so.
        return instance_.set_param_normalized(id, value, in_block, offset, in_block);
    }
    // CLAP parameters hold plain values, each in its own range, while this interface reads and
    // sets them normalized. This method and the next cross between the two, and need the id
    // because the range differs by parameter.
    double normalized_to_plain(std::uint32_t id, double value) override {
        return instance_.normalized_to_plain(id, value);
    }
    double plain_to_normalized(std::uint32_t id, double plain) override {
        return instance_.plain_to_normalized(id, plain);
    }
    std::string display_for_normalized(std::uint32_t id, double value) override {
        return instance_.display_for_normalized(id, value);
    }
    bool normalized_for_display(std::uint32_t id, const std::string& text, double& value) override {
        return instance_.normalized_for_display(id, text, value);
    }
    // Note expressions are events of CLAP's own note dialect, so support follows from that dialect
    // being available.
    bool supports_note_expression() override { return instance_.clap_dialect; }
    bool flush_parameters(bool force) override { return instance_.flush_parameters(force); }

    bool save_component_state(std::vector<std::uint8_t>& out) override { return instance_.save_state(out); }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override { return instance_.set_state(bytes); }
    // Reading the count resets it to 0, so one refusal is reported once. The exchange is not
    // atomic, unlike flag(), so this must not run at the same time as a call that writes the
    // count.
    std::uint64_t take_state_refusal() override { return std::exchange(instance_.state_refused_bytes, 0); }

    std::string negotiated_arrangement() const override { return instance_.negotiated_arrangement; }
    PluginBusLayout bus_layout() const override { return instance_.bus_layout(); }
    // 0 is a valid value here; only a negative one means there is no such input.
    bool has_aux_input() const override { return instance_.aux_input >= 0; }
    // Notes travel as MIDI when the plug-in's note port takes no CLAP notes.
    const char* note_form() const override { return instance_.use_midi_dialect ? "midi" : "clap"; }
    // Never null, and owned by the backend: callers must drop it before the backend goes.
    SidechainHostLink* sidechain_link() override { return &instance_.sidechain_link; }
    bool editor_exists() const override { return instance_.editor.exists(); }
    bool process_requested(bool clear) override { return flag(instance_.process_requested, clear); }

private:
    // Private, so outside code gets a backend through load() and does not meet one whose plug-in
    // failed to load.
    ClapBackend() = default;
    // With `clear`, reading and resetting are one atomic step: a flag raised at that moment is
    // either returned now or left for the next call, and two callers cannot both take the same
    // one. Without it the flag stays raised. The acquire side lets a caller that sees the flag
    // also see what was written before a release store raised it.
    static bool flag(std::atomic<std::uint8_t>& f, bool clear) {
        return clear ? f.exchange(0, std::memory_order_acq_rel) != 0 : f.load(std::memory_order_acquire) != 0;
    }

    CLAPPluginInstance instance_;
};

}  // namespace zendri
