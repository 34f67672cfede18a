/*
 * Creates a CLAP backend around one plug-in instance and answers the calls that need more than a
 * plain forward to it. load() hands back a backend only once its instance has loaded, activate()
 * sets the range of block lengths, and the two aux output readers look into the buffers the
 * instance holds per bus and channel, treating an index out of range as absent.
 */
#include "engine/hosting/clap_backend.h"

#include <algorithm>

namespace zendri {

std::unique_ptr<ClapBackend> ClapBackend::load(const std::string& bundle_path, const std::string& id,
                                               std::shared_ptr<SidechainHostExtension> extension,
                                               std::function<std::uint32_t()> graph_id, std::string& error) {
    std::unique_ptr<ClapBackend> b(new ClapBackend());
    // The link is configured before the instance loads, so it is in place when the plug-in's own
    // code first runs.
    b->instance_.sidechain_link.configure(std::move(extension), false, id, std::move(graph_id));
    if (!b->instance_.load(bundle_path, id)) {
        error = b->instance_.refusal.empty() ? "Failed to load CLAP plugin"
                                             : "Plugin refused: " + b->instance_.refusal;
        return nullptr;
    }
    return b;
}

bool ClapBackend::activate(double sample_rate, std::int32_t max_frames) {
    // The engine's blocks may be of any length up to the maximum.
    const auto max = static_cast<std::uint32_t>(std::max(max_frames, 1));
    return instance_.activate(sample_rate, 1, max);
}

std::int32_t ClapBackend::aux_output_channels(std::int32_t bus) const {
    if (bus < 0 || static_cast<std::size_t>(bus) >= instance_.aux_outputs.size()) return 0;
    return static_cast<std::int32_t>(instance_.aux_outputs[static_cast<std::size_t>(bus)].size());
}

const float* ClapBackend::aux_output_channel(std::int32_t bus, std::int32_t channel) const {
    if (bus < 0 || channel < 0 || static_cast<std::size_t>(bus) >= instance_.aux_outputs.size()) return nullptr;
    const auto& buffers = instance_.aux_outputs[static_cast<std::size_t>(bus)];
    // The pointer refers to the instance's own buffer and is good only until that buffer is
    // resized or freed.
    return static_cast<std::size_t>(channel) < buffers.size() ? buffers[static_cast<std::size_t>(channel)].data()
                                                               : nullptr;
}

}  // namespace zendri
