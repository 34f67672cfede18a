#include "engine/core/mixer.h"

#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {

const std::vector<PluginSlot> Mixer::empty_chain{};

Mixer::Mixer() { channel_track_map.fill(-1); }

Mixer::~Mixer() = default;

void Mixer::reserve(std::size_t max_tracks, std::size_t max_buses) {
    sends.reserve(max_tracks);
    routings.reserve(max_tracks);
    track_strips.reserve(max_tracks);
    track_fx_nodes.reserve(max_tracks);
    track_chains.reserve(max_tracks);
    bus_nodes.reserve(max_buses);
    bus_chains.reserve(max_buses);
    follow_pan_buses.reserve(max_buses);
}

ChannelStrip* Mixer::strip(std::size_t track) const {
    return track < track_strips.size() ? track_strips[track].get() : nullptr;
}

ChannelFxNode* Mixer::fx_node(std::size_t track) const {
    return track < track_fx_nodes.size() ? track_fx_nodes[track].get() : nullptr;
}

BusNode* Mixer::bus_at(std::size_t index) const {
    return index < bus_nodes.size() ? bus_nodes[index].get() : nullptr;
}

BusNode* Mixer::find_bus(std::uint32_t bus_id) const {
    for (const auto& bus : bus_nodes)
        if (bus && bus->id == bus_id) return bus.get();
    return nullptr;
}

std::vector<PluginSlot>* Mixer::chain(PluginTarget target, std::uint32_t target_id) {
    switch (target) {
    case PluginTarget::Master:
        return &master_chain;
    case PluginTarget::Bus:
        for (std::size_t i = 0; i < bus_nodes.size() && i < bus_chains.size(); ++i)
            if (bus_nodes[i] && bus_nodes[i]->id == target_id) return &bus_chains[i];
        return nullptr;
    case PluginTarget::Channel:
        return target_id < track_chains.size() ? &track_chains[target_id] : nullptr;
    }
    return nullptr;
}

const std::vector<PluginSlot>& Mixer::bus_chain(std::uint32_t bus_id) const {
    for (std::size_t i = 0; i < bus_nodes.size() && i < bus_chains.size(); ++i)
        if (bus_nodes[i] && bus_nodes[i]->id == bus_id) return bus_chains[i];
    return empty_chain;
}

const std::vector<PluginSlot>& Mixer::track_chain(std::uint32_t track) const {
    return track < track_chains.size() ? track_chains[track] : empty_chain;
}

std::uint32_t Mixer::bus_input_node(std::uint32_t bus_id) const {
    for (std::size_t i = 0; i < bus_nodes.size(); ++i)
        if (bus_nodes[i] && bus_nodes[i]->id == bus_id && i < bus_chains.size() && !bus_chains[i].empty())
            return bus_chains[i].front().node_id;
    return bus_id;
}

}  // namespace zendri
