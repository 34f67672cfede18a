#include "engine/bindings/python_under_hold.h"

#include <vector>

#include "engine/bindings/interpreter_lock.h"

namespace zendri::bindings {

namespace {

// Holds in progress on this thread, and the references they held back.
thread_local int t_holds = 0;
thread_local std::vector<PyObject*> t_held_back;

// Holds on this thread that pause the collector (the outermost one does),
// and whether the pause turned it off (then it turns it on again; a program
// that turned it off itself keeps it off). The pause is in force only while
// the thread holds the interpreter lock: a step out lifts it, so that other
// threads' Python meanwhile finds the collector as the program set it.
thread_local int t_pausing = 0;
thread_local bool t_turned_off = false;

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
    if (t_pausing++ == 0) t_turned_off = PyGC_Disable() != 0;
    paused_ = true;
}

PythonQuietHold::~PythonQuietHold() {
    const bool last = --t_holds == 0;
    if (!paused_ && !(last && !t_held_back.empty())) return;
    if (!interpreter_usable()) return;
    HeldLock held;
    if (!held) return;
    if (paused_ && --t_pausing == 0 && t_turned_off) {
        PyGC_Enable();
        t_turned_off = false;
    }
    if (!last) return;
    std::vector<PyObject*> dropping;
    dropping.swap(t_held_back);
    for (PyObject* object : dropping) Py_DECREF(object);
}

void collector_before_step_out() {
    if (t_pausing == 0 || !t_turned_off) return;
    PyGC_Enable();
    t_turned_off = false;
}

void collector_after_step_back() {
    if (t_pausing > 0) t_turned_off = PyGC_Disable() != 0;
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
