#include "engine/graph/graph_executor.h"

namespace zendri {

void GraphExecutor::reserve(uint32_t, size_t) {}
bool GraphExecutor::parallel_permitted() const { return false; }
uint32_t GraphExecutor::workers() const { return 0; }
size_t GraphExecutor::scratch_floats_per_set() const { return 0; }
float* GraphExecutor::worker_scratch(uint32_t, size_t) { return nullptr; }

bool GraphExecutor::run(const GraphRunArgs& args) {
    for (uint32_t t = 0; t < args.task_count; ++t) args.task(args.context, t);
    return false;
}

}  // namespace zendri
