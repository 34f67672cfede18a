#pragma once
// Bodies of the live-stage bindings: the show capture hand-over, the capture's
// direct input and the stage sync's event drain.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

namespace zendri {
class AudioEngine;
class ShowCapture;
class StageSync;
}  // namespace zendri

namespace zendri::bindings {

// Installs (or with null removes) the capture the audio callback feeds; the
// previous one is released here once the callback has let go of it.
void set_show_capture(AudioEngine& engine, std::shared_ptr<ShowCapture> capture);
// A block of frames as a C-contiguous float32 array (null for None),
// converted by numpy before the body runs: its conversion may run the
// caller's Python (`__array__`), counted for the exit handler like a
// callback, with no Python object owned by a frame of ours meanwhile (the
// registration parks a thread CPython ends there, as for every argument
// whose conversion runs Python).
struct Float32Block {
    pybind11::object array;
};
// numpy.ascontiguousarray(source, "float32"); numpy's own error is thrown.
pybind11::object contiguous_float32(PyObject* source);

// Feeds a frames-by-channels array (any numeric dtype) into the capture, or
// with None counts `frames` lost frames.
void show_capture_input(ShowCapture& capture, const Float32Block& pcm, std::uint64_t frames, bool lost);
// The pending sync events as (position, host time, kind, value) tuples.
pybind11::list stage_sync_drain(StageSync& sync);

}  // namespace zendri::bindings

namespace pybind11::detail {
template <>
struct type_caster<zendri::bindings::Float32Block> {
    PYBIND11_TYPE_CASTER(zendri::bindings::Float32Block, const_name("numpy.ndarray | None"));
    bool load(handle source, bool) {
        if (!source.is_none()) value.array = zendri::bindings::contiguous_float32(source.ptr());
        return true;
    }
};
}  // namespace pybind11::detail
