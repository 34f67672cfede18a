#pragma once
// Every audio node handed to Python is marked as held by the host, so the
// engine that owns it keeps it (out of the graph) after removing it instead of
// freeing it under a live Python object. The mark is set where pybind11 looks
// up a node's dynamic type, which every cast of a node pointer or reference
// passes through. Included by every file that registers or casts nodes (via
// module_body.h), so all of them see the same specialisation.
#include <pybind11/pybind11.h>

#include <atomic>
#include <type_traits>
#include <typeinfo>

#include "engine/graph/audio_node.h"

namespace pybind11 {

template <typename itype>
struct polymorphic_type_hook<itype, std::enable_if_t<std::is_base_of_v<zendri::AudioNode, itype>>> {
    static const void* get(const itype* src, const std::type_info*& type) {
        if (!src) {
            type = nullptr;
            return nullptr;
        }
        const_cast<itype*>(src)->host_held.store(true, std::memory_order_release);
        type = &typeid(*src);
        return dynamic_cast<const void*>(src);
    }
};

}  // namespace pybind11
