#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

class AudioEngine;
struct HostTransportBlock;

// A host mix gesture on a strip parameter, as carried by the gesture command.
enum class MixGesture : std::uint8_t {
    Begin = 0,  // a gesture starts
    Set = 1,    // the gesture's value moves
    End = 2,    // the gesture is released
    Clear = 3,  // all gestures dropped (through the generation counter, never given to a strip)
};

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
    // track's curves, through the binder the engine installs.
    void bind(AudioEngine& engine, bool on) const;
    // The entry of `track`, or null.
    const TrackMixCurves* find(std::int32_t track) const noexcept;
};

// The engine owns the strips this timeline binds; it installs the function
// that does the binding (the timeline library cannot call the engine).
using TrackMixBinder = void (*)(AudioEngine& engine, const TrackMixTimeline& timeline, bool on);
void set_track_mix_binder(TrackMixBinder binder) noexcept;

// One constant-value stretch of a block: frames [start, end).
struct TrackMixSpan {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    float gain = 0.0f;
    float pan = 0.0f;
};

// State of a channel strip's walk through its curves within one block.
// Yields constant-value spans: the automation is stepwise, so a block splits
// only where a point falls inside it.
struct TrackMixSpans {
    // lanes: bit 0 follows the gain lane, bit 1 the pan lane. `delay` is the
    // strip's accumulated latency: the strip hears the timeline that late.
    TrackMixSpans(const TrackMixCurves* curves, const HostTransportBlock* block, std::int64_t delay,
                  std::uint64_t frames, float gain, float pan, unsigned lanes) noexcept;

    // Fills the next span; false once the block is exhausted.
    bool next(TrackMixSpan& span) noexcept;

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

private:
    const TrackMixPoint* gain_points_ = nullptr;
    const TrackMixPoint* pan_points_ = nullptr;
};

// Index of the first point strictly after `sample` (the points before it are
// the ones in force).
std::size_t track_mix_first_after(const std::vector<TrackMixPoint>& points, std::int64_t sample) noexcept;

// A manual mix gesture's hold on one strip parameter (gain or pan).
struct TrackMixManual {
    static constexpr std::uint8_t kGlideFrames = 64;

    float value = 0.0f;   // the value last produced
    float target = 0.0f;
    std::uint8_t ramp = 0;  // glide steps left
    bool held = false;

    // `current` is the value the parameter has now (automation or fader); a
    // Begin on an idle record glides from it.
    void set(MixGesture gesture, float new_target, float current) noexcept;
    // One frame: `x` is the automation (or fader) value for that frame.
    float advance(float x) noexcept;
    bool busy() const noexcept { return held || ramp != 0; }
};

}  // namespace zendri
