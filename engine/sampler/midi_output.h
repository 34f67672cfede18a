#pragma once

namespace zendri {

// MIDI output owned by the engine. No MIDI backend is wired in yet: it has no
// destinations, so there is nothing to open or close.
class MidiOutput {
public:
    void close() { closed = true; }
    bool closed = false;
};

}  // namespace zendri
