// The one way tests put a plug-in node into a state its interface does not
// offer on its own: a latency without a plug-in that reports it, a block
// that stays inside the plug-in, an editor open without a window.
#pragma once

#include <cstdint>

#include "engine/hosting/plugin_node.h"

namespace zendri {

struct PluginNodeTestSeam {
    static void set_latency(PluginNode& node, std::int32_t latency) { node.set_latency(latency); }
    static void set_kind(PluginNode& node, bool instrument, bool native_effect) {
        node.is_instrument = instrument;
        node.native_effect = native_effect;
    }
    // As if a block were inside the plug-in (true) or had left it.
    static void set_in_block(PluginNode& node, bool inside) { node.in_process.store(inside, std::memory_order_seq_cst); }
    static void set_editor_open(PluginNode& node, bool open) { node.set_editor_open(open); }
    static std::int32_t watchdog_grace_blocks(const PluginNode& node) {
        return node.watchdog_grace_blocks_.load(std::memory_order_acquire);
    }
    static void set_last_sidechain_restart_us(PluginNode& node, double us) { node.last_sidechain_restart_us = us; }
};

}  // namespace zendri
