// The per-track node groups: strip, effect input, main and effect sampler,
// built and wired in one step.
#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/core/audio_engine.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/plugin_node.h"
#include "engine/media/audio_file_node.h"
#include "engine/sampler/sfizz_node.h"
#include "engine/timeline/channel_fx_node.h"
#include "engine/timeline/channel_strip.h"
#include "engine/timeline/master_strip.h"

namespace zendri {

namespace {

constexpr std::uint32_t kMaster = AudioEngine::kMasterId;
constexpr std::uint64_t kFxDelayRingFrames = 16384;

void check_track_limit(std::size_t count) {
    if (count > static_cast<std::size_t>(AudioEngine::kMaxTracks))
        throw std::invalid_argument("AudioEngine supports at most " + std::to_string(AudioEngine::kMaxTracks) +
                                    " tracks");
}

// The mask can only opt a track out: an empty mask, or a track past its end, still means a
// sampler. With mask {1, 0} and three tracks, tracks 0 and 2 get one.
bool uses_sampler(const std::vector<std::uint8_t>& mask, std::size_t track) {
    return mask.empty() || track >= mask.size() || mask[track] != 0;
}

// Hands ownership over as the base type. An empty pointer comes out empty, so list slots are
// passed on without a test.
template <typename T>
std::unique_ptr<AudioNode> as_node(std::unique_ptr<T> node) {
    return std::unique_ptr<AudioNode>(node.release());
}

}  // namespace

// Builds a strip and its effect input as a pair, outside the graph. The effect input keeps a raw
// pointer to the strip, so the two must be handed on together; moving the owning pointers leaves
// that address valid. The master strip must already exist, since its output guard is shared here.
void AudioEngine::make_track_strip(std::uint32_t track, std::unique_ptr<ChannelStrip>& strip,
                                   std::unique_ptr<ChannelFxNode>& fx) {
    strip = std::make_unique<ChannelStrip>();
    strip->id = node_ids::strip(track);
    strip->sample_rate = sample_rate();
    strip->curves = nullptr;  // bound to the live timeline when the strip joins the engine
    strip->transport_block = &host_block;
    strip->guard = master_strip->output_guard();
    fx = std::make_unique<ChannelFxNode>();
    fx->id = node_ids::fx_input(track);
    fx->prepare_delay_ring(kFxDelayRingFrames);
    fx->strip = strip.get();
}

// Returns null only when a non-empty path fails to load; an empty path yields a prepared sampler
// without an instrument. The block size has a floor of 512 frames: a 256-frame device prepares for
// 512, a 1024-frame one for 1024.
std::unique_ptr<SfizzNode> AudioEngine::prepare_sfz_node(std::uint32_t node_id, const std::string& path,
                                                         const SpaceParams* space) {
    auto node = std::make_unique<SfizzNode>();
    node->id = node_id;
    node->prepare(static_cast<std::size_t>(std::max(block_frames(), 512)), sample_rate());
    if (space) node->set_space(*space);
    if (!path.empty() && !node->load_sfz(path)) return nullptr;
    return node;
}

// Builds aside, without touching the graph, the nodes that setup_track_nodes and
// set_channel_strip_count later claim. A false result means some instrument failed to load; the
// rest of the preparation is kept, and setup_track_nodes builds a sampler for a slot left null.
bool AudioEngine::prepare_track_nodes(std::size_t count, const std::vector<std::uint8_t>& sfz_mask,
                                      const std::vector<std::string>& sfz_paths,
                                      const std::vector<std::string>& effect_sfz_paths) {
    OfflineRenderGuard guard(*this, "prepare_track_nodes", OfflineRenderGuard::Mode::Rejecting);
    check_track_limit(count);
    discard_prepared_sfz_nodes();
    PreparedTracks& p = prepared_tracks;
    p.track_count = static_cast<std::int64_t>(count);
    // Prepared strips are numbered from here. With 2 strips in the mixer and a count of 5, entries
    // 0 to 2 stand for tracks 2 to 4.
    p.strip_base = static_cast<std::int64_t>(mixer_.strips().size());
    p.bank = selected_bank;
    p.mask = sfz_mask;
    p.paths = sfz_paths;
    p.effect_paths = effect_sfz_paths;
    p.samplers.resize(count);
    bool ok = true;
    for (std::size_t i = 0; i < count; ++i) {
        // A masked-out track keeps a null slot, so the list stays indexed by track, and does not
        // count as a failure.
        if (!uses_sampler(sfz_mask, i)) continue;
        const SpaceParams* space = i < mixer_.track_spaces().size() ? &mixer_.track_spaces()[i] : nullptr;
        p.samplers[i] = prepare_sfz_node(node_ids::sampler(static_cast<std::uint32_t>(i)),
                                         track_instrument_path(sfz_paths, i), space);
        ok = ok && p.samplers[i] != nullptr;
    }
    // Effect paths count only when there is exactly one per track; a list of another length is
    // ignored as a whole, including the empty one cmd_setup_track_nodes passes.
    if (count > 0 && effect_sfz_paths.size() == count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (effect_sfz_paths[i].empty()) continue;
            const SpaceParams* space = i < mixer_.track_spaces().size() ? &mixer_.track_spaces()[i] : nullptr;
            auto node = prepare_sfz_node(node_ids::fx_sampler(static_cast<std::uint32_t>(i)), effect_sfz_paths[i], space);
            if (!node) {
                ok = false;
                continue;
            }
            // Tracks without an effect path are skipped, so positions in this list are not track
            // numbers and each entry carries its own.
            p.effects.push_back({i, effect_sfz_paths[i], std::move(node)});
        }
    }
    for (std::size_t i = mixer_.strips().size(); i < count; ++i) {
        p.strips.emplace_back();
        p.fx_nodes.emplace_back();
        make_track_strip(static_cast<std::uint32_t>(i), p.strips.back(), p.fx_nodes.back());
    }
    return ok;
}

