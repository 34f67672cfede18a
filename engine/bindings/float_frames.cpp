/*
 * Checks that a Python buffer has the one stereo layout that can be written in place and holds it
 * until destruction, and copies raw bytes into floats.
 */
#include "engine/bindings/float_frames.h"

#include <cstring>

namespace py = pybind11;

namespace zendri::bindings {

namespace {

bool is_float32_format(const char* format) {
    if (!format) return false;
    // One leading order mark is skipped, so "<f" and "f" pass while ">f" and "<d" fail.
    if (*format == '<' || *format == '=' || *format == '@') ++format;
    return std::strcmp(format, "f") == 0;
}

}  // namespace

WritableStereoFrames::WritableStereoFrames(const FloatFramesArg& array, const char* layout_error) {
    if (!PyObject_CheckBuffer(array.ptr())) throw py::value_error(layout_error);
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_STRIDES | PyBUF_FORMAT) != 0)
        throw py::error_already_set();
    const bool stereo = view_.ndim == 2 && view_.shape && view_.strides && view_.itemsize == 4 &&
                        is_float32_format(view_.format) && view_.shape[1] == 2 && view_.strides[0] == 8 &&
                        view_.strides[1] == 4;
    if (!stereo) {
        // The destructor does not run when a constructor throws, so the view is released here.
        PyBuffer_Release(&view_);
        throw py::value_error(layout_error);
    }
}

WritableStereoFrames::~WritableStereoFrames() { PyBuffer_Release(&view_); }

std::vector<float> floats_from_bytes(std::string_view bytes) {
    // The division drops a partial float: 10 bytes give 2 floats and copy 8 bytes.
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

}  // namespace zendri::bindings
