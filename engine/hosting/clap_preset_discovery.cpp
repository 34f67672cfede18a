#include "engine/hosting/clap_preset_discovery.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "engine/hosting/clap_discovery.h"
#include "engine/hosting/float_mode_guard.h"
#include "engine/hosting/plugin_limits.h"
#include "platform/clap/preset_discovery.h"

namespace zendri {

namespace {

namespace fs = std::filesystem;

// Lines a discovery's providers may cause, whatever their cause: past it the
// rest are dropped, so that no provider's words crowd presets out of the
// report.
constexpr std::size_t kMaxProviderErrors = 50;

struct Location {
    std::uint32_t flags = 0;
    std::string name;
    std::uint32_t kind = 0;
    std::string path;
};

// What one bundle's providers spend together: many providers end where one
// would.
struct BundleBudget {
    // Entries their folder walks visited.
    std::uint64_t visited = 0;
    // Declarations taken; past the limit the rest are refused, said once
    // under the name of each provider refused one (a provider left nothing
    // by those before it is named, not passed over in silence).
    std::uint64_t declarations = 0;
    // What the presets kept cost to hold: their texts, and each listed item
    // charged besides. Past the report limit the preset that reached it is
    // dropped and discovery stops, said once.
    std::uint64_t held = 0;
    bool full = false;
};

struct IndexerState {
    std::set<std::string> extensions;  // lower case, without a leading dot
    bool any_file = false;
    std::vector<Location> locations;
    std::map<std::string, std::string> soundpacks;
    BundleBudget* budget = nullptr;
    // Its name as the bundle gives it, cut at the preset text limit.
    std::string provider;
    bool declarations_refused = false;
    std::vector<std::string>* errors = nullptr;
};

struct ReceiverState {
    IndexerState* indexer = nullptr;
    ClapPresetIndex* result = nullptr;
    std::uint64_t limit = 0;
    const Location* location = nullptr;
    std::string path;
    ClapPreset* current = nullptr;
    // What the provider added to the current preset: items (creators,
    // features, plug-in ids) and the bytes of its texts; past either limit
    // the rest of its additions are dropped, said once per preset.
    std::uint64_t items = 0;
    std::uint64_t text_bytes = 0;
    bool dropped = false;
};

std::string text(const char* s) { return s ? s : ""; }

// A provider's text that goes into the report as it is given (its name, an
// error it reports): held to the preset text limit, never read past it.
std::string cut(const char* s) {
    return s ? std::string(s, ::strnlen(s, plugin_limits::kMaxPresetTextBytes)) : "";
}

// Every line a provider causes counts against kMaxProviderErrors.
void note(std::vector<std::string>& errors, std::string line) {
    if (errors.size() < kMaxProviderErrors) errors.push_back(std::move(line));
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

IndexerState& indexer_of(const clap_preset_discovery_indexer* i) { return *static_cast<IndexerState*>(i->indexer_data); }
ReceiverState& receiver_of(const clap_preset_discovery_metadata_receiver* r) {
    return *static_cast<ReceiverState*>(r->receiver_data);
}

std::size_t length_of(const char* s) { return s ? std::strlen(s) : 0; }

// Takes one more declaration of `bytes` of text, or refuses it (said once a
// bundle).
bool admit_declaration(IndexerState& state, std::uint64_t bytes) {
    using plugin_limits::Kind;
    BundleBudget& budget = *state.budget;
    const bool declarations_ok = plugin_limits::within(Kind::PresetDeclarations, budget.declarations + 1);
    if (declarations_ok && plugin_limits::within(Kind::PresetTextBytes, bytes)) {
        ++budget.declarations;
        return true;
    }
    if (!state.declarations_refused && state.errors) {
        note(*state.errors,
             state.provider + ": " +
                 (declarations_ok
                      ? plugin_limits::refusal_text(Kind::PresetTextBytes, static_cast<std::int64_t>(bytes))
                      : plugin_limits::refusal_text(Kind::PresetDeclarations,
                                                    static_cast<std::int64_t>(budget.declarations + 1))));
    }
    state.declarations_refused = true;
    return false;
}

// Takes `items` more items and `bytes` more text for the current preset, or
// drops the addition (said once per preset); past what the bundle's presets
// may cost to hold, drops the preset and stops discovery (said once).
bool admit_addition(ReceiverState& s, std::uint64_t items, std::uint64_t bytes) {
    using plugin_limits::Kind;
    if (s.indexer->budget->full) return false;
    const bool items_ok = plugin_limits::within(Kind::PresetItems, s.items + items);
    if (items_ok && plugin_limits::within(Kind::PresetTextBytes, s.text_bytes + bytes)) {
        BundleBudget& budget = *s.indexer->budget;
        budget.held += items * plugin_limits::kListedItemBytes + bytes;
        if (!plugin_limits::within(Kind::PresetReportBytes, budget.held)) {
            budget.full = true;
            s.result->errors.push_back(plugin_limits::refusal_text(
                Kind::PresetReportBytes, static_cast<std::int64_t>(plugin_limits::kMaxScannerReportBytes + 1)));
            if (s.current) s.result->presets.pop_back();
            s.current = nullptr;
            return false;
        }
        s.items += items;
        s.text_bytes += bytes;
        return true;
    }
    if (!s.dropped) {
        note(s.result->errors,
             (s.path.empty() ? std::string("plug-in") : s.path) + ": " +
                 (items_ok ? plugin_limits::refusal_text(Kind::PresetTextBytes,
                                                         static_cast<std::int64_t>(s.text_bytes + bytes))
                           : plugin_limits::refusal_text(Kind::PresetItems,
                                                         static_cast<std::int64_t>(s.items + items))));
    }
    s.dropped = true;
    return false;
}

bool declare_filetype(const clap_preset_discovery_indexer* i, const clap_preset_discovery_filetype* type) {
    if (!type) return false;
    if (!admit_declaration(indexer_of(i), length_of(type->file_extension))) return false;
    std::string ext = lower(text(type->file_extension));
    // Files are matched by their extension without its dot: a declared
    // ".preset" means the same as "preset".
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    if (ext.empty())
        indexer_of(i).any_file = true;
    else
        indexer_of(i).extensions.insert(ext);
    return true;
}

bool declare_location(const clap_preset_discovery_indexer* i, const clap_preset_discovery_location* l) {
    if (!l || (l->kind == CLAP_PRESET_DISCOVERY_LOCATION_FILE && !l->location)) return false;
    if (!admit_declaration(indexer_of(i), std::uint64_t{length_of(l->name)} + length_of(l->location))) return false;
    indexer_of(i).locations.push_back({l->flags, text(l->name), l->kind, text(l->location)});
    return true;
}

bool declare_soundpack(const clap_preset_discovery_indexer* i, const clap_preset_discovery_soundpack* s) {
    if (!s || !s->id) return false;
    if (!admit_declaration(indexer_of(i), std::uint64_t{length_of(s->id)} + length_of(s->name))) return false;
    indexer_of(i).soundpacks[s->id] = text(s->name);
    return true;
}

const void* indexer_extension(const clap_preset_discovery_indexer*, const char*) { return nullptr; }

void on_error(const clap_preset_discovery_metadata_receiver* r, std::int32_t, const char* message) {
    ReceiverState& s = receiver_of(r);
    // A provider may report without end: past the cap nothing is copied.
    if (s.result->errors.size() >= kMaxProviderErrors) return;
    note(s.result->errors, (s.path.empty() ? std::string("plug-in") : s.path) + ": " + cut(message));
}

bool begin_preset(const clap_preset_discovery_metadata_receiver* r, const char* name, const char* load_key) {
    ReceiverState& s = receiver_of(r);
    // The last preset is done: a refusal from here on never takes it back.
    s.current = nullptr;
    if (s.result->presets.size() >= s.limit) return false;
    s.items = 0;
    s.text_bytes = 0;
    s.dropped = false;
    // The preset's own texts count against its text limit: a name past it
    // refuses the preset.
    if (!admit_addition(s, 0,
                        std::uint64_t{length_of(name)} + length_of(load_key) + s.path.size() + s.location->name.size())) {
        s.current = nullptr;
        return false;
    }
    ClapPreset p;
    p.name = text(name);
    if (p.name.empty() && !s.path.empty()) p.name = fs::path(s.path).stem().string();
    p.load_key = text(load_key);
    p.location_kind = s.location->kind;
    p.location = s.path;
    p.collection = s.location->name;
    p.flags = s.location->flags;
    s.result->presets.push_back(std::move(p));
    s.current = &s.result->presets.back();
    return true;
}

void add_plugin_id(const clap_preset_discovery_metadata_receiver* r, const clap_universal_plugin_id* id) {
    ClapPreset* p = receiver_of(r).current;
    if (!p || !id || !id->id) return;
    if (!admit_addition(receiver_of(r), 1, std::uint64_t{length_of(id->abi)} + 1 + length_of(id->id))) return;
    const std::string abi = text(id->abi);
    p->plugin_ids.push_back(abi.empty() || abi == "clap" ? std::string(id->id) : abi + ":" + id->id);
}

void set_soundpack_id(const clap_preset_discovery_metadata_receiver* r, const char* id) {
    ReceiverState& s = receiver_of(r);
    if (!s.current || !id) return;
    const auto found = s.indexer->soundpacks.find(id);
    std::string soundpack = found != s.indexer->soundpacks.end() && !found->second.empty() ? found->second : id;
    if (soundpack.size() > s.current->soundpack.size() &&
        !admit_addition(s, 0, soundpack.size() - s.current->soundpack.size()))
        return;
    s.current->soundpack = std::move(soundpack);
}

void set_flags(const clap_preset_discovery_metadata_receiver* r, std::uint32_t flags) {
    if (ClapPreset* p = receiver_of(r).current) p->flags = flags;
}
void add_creator(const clap_preset_discovery_metadata_receiver* r, const char* creator) {
    if (ClapPreset* p = receiver_of(r).current; p && creator && admit_addition(receiver_of(r), 1, length_of(creator)))
        p->creators.push_back(creator);
}
void set_description(const clap_preset_discovery_metadata_receiver* r, const char* description) {
    ClapPreset* p = receiver_of(r).current;
    if (!p) return;
    const std::size_t bytes = length_of(description);
    // A description replaces the last: only what it adds counts.
    if (bytes > p->description.size() && !admit_addition(receiver_of(r), 0, bytes - p->description.size())) return;
    p->description = text(description);
}
void set_timestamps(const clap_preset_discovery_metadata_receiver*, clap_timestamp, clap_timestamp) {}
void add_feature(const clap_preset_discovery_metadata_receiver* r, const char* feature) {
    if (ClapPreset* p = receiver_of(r).current; p && feature && admit_addition(receiver_of(r), 1, length_of(feature)))
        p->features.push_back(feature);
}
void add_extra_info(const clap_preset_discovery_metadata_receiver*, const char*, const char*) {}

// The preset files below a folder, in byte order of their whole paths.
// `visited` counts every entry the walks of the bundle's providers passed,
// matching or not: past the walk limit this walk and every later one stop,
// said once.
std::vector<std::string> folder_files(const std::string& folder, const IndexerState& indexer,
                                      std::vector<std::string>& errors) {
    std::uint64_t& visited = indexer.budget->visited;
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (!plugin_limits::within(plugin_limits::Kind::PresetWalkEntries, visited)) return files;
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!plugin_limits::within(plugin_limits::Kind::PresetWalkEntries, ++visited)) {
            note(errors, indexer.provider + ": " +
                             plugin_limits::refusal_text(plugin_limits::Kind::PresetWalkEntries,
                                                         static_cast<std::int64_t>(visited)) +
                             ", the rest were not indexed");
            break;
        }
        // Directory links are not followed (no loops, no walking out of the
        // folder); depth is capped for the same reason.
        if (it.depth() >= kPresetFolderDepth) it.disable_recursion_pending();
        std::error_code fe;
        if (!it->is_regular_file(fe)) continue;
        if (!indexer.any_file) {
            std::string ext = lower(it->path().extension().string());
            if (!ext.empty()) ext.erase(0, 1);
            if (ext.empty() || !indexer.extensions.count(ext)) continue;
        }
        if (files.size() >= kPresetFolderFiles) {
            note(errors,
                 folder + ": more than " + std::to_string(kPresetFolderFiles) + " files, the rest were not indexed");
            break;
        }
        files.push_back(it->path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void run_provider(const clap_preset_discovery_factory* factory, const clap_preset_discovery_provider_descriptor* desc,
                  ClapPresetIndex& result, std::uint64_t limit, BundleBudget& budget) {
    IndexerState state;
    state.budget = &budget;
    state.provider = cut(desc->name);
    state.errors = &result.errors;
    clap_preset_discovery_indexer indexer{{1, 2, 7}, "Zendri Studio", "Zendri", "", "",
                                          &state, declare_filetype, declare_location, declare_soundpack,
                                          indexer_extension};
    const clap_preset_discovery_provider* provider = factory->create(factory, &indexer, desc->id);
    if (!provider) return;
    if (!provider->init || !provider->init(provider)) {
        note(result.errors, state.provider + ": the preset provider did not start");
    } else {
        ReceiverState rs;
        rs.indexer = &state;
        rs.result = &result;
        rs.limit = limit;
        clap_preset_discovery_metadata_receiver receiver{&rs,         on_error,       begin_preset, add_plugin_id,
                                                         set_soundpack_id, set_flags, add_creator,  set_description,
                                                         set_timestamps,   add_feature, add_extra_info};
        auto metadata = [&](std::uint32_t kind, const std::string& path) {
            rs.path = path;
            if (provider->get_metadata)
                provider->get_metadata(provider, kind, kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN ? nullptr
                                                                                                      : path.c_str(),
                                       &receiver);
            rs.current = nullptr;
        };
        // The locations init declared, copied: a provider may declare more
        // while it reports metadata, which would move the list under the walk.
        const std::vector<Location> locations = state.locations;
        // A file or folder declared twice is read once.
        std::set<std::string> taken;
        for (const Location& l : locations) {
            if (result.presets.size() >= limit || budget.full) break;
            if (l.kind != CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN &&
                !taken.insert(fs::path(l.path).lexically_normal().string()).second)
                continue;
            rs.location = &l;
            if (l.kind == CLAP_PRESET_DISCOVERY_LOCATION_PLUGIN) {
                metadata(l.kind, "");
                continue;
            }
            result.watched.push_back(l.path);
            std::error_code ec;
            const fs::file_status st = fs::status(l.path, ec);
            if (fs::is_regular_file(st)) {
                metadata(l.kind, l.path);
            } else if (fs::is_directory(st)) {
                for (const std::string& file : folder_files(l.path, state, result.errors)) {
                    if (result.presets.size() >= limit || budget.full) break;
                    metadata(l.kind, file);
                }
            }
        }
    }
    if (provider->destroy) provider->destroy(provider);
}

}  // namespace

ClapPresetIndex discover_clap_presets(const std::string& bundle_path, std::uint64_t limit) {
    const std::string binary = resolve_clap_binary(bundle_path);
    if (binary.empty()) throw std::runtime_error("Not a CLAP bundle: " + bundle_path);
    const FloatModeGuard keep_float_mode;
    void* library = ::dlopen(binary.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!library) throw std::runtime_error("Cannot load " + bundle_path + ": " + text(::dlerror()));
    const auto* entry = static_cast<const clap_plugin_entry*>(::dlsym(library, "clap_entry"));
    if (!entry || !entry->init || !entry->init(bundle_path.c_str())) {
        ::dlclose(library);
        throw std::runtime_error("The CLAP entry did not start: " + bundle_path);
    }
    ClapPresetIndex result;
    const void* found = entry->get_factory ? entry->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID) : nullptr;
    if (!found && entry->get_factory) found = entry->get_factory(CLAP_PRESET_DISCOVERY_FACTORY_ID_COMPAT);
    const auto* factory = static_cast<const clap_preset_discovery_factory*>(found);
    result.has_factory = factory != nullptr;
    if (factory && factory->count && factory->get_descriptor && factory->create) {
        const std::uint32_t count = factory->count(factory);
        // Each provider is a class of the bundle: a list past what a bundle
        // may hold is refused whole, as discovery of its plug-ins refuses it.
        const bool listable = plugin_limits::within(plugin_limits::Kind::BundleClasses, count);
        BundleBudget budget;
        if (!listable) result.errors.push_back(plugin_limits::refusal_text(plugin_limits::Kind::BundleClasses, count));
        for (std::uint32_t i = 0; listable && i < count && result.presets.size() < limit && !budget.full; ++i) {
            const clap_preset_discovery_provider_descriptor* desc = factory->get_descriptor(factory, i);
            if (!desc || !desc->id) continue;
            run_provider(factory, desc, result, limit, budget);
        }
    }
    if (result.presets.size() >= limit)
        result.errors.push_back("Stopped at " + std::to_string(limit) + " presets");
    if (entry->deinit) entry->deinit();
    ::dlclose(library);
    return result;
}

}  // namespace zendri
