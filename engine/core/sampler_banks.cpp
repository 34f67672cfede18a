// The selected SFZ bank, the preview sampler, effect samplers, and the
// replacement of live instruments without silencing the graph: instruments
// are parsed on the control thread and swapped into the live sampler nodes
// (same object, same id) at a block boundary, the old instrument ringing out.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/core/handoff_claim.h"
#include "engine/graph/node_ids.h"
#include "engine/sampler/sfizz_node.h"

namespace zendri {

namespace {


// The path is compared as text, so another spelling of the same file counts as a different
// instrument. A null or not yet loaded sampler serves nothing.
bool serves(const SfizzNode* sampler, const std::string& path) {
    return sampler && sampler->loaded && sampler->sfz_path == path;
}

// Milliseconds since `since`, which moves on to now: each progress line
// reports the time of its own step.
double lap_ms(std::uint64_t& since) {
    const std::uint64_t now = AudioEngine::now_host_ticks();
    // The division takes ticks as nanoseconds: a difference of 2,500,000 gives 2.5 ms.
    const double ms = static_cast<double>(now - since) / 1e6;
    since = now;
    return ms;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bank.

bool AudioEngine::cmd_select_sfz_bank(const std::string& path) {
    OfflineRenderGuard guard(*this, "cmd_select_sfz_bank", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed) return false;
    // This call only changes the bank's name. With tracks present that would leave their samplers
    // on another instrument, so the change has to go through cmd_load_sfz_bank.
    if (path.empty() || mixer_.active_track_count() != 0) return false;
    // A folder opens for reading too, but is no bank.
    std::error_code error;
    // With an error_code a missing path gives false instead of an exception. The content is not
    // parsed here, so a malformed bank is first noticed when it is loaded.
    if (!std::filesystem::is_regular_file(path, error) || !std::ifstream(path, std::ios::binary).is_open()) return false;
    selected_bank = path;
    return true;
}

// Leaves a preview sampler that is in the graph, holds selected_bank and is connected to the
// master. The instrument is parsed while the graph lock is held, unlike in cmd_load_sfz_bank,
// which parses replacements before touching the graph.
bool AudioEngine::cmd_ensure_preview_sfizz() {
    // In Rejecting mode a render on another thread surfaces as an exception, whereas the Deferring
    // callers see proceed == false and return false.
    OfflineRenderGuard guard(*this, "cmd_ensure_preview_sfizz", OfflineRenderGuard::Mode::Rejecting);
    if (mixer_.active_track_count() > 0) return false;
    GraphLockScope lock(*this, GraphLockReason::TrackSetup, "cmd_ensure_preview_sfizz");
    drain_commands(true);
    // With no bank chosen, a preview that already holds an instrument supplies its own path as the
    // bank.
    if (selected_bank.empty() && preview_sampler && preview_sampler->loaded) selected_bank = preview_sampler->sfz_path;
    if (selected_bank.empty()) return false;
    if (!preview_sampler) {
        // This must leave preview_sampler set, as the next line dereferences it.
        ensure_global_sfizz_node();
        preview_sampler->prepare(static_cast<std::size_t>(block_frames()), sample_rate());
    } else if (!graph->find_node(kPreviewSamplerId)) {
        graph->add_node(preview_sampler);
    }
    if (!serves(preview_sampler, selected_bank)) {
        // The path is copied before the load because a failed load is followed by loading the
        // earlier instrument again. The call still returns false then, since the requested bank is
        // not the one in place.
        const std::string previous = preview_sampler->loaded ? preview_sampler->sfz_path : std::string();
        if (!preview_sampler->load_sfz(selected_bank)) {
            if (!previous.empty()) preview_sampler->load_sfz(previous);
            return false;
        }
    }
    graph->connect(kPreviewSamplerId, kMasterId);
    return true;
}

bool AudioEngine::load_default_sfz(const std::string& base_dir) {
    std::string path = base_dir;
    // The slash is added only where it is missing, so "/app" and "/app/" build the same string and
    // a repeated load is recognised as the same bank. An empty base stays empty, which makes the
    // path relative to the working directory.
    if (!path.empty() && path.back() != '/') path += '/';
    path += "resources/sfz/default_gm.sfz";
    return cmd_load_sfz_bank(path, {});
}

// Chooses by what exists: sampled tracks get replacements, tracks without samplers only change the
// bank name, and with no tracks the preview is loaded cold, added anew or swapped. On a false
// return selected_bank keeps its old value, because it is assigned only after a successful load or
// inside the swap.
bool AudioEngine::cmd_load_sfz_bank(const std::string& path, const std::vector<std::string>& sfz_paths) {
    OfflineRenderGuard guard(*this, "cmd_load_sfz_bank", OfflineRenderGuard::Mode::Deferring);
    if (!guard.proceed || path.empty()) return false;
    std::uint64_t since = now_host_ticks();
    // A track's own path wins over the bank. With path b.sfz and sfz_paths {"", "a.sfz"}, track 0
    // gets b.sfz, track 1 gets a.sfz, and track 2, past the end of the list, gets b.sfz.
    const auto effective = [&](std::size_t track) {
        return track < sfz_paths.size() && !sfz_paths[track].empty() ? sfz_paths[track] : path;
    };
    bool any_sampler = false, all_serve = true;
    for (std::size_t j = 0; j < track_samplers.size(); ++j) {
        if (!track_samplers[j]) continue;
        any_sampler = true;
        all_serve = all_serve && serves(track_samplers[j].get(), effective(j));
    }
    const bool same_bank = path == selected_bank;
    const bool tracks = mixer_.active_track_count() > 0;
    std::vector<PendingSfzReplacement> replacements;

    if (any_sampler) {
        // Both conditions count. If each sampled track already serves its own path but the bank
        // differs, the loop below prepares nothing and the publication carries just the new bank
        // name. If the bank is the same but one track's path changed, only that track is parsed.
        if (same_bank && all_serve) return true;
        // Only the tracks not already on their instrument are parsed again.
        for (std::size_t j = 0; j < track_samplers.size(); ++j) {
            SfizzNode* live = track_samplers[j].get();
            const std::string track_path = effective(j);
            if (!live || serves(live, track_path)) continue;
            const SpaceParams* space = j < mixer_.track_spaces().size() ? &mixer_.track_spaces()[j] : nullptr;
            // Parsing happens here, before anything is published. If a later track fails, the
            // early return destroys the samplers prepared so far and the live ones have not been
            // touched.
            auto prepared = prepare_sfz_node(node_ids::sampler(static_cast<std::uint32_t>(j)), track_path, space);
            if (!prepared) return false;
            // The replacement is given the live sampler's gain so that the change of instrument
            // does not change the track's level.
            prepared->set_gain(live->gain);
            replacements.push_back({1, j, std::move(prepared)});
            std::fprintf(stderr, "AudioEngine: bank switch \xE2\x80\x94 track %zu prepared in %.0f ms\n", j, lap_ms(since));
        }
        return publish_prepared_sfz_replacements(std::move(replacements), path);
    }
    // With tracks but no samplers the matching name is enough. Without tracks the preview must
    // hold the bank too, because cmd_select_sfz_bank can set the name without loading anything.
    if (same_bank && (tracks || serves(preview_sampler, path))) return true;

    // Loading in place parses under the graph lock, so it is limited to a stream that is not
    // running. Otherwise the preview takes the prepared route below.
    const bool stream_running = device_.blocks_may_run();
    if (!tracks && preview_sampler && graph->find_node(kPreviewSamplerId) && !preview_sampler->loaded &&
        !stream_running) {
        // Cold start: nothing sounds yet, so the idle preview loads in place.
        bool ok;
        {
            GraphLockScope lock(*this, GraphLockReason::SfzLoad, "cmd_load_sfz_bank");
            drain_commands(true);
            preview_sampler->prepare(static_cast<std::size_t>(block_frames()), sample_rate());
            ok = preview_sampler->load_sfz(path);
        }
        if (!ok) return false;
        selected_bank = path;
        std::fprintf(stderr, "AudioEngine: cold bank load \xE2\x80\x94 reused zero-track preview for '%s' in %.0f ms\n",
                     path.c_str(), lap_ms(since));
        return true;
    }
    if (tracks) {
        // No sampled track: the bank is only checked, then selected through an
        // empty publication so it lands in block order with other hand-offs.
        if (!prepare_sfz_node(kPreviewSamplerId, path, nullptr)) return false;
        std::fprintf(stderr, "AudioEngine: bank switch \xE2\x80\x94 validated '%s' in %.0f ms\n", path.c_str(),
                     lap_ms(since));
        // The list is empty here, so the readiness checks pass trivially and the swap exchanges
        // only the bank name and raises the generation.
        return publish_prepared_sfz_replacements(std::move(replacements), path);
    }
    auto fresh = prepare_sfz_node(kPreviewSamplerId, path, nullptr);
    if (!fresh) return false;
    // Without a preview node in the graph there is nothing to swap into, so the parsed sampler
    // itself becomes the preview.
    if (!preview_sampler || !graph->find_node(kPreviewSamplerId)) {
        {
            GraphLockScope lock(*this, GraphLockReason::TrackSetup, "cmd_load_sfz_bank");
            // The old sampler is released into retirement before the owner is overwritten.
            // Otherwise the move assignment below would delete it on the spot, under the lock.
            retire_node(std::unique_ptr<AudioNode>(preview_sampler_owner.release()));
            preview_sampler = fresh.get();
            preview_sampler_owner = std::move(fresh);
            graph->add_node(preview_sampler);
            graph->connect(kPreviewSamplerId, kMasterId);
            selected_bank = path;
        }
        // An outer caller may still hold the lock after this scope ends. The retired nodes are
        // then left for a later collection.
        if (graph_.lock_depth() == 0) collect_retired_nodes();
        std::fprintf(stderr, "AudioEngine: bank switch \xE2\x80\x94 zero-track preview parsed '%s' in %.0f ms\n",
                     path.c_str(), lap_ms(since));
        return true;
    }
    replacements.push_back({0, 0, std::move(fresh)});
    std::fprintf(stderr, "AudioEngine: bank switch \xE2\x80\x94 zero-track preview prepared '%s' in %.0f ms\n",
                 path.c_str(), lap_ms(since));
    return publish_prepared_sfz_replacements(std::move(replacements), path);
}

// ---------------------------------------------------------------------------
// Publication and the block-boundary swap.

SfizzNode* AudioEngine::sfz_replacement_target(const PendingSfzReplacement& entry) const {
    switch (entry.kind) {
    case 0:
        return preview_sampler;
    case 1:
        return entry.index < track_samplers.size() ? track_samplers[entry.index].get() : nullptr;
    case 2:
        return entry.index < effect_samplers.size() ? effect_samplers[entry.index].get() : nullptr;
    default:
        return nullptr;
    }
}

// Real-time safe: the graph's node list is only read.
bool AudioEngine::sfz_replacement_ready(const PendingSfzReplacement& entry) const {
    const SfizzNode* target = sfz_replacement_target(entry);
    // A sampler can still be owned by its slot after its node has left the graph, so the node is
    // looked up as well.
    return target && entry.prepared && graph->find_node(target->id);
}

// Stages the entries, hands them off and reports whether the swap took place. The staged fields
// must be complete before hand_off, since the audio thread may read them from then on. The list is
// moved from only after each entry has passed the check, so a refused caller still owns its
// samplers.
bool AudioEngine::publish_prepared_sfz_replacements(std::vector<PendingSfzReplacement>&& replacements,
                                                    const std::optional<std::string>& bank_path) {
    refuse_if_pending(sfz_replacements_pending, "SFZ");
    for (const PendingSfzReplacement& entry : replacements)
        if (!sfz_replacement_ready(entry)) return false;
    staged_sfz_replacements.clear();
    staged_sfz_replacements = std::move(replacements);
    // An effect swap passes nullopt and must leave the selected bank alone. The flag records that,
    // as the staged string alone would not show it.
    sfz_bank_switch = bank_path.has_value();
    staged_sfz_bank = bank_path.value_or(std::string());
    // Cleared first because an abandoned swap returns without touching it, and the previous
    // publication's true would otherwise be returned.
    sfz_publication_applied = false;
    // Read before hand_off, which may itself take the lock to apply the publication.
    const bool locked = graph_.lock_depth() > 0;
    // With a running stream the callback claims the publication at a block boundary. If no
    // callback claims it in time, the function passed here applies it under the graph lock.
    hand_off(sfz_replacements_pending, &AudioEngine::apply_sfz_replacements_until_idle, GraphLockReason::SfzLoad,
             "publish_prepared_sfz_replacements");
    // After a swap the prepared samplers hold the instruments the live nodes
    // gave up; with the graph locked they wait in the retired list.
    if (locked)
        for (PendingSfzReplacement& entry : staged_sfz_replacements)
            if (entry.prepared) retire_node(std::unique_ptr<AudioNode>(entry.prepared.release()));
    // When the graph was not locked, the old instruments are destroyed here, on the publisher's
    // thread, so the audio callback does not have to free them.
    staged_sfz_replacements.clear();
    staged_sfz_bank.clear();
    sfz_bank_switch = false;
    return sfz_publication_applied;
}

// The publisher's own application: a control-side state read in progress
// holds the claim back, so it is retried until the slot is idle again.
void AudioEngine::apply_sfz_replacements_until_idle() {
    for (;;) {
        apply_pending_sfz_replacements();
        // Zero is also reached when the callback finished the publication in the meantime. It says
        // the slot is idle, not that the swap succeeded; sfz_publication_applied tells that.
        if (sfz_replacements_pending.load(std::memory_order_acquire) == 0) return;
        sched_yield();
    }
}

// One attempt without waiting. If a state reader is active, the slot stays at 1 and a later call
// tries again.
void AudioEngine::apply_pending_sfz_replacements() {
    if (sfz_replacements_pending.load(std::memory_order_acquire) != 1) return;
    // The flag goes up before the readers are checked. In the opposite order a reader could start
    // between the check and the flag, and would then read state during the swap.
    applying_sfz_replacements.store(true, ReaderCount::kOrder);
    if (state_readers.idle()) claim(sfz_replacements_pending, [this] { swap_staged_sfz_replacements(); });
    applying_sfz_replacements.store(false, ReaderCount::kOrder);
}

// Runs with the publication claimed, on the audio thread or the publisher's.
// All or nothing: a vanished target or one whose previous instrument still
// rings abandons the whole publication.
void AudioEngine::swap_staged_sfz_replacements() {
    // The whole list is checked before any sampler is touched. If the third of three tracks is
    // still ringing out, the first two keep their instruments as well.
    for (const PendingSfzReplacement& entry : staged_sfz_replacements)
        if (!sfz_replacement_ready(entry) || sfz_replacement_target(entry)->retiring.load(std::memory_order_acquire))
            return;
    for (PendingSfzReplacement& entry : staged_sfz_replacements)
        sfz_replacement_target(entry)->swap_prepared_bank(*entry.prepared);
    // Swapping strings exchanges their contents without allocating or freeing, which matters on
    // the audio thread. The old name ends up in staged_sfz_bank and is cleared by the publisher.
    if (sfz_bank_switch) selected_bank.swap(staged_sfz_bank);
    sfz_publication_applied = true;
    // Raised last with release order, so a thread that reads the new count with acquire also sees
    // the swapped state.
    sfz_publication_generation.fetch_add(1, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Effect samplers.

bool AudioEngine::prepare_track_effect_sfz(std::size_t track, const std::string& path) {
    OfflineRenderGuard guard(*this, "prepare_track_effect_sfz", OfflineRenderGuard::Mode::Rejecting);
    // A track counts if it is live or belongs to a prepared setup. The sign test must precede the
    // cast, because a negative count would turn into a huge unsigned number and admit any index.
    const bool known = track < track_samplers.size() ||
                       (prepared_tracks.track_count >= 0 &&
                        track < static_cast<std::size_t>(prepared_tracks.track_count));
    if (path.empty() || !known) return false;
    auto& entries = prepared_tracks.effects;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.track == track; });
    if (entry != entries.end() && entry->path == path && entry->sampler) return true;
    const SpaceParams* space = track < mixer_.track_spaces().size() ? &mixer_.track_spaces()[track] : nullptr;
    auto sampler = prepare_sfz_node(node_ids::fx_sampler(static_cast<std::uint32_t>(track)), path, space);
    if (!sampler) return false;
    // The old entry is overwritten only after the new path has parsed, so a failed call leaves the
    // earlier preparation usable.
    if (entry != entries.end()) {
        entry->path = path;
        entry->sampler = std::move(sampler);
    } else {
        entries.push_back({track, path, std::move(sampler)});
    }
    return true;
}

bool AudioEngine::cmd_set_track_effect_sfz(std::size_t track, const std::string& path) {
    OfflineRenderGuard guard(*this, "cmd_set_track_effect_sfz", OfflineRenderGuard::Mode::Rejecting);
    if (track >= track_samplers.size() || track >= mixer_.fx_nodes().size()) return false;
    // Slots below this track that have no effect sampler are filled with null.
    if (effect_samplers.size() <= track) effect_samplers.resize(track + 1);
    const std::uint32_t id = node_ids::fx_sampler(static_cast<std::uint32_t>(track));
    SfizzNode* current = effect_samplers[track].get();
    // A sampler whose node has left the graph does not count as live: it cannot be swapped in
    // place and is rebuilt below.
    const bool live = current && graph->find_node(id);
    if (live && serves(current, path)) return true;

    std::unique_ptr<SfizzNode> prepared;
    auto& entries = prepared_tracks.effects;
    const auto entry = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& e) { return e.track == track && e.path == path && e.sampler; });
    if (entry != entries.end()) {
        // The sampler is moved out before the erase, which would otherwise destroy it and
        // invalidates the iterator.
        prepared = std::move(entry->sampler);
        entries.erase(entry);
    } else {
        const SpaceParams* space = track < mixer_.track_spaces().size() ? &mixer_.track_spaces()[track] : nullptr;
        prepared = prepare_sfz_node(id, path, space);
        if (!prepared) return false;
    }
    // A live node keeps its id and connections and only changes its instrument, so no rewiring is
    // needed.
    if (live) {
        std::vector<PendingSfzReplacement> replacement;
        replacement.push_back({2, track, std::move(prepared)});
        return publish_prepared_sfz_replacements(std::move(replacement), std::nullopt);
    }
    {
        GraphLockScope lock(*this, GraphLockReason::TrackSetup, "cmd_set_track_effect_sfz");
        drain_commands(true);
        // The new sampler uses the same id, so whatever the graph still has under that id is
        // removed before the new node is added.
        if (current) {
            graph->disconnect_all(id);
            graph->remove_node(id);
        }
        retire_node(std::unique_ptr<AudioNode>(effect_samplers[track].release()));
        effect_samplers[track] = std::move(prepared);
        graph->add_node(effect_samplers[track].get());
        // Each effect sampler feeds its own track's effect input: track 1 connects node 3001 to
        // node 2501.
        graph->connect(id, node_ids::fx_input(static_cast<std::uint32_t>(track)));
    }
    if (graph_.lock_depth() == 0) collect_retired_nodes();
    return true;
}

void AudioEngine::cmd_clear_track_effect_sfz(std::size_t track) {
    OfflineRenderGuard guard(*this, "cmd_clear_track_effect_sfz", OfflineRenderGuard::Mode::Rejecting);
    if (track >= effect_samplers.size() || !effect_samplers[track]) return;
    const std::uint32_t id = node_ids::fx_sampler(static_cast<std::uint32_t>(track));
    {
        GraphLockScope lock(*this, GraphLockReason::SfzLoad, "cmd_clear_track_effect_sfz");
        drain_commands(true);
        // The node leaves the graph before its ownership is given up, so the graph keeps no
        // pointer to a retired sampler. The slot stays in the vector as null, which keeps the
        // other tracks' indices valid.
        graph->disconnect_all(id);
        graph->remove_node(id);
        // A host may still hold the node: retirement parks it instead.
        retire_node(std::unique_ptr<AudioNode>(effect_samplers[track].release()));
    }
    if (graph_.lock_depth() == 0) collect_retired_nodes();
}

}  // namespace zendri
