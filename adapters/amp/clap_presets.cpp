/*
 * Lists the amp's presets to a CLAP host's indexer and builds the runtime command for a chosen
 * one. The host takes the static factory, creates a provider bound to its indexer, then calls
 * init, which reads the catalogue and declares where presets are found. Metadata calls answer from
 * that stored catalogue, so they must follow init and see no later change until it runs again.
 * Factory sounds are addressed by load key, user sounds by file path, and load_command takes the
 * same two forms.
 */
#include "adapters/amp/clap_presets.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>

#include "adapters/amp/clap_ids.h"
#include "adapters/amp/clap_libraries.h"
#include "adapters/amp/presets.h"

namespace zendri::amp::clap_presets {
namespace {

using preset_catalog::Catalog;
using preset_catalog::Preset;

constexpr char kNotListed[] = "Not a Zendri Amp preset this version lists";
constexpr char kCannotLoad[] = "This preset cannot be loaded";
constexpr char kListFailed[] = "Zendri Amp could not read its preset list";

const clap_preset_discovery_provider_descriptor kDescriptor{
    {1, 2, 10}, clap::kPresetProviderId, "Zendri Amp sounds", "Zendri"};
const clap_preset_discovery_filetype kFileType{"Zendri Amp preset",
                                               "A sound with its amp model, cabinet and settings", "amppreset"};
const clap_preset_discovery_location kFactoryLocation{CLAP_PRESET_DISCOVERY_IS_FACTORY_CONTENT, "Zendri Amp sounds",
                                                      CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN, nullptr};
const clap_universal_plugin_id kPluginIdentity{"clap", clap::kPluginId};

// One allocation holds the C record the host sees and the state behind it. The indexer is
// borrowed, so it must still be alive when init uses it.
struct Provider {
    clap_preset_discovery_provider record;
    const clap_preset_discovery_indexer* indexer;
    Catalog catalog;
};

Provider* self(const clap_preset_discovery_provider* provider) {
    return static_cast<Provider*>(provider->provider_data);
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_folder(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(path, error);
}

bool init(const clap_preset_discovery_provider* provider) {
    Provider& p = *self(provider);
    try {
        p.catalog = preset_catalog::read(clap::runtime_entry());
    } catch (const std::exception&) {
        // init still returns true after a failed read, so the host keeps a provider, just one with
        // nothing to list.
        p.catalog = {};
    }
    const clap_preset_discovery_indexer* indexer = p.indexer;
    if (indexer->declare_filetype) indexer->declare_filetype(indexer, &kFileType);
    bool has_factory = false;
    // Availability is not considered here: one factory preset is enough to declare the location,
    // even if get_metadata later skips it.
    for (const Preset& preset : p.catalog.presets) has_factory = has_factory || preset.factory;
    if (has_factory && indexer->declare_location) indexer->declare_location(indexer, &kFactoryLocation);
    if (is_folder(p.catalog.directory) && indexer->declare_location) {
        // This record is a local, so an indexer that keeps it must copy it. Its path points into
        // the provider's catalogue and lasts no longer than that.
        const clap_preset_discovery_location user{CLAP_PRESET_DISCOVERY_IS_USER_CONTENT, "My Zendri Amp sounds",
                                                  CLAP_PRESET_DISCOVERY_LOCATION_FILE, p.catalog.directory.c_str()};
        indexer->declare_location(indexer, &user);
    }
    return true;
}

void destroy(const clap_preset_discovery_provider* provider) { delete self(provider); }

void report(const clap_preset_discovery_metadata_receiver* receiver, const char* message) {
    if (receiver->on_error) receiver->on_error(receiver, 0, message);
}

// Hosts group sounds by the family a name such as "Crunch - Bright Lead"
// starts with.
void describe(const clap_preset_discovery_metadata_receiver* receiver, const std::string& name) {
    if (receiver->add_plugin_id) receiver->add_plugin_id(receiver, &kPluginIdentity);
    if (receiver->add_creator) receiver->add_creator(receiver, "Zendri");
    const std::size_t separator = name.find(" - ");
    // A separator at position 0 would give an empty feature, so such a name gets none.
    if (separator == std::string::npos || separator == 0 || !receiver->add_feature) return;
    // The first separator decides: "LEAD - Hot - Wet" has it at 4, which gives "LEAD" and then
    // "lead".
    std::string feature = name.substr(0, separator);
    for (char& c : feature)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    receiver->add_feature(receiver, feature.c_str());
}

bool get_metadata(const clap_preset_discovery_provider* provider, std::uint32_t location_kind, const char* location,
                  const clap_preset_discovery_metadata_receiver* receiver) {
    if (!receiver || !receiver->begin_preset) return false;
    const Catalog& catalog = self(provider)->catalog;
    try {
        if (location_kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) {
            for (const Preset& preset : catalog.presets) {
                // An unavailable factory sound is passed over silently, since the host asked for
                // the whole set. A user file asked for by path gets an error instead.
                if (!preset.factory || !preset.available) continue;
                // A false return means the host wants no more; stopping early still counts as
                // success.
                if (!receiver->begin_preset(receiver, preset.name.c_str(), preset.key.c_str())) break;
                describe(receiver, preset.name);
            }
            return true;
        }
        if (location_kind != CLAP_PRESET_DISCOVERY_LOCATION_FILE || !location) return false;
        for (const Preset& preset : catalog.presets) {
            // Paths must match exactly, including case. Skipping factory entries keeps a path such
            // as "clean" from matching a factory key.
            if (preset.factory || preset.key != location) continue;
            if (!preset.available) {
                report(receiver, preset.error.empty() ? kCannotLoad : preset.error.c_str());
                return false;
            }
            // The load key is null because the file path alone identifies a user preset.
            if (receiver->begin_preset(receiver, preset.name.c_str(), nullptr)) describe(receiver, preset.name);
            return true;
        }
        report(receiver, kNotListed);
        return false;
    } catch (const std::exception&) {
        // Exceptions must not escape into the host through this C callback, so they become an
        // error message and false.
        report(receiver, kListFailed);
        return false;
    }
}

const void* get_extension(const clap_preset_discovery_provider*, const char*) { return nullptr; }

std::uint32_t count(const clap_preset_discovery_factory*) { return 1; }

const clap_preset_discovery_provider_descriptor* get_descriptor(const clap_preset_discovery_factory*,
                                                                std::uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}

const clap_preset_discovery_provider* create(const clap_preset_discovery_factory*,
                                             const clap_preset_discovery_indexer* indexer, const char* provider_id) {
    if (!indexer || !provider_id || std::strcmp(provider_id, kDescriptor.id) != 0) return nullptr;
    Provider* p = new (std::nothrow) Provider{{}, indexer, {}};
    if (!p) return nullptr;
    // provider_data must hold p before the host calls init, destroy or get_metadata, because self
    // reads it.
    p->record = {&kDescriptor, p, init, destroy, get_metadata, get_extension};
    return &p->record;
}

const clap_preset_discovery_factory kFactory{count, get_descriptor, create};

}  // namespace

const clap_preset_discovery_factory* factory() { return &kFactory; }

std::string load_command(std::uint32_t location_kind, const char* location, const char* load_key) {
    // Each kind reads only its own argument; the other one is ignored and never used as a
    // fallback.
    if (location_kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN && load_key)
        return preset_catalog::load_command(true, load_key);
    if (location_kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE && location)
        return preset_catalog::load_command(false, location);
    return {};
}

}  // namespace zendri::amp::clap_presets
