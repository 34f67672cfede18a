/*
 * Builds the contents of the Python module by running the registration groups in one fixed
 * sequence on the module object it is handed. The wait hooks and the guarded class base go in
 * first, the classes and functions follow, and the member thread rules close the sequence. The
 * groups return nothing, so they depend on each other only through what earlier ones registered.
 */
#include "engine/module/module_body.h"

#include "engine/bindings/interpreter_lock.h"
#include "engine/bindings/pickling.h"
#include "engine/bindings/python_compat.h"

namespace py = pybind11;

namespace zendri::module {

void register_module_attributes(py::module_& m) {
    m.attr("supports_sfizz_note_identity") = true;
    m.attr("supports_sfizz_live_state_after_bounce") = true;
    // The entry point creates the module with a null docstring, so the text comes from this
    // assignment.
    m.attr("__doc__") = "zendri_studio C++ audio engine";
}

// Groups whose engine classes do not exist yet are registered in their place
// by the work that builds them.
void pybind11_init_zendri_engine(py::module_& m) {
    bindings::install_interpreter_wait_hooks();
    guard_base_construction();  // before the first class: every class is made from the guarded base
    register_module_attributes(m);  // 1
    register_device_stats(m);       // 2
    register_graph_lock_reason(m);  // 3
    register_profile_reports(m);    // 4
    register_lock_telemetry(m);     // 5
    register_continuity_records(m); // 6
    register_device_events(m);      // 7
    register_recording_targets(m);  // 8
    register_midi_records(m);       // 9
    register_sine_generator(m);     // 10
    register_tempo_map(m);          // 11
    register_warp_map(m);           // 12
    register_transport(m);          // 13
    register_scheduler(m);          // 14
    register_graph(m);              // 15
    register_graph_reports(m);      // 16
    register_nodes(m);              // 17
    register_mixer_nodes(m);        // 17
    register_routing(m);            // 18
    register_plugin_records(m);     // 19
    register_plugin_node(m);        // 20
    register_plugin_target(m);      // 21
    register_input_and_recording(m); // 22
    register_audio_files(m);        // 23
    register_prepared_plugin_node(m); // 24
    // Later groups add members to the AudioEngine class and need it registered by then.
    register_engine(m);             // 24
    register_render(m);             // 25
    // The plug-in scan is added only if PluginInfo already has a Python class, so that class must
    // be registered earlier.
    register_module_functions(m);   // 26
    register_staff_midi_functions(m); // 26 (its last two)
    bind_live_show(m);              // 27
    bind_controller_links_and_native_leases(m); // 28
    bind_eq_control(m);             // 29
    bind_clap_presets(m);           // 30
    bind_midi_out(m);               // 31
    bind_output_mapping(m);         // 31
    bind_plugin_control(m);          // 32
    register_device_sidechains(m);   // 33
    register_sidechain_extension(m); // 33 (its sidechain-extension members, last)
    // Runs after the last group, when the members added late exist too.
    register_member_thread_rules(m);
    check_member_thread_rules(m);
}

}  // namespace zendri::module
