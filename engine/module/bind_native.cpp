// Controller links and the native device leases: the ControllerLink record,
// the two lease classes and the AudioEngine members that go with them,
// attached to the already registered engine class.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/bindings/native_bindings.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

// Adds three record types to a Python module, together with the engine methods that go with them.
// Controller links are plain data that Python builds and fills in field by field. The two lease
// types have no constructor here, so Python cannot create one, and their members are read-only.
// The engine class is looked up in the module by name, so it must be registered before this
// function runs.
void bind_controller_links_and_native_leases(py::module_& m) {
    using namespace bindings;
    using L = ControllerLink;
    Class<L>(m, "ControllerLink", value_class)
        .def(py::init<>())
        .def_readwrite("source_id", &L::source_id)
        .def_readwrite("node_id", &L::node_id)
        .def_readwrite("parameter_id", &L::parameter_id)
        .def_readwrite("protocol", &L::protocol)
        .def_readwrite("group", &L::group)
        .def_readwrite("channel", &L::channel)
        .def_readwrite("index", &L::index)
        .def_readwrite("mode", &L::mode)
        .def_readwrite("minimum", &L::minimum)
        .def_readwrite("maximum", &L::maximum)
        .def_readwrite("step", &L::step)
        .def_readwrite("invert", &L::invert)
        .def_readwrite("pickup", &L::pickup)
        .def_readwrite("hold", &L::hold)
        .def_readwrite("override_performance", &L::override_performance);

    // The lookup raises a Python AttributeError if the engine class is not in the module yet.
    // Borrowing adds a reference and does not check the type, so EngineClass must be the binding
    // type the class was created with.
    auto engine = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    engine.def("set_controller_links", locked, &audio_engine_set_controller_links)
        .def("listen_controller", locked, &audio_engine_listen_controller, py::arg("enabled"),
             py::arg("override_performance") = false)
        .def_property_readonly("controller_link_failures", locked, &audio_engine_controller_link_failures)
        .def("drain_controller_notices", locked, &audio_engine_drain_controller_notices);

    // Registered ahead of the engine methods below, so that pybind11 can write the Python name of
    // the lease in their docstrings.
    Class<NativeEditorLease>(m, "NativeEditorLease", value_class)
        .def_property_readonly("status", lock_free, &native_editor_lease_status)
        .def_readonly("handle", &NativeEditorLease::handle)
        .def_readonly("library", &NativeEditorLease::library);
    // on_engine makes the NativeEditorAccess functions methods of the engine class, so Python
    // calls them on the engine and not on the lease.
    engine.def("native_runtime_status", locked, &audio_engine_native_runtime_status)
        .def("attach_native_editor", locked, on_engine(&NativeEditorAccess::attach))
        .def("native_editor_note", locked, on_engine(&NativeEditorAccess::note))
        .def("native_editor_panic", locked, on_engine(&NativeEditorAccess::panic))
        .def("submit_native_pattern", locked, &audio_engine_submit_native_pattern)
        .def("snapshot_native_patch", locked, &audio_engine_snapshot_native_patch)
        .def("submit_native_patch", locked, &audio_engine_submit_native_patch);

    Class<NativeEffectLease>(m, "NativeEffectLease", value_class)
        .def_property_readonly("status", lock_free, &native_effect_lease_status)
        .def_readonly("handle", &NativeEffectLease::handle)
        .def_readonly("library", &NativeEffectLease::library);
    engine.def("attach_native_effect", locked, on_engine(&NativeEffectAccess::attach));
}

}  // namespace zendri::module
