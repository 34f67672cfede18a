// AudioEngine members: lifecycle, device stream, continuity probe, transport, count-in, timeline and tempo.
#include "engine/module/bind_engine.h"

namespace py = pybind11;

namespace zendri::module {

void engine_lifecycle_members(EngineMembers& out) { (void)out; }

void engine_transport_members(EngineMembers& out) { (void)out; }

}  // namespace zendri::module
