/*
 * Finds CLAP bundles on disk and turns the plug-ins they declare into PluginInfo records. The list
 * functions walk the roots for paths, pass each bundle to run_plugin_scanner(), then drop repeated
 * ids and sort by name. The in-process route goes through probe_clap_bundle(), which opens the
 * binary, starts its entry point, measures each descriptor's texts and only then copies them. A
 * binary that cannot be opened, or a bundle over a limit, is listed as a failure entry instead of
 * disappearing from the result.
 */
#include "engine/hosting/clap_discovery.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/hosting/float_mode_guard.h"
#include "engine/hosting/plugin_limits.h"
#include "engine/hosting/plugin_scanner.h"
#include "engine/hosting/vst3_discovery.h"
#include "platform/clap/clap.h"

namespace zendri {

namespace fs = std::filesystem;

std::string resolve_clap_binary(const std::string& path) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);  // follows symbolic links
    if (ec) return {};
    if (fs::is_regular_file(st)) return path;
    if (!fs::is_directory(st)) return {};
    const fs::path folder = fs::path(path) / "Contents" / "MacOS";
    if (!fs::is_directory(folder, ec)) return {};
    fs::directory_iterator it(folder, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // A separate error code lets an entry whose type cannot be read be passed over without
        // disturbing `ec`, which steers the walk.
        std::error_code fec;
        if (fs::is_regular_file(it->path(), fec)) return it->path().string();
    }
    return {};
}

std::vector<std::string> clap_plugin_roots() {
    std::vector<std::string> roots{"/usr/lib/clap"};
    if (const char* home = std::getenv("HOME")) roots.push_back(std::string(home) + "/.clap");
    if (const char* list = std::getenv("CLAP_PATH")) {
        std::string_view rest(list);
        while (true) {
            // "/x::/y" yields "/x", an empty piece that is skipped, and "/y". For the last piece
            // `colon` is npos, so substr() takes all that remains.
            const std::size_t colon = rest.find(':');
            const std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) roots.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return roots;
}

std::vector<std::string> scan_clap_plugin_paths() { return scan_clap_plugin_paths_in(clap_plugin_roots()); }

std::vector<std::string> scan_clap_plugin_paths_in(const std::vector<std::string>& roots) {
    std::vector<std::string> paths;
    for (const std::string& root : roots) {
        std::error_code ec;
        // Roots that do not exist are passed over, so the default folders need not be present.
        if (!fs::is_directory(root, ec)) continue;
        fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;  // keep what was found so far
            const fs::path& p = it->path();
            std::error_code sec;
            const bool is_dir = it->is_directory(sec);
            if (is_clap_path(p.string()) && (is_dir || it->is_regular_file(sec))) {
                paths.push_back(p.string());
                // Without this, a ".clap" item inside a bundle would be listed as a bundle of its
                // own.
                if (is_dir) it.disable_recursion_pending();
            }
        }
    }
    return paths;
}

// The entry stands for the whole bundle, so it is named after the path: "/usr/lib/clap/Foo.clap"
// is listed as "Foo".
PluginInfo clap_failure_entry(const std::string& bundle_path, std::string error) {
    PluginInfo info;
    info.name = fs::path(bundle_path).stem().string();
    info.module_path = bundle_path;
    info.format = PluginFormat::CLAP;
    info.ok = false;
    info.error = std::move(error);
    return info;
}

PluginInfo clap_plugin_info(const std::string& bundle_path, const char* id, const char* name, const char* vendor,
                            const char* const* features) {
    PluginInfo info;
    info.name = name ? name : "";
    info.vendor = vendor ? vendor : "";
    info.module_path = bundle_path;
    info.format = PluginFormat::CLAP;
    info.clap_id = id ? id : "";
    info.ok = true;
    // The list ends at a null pointer, and a null list counts as empty. The first matching feature
    // fixes the category, while the instrument flag is looked for in every one: "instrument",
    // "analyzer" gives category "Analyzer" with the flag set, "instrument" alone ends as
    // "Instrument", and a list with no match as "CLAP".
    for (const char* const* f = features; f && *f; ++f) {
        const std::string_view feature(*f);
        info.subcategories.emplace_back(feature);
        if (feature == "instrument") info.is_instrument = true;
        if (!info.category.empty()) continue;
        if (feature == "audio-effect")
            info.category = "Audio Effect";
        else if (feature == "analyzer")
            info.category = "Analyzer";
        else if (feature == "note-effect")
            info.category = "Note Effect";
    }
    if (info.category.empty()) info.category = info.is_instrument ? "Instrument" : "CLAP";
    return info;
}

// The bytes of one class's texts, each feature charged what it takes to
// hold besides, counted only as far as one past the limit: a text or feature
// list without an end is never walked to it.
std::uint64_t class_text_bytes(const clap_plugin_descriptor& d) {
    constexpr std::uint64_t past = plugin_limits::kMaxClassTextBytes + 1;
    std::uint64_t bytes = 0;
    auto add = [&](const char* s) {
        // strnlen() reads no further than the bytes left, so a text can bring the sum to `past`
        // but not over it. If the limit were 100, `past` would be 101, and a 500-character name
        // met at 90 bytes would add 11.
        if (s && bytes < past) bytes += strnlen(s, past - bytes);
    };
    add(d.id);
    add(d.name);
    add(d.vendor);
    for (const char* const* f = d.features; f && *f && bytes < past; ++f)
        add(*f), bytes += plugin_limits::kListedItemBytes;
    // The charge per feature is added whole and can carry the sum beyond `past`; this brings it
    // back to limit + 1.
    return std::min(bytes, past);
}

