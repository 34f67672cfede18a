// AudioEngine members: track mixing, master strip, track samplers, buses, sends and routing.
#include "engine/module/bind_engine.h"

namespace py = pybind11;

namespace zendri::module {

void engine_mixing_members(EngineMembers& out) { (void)out; }

void engine_bus_members(EngineMembers& out) { (void)out; }

}  // namespace zendri::module
