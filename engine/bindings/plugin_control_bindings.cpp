#include "engine/bindings/plugin_control_bindings.h"

#include <stdexcept>

#include "engine/control/zendri_control_access.h"

namespace py = pybind11;

namespace zendri::bindings {

py::bytes audio_engine_zendri_control_describe(AudioEngine& engine, std::uint32_t node_id) {
    std::string text;
    {
        py::gil_scoped_release release;
        text = ZendriControlAccess::describe(engine, node_id);
    }
    return py::bytes(text);
}

py::dict audio_engine_zendri_control_apply(AudioEngine& engine, std::uint32_t node_id, const std::string& json) {
    ZendriControlAccess::ApplyOutcome out;
    {
        py::gil_scoped_release release;
        out = ZendriControlAccess::apply(engine, node_id, json);
    }
    py::dict d;
    d["status"] = out.status;
    d["accepted"] = out.status == 0;
    PyObject* error = PyUnicode_DecodeUTF8(out.message.data(), static_cast<Py_ssize_t>(out.message.size()), "replace");
    if (!error) throw py::error_already_set();
    d["error"] = py::reinterpret_steal<py::str>(error);
    return d;
}

void device_transactions_unavailable() {
    throw std::runtime_error("Device transactions are not available in this build");
}

}  // namespace zendri::bindings
