// Tests reach the runtime as a host adapter does: the built library loaded
// with dlopen and its table taken from zeq_runtime_get_api.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "eq/runtime/api.h"

namespace zendri::eq::test {

inline const ZEQ_Api* api() {
    static const ZEQ_Api* table = [] {
        void* handle = ::dlopen(ZENDRI_EQ_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "cannot load %s: %s\n", ZENDRI_EQ_LIBRARY, ::dlerror());
            std::abort();
        }
        const auto get = reinterpret_cast<ZEQ_GetApiFunction>(::dlsym(handle, "zeq_runtime_get_api"));
        return get ? get(1, sizeof(ZEQ_Api)) : nullptr;
    }();
    return table;
}

// A stereo block over the caller's float buffers.
inline ZEQ_Audio stereo_block(uint32_t frames, const float* const* in, float* const* out) {
    ZEQ_Audio b{};
    b.size = sizeof b;
    b.version = 1;
    b.frames = frames;
    b.channels = 2;
    b.sample_bits = 32;
    for (int c = 0; c < 2; ++c) {
        b.inputs[c] = in[c];
        b.outputs[c] = out[c];
    }
    return b;
}

}  // namespace zendri::eq::test
