#include "engine/bindings/interpreter_lock.h"

#include "engine/graph/control_mutex.h"
#include "engine/bindings/python_compat.h"

namespace zendri::bindings {

namespace {

// Only a thread that holds the interpreter lock gives it up; a thread that
// already released it, or one the interpreter does not know, waits as it is.
// While the interpreter shuts down a thread that gave the lock up could not
// take it back, so it keeps it.
void* step_out() {
    if (!Py_IsInitialized() || module::interpreter_finalizing() || !PyGILState_Check()) return nullptr;
    return PyEval_SaveThread();
}

void step_back(void* token) {
    if (token) PyEval_RestoreThread(static_cast<PyThreadState*>(token));
}

}  // namespace

void install_interpreter_wait_hooks() { set_blocking_wait_hooks({&step_out, &step_back}); }

}  // namespace zendri::bindings
