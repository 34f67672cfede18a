// Hand-offs carrying audio-clip state: one clip's new warp (pre-primed so it
// can take over seamlessly at a chosen block) and the audible set of all
// clips.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "engine/core/audio_engine.h"
#include "engine/core/handoff_claim.h"
#include "engine/media/audio_file_node.h"
#include "engine/media/audio_stream.h"
#include "engine/media/media_pins.h"
#include "engine/media/warp_spare.h"

namespace zendri {

// Prepares the warp on the control side, primes it if possible, then hands it over. False means an
// unknown node, a streamed file that could not be loaded, or a refusal by prepare_warp(); in the
// last case the publishing step still runs.
bool AudioEngine::cmd_set_clip_warp(std::uint32_t node_id, const std::vector<std::pair<double, double>>& anchors,
                                    bool preserve_pitch, double pitch_semitones) {
    OfflineRenderGuard guard(*this, "cmd_set_clip_warp", OfflineRenderGuard::Mode::Rejecting);
    AudioFileNode* node = audio_file_node(node_id);
    if (!node) return false;
    // A node with a cursor gets its whole file in memory before it is given anchors; an empty
    // anchor list skips this.
    if (node->cursor && !anchors.empty() && !hold_streamed_node(node)) return false;
    const bool prepared = node->prepare_warp(anchors, preserve_pitch, pitch_semitones);
    if (node->spare) {
        node->spares_enabled = device_.realtime_block_flag();
        media_.warp_primer().watch(node->spare);
    }
    // Has to come before publishing: once the hand-off is pending, the block side may read the
    // preprimed flag and its target frame.
    if (prepared) preprime_published_warp(node);
    publish_prepared_clip_warp(node);
    return prepared;
}

// One attempt: returns false when the node could not prime at all.
bool AudioEngine::preprime_once(AudioFileNode& node, std::int64_t block, double block_us) {
    // The lead is counted in blocks and capped at about 50 ms, but never below 2. With 256 frames
    // at 48 kHz a block lasts 5333 µs, so the cap is 10; a priming cost of 12000 µs rounds up to 3
    // blocks, and one spare block makes the lead 4, or 1024 frames.
    const std::int64_t lead_max = std::max<std::int64_t>(2, static_cast<std::int64_t>(std::ceil(50000.0 / block_us)));
    const auto estimate = static_cast<std::int64_t>(std::ceil(media_.warp_prime_cost_us() / block_us));
    const std::int64_t lead = estimate < 1 ? 2 : std::min(lead_max, estimate + 1);
    // Both counters are read before priming starts, so a jump of the transport during it leaves
    // these values out of date and can be noticed afterwards.
    const std::uint64_t seeks = transport->discontinuity.load(std::memory_order_acquire);
    const std::uint64_t loops = transport->loop_iteration.load(std::memory_order_acquire);
    const std::int64_t target = transport->position_samples + lead * block;
    const auto started = std::chrono::steady_clock::now();
    const bool ok = node.preprime_pending_warp(target, seeks, loops);
    const double took =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    // Noted before the result is looked at, so a failed attempt also feeds the cost estimate.
    media_.note_warp_prime(took);
    return ok;
}

// The target must lie at least one whole block ahead. With a target of 10240 and blocks of 256,
// position 9984 is still in time and 9985 is too late. A changed discontinuity or loop counter
// makes the target worthless wherever the position stands.
bool AudioEngine::preprime_is_stale(const AudioFileNode& node, std::int64_t block) const {
    return transport->position_samples + block > node.preprime_frame ||
           transport->discontinuity.load(std::memory_order_acquire) !=
               static_cast<std::uint64_t>(node.preprime_seek_count) ||
           transport->loop_iteration.load(std::memory_order_acquire) !=
               static_cast<std::uint64_t>(node.preprime_loop_count);
}

void AudioEngine::preprime_published_warp(AudioFileNode* node) {
    if (!node) return;
    // Cleared first, because a flag left from an earlier warp would make the block side wait for
    // an old target on any of the early returns below.
    node->preprimed = false;
    // Priming aims at a future position, so it needs a transport that is moving towards one. The
    // sample rate is tested here because it is the divisor for the block length below.
    if (!device_.is_running() || !device_.has_stream() || !transport->is_playing ||
        transport->count_in_hold || graph_.lock_depth() != 0 ||
        !(transport->sample_rate > 0.0))
        return;
    const std::int64_t block = block_frames() > 0 ? block_frames() : 256;
    const double block_us = static_cast<double>(block) * 1000000.0 / transport->sample_rate;
    if (!preprime_once(*node, block, block_us)) return;
    if (!preprime_is_stale(*node, block)) return;
    // The transport moved past the target while priming: one more try with
    // the updated cost estimate, else the warp lands unprimed.
    node->preprimed = false;
    if (!preprime_once(*node, block, block_us)) return;
    // No third attempt: a target missed twice drops the flag, and the warp is then applied without
    // waiting.
    if (preprime_is_stale(*node, block)) node->preprimed = false;
}

// Replaces a node's streamed file with fully decoded samples. True also covers a null node and one
// that has no streamed file; false means the file could not be read, and the node is then left as
// it was.
bool AudioEngine::hold_streamed_node(AudioFileNode* node) {
    if (!node) return true;
    const std::shared_ptr<StreamedAudioFile> file = node->streamed_file();
    if (!file) return true;
    std::shared_ptr<const std::vector<float>> media = media_.find_media(file->path);
    if (!media) {
        std::vector<float> decoded;
        AudioFileInfo info{};
        if (!AudioFileReader::read(file->path, decoded, info)) return false;
        media = std::make_shared<const std::vector<float>>(std::move(decoded));
    }
    // Must precede load_held(), since the move there can leave this pointer empty.
    media_.keep_media(file->path, media);
    // Taken after lookup and decoding, so the slow file work does not hold the graph lock.
    GraphLockScope lock(*this, GraphLockReason::TrackSetup, "hold_streamed_node");
    node->load_held(std::move(media));
    return true;
}

void AudioEngine::publish_prepared_clip_warp(AudioFileNode* node) {
    if (!node) return;
    // Held across the check, the staging and the hand-off, so that two publishers cannot mix their
    // steps. The check comes first because staging would replace the warp that a pending hand-off
    // is still to apply.
    std::lock_guard<ControlMutex> lock(control_mutex_);
    refuse_if_pending(clip_warp_pending, "clip-warp");
    media_.stage_warp(node);
    hand_off(clip_warp_pending, &AudioEngine::apply_pending_clip_warp, GraphLockReason::TimelineSwap,
             "publish_prepared_clip_warp");
}

void AudioEngine::apply_clip_warp(bool primed) {
    media_.apply_staged_warp(primed);
    // Raised after the warp is in place; whoever reads the new number with acquire order also sees
    // the applied state.
    clip_warp_generation.fetch_add(1, std::memory_order_release);
}

// The route given to hand_off(): it applies the warp as unprimed, whatever the node's preprimed
// flag says.
void AudioEngine::apply_pending_clip_warp() { apply_pending_clip_warp_now(false); }

void AudioEngine::apply_pending_clip_warp_now(bool primed) {
    claim(clip_warp_pending, [&] { apply_clip_warp(primed); });
}

void AudioEngine::apply_pending_clip_warp_at_block() {
    if (clip_warp_pending.load(std::memory_order_acquire) != 1) return;
    const AudioFileNode* node = media_.staged_warp();
    if (node && node->preprimed && transport->is_playing) {
        const bool same_run = transport->discontinuity.load(std::memory_order_acquire) ==
                                  static_cast<std::uint64_t>(node->preprime_seek_count) &&
                              transport->loop_iteration.load(std::memory_order_acquire) ==
                                  static_cast<std::uint64_t>(node->preprime_loop_count);
        // The primed stretcher fits one block exactly: wait for it while the
        // transport runs on towards it uninterrupted.
        if (same_run && transport->position_samples < node->preprime_frame) return;
        // With a target of 10240, position 9984 has returned above and stays pending, 10240
        // applies the warp primed, and 10300 applies it unprimed. A seek or loop change also
        // applies it at once, unprimed.
        apply_pending_clip_warp_now(same_run && transport->position_samples == node->preprime_frame);
        return;
    }
    apply_pending_clip_warp_now(false);
}

bool AudioEngine::cmd_publish_audio_clip_gates(const std::vector<std::uint32_t>& audible_ids) {
    OfflineRenderGuard guard(*this, "cmd_publish_audio_clip_gates", OfflineRenderGuard::Mode::Rejecting);
    refuse_if_pending(clip_gates_pending, "audio-clip gate");
    const std::unordered_set<std::uint32_t> audible(audible_ids.begin(), audible_ids.end());
    // Every id is checked before anything is staged, so one unknown id leaves the current gates
    // untouched.
    for (const std::uint32_t id : audible)
        if (!audio_file_node(id)) return false;
    media_.stage_gates(audible);
    hand_off(clip_gates_pending, &AudioEngine::apply_pending_audio_clip_gates, GraphLockReason::TrackSetup,
             "cmd_publish_audio_clip_gates");
    return true;
}

void AudioEngine::apply_pending_audio_clip_gates() {
    claim(clip_gates_pending, [&] {
        // A transition needs playing blocks to carry it through; with the stream or transport
        // stopped, the gates are set directly.
        const bool ramp = device_.is_running() && device_.has_stream() && transport->is_playing;
        for (const auto& [node, audible] : media_.staged_gates()) {
            if (ramp)
                node->begin_audibility_transition(audible);
            else
                node->set_audible_immediate(audible);
        }
        // Raised once for the whole set, after the last node has changed, not once per clip.
        audio_clip_gate_generation.fetch_add(1, std::memory_order_release);
    });
}

}  // namespace zendri

namespace zendri {

// Reports 0 while no primer is open, as does the scan count below.
std::uint64_t AudioEngine::warp_primer_jobs() const {
    return media_.open_warp_primer() ? media_.open_warp_primer()->primes_run() : 0;
}

std::uint64_t AudioEngine::warp_primer_scans() const {
    return media_.open_warp_primer() ? media_.open_warp_primer()->scans() : 0;
}

}  // namespace zendri
