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

void bind_live_launcher(py::module_& m) {
    using L = LiveLauncher;
    Class<L, std::shared_ptr<L>>(m, "LiveLauncher")
        .def(py::init<int, double, double, std::vector<double>>(), py::arg(), py::arg(), py::arg(), py::arg(),
             py::pos_only())
        .def("add_clip", &bindings::live_launcher_add_clip, py::arg(), py::arg(), py::arg(), py::arg(), py::arg(),
             py::pos_only())
        .def("arrange", &L::arrange, py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("scene", &L::scene, py::arg(), py::pos_only())
        .def("set_tempos", &L::set_tempos, py::arg(), py::arg(), py::pos_only())
        .def("has_tempo", &L::has_tempo, py::arg(), py::pos_only())
        .def_property_readonly("prepared_tempos", &L::prepared_tempos)
        .def("prepare_tempo", &L::prepare_tempo, py::arg(), py::pos_only(), bindings::Released())
        .def("request", &L::request, py::arg("command"), py::arg("track") = -1, py::arg("slot") = -1,
             py::arg("value") = 0.0)
        .def("state", &L::state)
        .def("drain", &bindings::live_launcher_drain)
        .def_property_readonly("lost_events", [](const L& l) { return l.lost_events.load(); })
        .def("record", &L::record, py::arg("path"), py::arg("input_path") = std::string(), py::arg("first") = 0,
             py::arg("count") = 1)
        .def("finish_record", &L::finish_record, bindings::Released())
        .def(
            "monitor", [](L& l, bool on) { l.monitor.store(on); }, py::arg(), py::pos_only());
}

void bind_live_program(py::module_& m, EngineClass& engine) {
    using R = LiveRig;
    Class<R, std::shared_ptr<R>>(m, "LiveInstrumentRig")
        .def(py::init<>())
        .def("add_patch", &R::add_patch, py::arg(), py::arg(), py::pos_only())
        .def("add_cue", &R::add_cue, py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("suspend_section_cues", [](R& r) { r.follow_cues.store(false); })
        .def("release_notes",
             [](R& r) {
                 r.muted.store(true);
                 r.release_request.store(true);
             })
        .def("select", &R::select, py::arg(), py::pos_only())
        .def("pairing", &R::pairing, py::arg(), py::pos_only())
        .def("schedule_patch", &R::schedule_patch, py::arg(), py::arg(), py::pos_only())
        .def_property_readonly("active", [](const R& r) { return r.active.load(std::memory_order_acquire); })
        .def_property_readonly("muted", [](const R& r) { return r.muted.load(); })
        .def_property_readonly("attacks", &R::attacks)
        .def_property_readonly("releases", &R::releases)
        .def_property_readonly("dropped", [](const R& r) { return r.dropped.load(); });
    engine.def("set_live_instrument_rig", locked, &AudioEngine::set_live_rig, py::arg(), py::pos_only(),
               bindings::Released());

    using P = LivePlayer;
    Class<P, std::shared_ptr<P>>(m, "LiveProgram")
        .def(py::init<int>(), py::arg(), py::pos_only())
        .def(py::init<std::shared_ptr<LiveLauncher>>(), py::arg(), py::pos_only())
        .def("add", &bindings::live_program_add, py::arg(), py::arg(), py::arg(), py::pos_only())
        .def("add_print", &P::add_print, py::arg(), py::arg(), py::arg(), py::arg(), py::pos_only(),
             bindings::Released())
        .def("prepare_prints", &P::prepare_prints, bindings::Released())
        .def_property_readonly("streaming", [](const P& p) { return p.print_stream() != nullptr; })
        .def_property_readonly("waiting_for_print", [](const P& p) { return p.waiting_for_print.load(); })
        .def_property_readonly("print_misses", [](const P& p) { return p.print_misses.load(); })
        .def("print_resident_bytes", &bindings::live_program_resident_bytes, bindings::Released())
        .def("pair_mode", &P::pair_mode, py::arg(), py::pos_only())
        .def("schedule_pair", &P::schedule_pair, py::arg(), py::arg(), py::arg(), py::arg(), py::pos_only())
        .def_property_readonly("pair_snapshot", &P::pair_snapshot)
        .def_property_readonly("cue_levels",
                               [](const P& p) {
                                   return std::array<float, 2>{p.cue_levels[0].load(), p.cue_levels[1].load()};
                               })
        .def_property_readonly("pair_time", [](const P& p) { return p.pair_time.load(); })
        .def_property_readonly("pedal_requests", [](const P& p) { return p.pedal_requests.load(); })
        .def_static("host_ns", &P::host_ns)
        .def("cue_level", &P::cue_level, py::arg(), py::arg(), py::pos_only())
        .def("patch", &P::patch, py::arg(), py::pos_only())
        .def("state", &P::state)
        .def("command", &bindings::live_program_command, py::arg("action"), py::arg("value") = -1);

    engine.def("set_live_program", locked, &AudioEngine::set_live_player, py::arg(), py::pos_only(),
               bindings::Released());
    engine.def("set_live_switch", locked, &AudioEngine::set_live_midi, py::arg(), py::arg(), py::arg(), py::pos_only(),
               bindings::Released());
    engine.def("configure_offline_outputs", locked, &AudioEngine::set_test_output_channels, py::arg(), py::pos_only());
    engine.def("print_stage_at", locked, &bindings::print_stage_at, py::arg("frames"), py::arg("host_ns"),
               py::arg("input") = std::vector<float>(), py::arg("channels") = 0);
    engine.def("print_locked_stage_block", locked, &bindings::print_locked_stage_block, py::arg("frames"),
               py::arg("input") = std::vector<float>(), py::arg("channels") = 0, py::arg("host_ns") = 0);
    engine.def("print_stage_block", locked, &bindings::print_stage_block, py::arg(), py::pos_only());
}

}  // namespace zendri::module
