#pragma once
// What the host's exit asks of the engines it leaves behind.

namespace zendri {

// Stops the threads every engine alive runs on its own (the stream with its
// device threads and watch, the executor's workers, the recording writers,
// the MIDI take service, MIDI input and output), leaving each engine usable:
// for the host's exit before its runtime finalizes, so that none of them
// outlives an engine the host never destroys, or leaves a take unfinished.
// An engine being stopped here is destroyed only after its stop.
void stop_threads_of_every_engine();

// Whether the host's exit has stopped them: a take started after that would
// have no writer left to finish it (its file header stays incomplete), so
// recordings are refused from then on.
bool engine_threads_stopped_for_exit();

}  // namespace zendri
