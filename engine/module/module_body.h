#pragma once
#include <pybind11/pybind11.h>

#include "engine/bindings/checked_class.h"
#include "engine/bindings/node_exposure.h"
#include "engine/module/member_thread_rules.h"

namespace zendri::module {

// The module body: registers every class, enumeration, attribute and function
// in its fixed order.
void pybind11_init_zendri_engine(pybind11::module_& m);

// One registration function per group, called by the body in this order.
void register_module_attributes(pybind11::module_& m);
void register_device_stats(pybind11::module_& m);
void register_graph_lock_reason(pybind11::module_& m);
void register_profile_reports(pybind11::module_& m);
void register_lock_telemetry(pybind11::module_& m);
void register_continuity_records(pybind11::module_& m);
void register_device_events(pybind11::module_& m);
void register_recording_targets(pybind11::module_& m);
void register_midi_records(pybind11::module_& m);
void register_sine_generator(pybind11::module_& m);
void register_tempo_map(pybind11::module_& m);
void register_warp_map(pybind11::module_& m);
void register_transport(pybind11::module_& m);
void register_scheduler(pybind11::module_& m);
void register_graph(pybind11::module_& m);
void register_graph_reports(pybind11::module_& m);
void register_nodes(pybind11::module_& m);
void register_mixer_nodes(pybind11::module_& m);
void register_routing(pybind11::module_& m);
void register_plugin_records(pybind11::module_& m);
void register_plugin_node(pybind11::module_& m);
void register_plugin_target(pybind11::module_& m);
void register_prepared_plugin_node(pybind11::module_& m);
void register_input_and_recording(pybind11::module_& m);
void register_audio_files(pybind11::module_& m);
void register_engine(pybind11::module_& m);
void register_render(pybind11::module_& m);
void register_module_functions(pybind11::module_& m);
// The word `sfizz_shared_preload_stats` gives for the shared preload cache's mode.
const char* shared_preload_mode_word(int mode);
// Live-stage classes and AudioEngine's live-stage members.
void bind_live_show(pybind11::module_& m);
void bind_controller_links_and_native_leases(pybind11::module_& m);
// Called by bind_live_show: the launcher, then the rig and the program with their AudioEngine members.
void bind_live_launcher(pybind11::module_& m);
// The EQ control members with DeviceEditScope; the plug-in control and device-chain members.
void bind_eq_control(pybind11::module_& m);
void bind_plugin_control(pybind11::module_& m);
void bind_clap_presets(pybind11::module_& m);
// Definition functions that add members to the registered AudioEngine class.
void bind_output_mapping(pybind11::module_& m);
void register_staff_midi_functions(pybind11::module_& m);
void bind_midi_out(pybind11::module_& m);
// DeviceSidechainRoute and AudioEngine's device sidechain members.
void register_device_sidechains(pybind11::module_& m);
// The sidechain service's module function and AudioEngine members.
void register_sidechain_extension(pybind11::module_& m);

}  // namespace zendri::module
