// AudioEngine members: statistics, telemetry, graph operations, graph lock, command queue, publication generations, render guard, node profiler, idle gating, plug-in sleep, graph executor and its policy.
#include "engine/module/bind_engine.h"

namespace py = pybind11;

namespace zendri::module {

void engine_stats_members(EngineMembers& out) { (void)out; }

void engine_lock_members(EngineMembers& out) { (void)out; }

void engine_profiler_members(EngineMembers& out) { (void)out; }

void engine_executor_members(EngineMembers& out) { (void)out; }

}  // namespace zendri::module
