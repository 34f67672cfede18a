// The AudioEngine output-mapping members: where the main mix, each bus and the
// metronome play on a device with more than two outputs, their hold-back
// delays and the output meters. Attached to the already registered class.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/bindings/output_mapping_bindings.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

// Adds output routing, hold-back and metering members to an engine class that is already in the
// module, and creates no type of its own. A source goes either to a pair of outputs or to one
// output channel. The cmd_ methods queue a change of route and return whether it was queued; the
// getters report routes, with -1 standing for a kind of route that is not in use. Route getters
// for the main mix and the metronome are properties, while those for a bus are methods, because
// they need a bus_id. Every member here is bound with the locked policy.
void bind_output_mapping(py::module_& m) {
    using namespace bindings;
    // This is a second handle to the existing class object, not a new class. Borrowing takes a
    // reference of its own and leaves the module's in place, where stealing would later release a
    // reference this function never owned. The lookup throws if the module has no AudioEngine yet,
    // so a wrong registration order shows up at once and not as missing methods later. The borrow
    // itself checks nothing: EngineClass has to be the same pybind11 class type that registered
    // the engine, so that the member pointers below are bound with the right self type.
    auto c = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    // Pairs and channels are both counted from 0, so pair p covers channels 2p and 2p + 1: pair 1
    // is channels 2 and 3, which are outputs 3/4, and channel 4 is output 5, in pair 2. Mixing to
    // one channel halves the sum: left 0.8 and right 0.4 give 0.6, and equal sides of 0.5 stay at
    // 0.5. A caller must look at what a cmd_ method returns, because False means the change is
    // lost. The py::arg names are part of the Python interface, since callers may pass them as
    // keywords.
    c.def_property_readonly("output_channels", locked, &audio_engine_output_channels,
                            "How many output channels the open stream (or the test rig) has.")
        .def_property("wanted_output_channels", locked, &audio_engine_wanted_output_channels,
                      &audio_engine_set_wanted_output_channels,
                      "How many output channels the project needs. Every open_stream that names no count itself "
                      "opens this many (in pairs, up to what the device has).")
        .def_property_readonly("master_output_pair", locked, &audio_engine_master_output_pair)
        .def_property_readonly("metronome_output_pair", locked, &AudioEngine::metronome_output_pair,
                               "The output pair the metronome plays on, or -1 for the main mix.")
        .def_property_readonly("master_output_channel", locked, &AudioEngine::master_output_channel,
                               "The single output channel the main mix plays on, or -1: a pair.")
        .def_property_readonly("metronome_output_channel", locked, &AudioEngine::metronome_output_channel,
                               "The single output channel the metronome plays on, or -1.")
        .def_property_readonly("metronome_output_delay", locked, &AudioEngine::metronome_output_delay,
                               "The frames the metronome on an output pair of its own is held back by so it is heard "
                               "in time with the main mix.")
        .def_property_readonly("output_mapping_active", locked, &audio_engine_output_mapping_active,
                               "False while the callback renders straight into a stereo device buffer (nothing has "
                               "an output pair).")
        .def_property_readonly("output_unavailable_blocks", locked, &audio_engine_output_unavailable_blocks,
                               "Blocks of a source whose output pair the open device does not have.")
        .def("cmd_set_master_output_pair", locked, &AudioEngine::cmd_set_master_output_pair, py::arg("pair"),
             "The output pair the main mix plays on (0 = outputs 1/2, 1 = 3/4). False when the command queue is full: "
             "nothing changes.")
        .def("cmd_set_bus_output_pair", locked, &AudioEngine::cmd_set_bus_output_pair, py::arg("bus_id"), py::arg("pair"),
             "A bus plays a hardware output pair instead of the main mix (0 = outputs 1/2, 1 = 3/4). -1 puts it back "
             "in the main mix. False when the command queue is full: nothing changes.")
        .def("bus_output_pair", locked, &AudioEngine::bus_output_pair, py::arg("bus_id"),
             "The output pair a bus plays on, or -1 for the main mix.")
        .def("cmd_set_metronome_output_pair", locked, &AudioEngine::cmd_set_metronome_output_pair, py::arg("pair"),
             "The metronome plays a hardware output pair of its own instead of the main mix (0 = outputs 1/2, 1 = "
             "3/4). -1 puts it back in the main mix. False when the command queue is full: nothing changes.")
        .def("cmd_set_master_output_channel", locked, &AudioEngine::cmd_set_master_output_channel, py::arg("channel"),
             "The main mix on ONE output channel (0-based: 4 is output 5), as left plus right at half level. A "
             "negative channel puts it back on the whole pair. False when the command queue is full: nothing changes.")
        .def("cmd_set_bus_output_channel", locked, &AudioEngine::cmd_set_bus_output_channel, py::arg("bus_id"),
             py::arg("channel"),
             "A bus plays ONE hardware output channel (0-based) instead of the main mix, as left plus right at half "
             "level; the other channel of that pair stays free. A negative channel puts it back in the main mix. False "
             "when the command queue is full: nothing changes.")
        .def("bus_output_channel", locked, &AudioEngine::bus_output_channel, py::arg("bus_id"),
             "The single output channel a bus plays on, or -1: a pair or the main mix.")
        .def("cmd_set_metronome_output_channel", locked, &AudioEngine::cmd_set_metronome_output_channel, py::arg("channel"),
             "The metronome on ONE hardware output channel (0-based). A negative channel puts it back in the main "
             "mix. False when the command queue is full: nothing changes.")
        .def("output_channel_peaks", locked, &audio_engine_output_channel_peaks,
             "The held peak of every output channel the device has, in channel order. Measured only while output "
             "mapping is active.")
        .def("bus_output_delay", locked, &AudioEngine::bus_output_delay, py::arg("bus_id"),
             "The frames a bus on an output pair of its own is held back by so it is heard in time with the main mix "
             "(0 without latent plug-ins).")
        .def("cmd_set_bus_follow_pan", locked, &AudioEngine::cmd_set_bus_follow_pan, py::arg("bus_id"), py::arg("on"),
             "A bus is (or stops being) a headphone mix: the sends that reach it from before a fader are placed "
             "where their tracks' pans put them. False when the command queue is full: nothing changes.")
        .def("bus_follows_pan", locked, &AudioEngine::bus_follows_pan, py::arg("bus_id"),
             "Whether a bus is a headphone mix whose sends follow their tracks' pans.")
        .def("output_peaks", locked, &audio_engine_output_peaks,
             "The held peak (left, right) of each output pair the device has. Measured only while output mapping is "
             "active.")
        .def("reset_output_meters", locked, &audio_engine_reset_output_meters)
        .def("set_test_output_channels", locked, &AudioEngine::set_test_output_channels, py::arg("channels"),
             "dev/test: act as a device with this many output channels without opening one. render_test_block then "
             "returns that many channels per frame while output mapping is active.");
}

}  // namespace zendri::module
