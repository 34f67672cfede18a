// The control-thread setters of the live objects and the printing of a
// locked block. Every hand-over withdraws the object from the callback
// (publishes null), waits until no block holds it and only then changes or
// releases it on this thread.
#include <mutex>
#include <optional>
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/graph/node_ids.h"
#include "engine/hosting/plugin_node.h"
#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"
#include "engine/sampler/sfizz_node.h"

namespace zendri {
namespace {


}  // namespace

void AudioEngine::set_show_capture(std::shared_ptr<ShowCapture> capture) {
    // While installed the device callback is the capture's only producer; the
    // mark lets the host's own feed refuse itself meanwhile.
    if (capture && !capture->engine_claim.take(&live_))
        throw std::runtime_error("This show capture is in use by another engine (remove it there first).");
    if (capture) capture->set_installed(true);
    std::shared_ptr<ShowCapture> previous = live_.replace_capture(std::move(capture));
    if (previous) previous->set_installed(false);
}

void AudioEngine::set_show_return(std::shared_ptr<ShowReturn> ret) {
    OfflineRenderGuard guard(*this, "Soundcheck returns", OfflineRenderGuard::Mode::Rejecting);
    LivePlayer* const player = live_.player().get();
    if (ret && player && player->playing())
        throw std::invalid_argument("Stop stage playback before returning the take.");
    // One device plays a return: another engine's reader would take every
    // other block.
    if (ret && !ret->engine_claim.take(&live_))
        throw std::runtime_error("This soundcheck return is in use by another engine (remove it there first).");
    if (player) player->return_active.store(ret != nullptr, std::memory_order_release);
    live_.replace_return(std::move(ret));
}

void AudioEngine::set_live_player(std::shared_ptr<LivePlayer> player) {
    OfflineRenderGuard guard(*this, "Live show", OfflineRenderGuard::Mode::Rejecting);
    if (player && (player->sample_rate() != static_cast<int>(sample_rate()) ||
                   (player->song_count() == 0 && !player->has_launcher()) || player->in_use.load()))
        throw std::invalid_argument("Prepare a fresh set at the current device sample rate.");
    std::shared_ptr<LivePlayer> previous;
    {
        GraphLockScope lock(*this, GraphLockReason::DeviceReconfig, "Change Live show");
        if (player) {
            if (live_.player() && live_.player()->playing())
                throw std::runtime_error("Stop the playing show before replacing it.");
            if (!player->claim_for_show())
                throw std::invalid_argument("Prepare a fresh set at the current device sample rate.");
        }
        previous = live_.replace_player(std::move(player));
    }
    if (previous && midi_.input()) midi_.input()->set_live_control_source(0);
    previous.reset();  // the switch input, stage sync and songs go last, here
}

void AudioEngine::set_stage_sync(std::shared_ptr<StageSync> sync) {
    OfflineRenderGuard guard(*this, "Stage sync", OfflineRenderGuard::Mode::Rejecting);
    LivePlayer* const player = live_.player().get();
    if (!player) {
        if (sync) throw std::invalid_argument("Prepare the backing set before enabling show sync.");
        return;
    }
    if (sync) {
        // Held while the sync is read and sealed, as for a rig.
        std::lock_guard<ControlMutex> content(sync->control_mutex());
        const std::size_t songs = player->has_launcher() ? 1 : player->song_count();
        if (sync->sample_rate() != static_cast<int>(sample_rate()) || sync->song_count() != songs ||
            sync->ltc_output() >= output_channels())
            throw std::invalid_argument("The sync grid or timecode output does not match the prepared show.");
        // One player renders it. Sealed when first installed: one removed
        // earlier comes back sealed.
        if (!sync->engine_claim.take(&live_))
            throw std::runtime_error("This show sync is in use by another engine (remove it there first).");
        if (!sync->sealed()) sync->seal();
    }
    StageSync* const wanted = sync.get();
    std::shared_ptr<StageSync> previous;
    try {
        GraphLockHold hold(*this, GraphLockReason::DeviceReconfig, "Connect show sync");
        // The locked path still renders the published player: withdraw it first.
        live_.withdraw_player();
        previous = player->swap_stage_sync(std::move(sync));
        live_.republish_player();
    } catch (...) {
        if (wanted && wanted != player->stage_sync().get()) wanted->engine_claim.give_back(&live_);
        throw;
    }
    if (previous && previous != player->stage_sync()) previous->engine_claim.give_back(&live_);
}

void AudioEngine::set_live_midi(std::uint64_t source, int status, int number) {
    OfflineRenderGuard guard(*this, "Live controller", OfflineRenderGuard::Mode::Rejecting);
    if (!live_.player()) throw std::runtime_error("Prepare the show first.");
    std::unique_ptr<MidiInput> input = LivePlayer::open_switch(source, status, number);
    {
        GraphLockScope lock(*this, GraphLockReason::DeviceReconfig, "Bind Live switch");
        live_.withdraw_player();
        live_.player()->swap_switch(input, source, status, number);
        live_.republish_player();
    }
    if (midi_.input()) midi_.input()->set_live_control_source(source);
    input.reset();  // the previous switch input
}

void AudioEngine::set_live_rig(std::shared_ptr<LiveRig> rig) {
    OfflineRenderGuard guard(*this, "Prepare live instruments", OfflineRenderGuard::Mode::Rejecting);
    // The installed rig again: its taps are in the graph already, under their ids.
    if (rig && rig == live_.rig()) return;
    // Held while the rig is read and sealed: a host thread adding to it
    // meanwhile lands before the seal or is refused.
    std::unique_lock<ControlMutex> content;
    if (rig) {
        content = std::unique_lock<ControlMutex>(rig->control_mutex());
        const int needed = rig->required_inputs();
        if (needed > 0 && (!input_enabled() || input_channels() < needed))
            throw std::invalid_argument("Open an interface with the inputs this patch requires.");
        if (live_.player() && live_.player()->playing())
            throw std::runtime_error("Stop before replacing the live instrument rig.");
    }
    // Its taps join one graph under that engine's ids.
    if (rig && !rig->engine_claim.take(&live_))
        throw std::runtime_error("This live instrument rig is in use by another engine (remove it there first).");
    std::optional<GraphLockHold> hold;
    std::vector<std::uint32_t> added;
    try {
        hold.emplace(*this, GraphLockReason::DeviceReconfig, "Change live instrument rig");
        if (rig) {
            const std::uint64_t used = rig->instrument_tracks() | rig->routed_tracks();
            for (std::uint32_t t = 0; t < 64; ++t) {
                if (!(used >> t & 1)) continue;
                if (!graph->find_node(node_ids::fx_input(t)))
                    throw std::invalid_argument("Prepare all referenced Studio tracks before using this rig.");
                if (!(rig->instrument_tracks() >> t & 1)) continue;
                const bool plugin = plugins_.track_instrument(t) != nullptr;
                const bool sampler = t < track_samplers.size() && track_samplers[t] && track_samplers[t]->loaded;
                if (!plugin && !sampler) throw std::invalid_argument("A required Studio instrument is unavailable.");
            }
            // Sealed only once accepted: a refused rig still takes cues. One
            // removed earlier comes back sealed, with its taps.
            if (!rig->sealed()) rig->seal();
            for (const auto& tap : rig->taps()) {
                tap->id = node_ids::take_runtime(next_node_id);
                if (tap->id == node_ids::kNone) throw std::runtime_error("The engine's node ids are spent.");
                graph->add_node(tap.get());
                added.push_back(tap->id);
                graph->connect(tap->id, node_ids::fx_input(static_cast<std::uint32_t>(tap->track())));
            }
        }
    } catch (...) {
        for (std::uint32_t id : added) graph->remove_node(id);
        if (rig) rig->engine_claim.give_back(&live_);
        throw;
    }
    std::shared_ptr<LiveRig> previous = live_.rig();
    if (previous) {
        release_rig_notes(*previous, 0);
        for (const auto& tap : previous->taps()) graph->remove_node(tap->id);
    } else if (rig) {
        live_.save_monitoring(input_monitoring());
    }
    live_.install_rig(rig);
    if (rig && rig->routed_tracks())
        set_input_monitoring(false);
    else if (previous)
        set_input_monitoring(live_.saved_monitoring());
    hold->release();
    previous.reset();
}

void AudioEngine::release_live_rig_source(std::uint64_t source_id) {
    if (LiveRig* rig = live_.published_rig()) release_rig_notes(*rig, source_id);
}

// Releases go straight to the track's instrument, never through the MIDI
// output router: the rig sent the attacks there.
void AudioEngine::release_rig_notes(LiveRig& rig, std::uint64_t source_id) {
    rig.release(source_id, [&](const LiveRig::Held& held, int track, bool pedal) {
        ScheduledEvent se;
        se.type = pedal ? EventType::CC : EventType::NoteOff;
        se.channel = held.channel;
        se.data1 = pedal ? 64 : held.note;
        se.data2 = 0;
        se.group = held.group;
        se.source_id = held.source;
        se.track_index = track;
        se.note_id = -1;
        se.precise_value = -1.0;
        se.controller_lane_default = -1;
        const auto t = static_cast<std::size_t>(track);
        if (plugins_.track_instrument(t))
            plugins_.track_instrument(t)->handle_event(se, 0, false);
        else if (t < track_samplers.size() && track_samplers[t])
            track_samplers[t]->handle_event(se, 0, false);
    });
}

std::vector<float> AudioEngine::render_locked_device_block(std::size_t frames, const std::vector<float>& input,
                                                           int input_channel_count, std::int64_t host_time_ns) {
    if (graph_.lock_depth() < 1)
        throw std::runtime_error("Lock the audio graph before printing a locked block.");
    // The buffers below hold frames × channels samples: a count past the
    // engine block would wrap that product.
    frames = printable_block_frames("print_locked_stage_block", frames);
    // The live objects read the input by frames and channels: it must hold them.
    if (!input.empty() && (input_channel_count < 1 || input_channel_count > 128 ||
                           input.size() != frames * static_cast<std::size_t>(input_channel_count)))
        throw std::invalid_argument("Test input must contain frames * channels samples");
    const float* in = input.empty() ? nullptr : input.data();
    live_.capture_input(in, frames, input_channel_count, false);
    std::vector<float> out(frames * static_cast<std::size_t>(std::max(output_channels(), 0)), 0.0f);
    locked_live_block(out.data(), frames, in, input_channel_count, host_time_ns);
    return out;
}

}  // namespace zendri
