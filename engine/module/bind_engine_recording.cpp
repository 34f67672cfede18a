// AudioEngine members: recording, input, latency compensation, track arming and monitoring, audio clips, media pins, streaming and latency-test nodes.
#include "engine/module/bind_engine.h"

namespace py = pybind11;

namespace zendri::module {

void engine_recording_members(EngineMembers& out) { (void)out; }

void engine_arming_members(EngineMembers& out) { (void)out; }

void engine_clip_members(EngineMembers& out) { (void)out; }

}  // namespace zendri::module
