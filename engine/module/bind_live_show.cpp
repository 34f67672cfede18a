// The live-stage classes and AudioEngine's live-stage members, attached to
// the already registered AudioEngine class.
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/bindings/control_midi_port.h"
#include "engine/bindings/live_show_bindings.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

// Registers the stage classes in dependency order and adds their setters to an AudioEngine class
// that must already be on the module. Each class comes before the setter that accepts it, and the
// launcher comes before the program built from it. From Python the flow is to construct an object,
// install it with its engine setter, then steer and watch it through lock_free members, many of
// which are plain atomic stores and loads that take effect without a reinstall.
void bind_live_program(py::module_& m, EngineClass& engine);  // bind_live_program.cpp

namespace {

// Song and cue edits go through the locked calls, while authority, cue_deadline and receive each
// overwrite one atomic, so a later store replaces an earlier one whether or not it was read.
void bind_stage_sync(py::module_& m, EngineClass& engine) {
    // Five ints, then four bools, all positional only: a call with two ints swapped still
    // converts, so the order has to be checked at the call site.
    Class<StageSync, std::shared_ptr<StageSync>>(m, "StageSync")
        .def(py::init<int, int, int, int, int, bool, bool, bool, bool>(), py::arg(), py::arg(), py::arg(), py::arg(),
             py::arg(), py::arg(), py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("add_song", locked, &StageSync::add_song, py::arg(), py::arg(), py::pos_only())
        .def("add_cue", locked, &StageSync::add_cue, py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("rearm", locked, &StageSync::rearm, py::arg(), py::pos_only())
        .def(
            "authority", lock_free, [](StageSync& s, bool on) { s.authority.store(on); }, py::arg(), py::pos_only())
        .def_property_readonly("spent", locked, &StageSync::spent)
        .def("follow_spent", locked, &StageSync::follow_spent, py::arg(), py::pos_only())
        .def(
            "cue_deadline", lock_free, [](StageSync& s, std::int64_t at) { s.cue_deadline.store(at); }, py::arg(), py::pos_only())
        .def("can_emit", lock_free, &StageSync::can_emit)
        .def(
            "receive", lock_free, [](StageSync& s, std::int64_t frame) { s.received.store(frame); }, py::arg(), py::pos_only())
        .def_static("label", lock_free, &StageSync::label, py::arg(), py::arg(), py::pos_only())
        .def_static("number", lock_free, &StageSync::number, py::arg(), py::arg(), py::pos_only())
        .def_property_readonly("position", lock_free, [](const StageSync& s) { return s.position.load(); })
        .def_property_readonly("locked", lock_free, [](const StageSync& s) { return s.lock_state.load(); })
        .def_property_readonly("drops", lock_free, [](const StageSync& s) { return s.drops.load(); })
        .def("drain", lock_free, &bindings::stage_sync_drain);
    engine.def("set_stage_sync", locked, &AudioEngine::set_stage_sync, py::arg(), py::pos_only(),
               bindings::Released());
}

}  // namespace

void bind_live_show(py::module_& m) {
    // Borrows the class by module attribute with no type check. If AudioEngine is not registered
    // yet, attr raises AttributeError and the import fails.
    auto engine = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));

    Class<ShowCapture, std::shared_ptr<ShowCapture>>(m, "ShowCapture")
        .def(py::init<std::string, int, std::vector<int>, long long, long long>(), py::arg(), py::arg(), py::arg(),
             py::arg(), py::arg(), py::pos_only())
        .def("stop", lock_free, &ShowCapture::stop, bindings::Released())
        .def("state", lock_free,
             [](const ShowCapture& c) {
                 // Kept in a local so that begin and end belong to the same copy; calling state
                 // twice could mix two of them.
                 const auto s = c.state();
                 // Widens each element to 64 bits and gives Python a plain list, detached from the
                 // capture.
                 return std::vector<std::int64_t>(s.begin(), s.end());
             })
        .def(
            "hold", lock_free, [](ShowCapture& c, bool on) { c.held.store(on); }, py::arg(), py::pos_only())
        .def("input", lock_free, &bindings::show_capture_input, py::arg("pcm"), py::arg("frames") = 0, py::arg("lost") = false);

    // The three lists are already C++ vectors when the constructor runs, so it can work with the
    // interpreter lock given up.
    Class<ShowReturn, std::shared_ptr<ShowReturn>>(m, "ShowReturn")
        .def(py::init<std::vector<std::string>, std::vector<long long>, std::vector<int>, int>(), py::arg(), py::arg(),
             py::arg(), py::arg(), py::pos_only(), bindings::Released())
        .def_property_readonly("played", lock_free, [](const ShowReturn& r) { return r.played_frames.load(); })
        .def_property_readonly("error", lock_free, [](const ShowReturn& r) { return r.error.load(); })
        .def_property_readonly("eof", lock_free, &ShowReturn::eof);

    engine.def("set_show_capture", locked, &bindings::set_show_capture, py::arg(), py::pos_only());
    engine.def("set_show_return", locked, &AudioEngine::set_show_return, py::arg(), py::pos_only(),
               bindings::Released());
    bind_stage_sync(m, engine);
    bindings::bind_control_midi_port(m);
    // Before bind_live_program: LiveProgram's constructor takes a launcher, and pybind11 would
    // otherwise put the raw C++ type name in its signature text.
    bind_live_launcher(m);
    bind_live_program(m, engine);
}

}  // namespace zendri::module
