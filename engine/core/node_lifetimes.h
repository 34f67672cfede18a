#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/graph/audio_node.h"

namespace zendri {

// The nodes the engine keeps alive outside its subsystems: those handed to
// it by pointer (the graph never owns nodes), those taken out of the graph
// that a block may still be running, and removed nodes the host was handed,
// kept for the engine's life so that a host reference never dangles.
// Control side only.
class NodeLifetimes {
public:
    // A node leaving the graph: it dies once two block ends have passed
    // since `epoch` (the callback count when it left), or is parked when the
    // host still holds it.
    void retire(std::unique_ptr<AudioNode> node, std::uint64_t epoch) {
        if (node) retired_nodes.push_back({std::move(node), epoch});
    }
    // `stopped`: no block can run, so every retired node may go at once.
    void collect(bool stopped, std::uint64_t epoch) {
        // Two block ends after the removal: the block that was running then has
        // ended, and a whole block has run on the plan without the node.
        std::erase_if(retired_nodes, [&](RetiredNode& r) {
            if (!stopped && epoch < r.epoch + 2) return false;
            if (r.node && r.node->host_held.load(std::memory_order_acquire)) parked_nodes.push_back(std::move(r.node));
            return true;
        });
    }

    struct RetiredNode {
        std::unique_ptr<AudioNode> node;
        std::uint64_t epoch = 0;
    };
    std::vector<std::unique_ptr<AudioNode>> owned_nodes;
    std::vector<RetiredNode> retired_nodes;
    std::vector<std::unique_ptr<AudioNode>> parked_nodes;
};

}  // namespace zendri
