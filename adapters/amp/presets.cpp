/*
 * Reads the factory and user listings through a short-lived runtime instance and turns them into
 * one catalogue, factory entries first. A refused listing counts as empty, while a malformed one
 * empties the whole catalogue. The remaining functions build the command that loads an entry and
 * read the reason for a refusal.
 */
#include "adapters/amp/presets.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "adapters/amp/runtime_reply.h"

namespace zendri::amp::preset_catalog {
namespace {

using json = nlohmann::json;

// A listing: the reply object, or an empty object when the runtime refuses.
json listing(const zendri_amp_api& api, zendri_amp_instance* instance, const char* op) {
    const std::string text = json{{"op", op}}.dump();
    if (api.command(instance, text.data(), static_cast<std::uint32_t>(text.size())) != ZENDRI_AMP_OK)
        return json::object();
    // Read before another command is sent, as the reply belongs to the last one; one that cannot
    // be read counts as an empty listing.
    return last_reply(api, instance).value_or(json::object());
}

std::string string_or_empty(const json& element, const char* key) {
    auto it = element.find(key);
    return it != element.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Throws on an element that is not an object or whose "available" is not a
// boolean: a malformed listing is not trusted at all.
void append(std::vector<Preset>& out, const json& listing, const char* key_field, bool factory) {
    auto presets = listing.find("presets");
    if (presets == listing.end()) return;
    // get_ref throws when "presets" is there but is not an array, whereas a missing key has
    // already returned as nothing to add.
    for (const json& element : presets->get_ref<const json::array_t&>()) {
        if (!element.is_object()) throw std::invalid_argument("listing element is not an object");
        Preset preset;
        preset.name = string_or_empty(element, "name");
        preset.key = string_or_empty(element, key_field);
        preset.error = string_or_empty(element, "error");
        preset.factory = factory;
        auto available = element.find("available");
        // An entry marked available but without a key stays unavailable, since load_command has
        // nothing to send for it.
        preset.available = available != element.end() && available->get<bool>() && !preset.key.empty();
        out.push_back(std::move(preset));
    }
}

}  // namespace

Catalog read(zendri_amp_get_api_fn get_api) {
    zendri_amp_api api{};
    if (!get_api || get_api(ZENDRI_AMP_API_VERSION, ZENDRI_AMP_API_SIZE, &api) != ZENDRI_AMP_OK) return {};
    zendri_amp_instance* instance = nullptr;
    if (api.create(&instance) != ZENDRI_AMP_OK || !instance) return {};
    Catalog catalog;
    try {
        const json factory = listing(api, instance, "factory.list");
        const json user = listing(api, instance, "preset.list");
        append(catalog.presets, factory, "id", true);
        append(catalog.presets, user, "path", false);
        catalog.directory = string_or_empty(user, "directory");
    } catch (const std::exception&) {
        // Drops factory entries already appended when the user listing turns out malformed; the
        // instance is still destroyed below.
        catalog = {};
    }
    api.destroy(instance);
    return catalog;
}

std::string load_command(bool factory, const std::string& key) {
    if (key.empty()) return {};
    // dump() throws on a key that is not valid UTF-8, as a file path may be; the caller then gets
    // the empty text.
    try {
        if (factory) return json{{"background", true}, {"id", key}, {"op", "factory.select"}}.dump();
        return json{{"background", true}, {"op", "preset.load"}, {"path", key}}.dump();
    } catch (const std::exception&) {
        return {};
    }
}

std::string error_text(const zendri_amp_api& api, zendri_amp_instance* instance) {
    if (auto reply = last_reply(api, instance)) {
        const std::string error = string_or_empty(*reply, "error");
        if (!error.empty()) return error;
    }
    return "Zendri Amp could not load that preset";
}

}  // namespace zendri::amp::preset_catalog
