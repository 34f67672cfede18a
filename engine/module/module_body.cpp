#include "engine/module/module_body.h"

#include "engine/module/python_compat.h"

namespace py = pybind11;

namespace zendri::module {

void register_module_attributes(py::module_& m) {
    m.attr("supports_sfizz_note_identity") = true;
    m.attr("supports_sfizz_live_state_after_bounce") = true;
    m.attr("__doc__") = "zendri_studio C++ audio engine";
}

// Groups whose engine classes do not exist yet are registered in their place
// by the work that builds them.
void pybind11_init_zendri_engine(py::module_& m) {
    register_module_attributes(m);  // 1
    // 2-10: device, statistics, telemetry, profiler, MIDI records, sine generator
    register_tempo_map(m);          // 11
    register_warp_map(m);           // 12
    register_transport(m);          // 13
    register_scheduler(m);          // 14
    register_graph(m);              // 15
    register_graph_reports(m);      // 16
    register_nodes(m);              // 17
    // 18-22: routing, plug-ins, input and recording
    register_audio_files(m);        // 23
    // 24-33: the engine, render, module functions
}

}  // namespace zendri::module
