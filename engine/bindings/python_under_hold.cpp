#include "engine/bindings/python_under_hold.h"

#include <vector>

#include "engine/bindings/interpreter_lock.h"
#include "engine/graph/control_mutex_released.h"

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

namespace {

// A thread's holds while it gave its mutex up for a scope (callbacks, a wait
// for a peer): kept aside, so that Python run meanwhile runs as on a thread
// in no hold.
struct SetAside {
    int holds = 0;
    int pausing = 0;
    std::vector<PyObject*> held_back;
};

void* set_holds_aside() {
    if (t_holds == 0) return nullptr;
    auto* aside = new SetAside{t_holds, t_pausing, {}};
    aside->held_back.swap(t_held_back);
    // Turned off by the pause: the thread holds the interpreter lock (a
    // step out turns it on again).
    if (t_turned_off) PyGC_Enable();
    t_turned_off = false;
    t_holds = 0;
    t_pausing = 0;
    return aside;
}

void take_holds_back(void* token) {
    auto* aside = static_cast<SetAside*>(token);
    if (!aside) return;
    t_holds = aside->holds;
    t_pausing = aside->pausing;
    // What the scope dropped went at once; nothing is held back but the
    // hold's own.
    t_held_back.insert(t_held_back.end(), aside->held_back.begin(), aside->held_back.end());
    delete aside;
    // Paused again as a hold's start pauses it; a thread outside the
    // interpreter is paused when it steps back in.
    if (t_pausing > 0 && holds_interpreter_lock()) t_turned_off = PyGC_Disable() != 0;
}

}  // namespace

void install_quiet_hold_release() { set_control_mutex_release_hooks({&set_holds_aside, &take_holds_back}); }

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
