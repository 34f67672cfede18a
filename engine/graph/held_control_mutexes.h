#pragma once
// For a thread that will never run on (its host keeps it for good at exit).

namespace zendri {

// Gives up every hold the calling thread has on any control mutex, so that
// the callers it would keep waiting (an exit hook stopping the engine) go on.
// What its body left half done stays so: the process is ending.
void release_control_mutexes_held_here();

}  // namespace zendri
