/*
 * Hands a show capture to the engine, feeds the capture directly from Python arrays and turns
 * stage sync events into tuples. Array input is made contiguous float32 first, so the feeding step
 * can read its memory as plain floats.
 */
#include "engine/bindings/live_show_bindings.h"
#include "engine/bindings/interpreter_lock.h"

#include <pybind11/numpy.h>

#include <stdexcept>

#include "engine/core/audio_engine.h"
#include "engine/live/show_capture.h"
#include "engine/live/stage_sync.h"

namespace py = pybind11;

namespace zendri::bindings {

void set_show_capture(AudioEngine& engine, std::shared_ptr<ShowCapture> capture) {
    engine.set_show_capture(std::move(capture));
}

py::object contiguous_float32(PyObject* source) {
    PyObject* numpy = PyImport_ImportModule("numpy");
    if (!numpy) throw py::error_already_set();
    PyObject* convert = PyObject_GetAttrString(numpy, "ascontiguousarray");
    // The bound function keeps what it needs alive, so the module reference can go before the
    // call.
    Py_DECREF(numpy);
    if (!convert) throw py::error_already_set();
    PyObject* arguments = Py_BuildValue("(Os)", source, "float32");
    if (!arguments) {
        Py_DECREF(convert);
        throw py::error_already_set();
    }
    // The call takes over the argument tuple, on failure too, which leaves just the function to
    // drop here.
    PyObject* block = interpreter_detail::counted_call(convert, arguments);
    Py_DECREF(convert);
    if (!block) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(block);
}

void show_capture_input(ShowCapture& capture, const Float32Block& pcm, std::uint64_t frames, bool lost) {
    // Without an array the frame count comes from the argument; with one it comes from the array's
    // shape and the argument is ignored.
    if (!pcm.array) {
        capture.host_input(nullptr, static_cast<std::size_t>(frames), 0, lost);
        return;
    }
    const auto block = py::reinterpret_borrow<py::array>(pcm.array);
    // numpy turns a scalar into a one-element, one-dimensional array, so that is refused here as
    // well.
    if (block.ndim() != 2) throw std::invalid_argument("Pass frames by channels.");
    capture.host_input(static_cast<const float*>(block.data()), static_cast<std::size_t>(block.shape(0)),
                       static_cast<int>(block.shape(1)), lost);
}

py::list stage_sync_drain(StageSync& sync) {
    py::list out;
    for (const StageSync::Event& e : sync.drain())
        out.append(py::make_tuple(static_cast<long long>(e.position), static_cast<unsigned long long>(e.host_time),
                                  static_cast<int>(e.kind), static_cast<int>(e.value)));
    return out;
}

}  // namespace zendri::bindings
