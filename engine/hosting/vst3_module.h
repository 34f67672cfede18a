// Loads the binary of one VST3 bundle, runs its module entry and holds its
// plug-in factory for the plug-in node that creates instances from it.
#pragma once

#include <functional>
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

// Every user of a VST3 library in this process (a loaded module, a probe)
// opens and closes it here: the library's entry runs once for all of its
// users, its factory calls run one at a time, and its exit runs only when the
// last user that found it entered closes it, however many users open it at
// once on their own threads. A plug-in's entry and factory keep process-wide
// state made for one call at a time, and its exit frees what the instances
// of every other user still read.
//
// Counts a user of the library `handle` (from dlopen) and, under that
// library's own lock (another library's calls never wait for it), runs `entry` when the library is not entered (an
// empty `entry`: this user needs none), then `get_factory`. An entry that
// answers false counts no user, leaves the library unentered and gives false
// without calling `get_factory`.
bool vst3_module_open(void* handle, const std::function<bool()>& entry, const std::function<void()>& get_factory);
// One user of `handle` less; the last one runs `exit` (when not empty) if the
// library was entered. The caller closes its handle after this.
void vst3_module_close(void* handle, const std::function<void()>& exit);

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
