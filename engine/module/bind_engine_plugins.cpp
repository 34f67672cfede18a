// AudioEngine plug-in members. So far the state reads of plug-in counts,
// insert chains and track instruments. The records they return (PluginSlot)
// join the module with the plug-in classes, and with the plug-in node class
// comes `plugin_node` (place 227, its body is audio_engine_plugin_node);
// until then the chains can only be empty: nothing from Python loads a
// plug-in yet.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "engine/bindings/mixing_bindings.h"
#include "engine/module/bind_engine.h"

namespace py = pybind11;

namespace zendri::module {

void engine_plugin_members(EngineMembers& out) {
    using namespace bindings;
    out.emplace_back(228, [](EngineClass& c) {
        c.def_property_readonly("plugin_node_count", &audio_engine_plugin_node_count);
    });
    out.emplace_back(229, [](EngineClass& c) {
        c.def_property_readonly("master_plugin_chain", &audio_engine_master_plugin_chain);
    });
    out.emplace_back(230, [](EngineClass& c) {
        c.def("bus_plugin_chain", &audio_engine_bus_plugin_chain, py::arg("bus_id"));
    });
    out.emplace_back(231, [](EngineClass& c) {
        c.def("channel_plugin_chain", &audio_engine_channel_plugin_chain, py::arg("strip_index"));
    });
    out.emplace_back(232, [](EngineClass& c) {
        c.def("track_instrument_node_id", &audio_engine_track_instrument_node_id, py::arg("track_index"));
    });
}

}  // namespace zendri::module
