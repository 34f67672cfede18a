#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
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
class LiveObjects {
public:
    // --- audio thread (never allocates, locks or waits) ---------------------
    // The player and rig of the block in progress, taken once at its start so
    // one block never mixes an old object with a new one; end_block gives the
    // player back.
    void begin_block() noexcept {
        block_player_ = live_player_slot_.acquire();
        block_rig_ = live_rig_view_.load(std::memory_order_acquire);
    }
    void end_block() noexcept {
        if (block_player_) live_player_slot_.release();
        block_player_ = nullptr;
        block_rig_ = nullptr;
    }
    LivePlayer* block_player() const { return block_player_; }
    LiveRig* block_rig() const { return block_rig_; }
    // Whether a locked block still has a show to play or a return to send.
    bool show_published() const { return live_player_slot_.is_published() || show_return_.is_published(); }
    // Runs fn(LivePlayer&) on the published player, if any (the locked path).
    template <typename Fn>
    void with_published_player(Fn&& fn) {
        if (LivePlayer* player = live_player_slot_.acquire()) {
            fn(*player);
            live_player_slot_.release();
        }
    }
    // The block's input to the installed capture and its output to the
    // installed return.
    void capture_input(const float* input, std::size_t frames, int channels, bool input_xrun);
    void return_output(float* output, std::size_t frames, int channels);

    // --- control thread ------------------------------------------------------
    // Each replacement withdraws the object from the callback, waits until no
    // block uses it and releases the old one on this thread.
    // The capture replaced; returns the one it replaced.
    std::shared_ptr<ShowCapture> replace_capture(std::shared_ptr<ShowCapture> capture);
    void replace_return(std::shared_ptr<ShowReturn> ret);
    // The installed player (the slot holds the callback's own reference).
    const std::shared_ptr<LivePlayer>& player() const { return live_player_; }
    // Installs `player` and returns the previous one (graph locked).
    std::shared_ptr<LivePlayer> replace_player(std::shared_ptr<LivePlayer> player);
    // Takes the installed player away from the callback while it is changed
    // in place, and hands it back.
    void withdraw_player() { live_player_slot_.replace(nullptr); }
    void republish_player() { live_player_slot_.replace(live_player_); }
    // The installed rig; changed only under the graph lock, so the callback
    // reads it without a hand-over (and never in a locked block).
    const std::shared_ptr<LiveRig>& rig() const { return live_rig_; }
    LiveRig* published_rig() const { return live_rig_view_.load(std::memory_order_acquire); }
    void install_rig(std::shared_ptr<LiveRig> rig);
    // The input monitoring the engine had before a rig took it over.
    bool saved_monitoring() const { return saved_monitoring_; }
    void save_monitoring(bool on) { saved_monitoring_ = on; }

    // Teardown, in the engine's order: the rig, the player, the return.
    void clear_rig() { install_rig(nullptr); }
    void retire_player();
    void retire_return() { replace_return(nullptr); }
    // Gives back the claims of what is still installed.
    ~LiveObjects();

private:
    void give_back_sync(const LivePlayer* player);

    CallbackSlot<ShowCapture> show_capture_;
    CallbackSlot<ShowReturn> show_return_;
    std::shared_ptr<LivePlayer> live_player_;
    CallbackSlot<LivePlayer> live_player_slot_;
    std::shared_ptr<LiveRig> live_rig_;
    std::atomic<LiveRig*> live_rig_view_{nullptr};
    bool saved_monitoring_ = false;
    LivePlayer* block_player_ = nullptr;
    LiveRig* block_rig_ = nullptr;
};

}  // namespace zendri
