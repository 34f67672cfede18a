// The amp CLAP file's entry: the plug-in factory and the preset-discovery
// factory. The only symbol the file exports.
#include <cstring>

#include "adapters/amp/clap_plugin.h"
#include "adapters/amp/clap_presets.h"

namespace {

using zendri::amp::clap::Plugin;

std::uint32_t plugin_count(const clap_plugin_factory*) { return 1; }

// Index 0 is the only one below plugin_count's 1; others get null.
const clap_plugin_descriptor* plugin_descriptor(const clap_plugin_factory*, std::uint32_t index) {
    return index == 0 ? &Plugin::descriptor : nullptr;
}

const clap_plugin* create_plugin(const clap_plugin_factory*, const clap_host* host, const char* id) {
    return Plugin::create(host, id);
}

const clap_plugin_factory kPluginFactory{plugin_count, plugin_descriptor, create_plugin};

// Nothing global is set up here, so entry_deinit has nothing to undo.
bool entry_init(const char*) { return true; }
void entry_deinit() {}

// The host casts the result by the id it asked with, so an id must return its own factory type.
const void* entry_factory(const char* id) {
    if (!id) return nullptr;
    if (std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0) return &kPluginFactory;
    if (std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID) == 0 ||
        std::strcmp(id, CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT) == 0)
        return zendri::amp::clap_presets::factory();
    return nullptr;
}

}  // namespace

// Hosts look this up by name: extern "C" keeps it unmangled, and the attribute exports it even
// when the build hides symbols.
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry clap_entry{
    {1, 2, 10}, entry_init, entry_deinit, entry_factory};
