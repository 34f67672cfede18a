/*
 * Keeps a mixing desk's tracks, buses, insert chains, sends and routes, and answers lookups on
 * them. Strips, fx nodes and chains are parallel lists joined by index, as are buses and their
 * chains, so code that adds or removes an entry must keep the positions matched. Calling reserve()
 * first matters, because the capacities it sets are the limits at which set_send() and
 * add_routing() refuse entries. Mute and solo snapshots are built by audibility_request() against
 * a layout generation and checked again by apply_audibility(), so one made for an older track
 * layout is turned down.
 */
#include "engine/core/mixer.h"

#include <algorithm>
#include <stdexcept>

#include "engine/timeline/bus_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"

namespace zendri {

namespace {

constexpr std::uint64_t kAudibilityHoldFrames = 64;

// Reads one flag from 16 words of 64, so i must stay below 1024. Flag 70 is bit 6 of word 1.
bool bit(const std::uint64_t (&bits)[16], std::uint32_t i) { return (bits[i / 64] >> (i % 64)) & 1u; }

}  // namespace

// Returned by reference from bus_chain() and track_chain() when there is no such chain, so it must
// outlive every caller's reference.
const std::vector<PluginSlot> Mixer::empty_chain{};

Mixer::Mixer() { channel_track_map_.fill(-1); }

Mixer::~Mixer() = default;

void Mixer::reserve(std::size_t max_tracks, std::size_t max_buses) {
    // A send joins one track to one bus; a track has one route, a bus may
    // route to every bus. Neither the command nor the drain checks the ids,
    // so these are also the limits past which an entry is refused.
    sends_.reserve(max_tracks * max_buses);
    // With 8 tracks and 4 buses this leaves room for 8 + 16 = 24 routes, beside 32 sends.
    routings_.reserve(max_tracks + max_buses * max_buses);
    track_strips_.reserve(max_tracks);
    track_fx_nodes_.reserve(max_tracks);
    track_chains_.reserve(max_tracks);
    bus_nodes_.reserve(max_buses);
    bus_chains_.reserve(max_buses);
}

// --- tracks -----------------------------------------------------------------

ChannelStrip* Mixer::strip(std::size_t track) const {
    return track < track_strips_.size() ? track_strips_[track].get() : nullptr;
}

ChannelFxNode* Mixer::fx_node(std::size_t track) const {
    return track < track_fx_nodes_.size() ? track_fx_nodes_[track].get() : nullptr;
}

// Both lists grow together, so a strip and its fx node share one index. The insert chain is not
// made here; ensure_track_chains() or open_chain() adds it.
void Mixer::add_track(std::unique_ptr<ChannelStrip> strip, std::unique_ptr<ChannelFxNode> fx) {
    track_strips_.push_back(std::move(strip));
    track_fx_nodes_.push_back(std::move(fx));
}

void Mixer::ensure_track_chains() {
    if (track_chains_.size() < track_strips_.size()) track_chains_.resize(track_strips_.size());
}

// Hands ownership of each strip and then each fx node from index count upward to retire, which
// decides when they are destroyed. Empty entries are passed on as null pointers. The size checks
// keep resize from growing a shorter list with nulls.
void Mixer::trim_tracks(std::size_t count, const std::function<void(std::unique_ptr<AudioNode>)>& retire) {
    for (std::size_t i = count; i < track_strips_.size(); ++i) retire(std::move(track_strips_[i]));
    if (track_strips_.size() > count) track_strips_.resize(count);
    for (std::size_t i = count; i < track_fx_nodes_.size(); ++i) retire(std::move(track_fx_nodes_[i]));
    if (track_fx_nodes_.size() > count) track_fx_nodes_.resize(count);
}

// A track is silenced when some track is soloed and it is not. With solo on track 2 of three,
// tracks 0 and 1 get 1 and track 2 gets 0; with no solo at all, everything is released. The result
// goes to the strip and the fx node alike, so both agree.
bool Mixer::recompute_track_solo() {
    const bool any_solo = std::any_of(track_strips_.begin(), track_strips_.end(),
                                      [](const auto& s) { return s && s->solo.load(std::memory_order_relaxed); });
    for (std::size_t i = 0; i < track_strips_.size(); ++i) {
        if (!track_strips_[i]) continue;
        const std::uint8_t silenced = any_solo && !track_strips_[i]->solo.load(std::memory_order_relaxed);
        track_strips_[i]->effectively_muted.store(silenced, std::memory_order_relaxed);
        if (ChannelFxNode* fx = fx_node(i)) fx->solo_muted.store(silenced, std::memory_order_relaxed);
    }
    return any_solo;
}

// The pointer aims into the list, so a later set_track_space() that grows the list invalidates it.
const SpaceParams* Mixer::track_space(std::size_t track) const {
    return track < track_spaces_.size() ? &track_spaces_[track] : nullptr;
}

void Mixer::set_track_space(std::size_t track, const SpaceParams& space) {
    // Fills any gap with default entries: setting track 5 on an empty list makes six, after which
    // track_space(2) returns defaults instead of null.
    if (track_spaces_.size() <= track) track_spaces_.resize(track + 1);
    track_spaces_[track] = space;
}

void Mixer::publish_layout(std::size_t count) {
    // Rebuilt from nothing, so a channel no track uses any more goes back to -1. When two tracks
    // share a channel, the higher index wins, and a channel above 15 gets no entry.
    channel_track_map_.fill(-1);
    for (std::size_t i = 0; i < count && i < track_strips_.size(); ++i) {
        if (!track_strips_[i]) continue;
        const std::uint32_t channel = track_strips_[i]->midi_channel.load(std::memory_order_relaxed);
        if (channel <= 15) channel_track_map_[channel] = static_cast<int>(i);
    }
    active_track_count_.store(static_cast<int>(count), std::memory_order_release);
    // Raised after the count is stored, so a reader that acquires the new generation also sees the
    // new count. It also makes every snapshot built for the former layout stale.
    track_layout_generation_.fetch_add(1, std::memory_order_acq_rel);
}

// --- mute and solo snapshots ----------------------------------------------------

std::optional<TrackAudibilityState> Mixer::audibility_request(const std::vector<bool>& muted,
                                                              const std::vector<bool>& solo,
                                                              std::uint64_t expected_layout) const {
    // Badly sized flags are a caller's error and throw, while a layout that has moved on is an
    // ordinary event and gives an empty result below.
    if (muted.size() != solo.size() || muted.size() > kMaxAudibilityTracks)
        throw std::invalid_argument("Audibility needs matching flags for at most 1024 tracks");
    if (expected_layout != layout_generation() || muted.size() != static_cast<std::size_t>(active_track_count()))
        return std::nullopt;
    TrackAudibilityState state;
    // The counter is only read here, so two requests built before it is advanced carry the same
    // id.
    state.request_id = audibility_requested_.load(std::memory_order_relaxed) + 1;
    state.expected_layout = expected_layout;
    state.track_count = static_cast<std::uint32_t>(muted.size());
    for (std::size_t i = 0; i < muted.size(); ++i) {
        if (muted[i]) state.muted_bits[i / 64] |= std::uint64_t{1} << (i % 64);
        if (solo[i]) state.solo_bits[i / 64] |= std::uint64_t{1} << (i % 64);
    }
    return state;
}

bool Mixer::apply_audibility(const TrackAudibilityState& state, const FieldWrite& write) {
    const std::uint32_t n = state.track_count;
    // The layout may have changed since the request was built, so it is checked again, together
    // with the list sizes the loop below indexes. Everything is tested before the first write, so
    // a rejected snapshot changes no track and leaves only its id in audibility_rejected_.
    const bool accepted = state.expected_layout == layout_generation() &&
                          n == static_cast<std::uint32_t>(active_track_count()) && n <= kMaxAudibilityTracks &&
                          track_strips_.size() >= n && track_fx_nodes_.size() >= n;
    if (!accepted) {
        audibility_rejected_.store(state.request_id, std::memory_order_release);
        return false;
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        ChannelStrip* strip = track_strips_[i].get();
        ChannelFxNode* fx = track_fx_nodes_[i].get();
        if (!strip || !fx) continue;
        strip->audibility_hold = kAudibilityHoldFrames;
        if (!fx->fade_armed) {
            // The first fade starts from what is heard now.
            fx->fade_armed = 1;
            // Must be read before the new mute is written below, or the fade would start from the
            // target state instead of the current one.
            const bool silent = fx->muted.load(std::memory_order_relaxed) || fx->solo_muted.load(std::memory_order_relaxed);
            fx->fade_gain = silent ? 0.0f : 1.0f;
        }
        const std::uint8_t muted = bit(state.muted_bits, i);
        // The fx node's mute follows only when write reports true for the strip's, so the two do
        // not part. The silencing that follows from solo is not worked out here;
        // recompute_track_solo() does that.
        if (write(strip->muted, muted)) fx->muted.store(muted, std::memory_order_relaxed);
        write(strip->solo, static_cast<std::uint8_t>(bit(state.solo_bits, i)));
    }
    return true;
}

std::array<std::uint64_t, 4> Mixer::audibility_status() const {
    // Layout, requested, applied and rejected, in that order. Each is loaded on its own, so the
    // four need not belong to the same instant.
    return {layout_generation(), audibility_requested_.load(std::memory_order_acquire),
            audibility_applied_.load(std::memory_order_acquire), audibility_rejected_.load(std::memory_order_acquire)};
}

// --- buses --------------------------------------------------------------------

BusNode* Mixer::bus_at(std::size_t index) const {
    return index < bus_nodes_.size() ? bus_nodes_[index].get() : nullptr;
}

BusNode* Mixer::find_bus(std::uint32_t bus_id) const {
    for (const auto& bus : bus_nodes_)
        if (bus && bus->id == bus_id) return bus.get();
    return nullptr;
}

BusNode* Mixer::add_bus(std::unique_ptr<BusNode> bus) {
    if (!bus) return nullptr;
    if (find_bus(bus->id)) {
        // A node with an id already in use is kept in the retired list until clear_buses() instead
        // of being destroyed here, and the caller gets null.
        retired_bus_nodes_.push_back(std::move(bus));
        return nullptr;
    }
    const std::uint32_t id = bus->id;
    bus_nodes_.push_back(std::move(bus));
    bus_chains_.emplace_back();
    // Keeps the next id above every id added: adding bus 7 while the next is 3 moves it to 8.
    if (id >= next_bus_id_) next_bus_id_ = id + 1;
    return bus_nodes_.back().get();
}

// Removes the bus along with whatever refers to it, and hands its node and chain to the caller,
// who then owns them. An unknown id returns an empty result and changes nothing.
Mixer::RemovedBus Mixer::take_bus(std::uint32_t bus_id) {
    RemovedBus removed;
    const auto index = static_cast<std::size_t>(
        std::find_if(bus_nodes_.begin(), bus_nodes_.end(), [&](const auto& b) { return b && b->id == bus_id; }) -
        bus_nodes_.begin());
    if (index >= bus_nodes_.size()) return removed;
    // Erasing keeps the vectors' capacity, so the limits set by reserve() still hold afterwards.
    std::erase_if(sends_, [&](const BusSend& s) { return s.bus_id == bus_id; });
    std::erase_if(routings_, [&](const BusRouting& r) {
        return r.dest_id == bus_id || (r.is_bus_source && r.source_id == bus_id);
    });
    for (const auto& bus : bus_nodes_)
        if (bus && bus->sidechain_source_id == bus_id && bus->sidechain_source_type != 0) {
            bus->sidechain_source_type = 0;
            bus->sidechain_source_id = 0;
        }
    // The chain has to leave at the same index as the node, or every later bus would take over its
    // neighbour's plugins.
    if (index < bus_chains_.size()) {
        removed.chain = std::move(bus_chains_[index]);
        bus_chains_.erase(bus_chains_.begin() + static_cast<std::ptrdiff_t>(index));
    }
    removed.node = std::move(bus_nodes_[index]);
    bus_nodes_.erase(bus_nodes_.begin() + static_cast<std::ptrdiff_t>(index));
    return removed;
}

// Audio for a bus enters at the first plugin of its chain, or at the bus node itself when the
// chain is empty. An unknown id comes back unchanged.
std::uint32_t Mixer::bus_input_node(std::uint32_t bus_id) const {
    for (std::size_t i = 0; i < bus_nodes_.size(); ++i)
        if (bus_nodes_[i] && bus_nodes_[i]->id == bus_id && i < bus_chains_.size() && !bus_chains_[i].empty())
            return bus_chains_[i].front().node_id;
    return bus_id;
}

bool Mixer::follows_pan(std::uint32_t bus_id) const {
    const BusNode* bus = find_bus(bus_id);
    return bus && bus->follow_pan.load(std::memory_order_relaxed) != 0;
}

void Mixer::set_follow_pan(std::uint32_t bus_id, bool follow) {
    if (BusNode* bus = find_bus(bus_id)) bus->follow_pan.store(follow ? 1 : 0, std::memory_order_relaxed);
}

// The same rule as for tracks, worked out among the buses alone: a soloed bus does not silence a
// track strip, nor the reverse.
void Mixer::recompute_bus_solo() {
    const bool any_solo = std::any_of(bus_nodes_.begin(), bus_nodes_.end(),
                                      [](const auto& b) { return b && b->solo.load(std::memory_order_relaxed); });
    for (const auto& b : bus_nodes_)
        if (b) b->effectively_muted.store(any_solo && !b->solo.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// --- insert chains ----------------------------------------------------------------

std::vector<PluginSlot>* Mixer::chain(PluginTarget target, std::uint32_t target_id) {
    switch (target) {
    case PluginTarget::Master:
        return &master_chain_;
    case PluginTarget::Bus:
        for (std::size_t i = 0; i < bus_nodes_.size() && i < bus_chains_.size(); ++i)
            if (bus_nodes_[i] && bus_nodes_[i]->id == target_id) return &bus_chains_[i];
        return nullptr;
    case PluginTarget::Channel:
        return target_id < track_chains_.size() ? &track_chains_[target_id] : nullptr;
    }
    return nullptr;
}

// Like chain(), but first adds the missing list when the bus or track exists. Growing a list of
// chains can move it, so pointers from earlier calls may no longer hold. A target that does not
// exist still gives null.
std::vector<PluginSlot>* Mixer::open_chain(PluginTarget target, std::uint32_t target_id) {
    if (target == PluginTarget::Bus && find_bus(target_id) && bus_chains_.size() < bus_nodes_.size())
        bus_chains_.resize(bus_nodes_.size());
    if (target == PluginTarget::Channel && target_id < track_strips_.size() && track_chains_.size() <= target_id)
        track_chains_.resize(target_id + 1);
    return chain(target, target_id);
}

const std::vector<PluginSlot>& Mixer::bus_chain(std::uint32_t bus_id) const {
    for (std::size_t i = 0; i < bus_nodes_.size() && i < bus_chains_.size(); ++i)
        if (bus_nodes_[i] && bus_nodes_[i]->id == bus_id) return bus_chains_[i];
    return empty_chain;
}

const std::vector<PluginSlot>& Mixer::track_chain(std::uint32_t track) const {
    return track < track_chains_.size() ? track_chains_[track] : empty_chain;
}

// Searches the master, the buses and the tracks in turn, stopping at the first hit within each
// group, so left can run up to three times. It runs after the slot is erased and therefore sees
// the chain without it.
void Mixer::remove_from_chains(std::uint32_t node_id, const std::function<void(ChainPlace)>& left) {
    const auto holds = [&](const PluginSlot& s) { return s.node_id == node_id; };
    const auto take = [&](std::vector<PluginSlot>& list) {
        const auto it = std::find_if(list.begin(), list.end(), holds);
        if (it == list.end()) return false;
        list.erase(it);
        return true;
    };
    if (take(master_chain_)) left({PluginTarget::Master, 0});
    for (std::size_t b = 0; b < bus_chains_.size() && b < bus_nodes_.size(); ++b)
        if (take(bus_chains_[b])) {
            if (bus_nodes_[b]) left({PluginTarget::Bus, bus_nodes_[b]->id});
            break;
        }
    for (std::size_t t = 0; t < track_chains_.size(); ++t)
        if (take(track_chains_[t])) {
            left({PluginTarget::Channel, static_cast<std::uint32_t>(t)});
            break;
        }
}

void Mixer::clear_chains() {
    master_chain_.clear();
    // Only the contents go; the per-bus lists stay, so their indexes still match the buses.
    for (std::size_t b = 0; b < bus_chains_.size() && b < bus_nodes_.size(); ++b) bus_chains_[b].clear();
    for (auto& list : track_chains_) list.clear();
}

void Mixer::replace_track_chains(std::vector<std::vector<PluginSlot>> next) {
    track_chains_.clear();
    for (auto& list : next) track_chains_.push_back(std::move(list));
}

// --- sends and routes -----------------------------------------------------------

bool Mixer::set_send(std::uint32_t strip_index, std::uint32_t bus_id, float level, bool pre_fader) {
    auto send = std::find_if(sends_.begin(), sends_.end(),
                             [&](const BusSend& s) { return s.strip_index == strip_index && s.bus_id == bus_id; });
    // A level of zero or below, or NaN, counts as off: it removes an existing send and never
    // creates one.
    const bool on = level > 0.0f;
    if (send == sends_.end()) {
        if (!on) return false;
        // Adding only below capacity means the vector never reallocates here; a send past the
        // limit is counted in refused_ instead.
        if (sends_.size() < sends_.capacity())
            sends_.push_back({strip_index, bus_id, level, pre_fader});
        else
            refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // Taken before the send is overwritten or erased. The result is true only when an existing
    // send had the other pre-fader setting; a new send or a mere level change returns false.
    const bool moved = send->pre_fader != pre_fader;
    if (on) {
        send->level = level;
        send->pre_fader = pre_fader;
    } else {
        sends_.erase(send);
    }
    return moved;
}

// A pair that already has a send always fits, since set_send() updates it in place.
bool Mixer::send_fits(std::uint32_t strip_index, std::uint32_t bus_id) const {
    return sends_.size() < sends_.capacity() ||
           std::any_of(sends_.begin(), sends_.end(),
                       [&](const BusSend& s) { return s.strip_index == strip_index && s.bus_id == bus_id; });
}

// Duplicates are not filtered; has_routing() tells whether a route is already there.
bool Mixer::add_routing(const BusRouting& routing) {
    if (routings_.size() >= routings_.capacity()) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    routings_.push_back(routing);
    return true;
}

bool Mixer::strip_routed_to(std::uint32_t track, std::uint32_t bus_id) const {
    return has_routing(track, bus_id, false);
}

bool Mixer::has_routing(std::uint32_t source_id, std::uint32_t dest_id, bool bus_source) const {
    return std::any_of(routings_.begin(), routings_.end(), [&](const BusRouting& r) {
        // The source kind is part of the match, because track 2 and bus 2 share the same number.
        return r.source_id == source_id && r.dest_id == dest_id && r.is_bus_source == bus_source;
    });
}

bool Mixer::routes_from(std::uint32_t source_id, bool bus_source) const {
    return std::any_of(routings_.begin(), routings_.end(),
                       [&](const BusRouting& r) { return r.source_id == source_id && r.is_bus_source == bus_source; });
}

void Mixer::clear_routes() {
    routings_.clear();
    sends_.clear();
}

// Destroys the nodes at once, refused duplicates included. Sends and routes naming these buses
// stay until clear_routes(), and next_bus_id_ is not reset.
void Mixer::clear_buses() {
    bus_chains_.clear();
    bus_nodes_.clear();
    retired_bus_nodes_.clear();
}

// Unlike trim_tracks(), this destroys the strips and fx nodes on the spot, without a retire step.
void Mixer::clear_tracks() {
    track_chains_.clear();
    track_fx_nodes_.clear();
    track_strips_.clear();
}

}  // namespace zendri
