#pragma once
#include <atomic>

#include "engine/timeline/ordered_field.h"
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/graph/audio_node.h"
#include "engine/graph/mix_kernels.h"
#include "engine/timeline/mixer_dsp.h"
#include "engine/timeline/send_pan.h"
#include "engine/timeline/track_mix.h"

namespace zendri {

class Transport;

// The last node of a track: fader gain and pan, mute and solo silencing,
// gain and pan automation followed sample-accurately, live mix gestures and
// the track's level meters. On key duty it also produces a post-fader key
// that ignores the mute.
class ChannelStrip : public AudioNode {
public:
    ChannelStrip();
    ~ChannelStrip() override;

    void process(AudioBuffer& buffer, size_t frames) override;
    int strip_kind() const override { return 1; }
    void set_key_duty(bool on, AudioNode* partner) override;
    void reserve_key_buffer(size_t floats) override;
    bool key_feed_active() const override { return key_partner != nullptr; }
    const float* key_buffer() const override { return key_feed_valid ? key_feed.data() : nullptr; }
    bool audible() const override;
    void refresh_gain_target() override { audibility_hold = 0; }

    // Any thread; the audio thread recomputes the pan gains when it sees a new pan.
    void set_pan(float value) noexcept { pan.store(value, std::memory_order_relaxed); }

    // Audio thread. Parameter 0 gain, 1 pan; `generation` is the engine's
    // gesture generation counter and `generation_value` its value when the
    // gesture was sent.
    void mix_gesture(std::uint8_t parameter, float value, MixGesture gesture,
                     const std::atomic<std::uint32_t>& generation, std::uint32_t generation_value,
                     const Transport& transport) noexcept;

    // Fills `out` for the sends of this track; returns whether the sends must
    // follow the pan lane or a pan gesture (out.active).
    bool snapshot_send_pan(SendPan& out) const noexcept;

    const TrackMixCurves* curves = nullptr;
    const HostTransportBlock* transport_block = nullptr;
    TrackMixManual manual_gain, manual_pan;
    std::uint8_t gesture_active = 0;
    const std::atomic<std::uint32_t>* gesture_generation = nullptr;
    std::uint32_t gesture_generation_seen = 0;
    float left_gain = 0.70710677f, right_gain = 0.70710677f;  // strip pan law of pan_of_gains
    OrderedField<float> gain{1.0f};
    OrderedField<float> pan{0.0f};
    std::uint64_t audibility_hold = 0;  // frames the strip keeps playing although muted
    OrderedField<std::uint8_t> muted{0};
    OrderedField<std::uint8_t> solo{0};
    std::atomic<std::uint8_t> effectively_muted{0};  // silenced by another track's solo
    std::atomic<std::uint32_t> midi_channel{0};
    double sample_rate = 44100.0;
    std::uint32_t insert_latency = 0;
    std::uint32_t compensation_delay = 0;
    AudioNode* key_partner = nullptr;  // the track's channel effect input while on key duty
    std::vector<float> key_feed;
    std::uint8_t key_feed_valid = 0;
    StereoMeter meter;
    // The track's sources sum and its gain and pan scale: past float range a
    // sample leaves neither into the meter nor onward (the engine counts with
    // the master).
    SampleGuard guard;

private:
    bool generation_stale() const noexcept;
    void refresh_pan_gains(float p) noexcept;
    // Gain and pan of `src` into `dst` (which may be the same buffer), with the
    // given gesture records; with spans it follows the curves.
    void render(const float* src, float* dst, size_t frames, TrackMixManual& mg, TrackMixManual& mp, bool spans,
                float static_gain, float static_pan) const noexcept;

    float pan_of_gains_ = 0.0f;
};

}  // namespace zendri
