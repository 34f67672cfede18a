#include "engine/core/kept_for_process.h"

#include <mutex>
#include <vector>

#include "engine/graph/fork_kept_mutexes.h"

namespace zendri {

namespace {

struct Kept {
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> held;
};

Kept& kept() {
    static auto* list = new Kept;  // for the process: never destroyed
    return *list;
}

// A forked child's own engine may leave things here too.
const bool g_kept_kept = (keep_across_fork(ForkKeptMutex::KeptForProcess, kept().mutex), true);

}  // namespace

void keep_for_process(std::shared_ptr<void> held) {
    Kept& list = kept();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.held.push_back(std::move(held));
}

}  // namespace zendri
