// The AudioEngine class: created and owned by its Python object, members
// registered in their fixed order.
#include "engine/module/bind_engine.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "engine/module/module_body.h"

namespace py = pybind11;

namespace zendri::module {

void register_engine(py::module_& m) {
    // The rest of the plug-in members join this list when their area is bound.
    EngineMembers members;
    engine_lifecycle_members(members);
    engine_transport_members(members);
    engine_mixing_members(members);
    engine_bus_members(members);
    engine_recording_members(members);
    engine_arming_members(members);
    engine_clip_members(members);
    engine_stats_members(members);
    engine_lock_members(members);
    engine_profiler_members(members);
    engine_executor_members(members);
    engine_plugin_members(members);
    engine_midi_members(members);
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Every place from 1 up is taken exactly once: a member left out or put
    // on a taken place fails the import instead of shifting the order.
    for (std::size_t i = 0; i < members.size(); ++i)
        if (members[i].first != static_cast<int>(i) + 1)
            throw std::logic_error("AudioEngine member place " + std::to_string(i + 1) +
                                   (members[i].first > static_cast<int>(i) + 1 ? " is empty" : " is taken twice"));

    EngineClass engine(m, "AudioEngine");
    for (const auto& [place, add] : members) add(engine);
}

}  // namespace zendri::module
