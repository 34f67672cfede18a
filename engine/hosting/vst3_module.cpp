#include "engine/hosting/vst3_module.h"

#include "engine/hosting/float_mode_guard.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/graph/fork_kept_mutexes.h"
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

// One library's record. `calls` serialises its entry, factory and exit calls
// (the plug-in's own code, made for one call at a time) for this library
// alone; `entered` is read and written under it. `users` and `pending` (the
// users between finding the record and leaving its calls) change under the
// table's mutex, `users` only while `calls` is held too, so a closer holding
// `calls` sees no user arrive under its exit.
struct ModuleRecord {
    std::mutex calls;
    bool entered = false;
    int users = 0;
    int pending = 0;
};

// Keyed by the loader's handle, which is one per library while it stays
// loaded; a record goes with its last user, before that user's dlclose. The
// mutex is held only to find, insert, count or drop a record, never across a
// plug-in's code (a library whose factory call never returns stops no other
// library's load) and never while another mutex kept across a fork is taken.
struct ModuleTable {
    std::mutex lock;
    std::unordered_map<void*, std::shared_ptr<ModuleRecord>> modules;
};

ModuleTable& module_table() {
    static ModuleTable* table = new ModuleTable;  // outlives static destructors: plug-ins may close late
    return *table;
}

// A child forked while a thread held the table's mutex finds it free. A
// library whose calls a parent thread was inside at the fork stays held in
// the child: its loads there wait, as that library's state is mid-call; every
// other library loads.
const bool g_table_kept = (keep_across_fork(ForkKeptMutex::Vst3Modules, module_table().lock), true);

std::shared_ptr<ModuleRecord> arrive(ModuleTable& t, void* handle) {
    const std::lock_guard<std::mutex> hold(t.lock);
    std::shared_ptr<ModuleRecord>& slot = t.modules[handle];
    if (!slot) slot = std::make_shared<ModuleRecord>();
    ++slot->pending;
    return slot;
}

// Called with the record's `calls` held.
void leave(ModuleTable& t, void* handle, ModuleRecord& r, bool now_a_user) {
    const std::lock_guard<std::mutex> hold(t.lock);
    --r.pending;
    if (now_a_user) ++r.users;
    if (r.users == 0 && r.pending == 0) {
        const auto it = t.modules.find(handle);
        if (it != t.modules.end() && it->second.get() == &r) t.modules.erase(it);
    }
}

}  // namespace

bool vst3_module_open(void* handle, const std::function<bool()>& entry, const std::function<void()>& get_factory) {
    ModuleTable& t = module_table();
    const std::shared_ptr<ModuleRecord> r = arrive(t, handle);
    const std::lock_guard<std::mutex> calls(r->calls);
    bool ok = true;
    if (entry && !r->entered) {
        ok = entry();
        r->entered = ok;
    }
    if (ok && get_factory) get_factory();
    leave(t, handle, *r, ok);
    return ok;
}

void vst3_module_close(void* handle, const std::function<void()>& exit) {
    ModuleTable& t = module_table();
    std::shared_ptr<ModuleRecord> r;
    {
        const std::lock_guard<std::mutex> hold(t.lock);
        const auto it = t.modules.find(handle);
        if (it == t.modules.end() || it->second->users == 0 || --it->second->users > 0) return;
        r = it->second;
        ++r->pending;
    }
    const std::lock_guard<std::mutex> calls(r->calls);
    // No user arrives while `calls` is held: one that came meanwhile waits
    // here and enters the library again after its exit.
    bool last = false;
    {
        const std::lock_guard<std::mutex> hold(t.lock);
        last = r->users == 0;
    }
    if (last && r->entered) {
        r->entered = false;
        if (exit) exit();
    }
    leave(t, handle, *r, false);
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
