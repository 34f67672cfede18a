// One host block through the amp runtime, shared by the VST3 and CLAP
// adapters.
#pragma once

#include <cstdint>

#include "amp/native/amp_api.h"

namespace zendri::amp {

// Drops the enables among `events` that a sound may lack (a cabinet or an
// input calibration switched on), keeping the others in order; answers how
// many are kept.
inline std::uint32_t without_enables(zendri_amp_event* events, std::uint32_t count) {
    constexpr std::uint32_t kCabinetEnabled = 0x4001, kCalibrationEnabled = 0x5001;
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const zendri_amp_event& e = events[i];
        if ((e.id == kCabinetEnabled || e.id == kCalibrationEnabled) && e.value != 0.0f) continue;
        events[kept++] = e;
    }
    return kept;
}

// The runtime renders nothing for a block whose events it refuses as a whole
// (answer 1): an enable the current sound cannot honour (a cabinet or an
// input calibration it lacks), or a value the host may send but the runtime
// does not take. A host would hear a dropout for a legal value, so the block
// is rendered again without those enables, then without the one event whose
// absence lets it through (a refused block costs the runtime only its check,
// tried for at most kEventsTriedOneByOne events), else without any of its
// events. Only what is left out is lost, as a refused edit is, and `dropped`
// (when given) grows by its count. `events` is the block's own list
// (audio.events), reordered in place. Real-time safe.
inline constexpr std::uint32_t kEventsTriedOneByOne = 64;

inline std::uint32_t process_block(const zendri_amp_api& api, zendri_amp_instance* instance, zendri_amp_audio& audio,
                                   zendri_amp_event* events, std::uint64_t* dropped = nullptr) {
    std::uint32_t status = api.process(instance, &audio);
    if (status != ZENDRI_AMP_INVALID_ARGUMENT || audio.event_count == 0) return status;
    const std::uint32_t all = audio.event_count;
    const auto count_dropped = [&] {
        if (dropped) *dropped += all - audio.event_count;
    };
    const std::uint32_t kept = without_enables(events, audio.event_count);
    if (kept < audio.event_count) {
        audio.event_count = kept;
        status = api.process(instance, &audio);
        if (status != ZENDRI_AMP_INVALID_ARGUMENT || kept == 0) {
            count_dropped();
            return status;
        }
    }
    if (kept <= kEventsTriedOneByOne) {
        // Each event in turn is moved to the end and left out; the order of
        // the others (by frame) stays as it was.
        for (std::uint32_t i = kept; i-- > 0;) {
            const zendri_amp_event out = events[i];
            for (std::uint32_t j = i; j + 1 < kept; ++j) events[j] = events[j + 1];
            events[kept - 1] = out;
            audio.event_count = kept - 1;
            status = api.process(instance, &audio);
            if (status != ZENDRI_AMP_INVALID_ARGUMENT) {
                count_dropped();
                return status;
            }
            for (std::uint32_t j = kept - 1; j > i; --j) events[j] = events[j - 1];
            events[i] = out;
        }
    }
    audio.event_count = 0;
    count_dropped();
    return api.process(instance, &audio);
}

// A host's flush (a block of no frames, or its parameter flush between
// blocks) meets the same refusal: the enables the sound cannot honour are
// dropped and the rest of their chunk goes in, as a rendered block keeps
// them. The events go in chunks of the flush entry's limit, all at frame 0;
// `events` is reordered in place. The first failure ends the flush and is
// answered. Given `dropped`, a chunk still refused goes in one event at a
// time, as a rendered block leaves out only what the sound refuses, and
// `dropped` grows by every event left out, the enables and what a failure
// ends too. Real-time safe.
inline std::uint32_t flush_events(const zendri_amp_api& api, zendri_amp_instance* instance, zendri_amp_event* events,
                                  std::uint32_t count, std::uint64_t* dropped = nullptr) {
    for (std::uint32_t i = 0; i < count; ++i) events[i].frame = 0;
    for (std::uint32_t first = 0; first < count; first += ZENDRI_AMP_MAX_EVENTS) {
        const std::uint32_t n = count - first < ZENDRI_AMP_MAX_EVENTS ? count - first : ZENDRI_AMP_MAX_EVENTS;
        std::uint32_t status = api.flush(instance, events + first, n);
        std::uint32_t accounted = 0;  // of the chunk: in, or counted as left out
        if (status == ZENDRI_AMP_INVALID_ARGUMENT) {
            const std::uint32_t kept = without_enables(events + first, n);
            if (dropped) *dropped += n - kept;
            accounted = n - kept;
            if (kept < n) status = kept == 0 ? ZENDRI_AMP_OK : api.flush(instance, events + first, kept);
            if (status == ZENDRI_AMP_INVALID_ARGUMENT && dropped) {
                status = ZENDRI_AMP_OK;
                for (std::uint32_t j = 0; j < kept; ++j, ++accounted) {
                    const std::uint32_t one = api.flush(instance, events + first + j, 1);
                    if (one == ZENDRI_AMP_INVALID_ARGUMENT) {
                        ++*dropped;
                    } else if (one != ZENDRI_AMP_OK) {
                        status = one;
                        break;
                    }
                }
            }
        }
        if (status != ZENDRI_AMP_OK) {
            if (dropped) *dropped += count - first - accounted;
            return status;
        }
    }
    return ZENDRI_AMP_OK;
}

}  // namespace zendri::amp
