#pragma once
#include <cstdint>

namespace zendri {

// One plug-in node in an insert chain and the slot's own bypass switch.
struct PluginSlot {
    std::uint32_t node_id = 0;
    bool bypass = false;
};

}  // namespace zendri
