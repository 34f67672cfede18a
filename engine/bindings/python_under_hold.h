#pragma once
// A thread holding an engine's control mutex runs no Python: Python code may
// wait for another thread that needs the same mutex (a join, a lock, a
// queue), and that wait would never end. Arguments are converted before a
// locked member's hold and its result after, by pybind11; what remains is
// Python the interpreter starts by itself while the body works:
// - a collection, which any new object of the result may start, runs the
//   finalizers of unreachable objects: paused for the length of the hold,
//   while the thread holds the interpreter lock;
// - the drop of the last reference to a callable the engine kept (an answer
//   replaced, a callback forgotten) runs its `__del__`: held back until the
//   thread's last hold ends (`drop_python_reference`).
#include <pybind11/pybind11.h>

namespace zendri::bindings {

// Scope of one engine hold on this thread; made after the mutex is taken and
// ended after it is given back.
class PythonQuietHold {
public:
    PythonQuietHold();
    ~PythonQuietHold();
    PythonQuietHold(const PythonQuietHold&) = delete;
    PythonQuietHold& operator=(const PythonQuietHold&) = delete;

private:
    bool paused_ = false;
};

// Called by the one step out of the interpreter and back in (with the lock
// held): a hold's pause of the collector lasts only while its thread holds
// the lock, and a program's own switch made meanwhile stands.
void collector_before_step_out();
void collector_after_step_back();

// A hold's quiet ends with its mutex: Python run while a member gave the
// mutex up (`ControlMutexReleased`: callbacks, a wait) runs as on a thread in
// no hold. Installed with the interpreter's wait hooks.
void install_quiet_hold_release();

// An argument a locked member keeps without running it (a callable it
// stores for later, None): inside the hold only its type is looked at.
struct KeptObject {
    pybind11::object object;
};

// Drops a reference the engine owned: at once on a thread in no hold, else
// when its last hold ends. Takes the interpreter lock as needed; at shutdown
// the reference goes with the process.
void drop_python_reference(PyObject* object);

}  // namespace zendri::bindings

namespace pybind11::detail {
template <>
struct type_caster<zendri::bindings::KeptObject> {
    PYBIND11_TYPE_CASTER(zendri::bindings::KeptObject, const_name("object"));
    bool load(handle source, bool) {
        value.object = reinterpret_borrow<object>(source);
        return true;
    }
};
}  // namespace pybind11::detail