// Compares the request and the selected bank with those the nodes were prepared for; a bank chosen
// since then makes the preparation stale. Effect paths are not compared, so effects prepared
// earlier are still taken up by a setup call that cannot name any.
bool AudioEngine::prepared_track_nodes_match(std::size_t count, const std::vector<std::uint8_t>& sfz_mask,
                                             const std::vector<std::string>& sfz_paths) const {
    const PreparedTracks& p = prepared_tracks;
    return p.track_count == static_cast<std::int64_t>(count) && p.bank == selected_bank && p.mask == sfz_mask &&
           p.paths == sfz_paths && p.samplers.size() == count;
}

// Replacing the whole record destroys the nodes nobody claimed together with the request they
// belonged to, so the two cannot get out of step.
void AudioEngine::discard_prepared_sfz_nodes() {
    OfflineRenderGuard guard(*this, "discard_prepared_sfz_nodes", OfflineRenderGuard::Mode::Rejecting);
    prepared_tracks = PreparedTracks{};
    collect_retired_nodes();
}

void AudioEngine::cmd_setup_track_nodes(std::size_t count, const std::vector<std::uint8_t>& sfz_mask,
                                        const std::vector<std::string>& sfz_paths) {
    OfflineRenderGuard guard(*this, "cmd_setup_track_nodes", OfflineRenderGuard::Mode::Rejecting);
    // Parsing instruments happens before the lock, with the audio running.
    if (!prepared_track_nodes_match(count, sfz_mask, sfz_paths)) prepare_track_nodes(count, sfz_mask, sfz_paths, {});
    {
        GraphLockScope lock(*this, GraphLockReason::TrackSetup, "cmd_setup_track_nodes");
        // Commands queued so far are drained before the rebuild, so that they meet the layout they
        // were queued for.
        drain_commands(true);
        setup_track_nodes(count, sfz_mask, sfz_paths);
    }
    // Inside an outer lock the leftovers are kept, so freeing them does not prolong the silence; a
    // later preparation or discard drops them.
    if (graph_.lock_depth() == 0) discard_prepared_sfz_nodes();
}

