/*
 * Gives the capture, return, player and rig simple bodies that handle no real audio. They count
 * blocks and frames, fill output with silence or do nothing, and the rig sends each event to no
 * track. The counters are relaxed because each is a separate tally that orders no other data.
 */
#include <cstring>

#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"
#include "engine/live/show_capture.h"
#include "engine/live/show_return.h"

namespace zendri {

void ShowCapture::input(const float*, std::size_t frames, int, bool xrun) {
    blocks.fetch_add(1, std::memory_order_relaxed);
    frames_offered.fetch_add(frames, std::memory_order_relaxed);
    if (xrun) frames_lost.fetch_add(frames, std::memory_order_relaxed);
}

void ShowReturn::output(float* data, std::size_t frames, int channels) {
    blocks.fetch_add(1, std::memory_order_relaxed);
    // The size covers all interleaved channels. A null buffer or zero channels skips the write,
    // but the block is still counted.
    if (data && channels > 0) std::memset(data, 0, frames * static_cast<std::size_t>(channels) * sizeof(float));
}

std::size_t LivePlayer::render(float*, std::size_t, int, std::uint64_t) {
    blocks.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void LiveRig::Tap::process(AudioBuffer& buffer, size_t frames) {
    if (buffer.data && buffer.channels > 0)
        std::memset(buffer.data, 0, frames * static_cast<std::size_t>(buffer.channels) * sizeof(float));
}

void LiveRig::begin(const float*, std::size_t, int, LivePlayer*, std::uint64_t) {
    blocks.fetch_add(1, std::memory_order_relaxed);
}

void LiveRig::follow(LivePlayer*, std::size_t) {}

std::uint64_t LiveRig::destinations(const MidiInEvent&) const { return 0; }

}  // namespace zendri
