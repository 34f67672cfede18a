#pragma once
// The room of a sampler node: a comb/allpass reverb and a multi-voice chorus
// added to the node's dry stereo pair in place. Used only by its node's audio
// thread; delay lines are sized in prepare, so process never allocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zendri {

// A track's sampler space settings, copied whole.
struct SpaceParams {
    bool enabled = false;
    float reverb_send = 0.0f;
    float reverb_level = 0.0f;
    float reverb_room = 0.5f;
    float reverb_damp = 0.3f;
    float reverb_width = 1.0f;
    bool chorus_enabled = false;
    float chorus_level = 0.0f;
    float chorus_depth_ms = 3.6f;
    float chorus_rate_hz = 0.3f;
    std::int32_t chorus_voices = 4;

    bool operator==(const SpaceParams&) const = default;
};

class ScoreSpace {
public:
    struct Comb {
        std::vector<float> line;
        std::size_t index = 0;
        float filter_store = 0.0f;
    };
    struct Allpass {
        std::vector<float> line;
        std::size_t index = 0;
    };

    void prepare(double rate);
    void reset();
    void set_params(const SpaceParams& p);
    void update_reverb_coeffs();
    void update_chorus_coeffs();
    bool is_passthrough() const;
    bool is_quiescent() const;
    void advance_idle(std::size_t frames);
    void process(float* left, float* right, std::size_t frames);

    bool reverb_active() const;
    bool chorus_active() const;

    std::array<Comb, 8> combs_left, combs_right;
    std::array<Allpass, 4> allpasses_left, allpasses_right;
    float feedback = 0.0f, damp1 = 0.0f, damp2 = 0.0f, wet1 = 0.0f, wet2 = 0.0f, input_gain = 0.0f;
    std::vector<float> chorus_left, chorus_right;
    std::size_t chorus_write_index = 0;
    double lfo_phase = 0.0;
    double lfo_increment = 0.0;
    float base_delay = 0.0f;
    float depth_half = 0.0f;
    float voice_gain = 0.0f;
    SpaceParams params;
    double sample_rate = 44100.0;
    bool prepared = false;
};

}  // namespace zendri
