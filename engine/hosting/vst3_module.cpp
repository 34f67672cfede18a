#include "engine/hosting/vst3_module.h"

#include "engine/hosting/float_mode_guard.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "engine/hosting/vst3_load_trace.h"

namespace zendri {

using GetFactoryFn = Steinberg::IPluginFactory* (*)();

VST3ModuleEntry vst3_module_entry(void* handle) {
    VST3ModuleEntry e;
    if (!handle) return e;
    e.entry = reinterpret_cast<VST3ModuleEntry::EntryFn>(dlsym(handle, "ModuleEntry"));
    if (e.entry) {
        e.exit = reinterpret_cast<VST3ModuleEntry::ExitFn>(dlsym(handle, "ModuleExit"));
        e.linux_entry = true;
        return e;
    }
    e.entry = reinterpret_cast<VST3ModuleEntry::EntryFn>(dlsym(handle, "bundleEntry"));
    e.exit = reinterpret_cast<VST3ModuleEntry::ExitFn>(dlsym(handle, "bundleExit"));
    return e;
}

bool vst3_bundle_entry_disabled() {
    const char* v = std::getenv("ZENDRI_VST3_DISABLE_BUNDLE_ENTRY");
    return v && (std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0);
}

bool vst3_bundle_exists(const std::string& bundle_path) {
    struct stat st {};
    return !bundle_path.empty() && ::stat(bundle_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

struct ModuleUsers {
    int users = 0;
    bool entered = false;
};

// Keyed by the loader's handle, which is one per library while it stays
// loaded; a record goes with its last user, before that user's dlclose.
struct ModuleTable {
    std::mutex lock;
    std::unordered_map<void*, ModuleUsers> modules;
};

ModuleTable& module_table() {
    static ModuleTable* table = new ModuleTable;  // outlives static destructors: plug-ins may close late
    return *table;
}

}  // namespace

bool vst3_module_open(void* handle, const std::function<bool()>& entry, const std::function<void()>& get_factory) {
    ModuleTable& t = module_table();
    const std::lock_guard<std::mutex> hold(t.lock);
    auto [it, added] = t.modules.try_emplace(handle);
    ModuleUsers& m = it->second;
    if (entry && !m.entered) {
        if (!entry()) {
            if (added) t.modules.erase(it);
            return false;
        }
        m.entered = true;
    }
    ++m.users;
    if (get_factory) get_factory();
    return true;
}

void vst3_module_close(void* handle, const std::function<void()>& exit) {
    ModuleTable& t = module_table();
    const std::lock_guard<std::mutex> hold(t.lock);
    const auto it = t.modules.find(handle);
    if (it == t.modules.end() || --it->second.users > 0) return;
    const bool entered = it->second.entered;
    t.modules.erase(it);
    if (entered && exit) exit();
}

VST3Module::VST3Module(VST3Module&& o) noexcept
    : handle_(o.handle_), factory_(o.factory_), path_(std::move(o.path_)) {
    o.handle_ = nullptr;
    o.factory_ = nullptr;
    o.path_.clear();
    o.bundle_.clear();
}

VST3Module& VST3Module::operator=(VST3Module&& o) noexcept {
    if (this != &o) {
        unload();
        handle_ = o.handle_;
        factory_ = o.factory_;
        path_ = std::move(o.path_);
        bundle_.clear();
        o.handle_ = nullptr;
        o.factory_ = nullptr;
        o.path_.clear();
        o.bundle_.clear();
    }
    return *this;
}

VST3Module::~VST3Module() { unload(); }

void VST3Module::unload() {
    if (factory_) factory_->release();
    factory_ = nullptr;
    handle_ = nullptr;
    path_.clear();
}

bool VST3Module::load(const std::string& binary_path, const std::string& bundle_path) {
    if (handle_) unload();
    const FloatModeGuard keep_float_mode;

    vst3_trace("module.dlopen", binary_path.c_str());
    void* handle = dlopen(binary_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        std::fprintf(stderr, "VST3: dlopen failed for '%s': %s\n", binary_path.c_str(), err ? err : "unknown error");
        vst3_trace("module.dlopen FAILED");
        return false;
    }
    vst3_trace("module.dlopen ok");

    dlerror();
    auto get_factory = reinterpret_cast<GetFactoryFn>(dlsym(handle, "GetPluginFactory"));
    if (!get_factory) {
        const char* err = dlerror();
        std::fprintf(stderr, "VST3: GetPluginFactory symbol not found in '%s': %s\n", binary_path.c_str(),
                     err ? err : "symbol missing");
        dlclose(handle);
        return false;
    }

    std::function<bool()> enter;
    if (!bundle_path.empty() && !vst3_bundle_entry_disabled()) {
        vst3_trace("module.CFBundleCreate", bundle_path.c_str());
        if (vst3_bundle_exists(bundle_path)) {
            bundle_ = bundle_path;
            const VST3ModuleEntry entry = vst3_module_entry(handle);
            if (entry.entry) {
                enter = [entry, handle] {
                    vst3_trace("module.bundleEntry call", entry.linux_entry ? "ModuleEntry" : nullptr);
                    const bool entered = entry.entry(handle);
                    vst3_trace("module.bundleEntry returned", entered ? "true" : "false");
                    return entered;
                };
            } else {
                vst3_trace("module.bundleEntry absent (dlopen-only)");
            }
        } else {
            vst3_trace("module.CFBundleCreate FAILED (dlopen-only)");
            std::fprintf(stderr,
                         "VST3: CFBundleCreate failed for '%s' \u2014 falling back to dlopen-only module init\n",
                         bundle_path.c_str());
        }
    }

    // A library another user already entered is not entered again: several
    // instances loading at once share one entry, made before any factory call.
    Steinberg::IPluginFactory* factory = nullptr;
    const bool entered = vst3_module_open(handle, enter, [&] {
        vst3_trace("module.GetPluginFactory call");
        factory = get_factory();
        // The one reference this module gives back at its unload, taken
        // before another user's exit may drop the library's own.
        if (factory) factory->addRef();
    });
    if (!entered) {
        std::fprintf(stderr, "VST3: bundleEntry() returned false for '%s' \u2014 module init refused\n",
                     bundle_path.c_str());
        // The module may be half initialised: it stays loaded.
        return false;
    }
    if (!factory) {
        std::fprintf(stderr, "VST3: GetPluginFactory() returned null for '%s'\n", binary_path.c_str());
        vst3_module_close(handle, nullptr);
        dlclose(handle);
        return false;
    }
    vst3_trace("module.GetPluginFactory ok");
    // This user stays counted past its unload, as the library stays loaded:
    // no later user's close runs the exit under what this one made.
    handle_ = handle;
    factory_ = factory;
    path_ = binary_path;
    return true;
}

}  // namespace zendri
