#pragma once
// Records of MIDI capture: the take of a track and the visual-only live events.
#include <cstdint>

namespace zendri {

struct CapturedMidiEvent {
    std::uint64_t source_id = 0;
    std::uint8_t group = 0;
    std::uint32_t words[2] = {0, 0};
    std::uint8_t word_count = 0;
    std::int64_t sample_pos = 0;
    std::uint32_t value32 = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    std::uint8_t cycle = 0;
    std::uint8_t kind = 0;
    std::uint8_t index2 = 0;
};

struct LiveCapturedMidiEvent {
    std::uint32_t track_index = 0;
    std::int64_t sample_pos = 0;
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

}  // namespace zendri
