// The module's entry point: version check, module creation and the body, with
// every failure turned into an ImportError and no half-made module left behind.
#include <pybind11/pybind11.h>

#include <exception>

#include "engine/module/module_body.h"
#include "engine/module/version_check.h"

namespace py = pybind11;

namespace {

#define ZENDRI_STR2(x) #x
#define ZENDRI_STR(x) ZENDRI_STR2(x)
constexpr const char* kCompiledFor = ZENDRI_STR(PY_MAJOR_VERSION) "." ZENDRI_STR(PY_MINOR_VERSION);

PyModuleDef module_def;

// Set once the main interpreter made the binding layer's shared state: a
// subinterpreter may only import after that. Made first from a
// subinterpreter, that state would take the interpreter lock through the
// main interpreter's thread state and wait for good.
bool g_main_imported = false;

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zendri_engine() {
    const char* running = Py_GetVersion();
    if (!zendri::module::python_version_compatible(kCompiledFor, running)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     "incompatible: %s.",
                     kCompiledFor, running);
        return nullptr;
    }
    const bool main_interpreter = PyInterpreterState_Get() == PyInterpreterState_Main();
    if (!main_interpreter && !g_main_imported) {
        PyErr_SetString(PyExc_ImportError,
                        "zendri_engine must be imported in the main interpreter before a subinterpreter imports it");
        return nullptr;
    }
    try {
        py::detail::get_internals();
        if (main_interpreter) g_main_imported = true;
        auto m = py::module_::create_extension_module("zendri_engine", nullptr, &module_def);
        try {
            zendri::module::pybind11_init_zendri_engine(m);
        } catch (py::error_already_set& e) {
            py::raise_from(e, PyExc_ImportError, "initialization failed");
            return nullptr;
        }
        return m.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown error while importing zendri_engine");
        return nullptr;
    }
}
