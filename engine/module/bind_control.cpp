// The AudioEngine members that reach into hosted plug-ins beyond their
// parameters: the EQ control members with the device edit scope, and the
// extra-control, main-thread and device-chain members. Attached to the
// already registered engine class.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/bindings/eq_control_bindings.h"
#include "engine/bindings/plugin_control_bindings.h"
#include "engine/control/clap_preset_access.h"
#include "engine/core/device_transactions.h"
#include "engine/control/control_tables.h"
#include "engine/control/zendri_control_access.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// The scope's destruction closes it (released by its owner thread if it is
// not the one that drops it).
struct ScopeDelete {
    // The unique_ptr holder calls this when the Python object dies or when a conversion to Python
    // fails, and it does not call it for a null pointer. A plain delete would bypass the closing
    // step.
    void operator()(bindings::DeviceEditScopeHandle* scope) const { bindings::device_edit_scope_delete(scope); }
};

}  // namespace

// These members are added to the finished class and take no place in the numbered member list, so
// register_engine must have run first: without the AudioEngine attribute the lookup raises and the
// import fails.
void bind_eq_control(py::module_& m) {
    using namespace bindings;
    // The borrow takes its own reference to the class object but does not check what it is, so the
    // attribute has to be the class that was registered as EngineClass.
    auto engine = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    using Unlocked = bindings::Released;
    // The scope class is nested, so Python sees it as AudioEngine.DeviceEditScope. Its holder type
    // must match the pointer returned by device_edit_scope below, deleter included, or pybind11
    // could not take the ownership over.
    Class<DeviceEditScopeHandle, std::unique_ptr<DeviceEditScopeHandle, ScopeDelete>>(engine, "DeviceEditScope")
        .def("__enter__", lock_free, &device_edit_scope_enter)
        .def("__exit__", lock_free, &device_edit_scope_exit);
    // The member takes the Python object instead of an AudioEngine reference, so that the engine's
    // own object can be passed on. Moving it involves Python reference counts, so this call has no
    // guard that releases the interpreter lock.
    engine.def("device_edit_scope", locked, [](py::object self) {
        // The raw pointer gets its owner at once, so the scope is still closed if making the
        // Python object fails.
        return std::unique_ptr<DeviceEditScopeHandle, ScopeDelete>(audio_engine_device_edit_scope(std::move(self)));
    });
    // The guarded members go through on_engine because the operations take an interface, while
    // Python can only supply the engine type. In eq_command the four trailing arguments have
    // defaults, so a command without a payload needs just node_id, kind, epoch and generation. The
    // default list is converted to a new vector for each call, so nothing carries over from one
    // command to the next.
    engine.def("eq_control_available", locked, on_engine(&EqControlAccess::available), Unlocked())
        .def("eq_pump_stopped", locked, on_engine(&EqControlAccess::pump_stopped), Unlocked())
        .def("eq_observe", locked, &audio_engine_eq_observe)
        .def("eq_parameters", locked, &audio_engine_eq_parameters)
        .def("eq_command", locked, &audio_engine_eq_command, py::arg("node_id"), py::arg("kind"), py::arg("epoch"),
             py::arg("generation"), py::arg("gesture") = 0, py::arg("argument") = 0, py::arg("destination") = 0,
             py::arg("values") = std::vector<std::pair<std::uint32_t, double>>{})
        .def("eq_receipt", locked, &audio_engine_eq_receipt)
        .def("eq_export_preset", locked, &audio_engine_eq_export_preset)
        .def("eq_restore", locked, &audio_engine_eq_restore, py::arg("node_id"), py::arg("data"), py::arg("preset") = false)
        .def("eq_state", locked, &audio_engine_eq_state)
        .def("eq_factory_preset", locked, &audio_engine_eq_factory_preset)
        .def("eq_owner", locked, on_engine(&EqControlAccess::owner), Unlocked())
        .def("eq_subscribe", locked, on_engine(&EqControlAccess::subscribe), Unlocked())
        .def("eq_spectrum", locked, &audio_engine_eq_spectrum);
}

void bind_clap_presets(py::module_& m) {
    using namespace bindings;
    // This is a function of the module and not of the engine, so a scanner process can call it
    // without creating an engine.
    def_checked(m, "discover_clap_presets", &discover_clap_presets, py::arg("bundle_path"), py::arg("limit") = 20000,
          "Index a CLAP bundle's presets through its preset-discovery factory. Loads the bundle: call it in a scanner "
          "process, never beside a live instance of it.");
    auto engine = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    engine.def("clap_preset_load_available", locked, on_engine(&ClapPresetAccess::available), py::arg("node_id"),
               bindings::Released())
        .def("load_clap_preset", locked, &audio_engine_load_clap_preset, py::arg("node_id"), py::arg("location_kind"),
             py::arg("location"), py::arg("load_key") = std::string());
}

void bind_plugin_control(py::module_& m) {
    using namespace bindings;
    auto engine = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    using Unlocked = bindings::Released;
    // pybind11 copies the text when the member is defined, so this local string only has to live
    // until that def call returns. Building it here keeps the extension name in step with the
    // constant.
    const std::string describe_doc = std::string("The plug-in's controls beyond its parameters as UTF-8 JSON bytes (") +
                                     kZendriControlExtension + ").";
    engine.def("zendri_control_available", locked, on_engine(&ZendriControlAccess::available), py::arg("node_id"), Unlocked())
        .def("zendri_control_describe", locked, &audio_engine_zendri_control_describe, py::arg("node_id"),
             describe_doc.c_str())
        .def("zendri_control_apply", locked, &audio_engine_zendri_control_apply, py::arg("node_id"), py::arg("json"))
        .def("service_plugin_main_thread", locked, on_engine(&PluginMainThread::service),
             "Call on_main_thread() on each CLAP plug-in that asked for it (clap_host.request_callback). GUI thread.");
    // These operations take the engine itself, so they need no on_engine wrapper. Their arguments
    // are native values by the time the guard releases the interpreter lock.
    engine
        .def("insert_device_node", locked, &DeviceTransactions::insert, Unlocked())
        .def("bypass_device_node", locked, &DeviceTransactions::bypass, Unlocked())
        .def("replace_device_node", locked, &DeviceTransactions::replace, Unlocked())
        .def("move_device_node", locked, &DeviceTransactions::move, Unlocked())
        .def(
            "renumber_channel_strips", locked,
            [](AudioEngine& e, const std::vector<std::int32_t>& map, std::uint32_t new_count) {
                // Sized by new_count before anything is checked: bounded by the mixer's own limit.
                if (new_count > static_cast<std::uint32_t>(AudioEngine::kMaxTracks))
                    throw std::invalid_argument("renumber_channel_strips: new_count must be 0.." +
                                                std::to_string(AudioEngine::kMaxTracks));
                // Here new_count is at most kMaxTracks; a negative Python integer has already been
                // refused by the unsigned conversion. The refusal above is a plain C++ exception,
                // so it can be thrown with the interpreter lock released: the guard takes the lock
                // back before pybind11 raises it as ValueError.
                DeviceTransactions::renumber(e, map, new_count);
            },
            Unlocked())
        .def("set_audio_clip_strips", locked, &DeviceTransactions::place_audio_clips,
             py::arg("places"), Unlocked(),
             "Each (clip node, strip) pair: the clip plays into that strip (-1: unrouted) once the strips are rewired "
             "(setup_track_nodes).");
}

}  // namespace zendri::module
