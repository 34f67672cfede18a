#include "engine/bindings/interpreter_lock.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/bindings/python_compat.h"
#include "engine/bindings/python_under_hold.h"
#include "engine/core/engine_exit.h"
#include "engine/graph/control_mutex.h"
#include "engine/graph/fork_kept_mutexes.h"
#include "engine/graph/held_control_mutexes.h"

namespace py = pybind11;

namespace zendri::bindings {

namespace {

// Set by the exit handler of the main interpreter, before CPython marks the
// runtime as finalizing; threads counted in `g_entering` are on their way
// back in and are let through first.
std::atomic<bool> g_closing{false};
std::atomic<unsigned long> g_closer{0};
std::atomic<int> g_entering{0};
// Callbacks running Python on a thread that came in through HeldLock. Python
// code that gives the lock up inside one (a sleep) would be ended by CPython
// on its way back after shutdown began, unwinding through C++ frames that
// hold Python objects; the exit handler lets such callbacks finish first.
std::atomic<int> g_inside{0};
thread_local int t_inside = 0;
// How long the exit handler waits for callbacks still running Python.
constexpr auto kCallbackGrace = std::chrono::seconds(5);

// This thread's state while it is stepped out through here (null while it
// holds the lock), for a callback on the same thread to step back in with.
thread_local PyThreadState* t_saved = nullptr;

[[noreturn]] void park() {
    // A parked thread runs no Python again: its callbacks no longer count.
    g_inside.fetch_sub(t_inside);
    t_inside = 0;
    // It may come back inside a locked member's body (an `unlocked` step or
    // a wait for the real-time thread): the exit hooks after it and the
    // exit handler's own stop need the engine it would keep.
    release_control_mutexes_held_here();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool is_closer() { return g_closer.load() == PyThread_get_thread_ident(); }

// Whether coming back in now could meet a shutting-down interpreter. Called
// with this thread counted in g_entering.
bool shut() { return (g_closing.load() || module::interpreter_finalizing()) && !is_closer(); }

void* step_out() {
    if (!holds_interpreter_lock()) return nullptr;
    collector_before_step_out();
    t_saved = PyEval_SaveThread();
    return t_saved;
}

void step_back(void* token) {
    if (!token) return;
    g_entering.fetch_add(1);
    if (shut()) {
        g_entering.fetch_sub(1);
        park();
    }
    PyEval_RestoreThread(static_cast<PyThreadState*>(token));
    t_saved = nullptr;
    g_entering.fetch_sub(1);
    collector_after_step_back();
}

// A SIGINT only marks itself for the interpreter, which sees it once the
// waiting call returns: asked from the wait (any thread; only the main one
// handles signals), the mark is put back for the interpreter to raise.
bool interrupt_pending() {
    const HeldLock held;
    if (!held || !PyOS_InterruptOccurred()) return false;
    PyErr_SetInterrupt();
    return true;
}

// atexit: runs on the thread that shuts the interpreter down, with the lock
// held, before CPython would end a thread coming back in.
void close_interpreter() {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    g_closer.store(PyThread_get_thread_ident());
    g_closing.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kCallbackGrace;
    while (g_entering.load() != 0 || (g_inside.load() > 0 && std::chrono::steady_clock::now() < deadline)) {
        PyThreadState* self = PyEval_SaveThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        PyEval_RestoreThread(self);
    }
    // The engines' own threads go before the runtime does: an engine that
    // finalization never destroys (a parked thread's frame keeps it) would
    // otherwise play, record and wait on past the interpreter, into the
    // process's static destruction. Without the lock: a thread the stop waits
    // for may be on its way back in, and parks there.
    PyThreadState* self = PyEval_SaveThread();
    try {
        stop_threads_of_every_engine();
    } catch (const std::exception&) {
        // The process is ending: what could not stop goes with it.
    }
    PyEval_RestoreThread(self);
}

// A forked child has only the thread that forked: the state it copied is its
// parent's (an exit under way there, whose closing flag would park the
// child's threads for good, and threads counted on their way in or inside a
// callback that the child does not have). It starts with its own, counting
// the callbacks of the forking thread alone.
void exit_state_in_forked_child() {
    g_closing.store(false);
    g_closer.store(0);
    g_entering.store(0);
    g_inside.store(t_inside);
}

}  // namespace

bool holds_interpreter_lock() {
    if (!Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    return current && current->thread_id == PyThread_get_thread_ident();
}

ReleasedLock::ReleasedLock() : token_(step_out()) {}

ReleasedLock::~ReleasedLock() noexcept(false) { step_back(token_); }

void give_waiting_threads_a_turn() {
    // The step out waits for a thread that requested the lock to take it.
    ReleasedLock turn;
}

HeldLock::HeldLock() {
    if (!Py_IsInitialized()) return;
    if (holds_interpreter_lock()) {
        held_ = true;
        return;
    }
    g_entering.fetch_add(1);
    if (shut()) {
        g_entering.fetch_sub(1);
        return;
    }
    if (PyThreadState* saved = t_saved) {
        PyEval_RestoreThread(saved);
        t_saved = nullptr;
        mode_ = 1;
    } else {
        state_ = static_cast<int>(PyGILState_Ensure());
        mode_ = 2;
    }
    g_entering.fetch_sub(1);
    g_inside.fetch_add(1);
    ++t_inside;
    held_ = true;
}

HeldLock::~HeldLock() {
    // A thread ended while inside (a forced unwind from CPython) no longer
    // holds the lock: nothing to give back.
    if (!mode_) return;
    if (t_inside > 0) {
        --t_inside;
        g_inside.fetch_sub(1);
    }
    if (!holds_interpreter_lock()) return;
    if (mode_ == 1) {
        t_saved = PyEval_SaveThread();
    } else {
        PyGILState_Release(static_cast<PyGILState_STATE>(state_));
    }
}

void run_parking_if_ended(void (*body)(void*), void* context) {
    passing_forced_unwind([&] { body(context); }, [] { throw; }, [] { park(); });
}

namespace interpreter_detail {

PyObject* counted_call(PyObject* function, PyObject* arguments) {
    // Uncounted by a destructor, not a catch: a thread CPython ends inside
    // the call unwinds through here too, and a handler for that unwind binds
    // a reference to its missing object (which the null-reference check of
    // sanitizer builds stops at). The tuple is dropped only after a return:
    // a thread ended without the lock leaves it with the interpreter.
    struct Counted {
        Counted() {
            g_inside.fetch_add(1);
            ++t_inside;
        }
        ~Counted() {
            if (t_inside > 0) {
                --t_inside;
                g_inside.fetch_sub(1);
            }
        }
    };
    PyObject* result = nullptr;
    {
        Counted counted;
        result = PyObject_Call(function, arguments, nullptr);
    }
    Py_DECREF(arguments);
    return result;
}

}  // namespace interpreter_detail

void install_interpreter_wait_hooks() {
    set_blocking_wait_hooks({&step_out, &step_back, &interrupt_pending});
    install_quiet_hold_release();
    keep_across_fork(ForkKeptMutex::InterpreterExit, nullptr, nullptr, &exit_state_in_forked_child);
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) return;
    g_closing.store(false);
    g_closer.store(0);
    py::module_::import("atexit").attr("register")(py::cpp_function(&close_interpreter));
}

}  // namespace zendri::bindings
