// Device sidechain routes: the route record and the AudioEngine members that
// replace, read and apply the whole set.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>

#include "engine/core/device_sidechains.h"
#include "engine/core/audio_engine.h"
#include "engine/module/bind_engine.h"
#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

namespace {

// Python's bool and numpy's; anything else is refused rather than read as true.
bool as_flag(const py::handle& value) {
    // True and False are single objects and bool cannot be subclassed, so comparing addresses is
    // enough.
    if (PyBool_Check(value.ptr())) return value.ptr() == Py_True;
    // Comparing the type's name recognises numpy's flag without importing numpy. The two spellings
    // cover its older and newer releases. An integer 1, None or a string matches neither and
    // raises TypeError.
    const char* type = Py_TYPE(value.ptr())->tp_name;
    if (std::strcmp(type, "numpy.bool_") == 0 || std::strcmp(type, "numpy.bool") == 0)
        return PyObject_IsTrue(value.ptr()) == 1;
    throw py::type_error("post_fader must be a bool");
}

}  // namespace

// The engine class must already be registered. Routes passed in a list are copied into a native
// vector, so changing a Python route afterwards has no effect on the engine until the set is sent
// again.
void register_device_sidechains(py::module_& m) {
    // The setter takes any object because pybind11's own bool conversion would accept None as
    // false and use the truth value of other types.
    Class<DeviceSidechainRoute>(m, "DeviceSidechainRoute", value_class)
        .def(py::init<>())
        .def_readwrite("source", &DeviceSidechainRoute::source)
        .def_readwrite("target", &DeviceSidechainRoute::target)
        .def_property(
            "post_fader", [](const DeviceSidechainRoute& r) { return r.post_fader; },
            [](DeviceSidechainRoute& r, const py::object& value) { r.post_fader = as_flag(value); })
        .def_readonly("proxy", &DeviceSidechainRoute::proxy)
        .def_readonly("owner", &DeviceSidechainRoute::owner);

    using Released = bindings::Released;
    auto engine = py::reinterpret_borrow<EngineClass>(m.attr("AudioEngine"));
    engine
        .def(
            "replace_device_sidechains", locked,
            [](AudioEngine& e, const std::vector<DeviceSidechainRoute>& routes) { DeviceSidechains::replace(e, routes); },
            Released())
        .def("device_sidechains", locked, [](AudioEngine& e) { return DeviceSidechains::read(e); })
        .def(
            "apply_device_sidechains", locked,
            [](AudioEngine& e, const std::vector<DeviceSidechainRoute>& routes,
               const std::vector<SidechainParameterEdit>& edits) { DeviceSidechains::apply(e, routes, edits); },
            Released());
}

}  // namespace zendri::module
