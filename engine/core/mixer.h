#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/sampler/score_space.h"
#include "engine/timeline/plugin_slot.h"

namespace zendri {

class BusNode;
class ChannelFxNode;
class ChannelStrip;

// A send from a track to a bus (pre-fader sends leave from the track's
// channel effect input, post-fader ones from its strip).
struct BusSend {
    std::uint32_t strip_index = 0;
    std::uint32_t bus_id = 0;
    float level = 0.0f;
    bool pre_fader = false;
};

// A track's strip or a bus feeding a bus instead of the master strip.
struct BusRouting {
    std::uint32_t source_id = 0;
    std::uint32_t dest_id = 0;
    bool is_bus_source = false;
};

// The mix the engine plays: each track's strip, effect input and insert
// chain, the buses with their chains, the master chain, and the sends and
// routes between them. The engine's mixer code changes it on the control
// side (under the graph lock while a stream runs) and on the audio side as
// it applies commands; the lists are reserved at construction so that the
// audio side never grows them past their capacity.
class Mixer {
public:
    Mixer();
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    void reserve(std::size_t max_tracks, std::size_t max_buses);

    ChannelStrip* strip(std::size_t track) const;
    ChannelFxNode* fx_node(std::size_t track) const;
    BusNode* bus_at(std::size_t index) const;
    BusNode* find_bus(std::uint32_t bus_id) const;
    // The chain of the master, a bus (by id) or a track (by index); null
    // for a bus or track that does not exist.
    std::vector<PluginSlot>* chain(PluginTarget target, std::uint32_t target_id);
    // A bus's or track's chain, empty for one that does not exist.
    const std::vector<PluginSlot>& bus_chain(std::uint32_t bus_id) const;
    const std::vector<PluginSlot>& track_chain(std::uint32_t track) const;
    // Where a bus is entered: its first insert, when it has one.
    std::uint32_t bus_input_node(std::uint32_t bus_id) const;

    static const std::vector<PluginSlot> empty_chain;

    std::vector<BusSend> sends;
    std::vector<BusRouting> routings;
    std::vector<PluginSlot> master_chain;
    std::vector<std::unique_ptr<ChannelStrip>> track_strips;
    std::vector<std::unique_ptr<ChannelFxNode>> track_fx_nodes;
    std::vector<std::vector<PluginSlot>> track_chains;
    std::vector<std::unique_ptr<BusNode>> bus_nodes;
    std::vector<std::vector<PluginSlot>> bus_chains;
    // Buses removed while a block could still run them.
    std::vector<std::unique_ptr<BusNode>> retired_bus_nodes;
    std::atomic<int> active_track_count{0};
    std::atomic<std::uint64_t> track_layout_generation{0};
    std::atomic<std::uint64_t> audibility_requested{0};
    std::atomic<std::uint64_t> audibility_applied{0};
    std::atomic<std::uint64_t> audibility_rejected{0};
    std::vector<SpaceParams> track_spaces;
    std::vector<std::uint32_t> follow_pan_buses;  // ids of the buses whose sends follow their tracks' pans
    // The track each MIDI channel plays (-1: none).
    std::array<int, 16> channel_track_map{};
    std::uint32_t next_bus_id = 100;
};

}  // namespace zendri
