#pragma once
#include <atomic>

#include "engine/timeline/ordered_field.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/audio_node.h"
#include "engine/graph/mix_kernels.h"
#include "engine/timeline/device_output_tap.h"
#include "engine/timeline/mixer_dsp.h"

namespace zendri {

// Balance law of a bus (linear, unity at centre): pan > 0 lowers the left
// side, pan < 0 the right; never a boost (the pan held to -1..1).
void bus_balance_gains(float pan, float& left, float& right) noexcept;

// A mix bus: gain and balance, mute and solo silencing, level meters and an
// output tap that takes the block out of the graph when the bus plays on a
// device output pair. On key duty it keeps producing a post-fader key while a
// solo silences it, fading its audible output instead.
class BusNode : public AudioNode {
public:
    BusNode();
    ~BusNode() override;

    void process(AudioBuffer& buffer, size_t frames) override;
    void process_for_keys(AudioBuffer& buffer, size_t frames);
    void clear_meters() noexcept { meter.clear(); }
    void store_meters(float peak_left, float peak_right, float sum_squares_left, float sum_squares_right,
                      size_t frames) noexcept;

    int strip_kind() const override { return 3; }
    void set_key_duty(bool on, AudioNode* partner) override;
    void reserve_key_buffer(size_t floats) override;
    void set_solo_muted(bool solo_silenced) override { key_solo_muted = solo_silenced; }
    void refresh_key_feed() override;
    bool key_feed_active() const override { return key_feed_on; }
    const float* key_buffer() const override { return key_written ? key_feed.data() : nullptr; }
    bool audible() const override;
    // On key duty only a mute ends its key; a solo fades it from the mix.
    bool plays_nothing() const noexcept override { return key_duty ? muted.load(std::memory_order_relaxed) != 0 : silenced(); }
    void refresh_gain_target() override { fade_gain = key_solo_muted ? 0.0f : 1.0f; }

    // Control side, while the bus is not processed: sizes and clears the
    // delay ring (the delay is limited to the ring).
    void prepare_delay_ring(std::uint64_t ring_frames);

    OrderedField<float> gain{1.0f};
    OrderedField<float> pan{0.0f};  // balance, -1..1
    OrderedField<std::uint8_t> muted{0};
    OrderedField<std::uint8_t> solo{0};
    std::atomic<std::uint8_t> effectively_muted{0};
    // Sends into this bus follow their track's pan (a flag per bus, so no bus
    // count can run out of room for it).
    std::atomic<std::uint8_t> follow_pan{0};
    std::string label;
    double sample_rate = 44100.0;
    std::uint32_t insert_latency = 0;
    std::vector<float> delay_ring;  // stereo frames
    std::uint64_t delay_ring_frames = 0;
    std::uint64_t compensation_delay = 0;
    std::uint64_t delay_write_index = 0;
    DeviceOutputTap output_tap;
    std::uint8_t key_duty = 0;
    std::uint8_t key_solo_muted = 0;
    std::uint8_t key_feed_on = 0;
    std::uint8_t key_written = 0;
    float fade_gain = 1.0f;
    std::vector<float> key_feed;
    std::uint8_t sidechain_source_type = 0;
    std::uint32_t sidechain_source_id = 0;
    StereoMeter meter;
    // Sends sum and the bus's gain scales: past float range a sample leaves
    // neither into the meter nor onward (the engine counts with the master).
    SampleGuard guard;

private:
    bool silenced() const noexcept;
    void silence(AudioBuffer& buffer, size_t frames) noexcept;
    void apply_gain(float* samples, size_t frames) const noexcept;
};

}  // namespace zendri
