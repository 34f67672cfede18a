/*
 * Passes a plug-in node's calls on to the sandbox host, which runs the plug-in in a worker
 * process. Once started and activated, each block is interleaved into one scratch buffer, sent to
 * the worker and split back into two channels. Latency and tail from the worker's replies are kept
 * in atomics, so the audio and control threads can both update and read them. Requests report
 * failure as false or null, while the reason stays with the host.
 */
#include "engine/hosting/plugin_sandbox_backend.h"

namespace zendri {

std::unique_ptr<PluginSandboxBackend> PluginSandboxBackend::start(const std::string& path, const std::string& uid,
                                                                  std::int32_t max_frames,
                                                                  const std::string& python_executable,
                                                                  const std::string& project_root,
                                                                  double timeout_seconds, std::string& error) {
    auto b = std::make_unique<PluginSandboxBackend>();
    const bool clap = is_clap_path(path);
    b->format_ = clap ? PluginFormat::CLAP : PluginFormat::VST3;
    if (!b->host_.start(path, uid, max_frames, python_executable, project_root, timeout_seconds)) {
        // Copied out before the return destroys the backend and its host.
        error = b->host_.fault_text();
        return nullptr;
    }
    // Two floats per frame, so 512 frames give 1024. The buffer is sized only here, which makes
    // this the limit for every later block.
    b->interleaved_.assign(2 * static_cast<std::size_t>(max_frames), 0.0f);
    return b;
}

bool PluginSandboxBackend::is_active() const { return !host_.faulted() && host_.alive(); }

std::uint8_t PluginSandboxBackend::take_failure() {
    // A fault already recorded is kept, so this general reason never replaces a more specific one.
    if (!host_.faulted() && !host_.alive()) host_.record_fault(SandboxFault::ExitedBetweenBlocks);
    return static_cast<std::uint8_t>(host_.fault());
}

bool PluginSandboxBackend::query() {
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    // The reply lands in locals, so a failed request leaves the stored values as they were. Each
    // value is atomic on its own, not the two as a pair.
    if (!host_.query_latency_tail(latency, tail)) return false;
    latency_.store(latency, std::memory_order_release);
    tail_.store(tail, std::memory_order_release);
    return true;
}

bool PluginSandboxBackend::activate(double sample_rate, std::int32_t max_frames) {
    std::int32_t latency = 0;
    std::int64_t tail = 0;
    active_ = host_.reconfigure(sample_rate, max_frames, latency, tail);
    if (active_) {
        latency_.store(latency, std::memory_order_release);
        tail_.store(tail, std::memory_order_release);
    }
    return active_;
}

bool PluginSandboxBackend::set_offline_processing(bool offline) {
    // Seeded with the current values, so one the host leaves unwritten is stored back unchanged.
    std::int32_t latency = static_cast<std::int32_t>(latency_.load(std::memory_order_acquire));
    std::int64_t tail = tail_.load(std::memory_order_acquire);
    if (!host_.set_offline_render_mode(offline, latency, tail)) return false;
    latency_.store(latency, std::memory_order_release);
    tail_.store(tail, std::memory_order_release);
    return true;
}

bool PluginSandboxBackend::process(float** inputs, float** outputs, std::int32_t frames, float**, std::int32_t) {
    // Widening before doubling avoids 32-bit overflow. With room for 512 frames, 513 needs 1026
    // floats and is turned away.
    if (frames < 0 || static_cast<std::size_t>(frames) * 2 > interleaved_.size()) return false;
    for (std::int32_t i = 0; i < frames; ++i) {
        // Both input channels must exist. Frame 3 fills slots 6 and 7.
        interleaved_[2 * static_cast<std::size_t>(i)] = inputs[0][i];
        interleaved_[2 * static_cast<std::size_t>(i) + 1] = inputs[1][i];
    }
    // The transport, the block and the reports after it go under one hold of
    // the channel, which the block only tries for (see the host's last_block_missed).
    PluginSandboxHost::Reports reports;
    // Returning here leaves the outputs unwritten.
    if (!host_.run_block(interleaved_.data(), frames, 5.0, transport_, &reports)) return false;
    for (std::int32_t i = 0; i < frames; ++i) {
        outputs[0][i] = interleaved_[2 * static_cast<std::size_t>(i)];
        outputs[1][i] = interleaved_[2 * static_cast<std::size_t>(i) + 1];
    }
    // A block can succeed without fresh reports, and the earlier values then stand.
    if (reports.taken) {
        latency_.store(reports.latency, std::memory_order_release);
        tail_.store(reports.tail, std::memory_order_release);
    }
    return true;
}

bool PluginSandboxBackend::set_parameter(std::uint32_t id, double value, bool in_block, std::int32_t offset) {
    // An in-block point is queued to travel with the next block, without waiting for the channel.
    // The other path is a control request that can wait on the worker.
    return in_block ? host_.queue_block_point(id, value, offset) : host_.set_parameter(id, value, offset);
}

bool PluginSandboxBackend::flush_parameters(bool force) {
    // Unforced is a bypassed block's flush, on the audio thread, which never
    // waits on the worker: the worker took each control-side value with its
    // request, and its plug-in processes them with the next block sent or a
    // control-side flush; the points queued meanwhile wait for that block.
    if (!force) return true;
    return host_.flush_parameters();
}

bool PluginSandboxBackend::save_component_state(std::vector<std::uint8_t>& out) {
    out = host_.get_component_state();
    // Empty bytes count as failure, and the caller's old contents are gone by then.
    return !out.empty();
}

bool PluginSandboxBackend::set_component_state(const std::vector<std::uint8_t>& bytes) {
    // Block points queued before this load are dropped as older than the state.
    return host_.set_component_state(bytes);
}

bool PluginSandboxBackend::save_controller_state(std::vector<std::uint8_t>& out) {
    out = host_.get_controller_state();
    return !out.empty();
}

bool PluginSandboxBackend::set_controller_state(const std::vector<std::uint8_t>& bytes) {
    return host_.set_controller_state(bytes);
}

}  // namespace zendri
