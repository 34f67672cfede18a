#pragma once
// The module's one rule for the interpreter lock: a thread never waits for
// the engine (its API lock, the audio graph lock, another thread) while it
// holds the interpreter lock. The engine reports every such wait through its
// blocking-wait hooks, and the hooks installed here step out of the
// interpreter for the length of the wait, so every member, present or added
// later, follows the rule without a release of its own. Work that is long
// without waiting (decoding a file, a stretch) uses `unlocked`.
//
// Every step out of and back into the interpreter goes through this file
// (a build check refuses the raw pybind11 guards and CPython calls
// elsewhere), because doing it right needs three things the raw calls lack:
// - Whether a thread holds the lock is read from its own thread state, not
//   from PyGILState_Check, which answers "yes" on every thread once a
//   subinterpreter exists.
// - A thread coming back after the interpreter began to shut down would be
//   ended inside CPython by a forced unwind, which aborts the process when it
//   crosses a destructor. The module's exit handler lets every thread already
//   on its way back in finish first; a thread coming back later parks for
//   good without touching Python.
// - A callback from an engine thread finds the lock gone at exit and then
//   does not run (`HeldLock` is false), instead of parking with engine locks
//   held.
// - Every call back into Python (a render's progress, a block consumer, a
//   scheduler's dispatch, a sidechain answer) goes through `call_back`: it is
//   counted for the exit handler, and a thread CPython ends inside it unwinds
//   with no Python object in its frames, through engine code that gives back
//   what it holds, to where its binding stepped out of the interpreter or to
//   `parking_if_ended`, and parks there holding no engine lock.
#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/graph/forced_unwind.h"

namespace zendri::bindings {

// Installs the engine's blocking-wait hooks and the exit handler (idempotent,
// once per interpreter start).
void install_interpreter_wait_hooks();

// Whether the calling thread holds the interpreter lock now.
bool holds_interpreter_lock();

// Out of the interpreter for a scope; a no-op on a thread that does not hold
// the lock. Coming back never ends the thread from inside a destructor.
class ReleasedLock {
public:
    ReleasedLock();
    ~ReleasedLock() noexcept(false);
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

private:
    void* token_;
};

// Into the interpreter for a scope, from any thread (a no-op when it holds
// the lock already). False when the interpreter is gone or shutting down:
// the caller skips its Python work.
class HeldLock {
public:
    HeldLock();
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    explicit operator bool() const { return held_; }

private:
    int mode_ = 0;
    int state_ = 0;
    bool held_ = false;
};

// For a body that makes a large result object by object with the lock held:
// hands the lock to a thread that asked for it meanwhile, as the
// interpreter's own loop does at each switch interval, and takes it back.
// Cheap when no thread waits. Like any step out, it parks for good when the
// interpreter began to shut down, keeping what the body made so far.
void give_waiting_threads_a_turn();

// Runs `f` with the interpreter lock released (arguments already converted,
// no Python object touched inside) and takes it back, also on a throw.
template <class F>
auto unlocked(F&& f) {
    ReleasedLock release;
    return f();
}

// Runs `body(context)`. A thread CPython ends inside it (Python code that
// gave the lock up, a sleep in a callback, and came back after shutdown
// began) parks here for good instead of unwinding on: the binding layer's
// frames above would drop Python references without the lock.
void run_parking_if_ended(void (*body)(void*), void* context);

// For a member whose body runs Python with the lock held, through code that
// is not the module's (a plug-in calling its listener).
template <class F>
auto parking_if_ended(F&& f) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        run_parking_if_ended([](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); }, &f);
    } else {
        std::optional<R> result;
        auto run = [&] { result.emplace(f()); };
        run_parking_if_ended([](void* c) { (*static_cast<decltype(run)*>(c))(); }, &run);
        return std::move(*result);
    }
}

namespace interpreter_detail {
// Calls `function(*arguments)` with the lock held, counted as a callback;
// takes over `arguments`. Null with the Python error set when it raised.
PyObject* counted_call(PyObject* function, PyObject* arguments);

template <class T>
PyObject* new_reference(T&& value) {
    // An object handed over by value goes into the call's tuple itself: no
    // reference to it stays in the caller's frame for an unwind to drop.
    if constexpr (std::is_base_of_v<pybind11::handle, std::decay_t<T>> && !std::is_lvalue_reference_v<T>)
        return value.release().ptr();
    else
        return pybind11::cast(std::forward<T>(value)).release().ptr();
}
}  // namespace interpreter_detail

// The one way engine code calls back into Python, from any thread: converts
// the arguments, calls `function` and gives `convert(result)`, run while the
// lock is still held; the callback's result itself never leaves this frame,
// so no caller can drop it without the lock (a render's caller runs with
// the lock released). Empty, calling nothing, when the interpreter is gone
// or shutting down; a Python error comes back as pybind11::error_already_set.
// Callers hand Python objects over by value and keep none of their own in
// the frames between here and their binding's step out of the interpreter
// (or `parking_if_ended`), and no `catch (...)` on the way swallows the
// forced unwind of a thread CPython ends meanwhile (`passing_forced_unwind`).
template <class Convert, class... A>
auto call_back_answer(Convert&& convert, pybind11::handle function, A&&... arguments)
    -> std::optional<std::invoke_result_t<Convert&, pybind11::handle>> {
    HeldLock held;
    if (!held) return std::nullopt;
    PyObject* packed = nullptr;
    {
        pybind11::tuple tuple(sizeof...(A));
        std::size_t at = 0;
        ((PyTuple_SET_ITEM(tuple.ptr(), at++, interpreter_detail::new_reference(std::forward<A>(arguments)))), ...);
        (void)at;
        packed = tuple.release().ptr();
    }
    PyObject* result = interpreter_detail::counted_call(function.ptr(), packed);
    if (!result) throw pybind11::error_already_set();
    try {
        auto answer = convert(pybind11::handle(result));
        Py_DECREF(result);
        return answer;
    } catch (abi::__forced_unwind&) {
        // CPython ended this thread inside the conversion: it no longer
        // holds the lock, so the result is left to the ending interpreter.
        throw;
    } catch (...) {
        Py_DECREF(result);
        throw;
    }
}

// A call whose result is of no interest: true when the callback ran.
template <class... A>
bool call_back(pybind11::handle function, A&&... arguments) {
    return call_back_answer([](pybind11::handle) { return true; }, function, std::forward<A>(arguments)...)
        .has_value();
}

// For members whose arguments and result convert outside the body.
using Released = pybind11::call_guard<ReleasedLock>;
using Unlocked = Released;

}  // namespace zendri::bindings