// `seen` carries ids from call to call, so probing several bundles with one set lists each id
// once. A path without a binary, a library without a usable entry point and a failed init() add
// nothing to `out`.
void probe_clap_bundle(const std::string& path, std::vector<PluginInfo>& out, std::set<std::string>& seen) {
    const std::string binary = resolve_clap_binary(path);
    if (binary.empty()) return;
    // Declared before dlopen() so that its scope covers all plug-in code run here, from loading
    // through deinit() to unloading, on each return path.
    const FloatModeGuard keep_float_mode;
    void* handle = dlopen(binary.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        out.push_back(clap_failure_entry(
            path, elf_foreign_architecture(binary) ? "incompatible architecture" : short_load_error(err)));
        return;
    }
    const auto* entry = static_cast<const clap_plugin_entry*>(dlsym(handle, "clap_entry"));
    // init() receives the bundle's path, not the binary's. When it fails, the library is closed
    // without deinit(), which CLAP pairs with a successful init().
    if (!entry || !entry->init || !entry->init(path.c_str())) {
        dlclose(handle);
        return;
    }
    const auto* factory = entry->get_factory
                              ? static_cast<const clap_plugin_factory*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID))
                              : nullptr;
    if (factory && factory->get_plugin_count && factory->get_plugin_descriptor) {
        const std::uint32_t count = factory->get_plugin_count(factory);
        // Checked before the first entry is built: the list keeps one per class.
        const bool listable = plugin_limits::within(plugin_limits::Kind::BundleClasses, count);
        if (!listable)
            out.push_back(
                clap_failure_entry(path, plugin_limits::refusal_text(plugin_limits::Kind::BundleClasses, count)));
        // Each class's texts are measured before they are copied, and their
        // running sum stops the list where the host would stop reading it.
        const std::size_t first = out.size();
        std::uint64_t report = 0;
        for (std::uint32_t i = 0; listable && i < count; ++i) {
            const clap_plugin_descriptor* d = factory->get_plugin_descriptor(factory, i);
            if (!d || !d->id || !d->name) continue;
            const std::uint64_t bytes = class_text_bytes(*d);
            // Added before the check for repeated ids, so a class that will be left out still
            // counts towards the report limit.
            report += bytes;
            std::string refusal;
            if (!plugin_limits::within(plugin_limits::Kind::ClassTextBytes, bytes))
                refusal = plugin_limits::refusal_text(plugin_limits::Kind::ClassTextBytes,
                                                      static_cast<std::int64_t>(bytes));
            else if (!plugin_limits::within(plugin_limits::Kind::ReportBytes, report))
                refusal = plugin_limits::refusal_text(
                    plugin_limits::Kind::ReportBytes,
                    static_cast<std::int64_t>(plugin_limits::kMaxScannerReportBytes + 1));
            if (!refusal.empty()) {
                // Drops what this bundle has added so far but keeps the entries of earlier
                // bundles, so a refused bundle shows one failure and no partial list.
                out.resize(first);
                out.push_back(clap_failure_entry(path, refusal));
                break;
            }
            if (!seen.insert(d->id).second) continue;
            out.push_back(clap_plugin_info(path, d->id, d->name, d->vendor, d->features));
        }
    }
    // The descriptors' texts belong to the library. Those kept were copied into strings above, so
    // `out` stays valid after the unload.
    if (entry->deinit) entry->deinit();
    dlclose(handle);
}

std::vector<PluginInfo> scan_clap_bundle_in_process(const std::string& path) {
    std::vector<PluginInfo> out;
    std::set<std::string> seen;
    probe_clap_bundle(path, out, seen);
    return out;
}

std::vector<PluginInfo> scan_clap_bundle_path(const std::string& path) {
    // Checked first so that a path with nothing to load does not cost a scanner process.
    if (resolve_clap_binary(path).empty()) return {};
    return run_plugin_scanner(path, PluginFormat::CLAP);
}

std::vector<PluginInfo> scan_clap_plugins() { return scan_clap_plugins_in(clap_plugin_roots()); }

std::vector<PluginInfo> scan_clap_plugins_in(const std::vector<std::string>& roots) {
    std::vector<PluginInfo> all;
    std::set<std::string> seen;
    for (const std::string& bundle : scan_clap_plugin_paths_in(roots)) {
        for (PluginInfo& info : scan_clap_bundle_path(bundle)) {
            // The `ok` test keeps failures out of the id check: clap_failure_entry() sets no id,
            // so a second failed bundle would otherwise pass for a duplicate of the first and be
            // lost.
            if (info.ok && !seen.insert(info.clap_id).second) continue;
            all.push_back(std::move(info));
        }
    }
    // Sorting waits until duplicates are gone, because which bundle wins an id depends on search
    // order.
    std::sort(all.begin(), all.end(), plugin_info_name_less);
    return all;
}

std::vector<PluginInfo> scan_all_plugins() {
    std::vector<PluginInfo> all = scan_vst3_plugins();
    std::vector<PluginInfo> clap = scan_clap_plugins();
    // Ids are not compared across formats, so a plug-in installed as both VST3 and CLAP appears
    // twice.
    all.insert(all.end(), std::make_move_iterator(clap.begin()), std::make_move_iterator(clap.end()));
    std::sort(all.begin(), all.end(), plugin_info_name_less);
    return all;
}

std::vector<PluginInfo> scan_bundle(const std::string& path) {
    if (is_clap_path(path)) return scan_clap_bundle_path(path);
    if (fs::path(path).extension() == ".vst3") return scan_vst3_bundle(path);
    return {};
}

}  // namespace zendri
