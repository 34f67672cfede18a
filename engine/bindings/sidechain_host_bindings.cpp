/*
 * Lets the engine's sidechain service put its questions to a Python callable and turns the reply,
 * or a failure, into a `SidechainAnswer`. `audio_engine_set_sidechain_answer` wraps the callable
 * in a `PythonAnswer`; a call to that takes the interpreter lock, runs the callable and reads its
 * reply through `convert_answer`, while Python errors and C++ exceptions on the way end in
 * `failed_answer`. Two locks matter here: the interpreter lock, needed to run the callable or
 * count a reference to it, and the engine's control mutex, given up while listeners are told of a
 * change.
 */
#include "engine/bindings/sidechain_host_bindings.h"
#include "engine/bindings/interpreter_lock.h"
#include "engine/bindings/python_under_hold.h"

#include <exception>
#include <utility>

#include "engine/core/audio_engine.h"
#include "engine/graph/control_mutex_released.h"

namespace py = pybind11;

namespace zendri::bindings {

bool python_usable() {
#if PY_VERSION_HEX >= 0x030D0000
    // `Py_IsFinalizing` is public from Python 3.13 (0x030D0000); before that only the underscored
    // name exists. An interpreter that has begun to finalize can still count as initialized, so
    // both tests are needed.
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

void report_unraisable_answer_error(py::error_already_set& error) {
    // The error must be current again before the report, because `PyErr_WriteUnraisable` takes it
    // from the interpreter's error state and hands it to `sys.unraisablehook` instead of raising
    // it.
    error.restore();
    PyObject* context = PyUnicode_FromString("the Zendri sidechain extension's answer");
    PyErr_WriteUnraisable(context);
    Py_XDECREF(context);
}

namespace {

constexpr const char* kCouldNotAnswer = "Zendri Studio could not answer: ";

// A key that is missing or None takes its default.
template <typename T>
T value_or(const py::dict& d, const char* key, T fallback) {
    // A value that is present but cannot be converted throws rather than taking the default: a
    // missing `kind` gives 0, while a `kind` of -1 fails the cast to an unsigned integer.
    if (!d.contains(key)) return fallback;
    py::object v = d[key];
    return v.is_none() ? fallback : v.cast<T>();
}

py::dict as_dict(const py::handle& object) {
    if (py::isinstance<py::dict>(object)) return py::reinterpret_borrow<py::dict>(object);
    return py::dict(py::reinterpret_borrow<py::object>(object));
}

}  // namespace

SidechainAnswer convert_answer(const py::handle& reply) {
    SidechainAnswer a;
    py::dict d = as_dict(reply);
    // An empty dict is a valid reply: it gives status 3, an empty message, no sources and the
    // route a new answer starts with.
    a.status = value_or<std::int32_t>(d, "status", 3);
    a.message = value_or<std::string>(d, "message", {});
    if (d.contains("sources") && !d["sources"].is_none()) {
        for (py::handle item : py::iter(d["sources"])) {
            // Stricter than the reply and its route, which go through `as_dict` and may also be a
            // list of key and value pairs. One bad source discards the whole answer, earlier
            // sources included.
            if (!py::isinstance<py::dict>(item)) {
                PyErr_SetString(PyExc_TypeError, "a sidechain source must be a dict");
                throw py::error_already_set();
            }
            py::dict s = py::reinterpret_borrow<py::dict>(item);
            SidechainAnswer::Source src;
            src.kind = value_or<std::uint32_t>(s, "kind", 0);
            src.flags = value_or<std::uint32_t>(s, "flags", 0);
            src.number = value_or<std::int32_t>(s, "number", 0);
            src.color = value_or<std::uint32_t>(s, "color", 0xFFFFFFFFu);
            src.id = value_or<std::string>(s, "id", {});
            src.name = value_or<std::string>(s, "name", {});
            src.label = value_or<std::string>(s, "label", {});
            src.reason = value_or<std::string>(s, "reason", {});
            a.sources.push_back(std::move(src));
        }
    }
    if (d.contains("route") && !d["route"].is_none()) {
        py::dict r = as_dict(d["route"]);
        a.route.state = value_or<std::uint32_t>(r, "state", 0);
        a.route.kind = value_or<std::uint32_t>(r, "kind", 0);
        a.route.tap = value_or<std::uint32_t>(r, "tap", 0);
        a.route.source_id = value_or<std::string>(r, "source_id", {});
        a.route.source_name = value_or<std::string>(r, "source_name", {});
        a.route.summary = value_or<std::string>(r, "summary", {});
    }
    return a;
}

SidechainAnswer failed_answer(const std::string& text) {
    SidechainAnswer a;
    a.message = kCouldNotAnswer + text;
    return a;
}

namespace {

// Runs the work at once, without the interpreter lock when the caller holds it.
void run_work_released(const std::function<void()>& work) {
    ReleasedLock released;
    work();
}

}  // namespace

py::dict audio_engine_sidechain_extension_stats(const AudioEngine& engine) {
    const SidechainStats s = engine.sidechain_host().stats();
    py::dict d;
    d["offered"] = s.offered;
    d["declined"] = s.declined;
    d["calls"] = s.calls;
    d["answered"] = s.answered;
    d["wrong_thread"] = s.wrong_thread;
    d["unavailable"] = s.unavailable;
    d["told"] = s.told;
    d["deferred"] = s.deferred;
    d["listeners"] = s.listeners;
    return d;
}

void audio_engine_set_sidechain_answer(AudioEngine& engine, const KeptObject& kept) {
    // The answer replaced is dropped once the engine is given back (its
    // `__del__` may call the engine).
    const py::object& answer = kept.object;
    if (answer.is_none()) {
        engine.sidechain_host().set_answer({}, {});
        return;
    }
    if (!PyCallable_Check(answer.ptr())) throw py::type_error("the sidechain answer must be callable or None");
    engine.sidechain_host().set_answer(sidechain_host_binding::PythonAnswer(answer), &run_work_released);
}

void audio_engine_set_sidechain_extension_ids(AudioEngine& engine, std::vector<std::string> vst3,
                                              std::vector<std::string> clap) {
    engine.sidechain_host().set_offered(std::move(vst3), std::move(clap));
}

std::uint32_t audio_engine_notify_sidechain_changed(AudioEngine& engine) {
    // A told plug-in asks the host, and the answer is Python that may wait
    // for a thread calling the engine: the listeners run with the engine's
    // mutex free, the plug-ins they belong to pinned while it is still held.
    SidechainHostExtension& service = engine.sidechain_host();
    service.pin_listeners();
    struct Unpin {
        SidechainHostExtension& service;
        ~Unpin() { service.unpin_listeners(); }
    } unpin{service};
    // Declared after `unpin` so that it is destroyed first: the mutex is held again before the
    // listeners are unpinned, also when telling them throws.
    ControlMutexReleased free(engine.control_mutex(), ControlMutexReleased::For::Callbacks);
    // A listener may be Python (through the plug-in): ended at shutdown, its
    // thread stops here rather than in the binding layer.
    return parking_if_ended([&] { return static_cast<std::uint32_t>(service.notify_changed()); });
}

void set_default_sidechain_extension_ids(std::vector<std::string> vst3, std::vector<std::string> clap) {
    SidechainHostExtension::set_default_offered(std::move(vst3), std::move(clap));
}

}  // namespace zendri::bindings

namespace zendri::sidechain_host_binding {

// `release()` hands over the reference without changing its count, so this object now owns it and
// its destructor must give it up.
PythonAnswer::PythonAnswer(py::object callable) : callable_(callable.release().ptr()) {}

PythonAnswer::PythonAnswer(const PythonAnswer& other) : callable_(other.callable_) {
    bindings::HeldLock gil;
    // The count may be raised only under the interpreter lock. Without the lock this copy has no
    // reference of its own, so the pointer is cleared; otherwise the destructor would drop one
    // that belongs to `other`.
    if (gil) Py_XINCREF(callable_);
    else callable_ = nullptr;  // the interpreter is shutting down: a copy that answers nothing
}

PythonAnswer::~PythonAnswer() { bindings::drop_python_reference(callable_); }

SidechainAnswer PythonAnswer::operator()(std::uint32_t node_id, SidechainAsk question, const std::string& text,
                                         std::uint32_t value) const {
    // Tested before asking for the lock, and the lock is tested in turn, since shutdown may begin
    // in between. Either way the service gets a default answer.
    if (!bindings::python_usable() || !callable_) return {};
    bindings::HeldLock gil;
    if (!gil) return {};
    return passing_forced_unwind(
        [&]() -> SidechainAnswer {
            // Strict decoding turns invalid UTF-8 into a Python error, which the handler below
            // makes a failed answer, instead of passing altered text to the callable.
            PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
            if (!decoded) throw py::error_already_set();
            std::optional<SidechainAnswer> reply = bindings::call_back_answer(
                [](py::handle answer) { return bindings::convert_answer(answer); }, py::handle(callable_), node_id,
                static_cast<std::int32_t>(question), py::reinterpret_steal<py::str>(decoded), value);
            if (!reply) return {};  // the interpreter is shutting down
            return *reply;
        },
        []() -> SidechainAnswer {
            try {
                // Rethrows the exception being handled in order to sort it by type; this works
                // only while that exception is active.
                throw;
            } catch (py::error_already_set& e) {
                // The type and message, without the traceback the binding layer appends.
                std::string text;
                // Turning the exception into text runs its own `__str__`, which may raise too;
                // `e.what()` is used then. A ValueError saying "no track" gives a message ending
                // in "ValueError: no track".
                try {
                    text = py::str(e.type().attr("__name__")).cast<std::string>() + ": " +
                           py::str(e.value()).cast<std::string>();
                } catch (...) {
                    text = e.what();
                }
                SidechainAnswer a = bindings::failed_answer(text);
                bindings::report_unraisable_answer_error(e);
                return a;
            } catch (const std::exception& e) {
                return bindings::failed_answer(e.what());
            } catch (...) {
                return bindings::failed_answer("unknown error");
            }
        });
}

}  // namespace zendri::sidechain_host_binding
