#pragma once
#include <atomic>
#include <memory>

#include "engine/graph/callback_slot.h"

namespace zendri {

class LivePlayer;
class LiveRig;
class ShowCapture;
class ShowReturn;

// The live performance objects the engine plays: set on the control side,
// handed to the callback through slots (or, for the rig, changed only under
// the graph lock), and taken once per block by the audio thread.
struct LiveObjects {
    CallbackSlot<ShowCapture> show_capture;
    CallbackSlot<ShowReturn> show_return;
    // The installed player; the slot holds the callback's own reference.
    std::shared_ptr<LivePlayer> live_player;
    CallbackSlot<LivePlayer> live_player_slot;
    // Changed only under the graph lock, so the callback reads it without a
    // hand-over (and never in a locked block).
    std::shared_ptr<LiveRig> live_rig;
    std::atomic<LiveRig*> live_rig_view{nullptr};
    bool saved_monitoring = false;
    // Audio thread: the player and rig of the block in progress, taken once
    // at its start so one block never mixes an old object with a new one.
    LivePlayer* block_player = nullptr;
    LiveRig* block_rig = nullptr;
};

}  // namespace zendri
