#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/graph/audio_node.h"

namespace zendri {

// The nodes the engine keeps alive outside its subsystems: those handed to
// it by pointer (the graph never owns nodes), those taken out of the graph
// that a block may still be running, and removed nodes the host was handed,
// kept for the engine's life so that a host reference never dangles.
// Control side only (and the command drain, which runs with the graph
// locked or the stream stopped when it removes a node).
class NodeLifetimes {
public:
    // A node handed over by pointer, kept while the command adding it
    // travels and for as long as the graph may run it.
    AudioNode* own(std::unique_ptr<AudioNode> node) {
        owned_nodes_.push_back(std::move(node));
        return owned_nodes_.back().get();
    }
    // The node owned last, given back (its command was refused).
    std::unique_ptr<AudioNode> disown_last() {
        if (owned_nodes_.empty()) return nullptr;
        std::unique_ptr<AudioNode> node = std::move(owned_nodes_.back());
        owned_nodes_.pop_back();
        return node;
    }
    // The owned node with this id, given up (null when none is owned).
    std::unique_ptr<AudioNode> release_owned(std::uint32_t node_id) {
        for (auto it = owned_nodes_.begin(); it != owned_nodes_.end(); ++it)
            if (*it && (*it)->id == node_id) {
                std::unique_ptr<AudioNode> node = std::move(*it);
                owned_nodes_.erase(it);
                return node;
            }
        return nullptr;
    }
    const std::vector<std::unique_ptr<AudioNode>>& owned() const { return owned_nodes_; }

    // A node leaving the graph: it dies once two block ends have passed
    // since `epoch` (the callback count when it left), or is parked when the
    // host still holds it.
    void retire(std::unique_ptr<AudioNode> node, std::uint64_t epoch) {
        if (node) retired_nodes_.push_back({std::move(node), epoch});
    }
    // `stopped`: no block can run, so every retired node may go at once.
    // `still_planned(node)`: the graph's published plan still holds the node
    // (a removal not yet published, or a publication that failed): the plan's
    // readers may reach it, so it stays until a plan without it is out.
    template <class StillPlanned>
    void collect(bool stopped, std::uint64_t epoch, StillPlanned still_planned) {
        // Two block ends after the removal: the block that was running then has
        // ended, and a whole block has run on the plan without the node.
        std::erase_if(retired_nodes_, [&](RetiredNode& r) {
            if (!stopped && epoch < r.epoch + 2) return false;
            if (r.node && still_planned(r.node.get())) return false;
            if (r.node && r.node->host_held.load(std::memory_order_acquire)) parked_nodes_.push_back(std::move(r.node));
            return true;
        });
    }
    std::size_t retired_count() const { return retired_nodes_.size(); }
    // A node the host may still reach, kept for the engine's life.
    void park(std::unique_ptr<AudioNode> node) {
        if (node) parked_nodes_.push_back(std::move(node));
    }
    const std::vector<std::unique_ptr<AudioNode>>& parked() const { return parked_nodes_; }

    // Teardown: the retired nodes, the parked ones, then the owned ones.
    void clear() {
        retired_nodes_.clear();
        parked_nodes_.clear();
        owned_nodes_.clear();
    }

private:
    struct RetiredNode {
        std::unique_ptr<AudioNode> node;
        std::uint64_t epoch = 0;
    };
    std::vector<std::unique_ptr<AudioNode>> owned_nodes_;
    std::vector<RetiredNode> retired_nodes_;
    std::vector<std::unique_ptr<AudioNode>> parked_nodes_;
};

}  // namespace zendri
