#pragma once
// The process-wide mutexes a forked child's exit or its own engine takes (the
// control-mutex list, the engine lists, the starting workers, the owner
// lookup, the MIDI layer's, the audio system's, the JACK client calls' and
// silent servers', and the leaves below). A new one goes here, at its place
// in the nesting. A fork
// copies a mutex as it is: one a parent thread held at that moment stays
// held in the child for good, and the child's plain exit waits on it for
// ever. Each is taken by the forking thread before the fork and given back in
// both processes, so the child finds every list whole and every mutex free.
// State with no mutex that is the parent's alone (the module's exit state,
// which counts the parent's threads) is reset here too, in the child only.
#include <mutex>

namespace zendri {

// Ranks in the order the mutexes nest (an outer one first): the fork takes
// them in this order, as every thread does.
// The MIDI layer's is held across its JACK client opens (which take the
// JACK client calls' and silent servers'), never while an engine's is taken.
// The audio system's and the JACK client calls' and silent servers' are
// innermost with the rest after them (the prepared plug-in records, the CLAP
// preset loads under way, the VST3 library table, the rate kernels, the list kept for the process):
// each is held only around its own brief bookkeeping (a kernel's build),
// never while another is taken. The module's exit state has no mutex: its
// place is of no matter.
enum class ForkKeptMutex {
    EnginesStopping,
    OwnerLookup,
    EnginesAlive,
    StartingWorkers,
    ControlMutexList,
    MidiLayer,
    AudioSystem,
    JackClientCalls,
    JackSilentServers,
    PreparedRecords,
    ClapPresetLoads,
    Vst3Modules,
    RateKernels,
    KeptForProcess,
    InterpreterExit,
    Count
};

// Called once per rank while the library loads (no thread holds the mutex
// yet); a second call for a rank replaces the first.
void keep_across_fork(ForkKeptMutex rank, std::mutex& mutex);
// The same for a mutex another library keeps behind its own interface:
// `take` locks it, `give` unlocks it (in both processes; in the child
// `give_in_child` in its place when given, for state that is the parent's
// alone, such as its threads'). With neither `take` nor `give`, state with
// no mutex: only `give_in_child` runs, in the child.
void keep_across_fork(ForkKeptMutex rank, void (*take)(), void (*give)(), void (*give_in_child)() = nullptr);

}  // namespace zendri
