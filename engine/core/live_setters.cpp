// The control-thread setters of the show return and the stage sync.
#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/live/live_player.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"

namespace zendri {

void AudioEngine::set_show_return(std::shared_ptr<ShowReturn> ret) {
    OfflineRenderGuard guard(*this, "Soundcheck returns", OfflineRenderGuard::Mode::Rejecting);
    // The player cannot play yet, so there is no playing show to refuse or
    // to silence while the return is active.
    show_return.replace(std::move(ret));
}

void AudioEngine::set_stage_sync(std::shared_ptr<StageSync> sync) {
    OfflineRenderGuard guard(*this, "Stage sync", OfflineRenderGuard::Mode::Rejecting);
    if (!live_player) {
        if (sync) throw std::invalid_argument("Prepare the backing set before enabling show sync.");
        return;
    }
    if (sync) {
        if (sync->sample_rate() != static_cast<int>(sample_rate) || sync->ltc_output() >= output_channels)
            throw std::invalid_argument("The sync grid or timecode output does not match the prepared show.");
        sync->seal();
    }
    // Until the player takes its sync into its render, the engine keeps it.
    stage_sync.replace(std::move(sync));
}

}  // namespace zendri
