#pragma once
// The graph's two publication paths (a new plan; a new plan with its delay
// lines) end the same way: the prepared plan and chain become the live ones.
#include <utility>

#include "engine/graph/audio_graph.h"

namespace zendri {

// The caller has checked that the prepared plan still matches the graph; the
// old plan and chain are kept for the next build.
inline void take_back_plan(AudioGraph& graph) {
    std::swap(graph.plan, graph.back_plan);
    graph.back_plan.prepared = false;
    std::swap(graph.chain, graph.back_chain);
    graph.back_chain.valid = false;
    graph.chain_publications += 1;
}

}  // namespace zendri
