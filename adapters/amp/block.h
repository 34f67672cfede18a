// One host block through the amp runtime, shared by the VST3 and CLAP
// adapters.
#pragma once

#include <cstdint>

#include "amp/native/amp_api.h"

namespace zendri::amp {

// The runtime renders nothing for a block whose events it refuses as a whole
// (answer 1): an enable the current sound cannot honour (a cabinet or an
// input calibration it lacks), or a value the host may send but the runtime
// does not take. A host would hear a dropout for a legal value, so the block
// is rendered again without those enables, then without any of its events;
// the refused events are lost, as a refused edit is. `events` is the block's
// own list (audio.events), reordered in place. Real-time safe.
inline std::uint32_t process_block(const zendri_amp_api& api, zendri_amp_instance* instance, zendri_amp_audio& audio,
                                   zendri_amp_event* events) {
    constexpr std::uint32_t kCabinetEnabled = 0x4001, kCalibrationEnabled = 0x5001;
    std::uint32_t status = api.process(instance, &audio);
    if (status != ZENDRI_AMP_INVALID_ARGUMENT || audio.event_count == 0) return status;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < audio.event_count; ++i) {
        const zendri_amp_event& e = events[i];
        if ((e.id == kCabinetEnabled || e.id == kCalibrationEnabled) && e.value != 0.0f) continue;
        events[kept++] = e;
    }
    if (kept < audio.event_count) {
        audio.event_count = kept;
        status = api.process(instance, &audio);
        if (status != ZENDRI_AMP_INVALID_ARGUMENT || kept == 0) return status;
    }
    audio.event_count = 0;
    return api.process(instance, &audio);
}

}  // namespace zendri::amp
