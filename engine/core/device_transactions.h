#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/core/audio_engine.h"

namespace zendri {

// Device chain edits as single all-or-nothing steps from the control thread.
// Each validates before it changes anything and reports failure by throwing
// the sentence the user sees.
class DeviceTransactions {
public:
    static std::vector<PluginSlot>& chain(AudioEngine& engine, PluginTarget target, std::uint32_t index);
    static void wire(AudioEngine& engine, PluginTarget target, std::uint32_t index);
    static std::uint32_t insert(AudioEngine& engine, PluginTarget target, std::uint32_t index, std::uint32_t slot,
                                AudioEngine::PreparedPluginNode& prepared);
    static void bypass(AudioEngine& engine, std::uint32_t node_id, bool bypassed);
    static std::uint32_t replace(AudioEngine& engine, PluginTarget target, std::uint32_t index, std::uint32_t slot,
                                 std::uint32_t old_id, AudioEngine::PreparedPluginNode& prepared);
    static void move(AudioEngine& engine, std::uint32_t node_id, PluginTarget source, std::uint32_t source_index,
                     std::uint32_t source_slot, PluginTarget destination, std::uint32_t destination_index,
                     std::uint32_t destination_slot);
    // map[i]: new index of old track i (negative: removed); new_count: tracks afterwards.
    static void renumber(AudioEngine& engine, const std::vector<std::int32_t>& map, std::uint32_t new_count);
    // (clip node id, strip index; -1 unrouted); the first pair of a node id wins.
    static void place_audio_clips(AudioEngine& engine, const std::vector<std::pair<std::uint32_t, std::int32_t>>& places);

private:
    static AudioEngine::DeviceChainParts parts(AudioEngine& engine) {
        return engine.device_chain_parts(DeviceChainKey());
    }
};

}  // namespace zendri
