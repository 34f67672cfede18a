#include "engine/hosting/vst3_module.h"

#include "engine/hosting/float_mode_guard.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

    if (!bundle_path.empty() && !vst3_bundle_entry_disabled()) {
        vst3_trace("module.CFBundleCreate", bundle_path.c_str());
        if (vst3_bundle_exists(bundle_path)) {
            bundle_ = bundle_path;
            const VST3ModuleEntry entry = vst3_module_entry(handle);
            if (entry.entry) {
                vst3_trace("module.bundleEntry call", entry.linux_entry ? "ModuleEntry" : nullptr);
                const bool entered = entry.entry(handle);
                vst3_trace("module.bundleEntry returned", entered ? "true" : "false");
                if (!entered) {
                    std::fprintf(stderr, "VST3: bundleEntry() returned false for '%s' \u2014 module init refused\n",
                                 bundle_path.c_str());
                    // The module may be half initialised: it stays loaded.
                    return false;
                }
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

    vst3_trace("module.GetPluginFactory call");
    Steinberg::IPluginFactory* factory = get_factory();
    if (!factory) {
        std::fprintf(stderr, "VST3: GetPluginFactory() returned null for '%s'\n", binary_path.c_str());
        dlclose(handle);
        return false;
    }
    vst3_trace("module.GetPluginFactory ok");
    factory->addRef();
    handle_ = handle;
    factory_ = factory;
    path_ = binary_path;
    return true;
}

}  // namespace zendri
