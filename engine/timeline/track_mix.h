#pragma once

#include <cstdint>
#include <vector>

namespace zendri {

class AudioEngine;

// From this sample on the parameter has this value (step automation).
struct TrackMixPoint {
    std::int64_t sample_position = 0;
    float value = 0.0f;
};

// Gain (linear fader gain 0..1.2700001) and pan (-1..1) automation of one
// track, each sorted by sample with no two points at one sample.
struct TrackMixCurves {
    std::int32_t track = 0;
    std::vector<TrackMixPoint> gain;
    std::vector<TrackMixPoint> pan;
};

// Per-track mix automation that channel strips read sample-accurately
// instead of receiving it as dispatched events. Ordered by track.
struct TrackMixTimeline {
    std::vector<TrackMixCurves> curves;

    // Points (on) or detaches (off) the engine's channel strips at their
    // track's curves. Channel strips do not exist yet, so this attaches
    // nothing for now; schedulers already call it at the right moments.
    void bind(AudioEngine& engine, bool on);
};

// One constant-value stretch of a block: frames [start, end).
struct TrackMixSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    float gain = 0.0f;
    float pan = 0.0f;
};

// State of a channel strip's walk through its curves within one block.
struct TrackMixSpans {
    std::uint64_t gain_cursor = 0;
    std::uint64_t gain_end = 0;
    float gain = 0.0f;
    std::uint64_t pan_cursor = 0;
    std::uint64_t pan_end = 0;
    float pan = 0.0f;
    std::int64_t origin = 0;  // timeline sample of the block's first frame as the strip hears it
    std::uint64_t next_start = 0;
    std::uint64_t frames = 0;
    std::uint64_t cut = 0;  // frames before the loop end, else frames
};

// A manual mix gesture's hold on one strip parameter (gain or pan).
struct TrackMixManual {
    float value = 0.0f;   // the value last produced
    float target = 0.0f;
    std::uint8_t ramp = 0;  // glide steps left
    bool held = false;
};

}  // namespace zendri
