// Graph chains of a known shape for the executor's tests and benchmarks.
// Header-only.
#pragma once

#include <cstdint>

#include "engine/graph/graph_chain.h"

namespace zendri::test {

// One source releasing `tasks - 1` successors at once.
inline GraphChain fan_out_chain(std::uint32_t tasks) {
    GraphChain chain;
    chain.valid = true;
    chain.nodes.resize(tasks);
    for (std::uint32_t i = 0; i < tasks; ++i) chain.nodes[i].slot = chain.nodes[i].id = i;
    chain.nodes[0].successor_count = tasks - 1;
    for (std::uint32_t i = 1; i < tasks; ++i) {
        chain.nodes[i].dependencies = 1;
        chain.successors.push_back(i);
    }
    chain.ordered_successors = chain.successors;
    chain.sources = {0};
    return chain;
}

}  // namespace zendri::test
