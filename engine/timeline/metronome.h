#pragma once
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/graph/audio_node.h"
#include "engine/timeline/device_output_tap.h"
#include "engine/timeline/ordered_field.h"

namespace zendri {

// The click track: a source node that synthesises clicks at the frame offsets
// queued for the current block (from the timeline's metronome events and from
// the record count-in).
class Metronome : public AudioNode {
public:
    static constexpr int kMaxPending = 256;
    static constexpr std::int32_t kClickLength = 1323;

    struct PendingClick {
        std::uint64_t frame_offset = 0;
        std::uint8_t accented = 0;
        std::uint8_t waiting = 0;
    };

    Metronome();
    ~Metronome() override;

    // Audio thread; a click beyond the 256th of a block is ignored.
    void trigger_click(std::uint64_t frame_offset, bool accented);
    void set_time_signature(std::int32_t beats_per_bar, std::int32_t beat_unit);
    void start_click(float frequency);
    float generate_click_sample();
    void process(AudioBuffer& buffer, size_t frames) override;

    DeviceOutputTap output_tap;
    OrderedField<std::uint8_t> enabled{1};
    // Set by the record count-in for its own blocks: the clicks sound whatever
    // the user's switch says, and the switch itself is never written, so a
    // move made meanwhile stays.
    std::atomic<bool> count_in_forced{false};
    OrderedField<float> volume{0.8f};
    std::int32_t beats_per_bar = 4;
    std::int32_t beat_unit = 4;
    std::array<PendingClick, kMaxPending> pending_clicks{};
    std::int32_t pending_count = 0;
    float phase = 0.0f;
    float frequency = 0.0f;
    std::int32_t remaining = 0;
    std::int32_t length = kClickLength;

private:
    float next_sample(float scale);
};

}  // namespace zendri
