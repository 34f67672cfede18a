// The clip launcher, the live instrument rig and the live program with the
// AudioEngine members that install them and print stage blocks; called by
// bind_live_show in the module's order.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/bindings/live_program_bindings.h"
#include "engine/live/live_launcher.h"
#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

// Python builds and fills these objects mostly through locked calls, which host threads pass one
// at a time, then hands a rig or a program to an AudioEngine setter. The launcher has no setter
// here: it reaches the engine inside a LiveProgram, whose second constructor takes it. During a
// show, lock_free entries skip that hold, many of them reading or storing a single atomic, so
// status can be polled while a locked call is busy. Entries tagged Released also give up the
// interpreter lock while they run, so other Python threads keep going.
void bind_live_launcher(py::module_& m) {
    using L = LiveLauncher;
    // The shared_ptr holder must match the shared_ptr<LiveLauncher> that LiveProgram's constructor
    // takes: with it, the program and the Python object share ownership, and either may go first.
    Class<L, std::shared_ptr<L>>(m, "LiveLauncher")
        .def(py::init<int, double, double, std::vector<double>>(), py::arg(), py::arg(), py::arg(), py::arg(),
             py::pos_only())
        .def("add_clip", locked, &bindings::live_launcher_add_clip, py::arg(), py::arg(), py::arg(), py::arg(),
             py::arg(), py::pos_only())
        .def("arrange", locked, &L::arrange, py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("scene", locked, &L::scene, py::arg(), py::pos_only())
        .def("set_tempos", locked, &L::set_tempos, py::arg(), py::arg(), py::pos_only())
        .def("has_tempo", locked, &L::has_tempo, py::arg(), py::pos_only())
        .def_property_readonly("prepared_tempos", locked, &L::prepared_tempos)
        .def("prepare_tempo", lock_free, &L::prepare_tempo, py::arg(), py::pos_only(), bindings::Released())
        // The request queue has one producer: the hold makes the host threads one.
        .def("request", locked, &L::request, py::arg("command"), py::arg("track") = -1, py::arg("slot") = -1,
             py::arg("value") = 0.0)
        .def("state", lock_free, &L::state)
        .def("drain", locked, &bindings::live_launcher_drain)
        .def_property_readonly("lost_events", lock_free, [](const L& l) { return l.lost_events.load(); })
        .def("record", locked, &L::record, py::arg("path"), py::arg("input_path") = std::string(),
             py::arg("first") = 0, py::arg("count") = 1)
        .def("finish_record", locked, &L::finish_record, bindings::Released())
        .def(
            "monitor", lock_free, [](L& l, bool on) { l.monitor.store(on); }, py::arg(), py::pos_only());
}

// Expects LiveLauncher to be registered already, since a LiveProgram constructor names it, and an
// engine class that is still open for more members.
void bind_live_program(py::module_& m, EngineClass& engine) {
    using R = LiveRig;
    // The Python name differs from the C++ one, LiveRig. The constructor takes nothing, so patches
    // and cues are added afterwards by the locked calls.
    Class<R, std::shared_ptr<R>>(m, "LiveInstrumentRig")
        .def(py::init<>())
        .def("add_patch", locked, &R::add_patch, py::arg(), py::arg(), py::pos_only())
        .def("add_cue", locked, &R::add_cue, py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("suspend_section_cues", lock_free, [](R& r) { r.follow_cues.store(false); })
        .def("release_notes", lock_free,
             [](R& r) {
                 // The mute goes first: with these default, sequentially consistent stores, a
                 // thread that sees release_request set also sees muted set, so the request cannot
                 // be seen ahead of its mute.
                 r.muted.store(true);
                 r.release_request.store(true);
             })
        .def("select", locked, &R::select, py::arg(), py::pos_only())
        .def("pairing", locked, &R::pairing, py::arg(), py::pos_only())
        .def("schedule_patch", locked, &R::schedule_patch, py::arg(), py::arg(), py::pos_only())
        .def_property_readonly("active", lock_free,
                               [](const R& r) { return r.active.load(std::memory_order_acquire); })
        .def_property_readonly("muted", lock_free, [](const R& r) { return r.muted.load(); })
        .def_property_readonly("attacks", lock_free, &R::attacks)
        .def_property_readonly("releases", lock_free, &R::releases)
        .def_property_readonly("dropped", lock_free, [](const R& r) { return r.dropped.load(); });
    // Attached here, after the rig class, so that pybind11 can write the Python class name into
    // the method's signature text.
    engine.def("set_live_instrument_rig", locked, &AudioEngine::set_live_rig, py::arg(), py::pos_only(),
               bindings::Released());

    using P = LivePlayer;
    // Overloads are tried in order: LiveProgram(4) matches the int constructor, while a
    // LiveLauncher fails that conversion and goes on to the second.
    Class<P, std::shared_ptr<P>>(m, "LiveProgram")
        .def(py::init<int>(), py::arg(), py::pos_only())
        .def(py::init<std::shared_ptr<LiveLauncher>>(), py::arg(), py::pos_only())
        .def("add", locked, &bindings::live_program_add, py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("add_print", locked, &P::add_print, py::arg(), py::arg(), py::arg(), py::arg(), py::pos_only(),
             bindings::Released())
        .def("prepare_prints", locked, &P::prepare_prints, bindings::Released())
        .def_property_readonly("streaming", locked, [](const P& p) { return p.print_stream() != nullptr; })
        .def_property_readonly("waiting_for_print", lock_free, [](const P& p) { return p.waiting_for_print.load(); })
        .def_property_readonly("print_misses", lock_free, [](const P& p) { return p.print_misses.load(); })
        .def("print_resident_bytes", locked, &bindings::live_program_resident_bytes, bindings::Released())
        .def("pair_mode", locked, &P::pair_mode, py::arg(), py::pos_only())
        .def("schedule_pair", locked, &P::schedule_pair, py::arg(), py::arg(), py::arg(), py::arg(), py::pos_only())
        .def_property_readonly("pair_snapshot", locked, &P::pair_snapshot)
        .def_property_readonly("cue_levels", lock_free,
                               [](const P& p) {
                                   // Two separate loads, so the levels may come from different
                                   // moments; each value is whole, but the pair is no snapshot.
                                   // Python receives a two-item list.
                                   return std::array<float, 2>{p.cue_levels[0].load(), p.cue_levels[1].load()};
                               })
        .def_property_readonly("pair_time", lock_free, [](const P& p) { return p.pair_time.load(); })
        .def_property_readonly("pedal_requests", lock_free, [](const P& p) { return p.pedal_requests.load(); })
        .def_static("host_ns", lock_free, &P::host_ns)
        .def("cue_level", locked, &P::cue_level, py::arg(), py::arg(), py::pos_only())
        .def("patch", locked, &P::patch, py::arg(), py::pos_only())
        .def("state", locked, &P::state)
        .def("command", locked, &bindings::live_program_command, py::arg("action"), py::arg("value") = -1);

    // Python says program where C++ says player; search for set_live_player to find the code
    // behind it.
    engine.def("set_live_program", locked, &AudioEngine::set_live_player, py::arg(), py::pos_only(),
               bindings::Released());
    // Bound to set_live_midi, another pair of names that differ across the boundary.
    engine.def("set_live_switch", locked, &AudioEngine::set_live_midi, py::arg(), py::arg(), py::arg(), py::pos_only(),
               bindings::Released());
    engine.def("configure_offline_outputs", locked, &AudioEngine::set_test_output_channels, py::arg(), py::pos_only());
    // The default input is converted when this line runs, which needs pybind11/stl.h; without it
    // the module would fail on import.
    engine.def("print_stage_at", locked, &bindings::print_stage_at, py::arg("frames"), py::arg("host_ns"),
               py::arg("input") = std::vector<float>(), py::arg("channels") = 0);
    // Mind the argument order: host_ns is last and optional here, but second and required in
    // print_stage_at. A positional call (512, t) therefore sets the time there and the input here.
    engine.def("print_locked_stage_block", locked, &bindings::print_locked_stage_block, py::arg("frames"),
               py::arg("input") = std::vector<float>(), py::arg("channels") = 0, py::arg("host_ns") = 0);
    // Its one argument has no keyword name, unlike the two printing calls above.
    engine.def("print_stage_block", locked, &bindings::print_stage_block, py::arg(), py::pos_only());
}

}  // namespace zendri::module
