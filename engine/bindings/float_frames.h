#pragma once
// The two ways Python audio crosses into the engine, each in one place:
// interleaved stereo frames processed in place, and samples as bytes of
// native 32-bit floats.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace zendri::bindings {

// What a member takes for frames processed in place: the caller's object as
// it is. Nothing is converted on the way in, so a float64 array, a list or a
// strided view is never processed as a copy the caller does not see:
// `WritableStereoFrames` refuses all but the layout it writes in place.
class FloatFramesArg : public pybind11::object {
    static bool any_object(PyObject*) { return true; }

public:
    PYBIND11_OBJECT_DEFAULT(FloatFramesArg, object, any_object)
};

// A writable view of (num_frames, 2) float32 frames with byte strides (8, 4),
// given back however the scope is left. A read-only array fails the request
// with the interpreter's own error; any other layout or element type, and an
// object that is no buffer at all, raises ValueError with `layout_error`.
// Nothing is written before both checks pass.
class WritableStereoFrames {
public:
    WritableStereoFrames(const FloatFramesArg& array, const char* layout_error);
    ~WritableStereoFrames();
    WritableStereoFrames(const WritableStereoFrames&) = delete;
    WritableStereoFrames& operator=(const WritableStereoFrames&) = delete;

    float* data() const { return static_cast<float*>(view_.buf); }
    std::size_t frames() const { return static_cast<std::size_t>(view_.shape[0]); }

private:
    Py_buffer view_{};
};

// Whole native-endian 32-bit floats of `bytes`; a trailing 1 to 3 bytes are ignored.
std::vector<float> floats_from_bytes(std::string_view bytes);

}  // namespace zendri::bindings

namespace pybind11::detail {
template <>
struct handle_type_name<zendri::bindings::FloatFramesArg> {
    static constexpr auto name = const_name("numpy.ndarray[numpy.float32]");
};
}  // namespace pybind11::detail
