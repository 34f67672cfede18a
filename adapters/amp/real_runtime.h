// The real amp runtime for adapter tests, loaded as the bundles load it:
// dlopen, then only its table entry.
#pragma once

#include <dlfcn.h>

#include "amp/native/amp_api.h"

namespace zendri::amp::testing {

inline zendri_amp_get_api_fn runtime_entry() {
    static void* handle = dlopen(ZENDRI_AMP_NATIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    return handle ? reinterpret_cast<zendri_amp_get_api_fn>(dlsym(handle, "zendri_amp_get_api")) : nullptr;
}

}  // namespace zendri::amp::testing
