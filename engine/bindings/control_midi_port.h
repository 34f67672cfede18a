#pragma once
// The stage control MIDI port: one MIDI source read into a lock-free ring that
// Python drains, and one destination that Python sends raw bytes to.
#include <pybind11/pybind11.h>

namespace zendri::bindings {

// Registers `ControlMidiPort`.
void bind_control_midi_port(pybind11::module_& m);

}  // namespace zendri::bindings
