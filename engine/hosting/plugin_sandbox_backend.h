// A plug-in running in a sandbox worker as a plug-in node's backend. The node
// treats it as sandboxed: no events, parameter descriptions, conversions or
// bus layout reach the worker, and a failed request takes the node offline.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "engine/hosting/plugin_backend.h"
#include "engine/hosting/plugin_sandbox_host.h"

namespace zendri {

class PluginSandboxBackend final : public PluginBackend {
public:
    // Starts the worker; null with `error` set (the host's fault text) on failure.
    static std::unique_ptr<PluginSandboxBackend> start(const std::string& path, const std::string& uid,
                                                       std::int32_t max_frames, const std::string& python_executable,
                                                       const std::string& project_root, double timeout_seconds,
                                                       std::string& error);

    PluginSandboxHost& host() { return host_; }
    PluginSandboxHost* sandbox_host() const override { return const_cast<PluginSandboxHost*>(&host_); }

    PluginFormat format() const override { return format_; }
    const std::string& name() const override { return host_.plugin_name(); }
    const std::string& vendor() const override { return vendor_; }
    bool is_instrument() const override { return false; }

    bool activate(double sample_rate, std::int32_t max_frames) override;
    void deactivate() override { active_ = false; }
    bool is_active() const override;
    bool set_offline_processing(bool offline) override;
    void set_transport(const HostTransportBlock* transport) override { transport_ = transport; }

    // The values of the last successful reply; `query` asks the worker again.
    bool query();
    bool refresh_reports() override { return query(); }
    std::int64_t latency() override { return latency_.load(std::memory_order_acquire); }
    std::int64_t tail() override { return tail_.load(std::memory_order_acquire); }
    bool latency_changed(bool) override { return false; }
    bool io_changed(bool) override { return false; }
    bool param_values_changed(bool) override { return false; }
    bool param_titles_changed(bool) override { return false; }
    bool params_flush_pending() const override { return host_.flush_pending(); }
    std::uint64_t controller_misses() const override { return host_.unlisted_refused(); }
    // A worker found gone with no request in flight is recorded as a fault here.
    std::uint8_t take_failure() override;
    std::string failure_text(std::uint8_t) const override { return host_.fault_text(); }

    void queue_note_on(std::int16_t, std::int16_t, float, std::int32_t, std::int32_t) override {}
    void queue_note_off(std::int16_t, std::int16_t, float, std::int32_t, std::int32_t) override {}
    void queue_cc(std::int16_t, std::uint8_t, std::uint8_t, std::int32_t) override {}
    void queue_pitch_bend(std::int16_t, std::uint8_t, std::uint8_t, std::int32_t) override {}
    void queue_channel_aftertouch(std::int16_t, std::uint8_t, std::int32_t) override {}
    void queue_poly_pressure(std::int16_t, std::int16_t, std::uint8_t, std::int32_t) override {}
    void queue_note_expression(std::int32_t, std::uint32_t, double, std::uint8_t, std::int32_t) override {}

    // Sends the block's transport, then the block; on success the latency and
    // tail are asked again. False without a fault when the channel was busy:
    // the block was not sent (the host's last_block_missed).
    bool process(float** inputs, float** outputs, std::int32_t frames, float** key,
                 std::int32_t key_channels) override;

    std::int64_t parameter_count() override { return 0; }
    bool parameter_info(std::int32_t, ParameterInfoResult&) override { return false; }
    double parameter(std::uint32_t id) override { return host_.get_parameter(id); }
    bool set_parameter(std::uint32_t id, double value, bool in_block, std::int32_t offset) override;
    double normalized_to_plain(std::uint32_t, double) override { return 0.0; }
    double plain_to_normalized(std::uint32_t, double) override { return 0.0; }
    std::string display_for_normalized(std::uint32_t, double) override { return {}; }
    bool normalized_for_display(std::uint32_t, const std::string&, double&) override { return false; }
    bool supports_note_expression() override { return false; }
    // Without `force` only when a change waits, and only when the channel is
    // free (the bypassed block's flush, on the audio thread).
    bool flush_parameters(bool force) override;

    bool save_component_state(std::vector<std::uint8_t>& out) override;
    bool set_component_state(const std::vector<std::uint8_t>& bytes) override;
    bool has_controller_state() const override { return true; }
    bool save_controller_state(std::vector<std::uint8_t>& out) override;
    bool set_controller_state(const std::vector<std::uint8_t>& bytes) override;

    std::string negotiated_arrangement() const override { return host_.negotiated_arrangement(); }
    PluginBusLayout bus_layout() const override { return {}; }
    bool has_aux_input() const override { return false; }
    const char* note_form() const override { return format_ == PluginFormat::CLAP ? "clap" : "vst3"; }

private:
    mutable PluginSandboxHost host_;
    PluginFormat format_ = PluginFormat::VST3;
    std::string vendor_;
    const HostTransportBlock* transport_ = nullptr;
    std::vector<float> interleaved_;
    // Written by the block (after each one) and by control-side requests.
    std::atomic<std::int64_t> latency_{0}, tail_{0};
    bool active_ = false;
};

}  // namespace zendri
