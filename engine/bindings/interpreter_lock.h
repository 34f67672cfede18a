#pragma once
// The module's one rule for the interpreter lock: a thread never waits for
// the engine (its API lock, the audio graph lock, another thread) while it
// holds the interpreter lock. The engine reports every such wait through its
// blocking-wait hooks, and the hooks installed here step out of the
// interpreter for the length of the wait, so every member, present or added
// later, follows the rule without a release of its own. Work that is long
// without waiting (decoding a file, a stretch) uses `unlocked`.
#include <pybind11/pybind11.h>

namespace zendri::bindings {

// Installs the engine's blocking-wait hooks (idempotent).
void install_interpreter_wait_hooks();

// Runs `f` with the interpreter lock released (arguments already converted,
// no Python object touched inside) and takes it back, also on a throw.
template <class F>
auto unlocked(F&& f) {
    pybind11::gil_scoped_release release;
    return f();
}

// For members whose arguments and result convert outside the body.
using Unlocked = pybind11::call_guard<pybind11::gil_scoped_release>;

}  // namespace zendri::bindings
