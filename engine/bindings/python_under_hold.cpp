#include "engine/bindings/python_under_hold.h"

#include <vector>

#include "engine/bindings/interpreter_lock.h"

namespace zendri::bindings {

namespace {

// Holds in progress on this thread, and the references they held back.
thread_local int t_holds = 0;
thread_local std::vector<PyObject*> t_held_back;

// Holds that paused the collector, on any thread; read and written only with
// the interpreter lock held. The collector is given back as the first of them
// found it.
int g_pausing = 0;
bool g_was_enabled = false;

bool interpreter_usable() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace

PythonQuietHold::PythonQuietHold() {
    ++t_holds;
    // A body registered to run without the interpreter lock starts no
    // collection; one holding it may, with every object it makes.
    if (!holds_interpreter_lock()) return;
    if (g_pausing++ == 0) g_was_enabled = PyGC_Disable() != 0;
    paused_ = true;
}

PythonQuietHold::~PythonQuietHold() {
    const bool last = --t_holds == 0;
    if (!paused_ && !(last && !t_held_back.empty())) return;
    if (!interpreter_usable()) return;
    HeldLock held;
    if (!held) return;
    if (paused_ && --g_pausing == 0 && g_was_enabled) PyGC_Enable();
    if (!last) return;
    std::vector<PyObject*> dropping;
    dropping.swap(t_held_back);
    for (PyObject* object : dropping) Py_DECREF(object);
}

void drop_python_reference(PyObject* object) {
    if (!object || !interpreter_usable()) return;
    if (t_holds > 0) {
        t_held_back.push_back(object);
        return;
    }
    HeldLock held;
    if (held) Py_DECREF(object);
}

}  // namespace zendri::bindings
