// A VST3 plug-in as a plug-in node's backend: the loaded module and the one
// instance created from it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "engine/hosting/plugin_backend.h"
#include "engine/hosting/vst3_module.h"
#include "engine/hosting/vst3_plugin_instance.h"

namespace zendri {

class SidechainHostExtension;

class VST3Backend final : public PluginBackend {
public:
    // Loads `bundle_path`, creates the class `uid` (32 hexadecimal digits)
    // and sets up its controller. Null with `error` set on failure.
    static std::unique_ptr<VST3Backend> load(const std::string& bundle_path, const std::string& uid,
                                             std::shared_ptr<SidechainHostExtension> extension,
                                             std::function<std::uint32_t()> graph_id, std::string& error);
    // The class id of a text: the first 32 characters as hexadecimal pairs
    // (other characters count as 0); a shorter text gives 16 zero bytes.
    static void parse_class_id(const std::string& text, char out[16]);

    ~VST3Backend() override;

    VST3PluginInstance& instance() { return *instance_; }
    VST3PluginInstance* vst3_instance() const override { return instance_.get(); }

    PluginFormat format() const override { return PluginFormat::VST3; }
    const std::string& name() const override { return name_; }
    const std::string& vendor() const override { return vendor_; }
    bool is_instrument() const override { return instrument_; }

    bool activate(double sample_rate, std::int32_t max_frames) override;
    void deactivate() override { instance_->deactivate(); }
    bool is_active() const override { return instance_->active; }
    bool set_offline_processing(bool offline) override;
    void prime(std::int32_t blocks) override { instance_->prime(blocks); }
    void set_transport(const HostTransportBlock* transport) override { instance_->transport = transport; }
    void set_multi_out_enabled(bool on) override { instance_->multi_out_enabled = on; }

    std::int64_t latency() override { return instance_->get_latency_samples(); }
    std::int64_t tail() override { return instance_->get_tail_samples(); }
    // A plug-in announces a latency change as its controller takes an edit,
    // before its processor has the value: the flag stays up until a process
    // call took every edit queued so far and every value a block placed, so
    // the latency read is the new one. The flag is taken before they are
    // looked at, and put back while one waits: whatever raised it came after
    // the value it announces was queued or placed, so a raise the take
    // swallowed finds that value still waiting or already processed.
    bool refresh_reports() override {
        instance_->deliver_controller_changes();
        return true;
    }
    bool latency_changed(bool clear) override {
        if (!flag(instance_->latency_changed, clear)) return false;
        if (!clear || !(instance_->edits_unprocessed() || instance_->block_values_unprocessed())) return true;
        instance_->latency_changed.store(1, std::memory_order_release);
        return false;
    }
    bool io_changed(bool clear) override { return flag(instance_->io_changed, clear); }
    bool param_values_changed(bool clear) override { return flag(instance_->param_values_changed, clear); }
    bool param_titles_changed(bool clear) override { return flag(instance_->param_titles_changed, clear); }
    bool params_flush_pending() const override { return instance_->edits_pending(); }
    bool control_edits_full() const override { return instance_->edit_ring_full(); }
    // A value a block's path placed by a control-side pass of queued
    // commands, with no block to take it, waits as a control edit does: a
    // state saved now lacks it.
    bool edits_unprocessed() const override {
        return instance_->edits_unprocessed() || instance_->pass_values_unprocessed();
    }
    void note_placed_by_control_pass() override { instance_->note_placed_by_control_pass(); }
    bool values_wait_for_call() const override {
        return instance_->edits_unprocessed() || instance_->block_values_unprocessed();
    }

