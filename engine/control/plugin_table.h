// Finding a private control table that a hosted plug-in offers: the CLAP
// extension of that id, else the VST3 interface of its processor object.
// Only for a node that runs its plug-in in our own process.
#pragma once

#include <cstdint>

#include "engine/hosting/clap_plugin_instance.h"
#include "engine/hosting/plugin_node.h"
#include "engine/hosting/vst3_plugin_instance.h"
#include "platform/vst3/funknown.h"

namespace zendri {

// A node that runs its plug-in in our process, else null.
inline PluginNode* in_process_node(PluginNode* node) {
    if (!node || node->is_sandboxed || node->is_offline_placeholder.load(std::memory_order_acquire)) return nullptr;
    return node;
}

// The table and the VST3 interface reference it came from (released with
// this object). `ask` calls the interface's table getter.
template <class Interface, class Table>
struct PluginTable {
    Steinberg::IPtr<Interface> vst3;
    const Table* table = nullptr;

    template <class Ask>
    PluginTable(PluginNode* node, const char* clap_extension, Ask ask) {
        if (!in_process_node(node)) return;
        if (CLAPPluginInstance* clap = node->clap_instance(); clap && clap->plugin) {
            if (clap->plugin->get_extension)
                table = static_cast<const Table*>(clap->plugin->get_extension(clap->plugin, clap_extension));
            return;
        }
        if (VST3PluginInstance* v = node->vst3_instance(); v && v->component) {
            vst3 = Steinberg::query<Interface>(v->component);
            if (vst3) table = ask(vst3.get());
        }
    }
};

}  // namespace zendri
