// Takes the engine's guard and the graph lock through the engine's control interface.
#include "engine/control/clap_preset_access.h"

#include <stdexcept>

#include "engine/control/plugin_table.h"
#include "engine/control/control_engine.h"

namespace zendri {

namespace {

// Null covers three cases alike: no in-process node for this id, a node without a CLAP instance,
// and an instance without its plug-in. Callers can therefore use `plugin` once the result is not
// null.
CLAPPluginInstance* clap_of(ControlEngine& engine, std::uint32_t node_id) {
    PluginNode* node = in_process_node(engine.plugin_node(node_id));
    CLAPPluginInstance* clap = node ? node->clap_instance() : nullptr;
    return clap && clap->plugin ? clap : nullptr;
}

const clap_plugin_preset_load* preset_load_of(const clap_plugin* plugin) {
    if (!plugin->get_extension) return nullptr;
    const void* ext = plugin->get_extension(plugin, CLAP_EXT_PRESET_LOAD);
    // A plug-in may know the extension only by its older compatibility id, so that one is asked
    // for when the current id gives nothing.
    if (!ext) ext = plugin->get_extension(plugin, CLAP_EXT_PRESET_LOAD_COMPAT);
    const auto* load = static_cast<const clap_plugin_preset_load*>(ext);
    return load && load->from_location ? load : nullptr;
}

}  // namespace

bool ClapPresetAccess::available(ControlEngine& engine, std::uint32_t node_id) {
    ControlOperation operation(engine, "preset load");
    CLAPPluginInstance* clap = clap_of(engine, node_id);
    return clap && preset_load_of(clap->plugin);
}

ClapPresetLoadOutcome ClapPresetAccess::load(ControlEngine& engine, std::uint32_t node_id, std::uint32_t location_kind,
                                             const std::string& location, const std::string& load_key) {
    ControlOperation operation(engine, "preset load");
    CLAPPluginInstance* clap = clap_of(engine, node_id);
    if (!clap) throw std::runtime_error("Presets load only into a CLAP plug-in running in Zendri's own process");
    const clap_plugin_preset_load* ext = preset_load_of(clap->plugin);
    if (!ext) throw std::runtime_error("This plug-in does not let the host load its presets (clap.preset-load)");
    if (location_kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE && location.empty())
        throw std::runtime_error("A preset file needs its path");
    ClapPresetLoadOutcome outcome;
    const clap_host* host = &clap->host;
    register_clap_preset_load(host, &outcome);
    // The registration was given the address of the local `outcome`, so it has to end before that
    // goes out of scope; the destructor sees to it also when a later step throws.
    struct Unregister {
        const clap_host* host;
        ~Unregister() { unregister_clap_preset_load(host); }
    } unregister{host};
    // Taken after the checks above, so a refused load leaves the graph lock alone. Declared last,
    // the hold ends before the host is unregistered and the operation closes.
    GraphLockHold hold(engine, GraphLockReason::PresetLoad, "preset load");
    // A preset inside the plug-in has no location, so null is passed whatever `location` holds; an
    // empty load key becomes null as well.
    outcome.accepted =
        ext->from_location(clap->plugin, location_kind,
                           location_kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN ? nullptr : location.c_str(),
                           load_key.empty() ? nullptr : load_key.c_str());
    return outcome;
}

}  // namespace zendri
