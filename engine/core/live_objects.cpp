/*
 * Swaps the capture, return, player and rig an engine plays, and keeps their engine claims in
 * step. AudioEngine's setters take a claim under this object's address; the replacements and the
 * destructor give it back under the same address. For a player, the claim given back here is its
 * stage sync's.
 */
#include "engine/core/live_objects.h"

#include <utility>

#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"
#include "engine/live/stage_sync.h"

namespace zendri {

void LiveObjects::capture_input(const float* input, std::size_t frames, int channels, bool input_xrun) {
    show_capture_.use([&](ShowCapture& capture) { capture.input(input, frames, channels, input_xrun); });
}

void LiveObjects::return_output(float* output, std::size_t frames, int channels) {
    show_return_.use([&](ShowReturn& ret) { ret.output(output, frames, channels); });
}

LiveObjects::~LiveObjects() {
    if (show_capture_.owner) show_capture_.owner->engine_claim.give_back(this);
    if (show_return_.owner) show_return_.owner->engine_claim.give_back(this);
    if (live_rig_) live_rig_->engine_claim.give_back(this);
    give_back_sync(live_player_.get());
}

// The setter took the new object's claim; the one replaced is given back.
std::shared_ptr<ShowCapture> LiveObjects::replace_capture(std::shared_ptr<ShowCapture> capture) {
    // This copy keeps the old capture alive past the swap, so the caller can still clear its
    // installed mark.
    std::shared_ptr<ShowCapture> previous = show_capture_.owner;
    // Reinstalling the same capture must keep its claim, or another engine could take it while it
    // is installed here.
    if (previous && previous != capture) previous->engine_claim.give_back(this);
    show_capture_.replace(std::move(capture));
    return previous;
}

void LiveObjects::replace_return(std::shared_ptr<ShowReturn> ret) {
    if (show_return_.owner && show_return_.owner != ret) show_return_.owner->engine_claim.give_back(this);
    show_return_.replace(std::move(ret));
}

// A player leaves the engine with its stage sync, which another engine may
// then take.
void LiveObjects::give_back_sync(const LivePlayer* player) {
    if (player && player->stage_sync()) player->stage_sync()->engine_claim.give_back(this);
}

std::shared_ptr<LivePlayer> LiveObjects::replace_player(std::shared_ptr<LivePlayer> player) {
    // The slot gets a copy, as the next line moves `player` into the control side's reference.
    live_player_slot_.replace(player);
    std::shared_ptr<LivePlayer> previous = std::exchange(live_player_, std::move(player));
    if (previous != live_player_) give_back_sync(previous.get());
    return previous;
}

void LiveObjects::install_rig(std::shared_ptr<LiveRig> rig) {
    if (live_rig_ && live_rig_ != rig) live_rig_->engine_claim.give_back(this);
    // Read the raw pointer before the move empties `rig`; the view leaves the old rig before its
    // reference is dropped.
    live_rig_view_.store(rig.get(), std::memory_order_release);
    live_rig_ = std::move(rig);
}

void LiveObjects::retire_player() {
    retire_callback_slot(live_player_slot_);
    // Needs the player still set, since the sync is reached through it; the reset comes last.
    give_back_sync(live_player_.get());
    live_player_.reset();
}

}  // namespace zendri
