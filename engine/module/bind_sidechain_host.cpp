// The sidechain service's members: the plug-in ids it is offered to, the
// Python answer to plug-ins' questions, change notices and its counters.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/bindings/sidechain_host_bindings.h"
#include "engine/core/audio_engine.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

void register_sidechain_extension(py::module_& m) {
    def_checked(m, "set_default_sidechain_extension_ids", &bindings::set_default_sidechain_extension_ids, py::arg("vst3"),
          py::arg("clap"));
    auto engine = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    engine.def("set_sidechain_extension_ids", locked, &bindings::audio_engine_set_sidechain_extension_ids, py::arg("vst3"),
               py::arg("clap"))
        .def("set_sidechain_answer", locked, &bindings::audio_engine_set_sidechain_answer, py::arg("answer"))
        .def("notify_sidechain_changed", locked, &bindings::audio_engine_notify_sidechain_changed)
        .def("sidechain_extension_stats", locked, &bindings::audio_engine_sidechain_extension_stats);
}

}  // namespace zendri::module
