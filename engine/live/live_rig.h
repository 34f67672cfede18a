#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/graph/audio_node.h"
#include "engine/midi/midi_input.h"

namespace zendri {

class LivePlayer;

// The live rig. With no patches loaded it routes nothing and does not own the
// device output.
class LiveRig {
public:
    // The rig's tap as a graph node: a live input, never delayed for compensation.
    class Tap : public AudioNode {
    public:
        Tap() { num_inputs = 0; }
        bool is_live_input() const override { return true; }
        void process(AudioBuffer& buffer, size_t frames) override;
    };

    void begin(const float* input, std::size_t frames, int input_channels, LivePlayer* player,
               std::uint64_t host_time_ns);
    void follow(LivePlayer* player, std::size_t frame_offset);
    std::uint64_t destinations(const MidiInEvent& event) const;

    std::atomic<std::uint64_t> track_mask{0};
    std::atomic<bool> release_requested{false};
    std::atomic<bool> owns_output{false};
    std::atomic<std::uint64_t> blocks{0};
};

}  // namespace zendri
