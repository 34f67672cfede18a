// The live player and rig until they are built: they render and route nothing.
#include <cstring>

#include "engine/live/live_player.h"
#include "engine/live/live_rig.h"

namespace zendri {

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
