#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/command.h"
#include "engine/graph/audio_node.h"
#include "engine/sampler/score_space.h"
#include "engine/timeline/ordered_field.h"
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
// routes between them. It holds the lists and their rules; the engine turns
// them into graph edges.
//
// Threads: the lists change on the control side with the graph locked (or
// the stream stopped), and on the audio side as it applies commands (sends,
// routes, buses, audibility). The lists are reserved at construction so that
// the audio side never grows them past their capacity; the operations the
// audio side calls never allocate within it. The layout marks (track count,
// layout generation, audibility marks) are atomics any thread may read.
class Mixer {
    // The engine's test seam sets the track count and channel map without a
    // track setup.
    friend class EngineTestSeam;

public:
    Mixer();
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    void reserve(std::size_t max_tracks, std::size_t max_buses);

    // --- tracks -----------------------------------------------------------
    ChannelStrip* strip(std::size_t track) const;
    ChannelFxNode* fx_node(std::size_t track) const;
    const std::vector<std::unique_ptr<ChannelStrip>>& strips() const { return track_strips_; }
    const std::vector<std::unique_ptr<ChannelFxNode>>& fx_nodes() const { return track_fx_nodes_; }
    // Control side, graph locked: a track's strip and effect input appended.
    void add_track(std::unique_ptr<ChannelStrip> strip, std::unique_ptr<ChannelFxNode> fx);
    // Every strip gets an insert chain (empty until devices go in).
    void ensure_track_chains();
    // Control side, graph locked: the strips and effect inputs past `count`
    // are handed to `retire` (strips first) and leave the lists.
    void trim_tracks(std::size_t count, const std::function<void(std::unique_ptr<AudioNode>)>& retire);
    // Audio side: marks each strip silenced by another's solo; true when
    // any track is soloed.
    bool recompute_track_solo();
    // The spatial settings a track's instruments take, null when none was set.
    const SpaceParams* track_space(std::size_t track) const;
    const std::vector<SpaceParams>& track_spaces() const { return track_spaces_; }
    void set_track_space(std::size_t track, const SpaceParams& space);

    // --- the published layout ---------------------------------------------
    int active_track_count() const { return active_track_count_.load(std::memory_order_acquire); }
    std::uint64_t layout_generation() const { return track_layout_generation_.load(std::memory_order_acquire); }
    // The track each MIDI channel plays (-1: none).
    const std::array<int, 16>& channel_track_map() const { return channel_track_map_; }
    // Control side, graph locked: `count` tracks are in play; each strip's
    // MIDI channel maps to it and the layout generation moves on.
    void publish_layout(std::size_t count);

    // --- mute and solo snapshots ------------------------------------------
    // Control side: the snapshot for `muted`/`solo`, or none when it does
    // not fit the layout the caller saw. Throws std::invalid_argument for
    // flags that do not pair or exceed kMaxAudibilityTracks.
    static constexpr std::uint32_t kMaxAudibilityTracks = 1024;
    std::optional<TrackAudibilityState> audibility_request(const std::vector<bool>& muted,
                                                           const std::vector<bool>& solo,
                                                           std::uint64_t expected_layout) const;
    void note_audibility_requested(std::uint64_t request_id) {
        audibility_requested_.store(request_id, std::memory_order_release);
    }
    // Audio side: the snapshot's flags on the strips, each written as
    // `write` writes (a strip moved directly since the snapshot was queued
    // keeps its flag); false (and marked rejected) when the layout moved
    // since it was taken. The caller marks it applied once the solo marks
    // follow.
    bool apply_audibility(const TrackAudibilityState& state, const FieldWrite& write);
    void note_audibility_applied(std::uint64_t request_id) {
        audibility_applied_.store(request_id, std::memory_order_release);
    }
    // Layout generation, requested, applied and rejected request ids.
    std::array<std::uint64_t, 4> audibility_status() const;

    // --- buses ------------------------------------------------------------
    std::size_t bus_count() const { return bus_nodes_.size(); }
    BusNode* bus_at(std::size_t index) const;
    BusNode* find_bus(std::uint32_t bus_id) const;
    const std::vector<std::unique_ptr<BusNode>>& buses() const { return bus_nodes_; }
    std::uint32_t next_bus_id() const { return next_bus_id_; }
    // Audio side: the bus joins the mix with an empty chain and returns it;
    // a bus whose id is taken is kept aside (a block may still name it) and
    // null returned.
    BusNode* add_bus(std::unique_ptr<BusNode> bus);
    // A bus leaving the mix with its chain; its sends and routes go, and
    // the buses keyed from it lose their key.
    struct RemovedBus {
        std::unique_ptr<BusNode> node;
        std::vector<PluginSlot> chain;
    };
    RemovedBus take_bus(std::uint32_t bus_id);
    // Where a bus is entered: its first insert, when it has one.
    std::uint32_t bus_input_node(std::uint32_t bus_id) const;
    // Whether a bus's sends follow their tracks' pans: a flag on the bus
    // itself, so every bus can carry it (an unknown bus changes nothing).
    bool follows_pan(std::uint32_t bus_id) const;
    void set_follow_pan(std::uint32_t bus_id, bool follow);
    // Audio side: marks each bus silenced by another's solo.
    void recompute_bus_solo();

