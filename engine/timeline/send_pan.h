#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/graph/audio_node.h"

namespace zendri {

struct TrackMixCurves;
struct HostTransportBlock;

// Snapshot of a strip's pan state that the graph applies while summing one of
// its sends (unity at centre).
struct SendPan final : SendLaw {
    float left = 1.0f, right = 1.0f;  // static send gains while not active
    const TrackMixCurves* curves = nullptr;
    const HostTransportBlock* transport_block = nullptr;
    int32_t latency = 0;
    float pan = 0.0f;
    float manual_value = 0.0f, manual_target = 0.0f;
    uint8_t manual_ramp = 0;
    uint8_t manual_held = 0;
    uint8_t active = 0;  // the send follows the pan lane or a pan gesture

    // With the edge gain ramp and the send pan law.
    void add(float* destination, const float* source, size_t frames, float& gain_current, float gain_target,
             unsigned& ramp_left) const override;
};

// Strip pan law: equal power, -3 dB at centre. The strip keeps its pan as
// set; the law takes it held to -1..1 (held_pan), where no side turns over.
void strip_pan_gains(float pan, float& left, float& right) noexcept;

// Send pan law: unity at centre, +3 dB hard to one side (the pan held alike).
void send_pan_gains(float pan, float& left, float& right) noexcept;

}  // namespace zendri
