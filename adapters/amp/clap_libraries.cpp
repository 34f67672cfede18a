// Finding the amp's libraries from the CLAP file. The file is often reached
// through a symbolic link (a user's plug-in folder linking into the amp's
// collection), and the loader does not resolve $ORIGIN through such a link,
// so the collection is found from the real path of this file.
#include "adapters/amp/clap_libraries.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zendri::amp::clap {
namespace {

constexpr char kLibraryFolder[] = "/Zendri Amp.native/Contents/x86_64-linux/";

std::string collection_folder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&collection_folder), &info) || !info.dli_fname) return {};
    char* real = realpath(info.dli_fname, nullptr);
    if (!real) return {};
    std::string path(real);
    std::free(real);
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void* load(const char* name) {
    const std::string path = collection_folder() + kLibraryFolder + name;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) std::fprintf(stderr, "zendri-amp-clap: cannot load %s: %s\n", path.c_str(), dlerror());
    return handle;
}

}  // namespace

zendri_amp_get_api_fn runtime_entry() {
    static void* const handle = load("libzendri_amp_native.so");
    static const auto entry =
        handle ? reinterpret_cast<zendri_amp_get_api_fn>(dlsym(handle, "zendri_amp_get_api")) : nullptr;
    return entry;
}

zendri_amp_get_view_api_fn editor_entry() {
    // The editor links the runtime by name; loading the runtime first by its
    // full path makes that the library it finds.
    if (!runtime_entry()) return nullptr;
    static void* const handle = load("libzendri_amp_editor.so");
    static const auto entry =
        handle ? reinterpret_cast<zendri_amp_get_view_api_fn>(dlsym(handle, "zendri_amp_get_view_api")) : nullptr;
    return entry;
}

}  // namespace zendri::amp::clap
