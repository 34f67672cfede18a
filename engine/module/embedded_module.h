#pragma once
// The registered module body in an embedded interpreter, for tests that hand
// native objects to the Python classes the way the engine hands them out.
#include <pybind11/embed.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <typeinfo>

#include "engine/bindings/interpreter_lock.h"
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

// Evaluates `call` (a Python expression on the engine `e`) while a native
// thread holds `mutex`, and returns how many ticks of a second Python thread
// fell inside the call: at least three when the call let go of the interpreter
// lock while it waited, at most one or two (around its return) when it kept it.
// The holder lets go once three ticks have landed inside the call, so
// a loaded machine only makes the test slower, never wrong; a call that keeps
// the interpreter lock is released by the holder's 5 s cap instead.
template <class Mutex>
int ticks_while_waiting(Mutex& mutex, pybind11::object e, const char* call) {
    namespace py = pybind11;
    std::mutex m;
    std::condition_variable cv;
    bool held = false, let_go = false;
    std::thread holder([&] {
        std::lock_guard<Mutex> lock(mutex);
        std::unique_lock<std::mutex> state(m);
        held = true;
        cv.notify_all();
        cv.wait_for(state, std::chrono::seconds(5), [&] { return let_go; });
    });
    {
        bindings::ReleasedLock release;
        std::unique_lock<std::mutex> state(m);
        cv.wait(state, [&] { return held; });
    }
    py::dict scope;
    scope["__builtins__"] = py::module_::import("builtins");
    scope["e"] = e;
    scope["call"] = call;
    scope["let_go"] = py::cpp_function([&] {
        std::lock_guard<std::mutex> state(m);
        let_go = true;
        cv.notify_all();
    });
    py::exec(R"(
import threading, time
ticks, done, inside_call = [], threading.Event(), threading.Event()
def tick():
    seen = 0
    while not done.is_set():
        if inside_call.is_set():
            ticks.append(time.monotonic())
            seen += 1
            if seen == 3:
                let_go()
        time.sleep(0.001)
worker = threading.Thread(target=tick)
worker.start()
inside_call.set()
start = time.monotonic()
eval(call)
end = time.monotonic()
let_go()
done.set()
worker.join()
inside = sum(start <= t <= end for t in ticks)
)",
             scope);
    {
        bindings::ReleasedLock release;
        holder.join();
    }
    return scope["inside"].cast<int>();
}

}  // namespace zendri::module
