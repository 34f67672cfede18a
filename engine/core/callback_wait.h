#pragma once
// The control side's wait for the audio callback to come round, for a step
// that may only be taken once the blocks have seen an earlier change.
#include <cstdint>

namespace zendri {

class AudioEngine;

// Waits until the callback has run `blocks` more times, or no block may run
// any more (a stop came back from the device), at most 500 ms; false on
// time-out. Spins: a block is a few milliseconds at most.
bool wait_for_callbacks(const AudioEngine& engine, std::uint64_t blocks);
// The same, until the callback count reaches `target` (an earlier reading
// plus the blocks wanted since it).
bool wait_for_callback_epoch(const AudioEngine& engine, std::uint64_t target);

}  // namespace zendri
