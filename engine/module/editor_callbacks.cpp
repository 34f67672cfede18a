// An editor callback is called from inside the plug-in's own code (a resize
// its view asks for, its window closing) or the engine's editor steps, on the
// thread of the member that drives the editor. It runs as every other call
// back into Python does: through `call_back`, with the member's hold on the
// engine given up (the callback may wait for a thread that calls the engine),
// parking there if CPython ends the thread. What it raises cannot travel
// through the plug-in's frames: it goes to the interpreter's unraisable hook,
// and the request it answered is refused.
#include "engine/module/editor_callbacks.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/bindings/interpreter_lock.h"
#include "engine/bindings/python_under_hold.h"
#include "engine/graph/control_mutex_released.h"
#include "engine/graph/forced_unwind.h"
#include "engine/hosting/plugin_node.h"
#include "engine/module/member_thread_rules.h"

namespace py = pybind11;

namespace zendri::module {

using bindings::Callback;
using bindings::HeldLock;
using bindings::call_back;
using bindings::drop_python_reference;
using bindings::parking_if_ended;

namespace {

// The callable, shared by every copy the engine makes of the callback (copies
// are made on threads that may not hold the interpreter lock): one reference,
// dropped as the engine drops other references it owned.
struct KeptCallable {
    PyObject* object;
    explicit KeptCallable(py::function f) : object(f.release().ptr()) {}
    ~KeptCallable() { drop_python_reference(object); }
    KeptCallable(const KeptCallable&) = delete;
    KeptCallable& operator=(const KeptCallable&) = delete;
};

void report_unraisable(const char* which) {
    PyObject* context = PyUnicode_FromString(which);
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}

// Calls the callback with `arguments`. A callback with an answer writes it
// to `answer`, which keeps its refusal (false) when the callback raised or
// the interpreter is shutting down.
template <class... A>
void call_editor_callback(PluginNode& node, const KeptCallable& kept, const char* which, bool* answer,
                          A... arguments) {
    std::optional<ControlMutexReleased> free;
    if (ControlMutex* owner = thread_rule_owner(node))
        free.emplace(*owner, ControlMutexReleased::For::Callbacks);
    parking_if_ended([&] {
        HeldLock gil;
        if (!gil) return;
        passing_forced_unwind(
            [&] {
                std::optional<bool> result = bindings::call_back_answer(
                    [&](py::handle reply) { return answer ? reply.cast<bool>() : false; },
                    py::handle(kept.object), arguments...);
                if (result && answer) *answer = *result;
            },
            [&] {
                try {
                    throw;
                } catch (py::error_already_set& e) {
                    e.restore();
                } catch (const std::exception& e) {
                    PyErr_SetString(PyExc_TypeError, e.what());
                } catch (...) {
                    PyErr_SetString(PyExc_RuntimeError, "unknown error");
                }
                report_unraisable(which);
            });
    });
}

std::shared_ptr<KeptCallable> kept_of(auto& callback) {
    return callback ? std::make_shared<KeptCallable>(std::move(callback->function)) : nullptr;
}

}  // namespace

void plugin_node_set_editor_resize_callback(PluginNode& node, std::optional<Callback<bool(int, int)>> callback) {
    std::function<bool(int, int)> f;
    if (auto kept = kept_of(callback))
        f = [&node, kept](int width, int height) {
            bool accepted = false;
            call_editor_callback(node, *kept, "the plug-in editor's resize callback", &accepted, width, height);
            return accepted;
        };
    node.set_editor_resize_callback(std::move(f));
}

void plugin_node_set_editor_visibility_callback(PluginNode& node, std::optional<Callback<void(bool)>> callback) {
    std::function<void(bool)> f;
    if (auto kept = kept_of(callback))
        f = [&node, kept](bool shown) {
            call_editor_callback(node, *kept, "the plug-in editor's visibility callback", nullptr, shown);
        };
    node.set_editor_visibility_callback(std::move(f));
}

void plugin_node_set_editor_closed_callback(PluginNode& node, std::optional<Callback<void()>> callback) {
    std::function<void()> f;
    if (auto kept = kept_of(callback))
        f = [&node, kept] { call_editor_callback(node, *kept, "the plug-in editor's closed callback", nullptr); };
    node.set_editor_closed_callback(std::move(f));
}

}  // namespace zendri::module
