// Prepared plug-in and device records: the one way a preparation hands out a
// node it activated off the graph, and the check every publication, swap and
// restore makes of what the node was activated for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/audio_engine.h"

namespace zendri {

// Hands `node`, activated by `engine` for blocks of `block_frames` at the
// engine's current rate, out as a record, noting both: the node runs at that
// rate and no block larger than that, so only that engine, still running so,
// may publish it. Every preparation (plug-in, sandboxed, placeholder and
// native) goes through here.
AudioEngine::PreparedPluginNode prepared_record(const AudioEngine& engine, std::unique_ptr<PluginNode> node,
                                                std::uint32_t block_frames, std::string label);

// Refuses by name a record another engine, a gone engine, another rate or a
// smaller block prepared; `operation` heads the message.
void require_current_record(const AudioEngine& engine, const AudioEngine::PreparedPluginNode& prepared,
                            const char* operation);

// The node leaves its record (published, swapped in or dropped).
void forget_prepared_record(const PluginNode* node);

// An engine going leaves its records as no engine's: a later engine built at
// the same address must not take one for its own.
void orphan_prepared_records(const AudioEngine& engine);

}  // namespace zendri