// Gives a single track its sampler without rebuilding the others. An empty path means that
// whatever the sampler holds will do. When the sampler is already in the graph with the wanted
// instrument, the call returns without taking the lock.
bool AudioEngine::cmd_ensure_track_sfizz(std::uint32_t track, const std::string& sfz_path) {
    OfflineRenderGuard guard(*this, "cmd_ensure_track_sfizz", OfflineRenderGuard::Mode::Rejecting);
    if (track >= track_samplers.size() || track >= mixer_.fx_nodes().size()) return false;
    const std::uint32_t id = node_ids::sampler(track);
    SfizzNode* sampler = track_samplers[track].get();
    if (sampler && graph->find_node(id)) {
        if (sfz_path.empty()) return true;
        if (sampler->loaded && sampler->sfz_path == sfz_path) return true;
    }
    GraphLockScope lock(*this, GraphLockReason::TrackSetup, "cmd_ensure_track_sfizz");
    drain_commands(true);
    if (!sampler) {
        track_samplers[track] = std::make_unique<SfizzNode>();
        sampler = track_samplers[track].get();
    }
    sampler->id = id;
    sampler->prepare(static_cast<std::size_t>(std::max(block_frames(), 512)), sample_rate());
    bool ok = true;
    // A sampler that holds the right instrument but had left the graph is put back without parsing
    // the file again.
    if (!sfz_path.empty() && !(sampler->loaded && sampler->sfz_path == sfz_path))
        ok = sampler->load_sfz(sfz_path);
    if (track < mixer_.track_spaces().size()) sampler->set_space(mixer_.track_spaces()[track]);
    if (!graph->find_node(id)) graph->add_node(sampler);
    // A plug-in instrument keeps the track's input to itself: the sampler joins the graph but is
    // not connected. A failed load does not stop the wiring; it shows only in the return value.
    if (!plugins_.track_instrument(track))
        graph->connect(id, node_ids::fx_input(track));
    return ok;
}

// A missing or empty entry falls back to the selected bank, and the result is empty when no bank
// is selected either.
std::string AudioEngine::track_instrument_path(const std::vector<std::string>& paths, std::size_t track) const {
    return track < paths.size() && !paths[track].empty() ? paths[track] : selected_bank;
}

ChannelStrip* AudioEngine::channel_strip(std::size_t track) const { return mixer_.strip(track); }

ChannelFxNode* AudioEngine::channel_fx_node(std::size_t track) const { return mixer_.fx_node(track); }

// Only grows the lists; a smaller count changes nothing, and setup_track_nodes does the trimming.
// New strips are not in the graph until that call adds them.
void AudioEngine::set_channel_strip_count(std::size_t count) {
    OfflineRenderGuard guard(*this, "set_channel_strip_count", OfflineRenderGuard::Mode::Rejecting);
    check_track_limit(count);
    if (mixer_.strips().size() >= count) return;
    // The strip lists are read by the callback (command application, solo
    // recomputation): they grow only while it renders silence.
    GraphLockScope lock(*this, GraphLockReason::TrackSetup, "set_channel_strip_count");
    const auto entry_length = static_cast<std::int64_t>(mixer_.strips().size());
    PreparedTracks& p = prepared_tracks;
    // Both numbers must still hold, or entry k would have been built for another track: its node
    // ids and its place in the list would disagree.
    const bool use_prepared =
        p.track_count == static_cast<std::int64_t>(count) && p.strip_base == entry_length;
    // The loop advances because add_track lengthens the list. Growing from 2 to 4 takes prepared
    // entries 0 and 1 for tracks 2 and 3.
    while (mixer_.strips().size() < count) {
        const std::size_t i = mixer_.strips().size();
        const std::size_t k = i - static_cast<std::size_t>(entry_length);
        std::unique_ptr<ChannelStrip> strip;
        std::unique_ptr<ChannelFxNode> fx;
        if (use_prepared && k < p.strips.size() && k < p.fx_nodes.size() && p.strips[k] && p.fx_nodes[k]) {
            strip = std::move(p.strips[k]);
            fx = std::move(p.fx_nodes[k]);
        } else {
            make_track_strip(static_cast<std::uint32_t>(i), strip, fx);
        }
        // Bound here and not at preparation, because the live timeline may have been replaced in
        // between.
        strip->curves = scheduler->parameter_history.track_mix_timeline.find(static_cast<std::int32_t>(i));
        mixer_.add_track(std::move(strip), std::move(fx));
    }
    mixer_.ensure_track_chains();
}