    void begin_events(std::int32_t frames) override;
    std::int32_t event_room(std::int32_t offset) const override;
    bool events_placed() const override { return instance_->last_event_offset >= 0; }
    void queue_note_on(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                       std::int32_t note_id) override {
        instance_->queue_note_on(channel, key, velocity, offset, note_id);
    }
    void queue_note_off(std::int16_t channel, std::int16_t key, float velocity, std::int32_t offset,
                        std::int32_t note_id) override {
        instance_->queue_note_off(channel, key, velocity, offset, note_id);
    }
    void queue_cc(std::int16_t channel, std::uint8_t controller, std::uint8_t value, std::int32_t offset) override {
        instance_->queue_cc(channel, controller, value, offset);
    }
    void queue_pitch_bend(std::int16_t channel, std::uint8_t lsb, std::uint8_t msb, std::int32_t offset) override {
        instance_->queue_pitch_bend(channel, lsb, msb, offset);
    }
    void queue_channel_aftertouch(std::int16_t channel, std::uint8_t value, std::int32_t offset) override {
        instance_->queue_channel_aftertouch(channel, value, offset);
    }
    void queue_poly_pressure(std::int16_t channel, std::int16_t key, std::uint8_t pressure,
                             std::int32_t offset) override {
        instance_->queue_poly_pressure(channel, key, pressure, offset);
    }
    void queue_note_expression(std::int32_t note_id, std::uint32_t expression, double value, std::uint8_t,
                               std::int32_t offset) override {
        instance_->queue_note_expression(note_id, expression, value, offset);
    }

    bool process(float** inputs, float** outputs, std::int32_t frames, float** key,
                 std::int32_t key_channels) override {
        return instance_->process(inputs, outputs, frames, key, key_channels);
    }
    std::uint64_t controller_misses() const override { return instance_ ? instance_->controller_misses() : 0; }
    std::int32_t aux_output_buses() const override { return static_cast<std::int32_t>(instance_->aux_outputs.size()); }
    std::int32_t aux_output_channels(std::int32_t bus) const override;
    const float* aux_output_channel(std::int32_t bus, std::int32_t channel) const override;

    std::int64_t parameter_count() override { return instance_->get_parameter_count(); }
    bool parameter_info(std::int32_t index, ParameterInfoResult& out) override {
        return instance_->get_parameter_info(index, out);
    }
    std::int32_t parameter_row(std::uint32_t id) override { return instance_->parameter_row(id); }
    double parameter(std::uint32_t id) override { return instance_->get_param_normalized(id); }
    bool set_parameter(std::uint32_t id, double value, bool in_block, std::int32_t offset) override {
        return instance_->set_param_normalized(id, value, in_block, offset);
    }
    double normalized_to_plain(std::uint32_t id, double value) override {
        return instance_->normalized_to_plain(id, value);
    }
    double plain_to_normalized(std::uint32_t id, double plain) override {
        return instance_->plain_to_normalized(id, plain);
    }
    std::string display_for_normalized(std::uint32_t id, double value) override {
        return instance_->display_for_normalized(id, value);
    }
    bool normalized_for_display(std::uint32_t id, const std::string& text, double& value) override {
        return instance_->normalized_for_display(id, text, value);
    }
    bool supports_note_expression() override { return instance_->supports_note_expression(); }
    bool flush_parameters(bool force) override { return instance_->flush_parameters(force); }

    bool save_component_state(std::vector<std::uint8_t>& out) override { return instance_->save_component_state(out); }
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override {
        return instance_->set_component_state(bytes);
    }
    bool has_controller_state() const override { return true; }
    bool save_controller_state(std::vector<std::uint8_t>& out) override {
        return instance_->save_controller_state(out);
    }
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override {
        return instance_->set_controller_state(bytes);
    }
    std::uint64_t take_state_refusal() override { return std::exchange(instance_->state_refused_bytes, 0); }

    std::string negotiated_arrangement() const override { return instance_->negotiated_arrangement(); }
    PluginBusLayout bus_layout() const override { return instance_->bus_layout(); }
    bool has_aux_input() const override { return instance_->aux_input_bus >= 0; }
    const char* note_form() const override { return "vst3"; }
    SidechainHostLink* sidechain_link() override { return &instance_->sidechain_link; }

private:
    VST3Backend() = default;
    static bool flag(std::atomic<std::uint8_t>& f, bool clear) {
        return clear ? f.exchange(0, std::memory_order_acq_rel) != 0 : f.load(std::memory_order_acquire) != 0;
    }

    // The instance goes before the module that holds its code.
    VST3Module module_;
    std::unique_ptr<VST3PluginInstance> instance_;
    std::string name_;
    std::string vendor_;
    bool instrument_ = false;
};

}  // namespace zendri
