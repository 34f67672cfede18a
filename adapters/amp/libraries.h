// Where the amp's plug-in bundles find the runtime and editor libraries: the
// "Zendri Amp.native" bundle beside them in the amp's collection folder. An
// installation reaches the plug-in bundles through symbolic links, and a
// library reached through a link does not resolve $ORIGIN to its real
// folder, so the folder is found from the real path of the bundle's own file
// and the libraries are opened from there at run time.
#pragma once

#include <mutex>
#include <string>

#include "amp/editor/view_api.h"
#include "amp/native/amp_api.h"

namespace zendri::amp {

// The folder `relative` from the real folder of the binary that holds
// `address`; empty when that binary cannot be found.
std::string folder_beside_binary(const void* address, const char* relative);

// The two libraries of one native bundle folder, each opened on first use and
// kept for the life of the process (the runtime's worker thread and the
// editor's UI layer outlive any one plug-in instance). A library that cannot
// be opened gives null, once told on standard error.
class NativeLibraries {
public:
    explicit NativeLibraries(std::string folder) : folder_(std::move(folder)) {}

    zendri_amp_get_api_fn runtime();
    zendri_amp_get_view_api_fn editor();  // opens the runtime first
    const std::string& folder() const { return folder_; }

private:
    void* open(const char* file, const char* entry);

    std::string folder_;
    std::mutex mutex_;
    bool runtime_tried_ = false, editor_tried_ = false;
    zendri_amp_get_api_fn runtime_ = nullptr;
    zendri_amp_get_view_api_fn editor_ = nullptr;
};

// How the adapter classes reach the libraries: plain functions, so that tests
// can hand in scripted ones.
struct Entries {
    zendri_amp_get_api_fn (*runtime)();
    zendri_amp_get_view_api_fn (*editor)();
};

}  // namespace zendri::amp
