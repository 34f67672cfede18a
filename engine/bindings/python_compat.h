#pragma once
#include <Python.h>

namespace zendri::module {

// Whether the interpreter is shutting down: bindings that release engine
// objects from destructors must not call back into Python then.
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace zendri::module
