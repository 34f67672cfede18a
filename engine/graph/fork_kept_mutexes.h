#pragma once
// The process-wide mutexes a forked child's exit takes (the control-mutex
// list, the engine lists, the starting workers, the owner lookup, the audio
// system's, the JACK client calls'). A fork
// copies a mutex as it is: one a parent thread held at that moment stays
// held in the child for good, and the child's plain exit waits on it for
// ever. Each is taken by the forking thread before the fork and given back in
// both processes, so the child finds every list whole and every mutex free.
#include <mutex>

namespace zendri {

// Ranks in the order the mutexes nest (an outer one first): the fork takes
// them in this order, as every thread does.
// The audio system's and the JACK client calls' are innermost: each is held
// only around its own brief bookkeeping, never while another is taken.
enum class ForkKeptMutex {
    EnginesStopping,
    OwnerLookup,
    EnginesAlive,
    StartingWorkers,
    ControlMutexList,
    AudioSystem,
    JackClientCalls,
    Count
};

// Called once per rank while the library loads (no thread holds the mutex
// yet); a second call for a rank replaces the first.
void keep_across_fork(ForkKeptMutex rank, std::mutex& mutex);
// The same for a mutex another library keeps behind its own interface:
// `take` locks it, `give` unlocks it (in both processes).
void keep_across_fork(ForkKeptMutex rank, void (*take)(), void (*give)());

}  // namespace zendri
