// Loads the binary of one VST3 bundle, runs its module entry and holds its
// plug-in factory for the plug-in node that creates instances from it.
#pragma once

#include <string>

#include "platform/vst3/interfaces.h"

namespace zendri {

// The module entry a Linux bundle exports: ModuleEntry/ModuleExit when
// present, else the older bundleEntry/bundleExit pair.
struct VST3ModuleEntry {
    using EntryFn = bool (*)(void*);
    using ExitFn = bool (*)();
    EntryFn entry = nullptr;
    ExitFn exit = nullptr;
    bool linux_entry = false;  // true: the ModuleEntry pair
};
VST3ModuleEntry vst3_module_entry(void* library_handle);

// ZENDRI_VST3_DISABLE_BUNDLE_ENTRY is exactly "1", "true" or "yes".
bool vst3_bundle_entry_disabled();

// The "bundle" a module is entered with: on Linux the bundle folder itself,
// which must exist as a directory.
bool vst3_bundle_exists(const std::string& bundle_path);

class VST3Module {
public:
    VST3Module() = default;
    VST3Module(const VST3Module&) = delete;
    VST3Module& operator=(const VST3Module&) = delete;
    VST3Module(VST3Module&& other) noexcept;
    VST3Module& operator=(VST3Module&& other) noexcept;
    ~VST3Module();

    // Opens `binary_path`, enters the module (unless `bundle_path` is empty or
    // the entry is disabled) and takes the factory. False after one line on
    // standard error; the module is then empty.
    bool load(const std::string& binary_path, const std::string& bundle_path);
    // Releases the factory reference. The library stays loaded and its module
    // exit is not run: plug-ins may keep threads or callbacks alive.
    void unload();

    bool loaded() const { return factory_ != nullptr; }
    Steinberg::IPluginFactory* factory() const { return factory_; }
    void* library_handle() const { return handle_; }
    const std::string& path() const { return path_; }
    const std::string& bundle() const { return bundle_; }

private:
    void* handle_ = nullptr;
    Steinberg::IPluginFactory* factory_ = nullptr;
    std::string path_;
    std::string bundle_;  // the bundle the module was entered with, empty when none
};

}  // namespace zendri
