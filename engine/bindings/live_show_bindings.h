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
// Feeds a frames-by-channels array (any numeric dtype) into the capture, or
// with None counts `frames` lost frames.
void show_capture_input(ShowCapture& capture, const pybind11::object& pcm, std::uint64_t frames, bool lost);
// The pending sync events as (position, host time, kind, value) tuples.
pybind11::list stage_sync_drain(StageSync& sync);

}  // namespace zendri::bindings