// Strips hold plain pointers into the timeline, so they must be bound elsewhere or cleared, with
// on set to false, before that timeline is destroyed.
void AudioEngine::bind_track_mix_curves(const TrackMixTimeline& timeline, bool on) {
    for (std::size_t i = 0; i < mixer_.strips().size(); ++i)
        if (mixer_.strips()[i]) mixer_.strips()[i]->curves = on ? timeline.find(static_cast<std::int32_t>(i)) : nullptr;
}

// The mixer keeps the value as well, so that samplers built or swapped in later start with the
// same space.
bool AudioEngine::cmd_set_track_space(std::uint32_t track, const SpaceParams& space) {
    OfflineRenderGuard guard(*this, "cmd_set_track_space", OfflineRenderGuard::Mode::Rejecting);
    if (track >= track_samplers.size()) return false;
    mixer_.set_track_space(track, space);
    if (track_samplers[track]) track_samplers[track]->set_space(space);
    if (track < effect_samplers.size() && effect_samplers[track]) effect_samplers[track]->set_space(space);
    return true;
}

// Takes the old track nodes off the graph, retires those beyond n, claims matching prepared
// samplers, then adds and wires the tracks again. It creates samplers but no strips:
// set_channel_strip_count must have grown the strips to n first, since a track without a strip
// gets no effect input or path to the master.
void AudioEngine::setup_track_nodes(std::size_t n, const std::vector<std::uint8_t>& sfz_mask,
                                    const std::vector<std::string>& sfz_paths) {
    OfflineRenderGuard guard(*this, "setup_track_nodes", OfflineRenderGuard::Mode::Rejecting);
    check_track_limit(n);
    // Callable straight from the host: the rebuild never runs under a live
    // callback. Inside an outer lock this only nests.
    GraphLockScope lock(*this, GraphLockReason::TrackSetup, "setup_track_nodes");
    // Compared before the bank is adopted from the preview sampler below; afterwards a preparation
    // made with an empty bank would no longer match.
    const bool matched = prepared_track_nodes_match(n, sfz_mask, sfz_paths);
    if (selected_bank.empty() && preview_sampler && preview_sampler->loaded)
        selected_bank = preview_sampler->sfz_path;
    PreparedTracks& prepared = prepared_tracks;
    const std::size_t sampler_frames = static_cast<std::size_t>(std::max(block_frames(), 512));

    // Runs to the longest of the old lists, not to n, so that tracks about to go also leave the
    // graph before their nodes are retired.
    for (std::size_t i = 0; i < std::max({mixer_.strips().size(), mixer_.fx_nodes().size(), track_samplers.size(),
                                          effect_samplers.size()});
         ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        for (node_ids::TrackRole role : node_ids::kTrackRoles) {
            const std::uint32_t id = node_ids::track_node(role, index);
            if (!graph->find_node(id)) continue;
            graph->disconnect_all(id);
            graph->remove_node(id);
        }
    }

    // Moves surplus nodes into retirement before shrinking the list, as resize would destroy them
    // on the spot. With 5 entries and n of 3, entries 3 and 4 are retired.
    const auto retire_from = [&](auto& list) {
        for (std::size_t i = n; i < list.size(); ++i) retire_node(as_node(std::move(list[i])));
        if (list.size() > n) list.resize(n);
    };
    retire_from(effect_samplers);
    effect_samplers.resize(n);
    // A matching preparation with effect paths replaces the whole set, so a track whose path is
    // empty loses its effect sampler. Otherwise the existing ones stay.
    if (matched && prepared.effect_paths.size() == n) {
        for (auto& effect : effect_samplers) retire_node(as_node(std::move(effect)));
        for (auto& entry : prepared.effects)
            if (entry.track < n && entry.sampler) effect_samplers[entry.track] = std::move(entry.sampler);
    }
    if (n > 0 && preview_sampler) graph->disconnect(kPreviewSamplerId, kMaster);
    retire_from(track_samplers);
    track_samplers.resize(n);
    mixer_.trim_tracks(n, [&](std::unique_ptr<AudioNode> node) { retire_node(std::move(node)); });
    plugins_.resize_tracks(n);
    recording_.resize_tracks(n);

    for (std::size_t i = 0; i < n; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        if (!uses_sampler(sfz_mask, i)) {
            retire_node(as_node(std::move(track_samplers[i])));
            continue;
        }
        if (matched && i < prepared.samplers.size() && prepared.samplers[i]) {
            // The old sampler is retired first, because assigning over the slot would destroy it
            // at once.
            retire_node(as_node(std::move(track_samplers[i])));
            track_samplers[i] = std::move(prepared.samplers[i]);
        }
        if (!track_samplers[i]) track_samplers[i] = std::make_unique<SfizzNode>();
        SfizzNode& sampler = *track_samplers[i];
        sampler.id = node_ids::sampler(index);
        sampler.prepare(sampler_frames, sample_rate());
        const std::string path = track_instrument_path(sfz_paths, i);
        // Skips samplers that already hold this instrument, prepared or kept from the old layout.
        // One prepared before the bank was adopted from the preview sampler is loaded here.
        if (!path.empty() && !(sampler.loaded && sampler.sfz_path == path)) sampler.load_sfz(path);
        if (i < mixer_.track_spaces().size()) sampler.set_space(mixer_.track_spaces()[i]);
        graph->add_node(&sampler);
    }
    for (std::size_t i = 0; i < n && i < mixer_.strips().size() && i < mixer_.fx_nodes().size(); ++i) {
        if (!mixer_.strips()[i] || !mixer_.fx_nodes()[i]) continue;
        const auto index = static_cast<std::uint32_t>(i);
        const std::uint32_t strip = node_ids::strip(index), fx = node_ids::fx_input(index);
        graph->add_node(mixer_.fx_nodes()[i].get());
        graph->add_node(mixer_.strips()[i].get());
        // A plug-in instrument takes precedence over the sampler as the track's source. With
        // neither, the effect input is still wired to the strip.
        if (plugins_.track_instrument(i))
            graph->connect(plugins_.track_instrument(i)->id, fx);
        else if (track_samplers[i])
            graph->connect(node_ids::sampler(index), fx);
        graph->connect(fx, strip);
        graph->connect(strip, kMaster);
        // An effect sampler with nothing loaded keeps its slot but stays out of the graph.
        if (SfizzNode* effect = effect_samplers[i].get(); effect && effect->loaded) {
            effect->id = node_ids::fx_sampler(index);
            effect->prepare(sampler_frames, sample_rate());
            graph->add_node(effect);
            graph->connect(effect->id, fx);
        }
        wire_channel_strip_chain(index);
    }
    // Clips follow the new layout: a clip that played through the master
    // while its track was missing moves onto the track (never both, which
    // would double it), and a clip whose track went away falls back to the
    // master instead of going silent.
    for (const auto& clip : media_.clips()) {
        if (!clip) continue;
        graph->disconnect(clip->id, kMaster);
        wire_audio_file_node(*clip);
    }
    // The strips lost their connections in the teardown above, so their routes and sends are laid
    // again once the nodes are back.
    reproject_strip_routes();
    reproject_strip_sends();

    // With no tracks the preview sampler plays straight into the master; as soon as there is one
    // track it is retired.
    if (n == 0) {
        if (preview_sampler) {
            preview_sampler->prepare(static_cast<std::size_t>(block_frames()), sample_rate());
            if (!graph->find_node(kPreviewSamplerId)) graph->add_node(preview_sampler);
            graph->connect(kPreviewSamplerId, kMaster);
        }
    } else if (preview_sampler) {
        retire_global_sfizz_node();
    }

    // These come last: the layout is published once it is wired, and delay compensation is solved
    // over the finished connections.
    mixer_.publish_layout(n);
    solve_and_apply_pdc();
}

}  // namespace zendri
