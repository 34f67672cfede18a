#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/graph/audio_node.h"
#include "engine/timeline/node_event_queue.h"
#include "engine/timeline/scheduled_event.h"
#include "engine/timeline/transport.h"

namespace zendri {

class SidechainHostExtension;

// A hosted plug-in as a graph node. This build has no plug-in formats yet:
// nothing can be loaded, an inactive node passes its input through unchanged,
// and the fields the engine reads and writes keep their meaning so that the
// engine's code paths around plug-ins are already in place.
class PluginNode : public AudioNode {
public:
    static constexpr std::uint8_t kBackendVst3 = 0, kBackendClap = 1, kBackendNative = 2;
    static constexpr int kEventQueueSize = 512;

    PluginNode();
    ~PluginNode() override;

    bool load_plugin(const std::string& module_path, const std::string& uid);
    bool load_plugin_sandboxed(const std::string& module_path, const std::string& uid, int max_frames,
                               const std::string& python_executable, const std::string& project_root);
    bool activate(double sample_rate, int max_block_frames);
    void deactivate();
    bool is_loaded() const { return false; }
    bool is_active() const { return active; }

    void set_host_transport(const HostTransportBlock* block) { host_transport = block; }
    bool set_parameter(std::uint32_t id, double value, bool realtime, std::int32_t offset, bool flag);
    // Real-time safe; an event beyond the 512th of a block is dropped.
    void handle_event(const ScheduledEvent& event, std::size_t frame_offset, bool flag);
    void end_sounding_notes(std::int32_t frame_offset, int mode);
    void publish_latency(std::int32_t latency);
    std::string consume_diagnostics();

    // Latency and layout changes a hosted plug-in announces from any thread;
    // the engine's control thread takes them with atomic exchanges.
    void report_latency_change(std::int32_t latency);
    bool latency_change_pending() const { return latency_change_flag.load(std::memory_order_acquire); }
    bool take_latency_change(std::int32_t& latency);
    // Takes a pending latency into latency_samples and grows the quarantine
    // delay to hold it; true when there was one.
    bool poll_latency_dirty();
    // Control thread, never while the node runs: sizes the quarantine buffer
    // for latency_samples (two blocks' worth of headroom for later growth).
    void prepare_quarantine_delay();
    void request_io_change() { io_change_flag.store(true, std::memory_order_release); }
    bool io_change_pending() const { return io_change_flag.load(std::memory_order_acquire); }
    bool poll_io_changed() { return io_change_flag.exchange(false, std::memory_order_acq_rel); }
    void note_restart_result(bool latency_changed);
    bool params_flush_pending() const { return false; }
    bool flush_parameters() { return true; }

    void process(AudioBuffer& buffer, size_t frames) override;
    bool can_go_idle() const override { return true; }
    void going_idle() override;
    void back_in_plan() override { ++back_in_plan_count; }
    SleepCell* sleep_cell() override { return &sleep; }

    std::string plugin_name;
    std::string module_path;
    bool sandboxed = false;
    std::atomic<bool> offline_placeholder{false};
    std::uint8_t backend_kind = kBackendVst3;
    bool instrument = false;
    bool multi_out = false;
    bool native_effect = false;
    std::int32_t latency_samples = 0;
    std::vector<float> quarantine;  // interleaved stereo
    std::int32_t quarantine_delay = 0;
    bool bypass = false;
    float bypass_mix = 0.0f;
    float bypass_target = 0.0f;
    std::int32_t crossfade_counter = 0;
    std::array<std::atomic<std::uint32_t>, 32> gesture_slots{};
    std::int32_t prepared_max_block = 0;
    double block_budget_us = 0.0;
    const double* last_callback_us = nullptr;
    std::recursive_mutex* engine_mutex = nullptr;
    const std::atomic<bool>* offline_render_active = nullptr;
    const std::thread::id* offline_render_owner = nullptr;
    std::atomic<std::uint64_t>* deferral_counter = nullptr;
    std::shared_ptr<SidechainHostExtension> sidechain_host;
    bool editor_view_open = false;
    bool native_editor_attached = false;

    NodeEventQueue<kEventQueueSize> events;
    std::uint64_t going_idle_count = 0;
    std::uint64_t back_in_plan_count = 0;
    std::uint64_t restart_count = 0;
    std::uint64_t restart_latency_changes = 0;

private:
    const HostTransportBlock* host_transport = nullptr;
    bool active = false;
    SleepCell sleep;
    std::atomic<bool> latency_change_flag{false};
    std::atomic<std::int32_t> pending_latency{0};
    std::atomic<bool> io_change_flag{false};
};

}  // namespace zendri
