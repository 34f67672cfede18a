#pragma once
#include <cstdint>

namespace zendri {

// Which insert chain a plug-in command addresses; the target id names a bus id
// or a track index (nothing for the master chain).
enum class PluginTarget : std::uint8_t { Master = 0, Bus = 1, Channel = 2 };

// One plug-in node in an insert chain and the slot's own bypass switch.
struct PluginSlot {
    std::uint32_t node_id = 0;
    bool bypass = false;
};

}  // namespace zendri
