#pragma once
// The registered module body in an embedded interpreter, for tests that hand
// native objects to the Python classes the way the engine hands them out.
#include <pybind11/embed.h>

#include <typeinfo>

#include "engine/module/module_body.h"

namespace zendri::module {

// The interpreter and the registered module are process-wide: the first
// caller starts the interpreter and registers the body (once; registering a
// class twice fails), later callers get the same module.
inline pybind11::module_& embedded_module() {
    if (!Py_IsInitialized()) pybind11::initialize_interpreter();
    static pybind11::module_ made = [] {
        pybind11::module_ m = pybind11::module_::import("types").attr("ModuleType")("zendri_engine");
        pybind11_init_zendri_engine(m);
        return m;
    }();
    return made;
}

// For tests that only need the classes registered; `probe` names the engine
// type the caller is about to hand over.
inline void ensure_embedded_module(const std::type_info& probe) {
    embedded_module();
    (void)probe;
}

}  // namespace zendri::module