    // --- insert chains ----------------------------------------------------
    // The chain of the master, a bus (by id) or a track (by index); null
    // for a bus or track that does not exist.
    std::vector<PluginSlot>* chain(PluginTarget target, std::uint32_t target_id);
    // As chain(), creating the list of an existing bus or of a track below
    // the strip count that has none yet (control side, graph locked).
    std::vector<PluginSlot>* open_chain(PluginTarget target, std::uint32_t target_id);
    // A bus's or track's chain, empty for one that does not exist.
    const std::vector<PluginSlot>& bus_chain(std::uint32_t bus_id) const;
    const std::vector<PluginSlot>& track_chain(std::uint32_t track) const;
    const std::vector<PluginSlot>& master_chain() const { return master_chain_; }
    // The list the master strip reads its inserts from.
    const std::vector<PluginSlot>* master_chain_list() const { return &master_chain_; }
    const std::vector<std::vector<PluginSlot>>& bus_chains() const { return bus_chains_; }
    const std::vector<std::vector<PluginSlot>>& track_chains() const { return track_chains_; }
    // Where a node sits in a chain.
    struct ChainPlace {
        PluginTarget target = PluginTarget::Master;
        std::uint32_t target_id = 0;  // bus id or track index
    };
    // Control side, graph locked: the node leaves the first chain of each
    // kind that holds it (master, then buses, then tracks); `left` is called
    // for each chain it left.
    void remove_from_chains(std::uint32_t node_id, const std::function<void(ChainPlace)>& left);
    // Control side, graph locked: every chain emptied.
    void clear_chains();
    // Control side, graph locked: the tracks' chains replaced by `next`
    // (within the reserved list, so the audio side never sees it regrow).
    void replace_track_chains(std::vector<std::vector<PluginSlot>> next);

    static const std::vector<PluginSlot> empty_chain;

    // --- sends and routes ---------------------------------------------------
    const std::vector<BusSend>& sends() const { return sends_; }
    const std::vector<BusRouting>& routings() const { return routings_; }
    // Audio side: a send's level and tap set, or the send removed at level
    // 0; true when an existing send changed its tap. A new send past the
    // reservation is refused and counted in refused().
    bool set_send(std::uint32_t strip_index, std::uint32_t bus_id, float level, bool pre_fader);
    // Whether set_send can keep a send between these two (it exists or there is room).
    bool send_fits(std::uint32_t strip_index, std::uint32_t bus_id) const;
    // Whether a track's strip feeds the bus directly.
    bool strip_routed_to(std::uint32_t track, std::uint32_t bus_id) const;
    bool has_routing(std::uint32_t source_id, std::uint32_t dest_id, bool bus_source) const;
    // Whether the source feeds any bus.
    bool routes_from(std::uint32_t source_id, bool bus_source) const;
    // False (and counted in refused()) when the list is full.
    bool add_routing(const BusRouting& routing);
    bool routings_full() const { return routings_.size() >= routings_.capacity(); }
    // Sends and routes refused because their list was
    // full: the lists never grow past what reserve() made room for, so the
    // audio side never allocates.
    std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
    void count_refused() { refused_.fetch_add(1, std::memory_order_relaxed); }
    template <typename Drop>
    void erase_routings_if(Drop&& drop) {
        std::erase_if(routings_, std::forward<Drop>(drop));
    }
    // Control side: every route and send forgotten.
    void clear_routes();

    // Teardown: the buses (with their chains and those kept aside), then
    // the tracks' chains and nodes.
    void clear_buses();
    void clear_tracks();

private:
    std::vector<BusSend> sends_;
    std::vector<BusRouting> routings_;
    std::vector<PluginSlot> master_chain_;
    std::vector<std::unique_ptr<ChannelStrip>> track_strips_;
    std::vector<std::unique_ptr<ChannelFxNode>> track_fx_nodes_;
    std::vector<std::vector<PluginSlot>> track_chains_;
    std::vector<std::unique_ptr<BusNode>> bus_nodes_;
    std::vector<std::vector<PluginSlot>> bus_chains_;
    // Buses removed while a block could still run them.
    std::vector<std::unique_ptr<BusNode>> retired_bus_nodes_;
    std::atomic<int> active_track_count_{0};
    std::atomic<std::uint64_t> track_layout_generation_{0};
    std::atomic<std::uint64_t> audibility_requested_{0};
    std::atomic<std::uint64_t> audibility_applied_{0};
    std::atomic<std::uint64_t> audibility_rejected_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::vector<SpaceParams> track_spaces_;
    std::array<int, 16> channel_track_map_{};
    std::uint32_t next_bus_id_ = 100;
};

}  // namespace zendri
