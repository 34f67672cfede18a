#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/midi/midi_input.h"

namespace zendri {

class AudioEngine;

// MIDI-controller links learned onto plug-in parameters. No link can be learned
// in this build yet: the links stay empty, consume nothing and only keep their
// block clock.
class ControllerLinks {
public:
    void clear();
    void begin_block(AudioEngine& engine, std::size_t frames);
    void forget(AudioEngine& engine, std::uint64_t source_id);
    bool consumes(const MidiInEvent& event, bool mpe_member) const;
    bool process(AudioEngine& engine, const MidiInEvent& event, std::size_t frame_offset, bool mpe_member);

    std::uint64_t block_clock = 0;
    std::uint32_t link_count = 0;
};

}  // namespace zendri
